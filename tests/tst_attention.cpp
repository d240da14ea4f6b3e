// What the tray tells of the programs: the icon's look and tooltip made from
// their states, the notifications given as they start failing and recover
// (with the time as an argument), and the badge drawn on the icon.
#include "testmain.h"
#include "ui/attention.h"

#include <QImage>
#include <QPixmap>
#include <QTest>

using appstate::AppState;
using appstate::RunState;

namespace {

// The clocks' start: a program's upSince is `ms` after it.
QDateTime utcAt(qint64 ms)
{
    // Times in the rows are small offsets such as 61000, and this turns one into the date that
    // upSince holds. UTC keeps a local clock change from shifting the sums.
    return QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).addMSecs(ms);
}

// The base of the builders below. It leaves pid, upSince, failure and lastEnd as AppState sets
// them, so each builder adds what its state needs.
AppState program(appstate::ProgramId id, const QString& name, RunState state, int restarts = 0)
{
    AppState app;
    app.id = id;
    app.name = name;
    app.handle = name;
    app.path = "/opt/" + name;
    app.state = state;
    app.restarts = restarts;
    return app;
}

// A row gives upSinceMs the same value as the ms of the look where the run begins, and later looks
// at that run repeat it. A different value would describe another run.
AppState running(appstate::ProgramId id, const QString& name, qint64 upSinceMs = 0, int restarts = 0)
{
    AppState app = program(id, name, RunState::Running, restarts);
    // Derived from the id, so two programs of one row have different pids.
    app.pid = 1000 + qint64(id);
    app.upSince = utcAt(upSinceMs);
    return app;
}

AppState restarting(appstate::ProgramId id, const QString& name, int restarts)
{
    return program(id, name, RunState::Waiting, restarts);
}

// The state carries one restart, yet the expected texts show the reason alone: the count is told
// for restarting and recovered programs, not for a failed start.
AppState failedStart(appstate::ProgramId id, const QString& name, const QString& reason = "No such file or directory")
{
    AppState app = program(id, name, RunState::Failed, 1);
    app.failure = reason;
    return app;
}

// What `code` means depends on `way`: an exit code, a signal number or an exception code. For
// Frozen the row passes 0 and the expected text shows no number.
AppState ended(appstate::ProgramId id, const QString& name, appstate::LastEnd::Way way, int code)
{
    AppState app = program(id, name, RunState::Exited);
    app.lastEnd.way = way;
    app.lastEnd.code = code;
    return app;
}

// Code 0 is a clean end and no failure; the rows use 1 and 3 for an end with an error.
AppState exited(appstate::ProgramId id, const QString& name, int code)
{
    return ended(id, name, appstate::LastEnd::Way::Exit, code);
}

// One look of the notifier: the moment and every program then.
struct Look
{
    // Handed to the notifier as its clock, so the rows need no waiting. The looks of a row are in
    // rising order.
    qint64 ms = 0;
    QVector<AppState> apps;
};

// The notices of one look in one line: "a failing: restarting, 2 restarts; b recovered: ..."; "-" for none.
QString told(const QVector<attention::Notice>& notices)
{
    // Keeps the order in which the notifier gave the notices, so the expected strings check that
    // order too.
    QStringList parts;
    for (const attention::Notice& notice : notices)
        parts << QString("%1 %2: %3").arg(notice.name, notice.failing ? "failing" : "recovered", notice.detail);
    return parts.isEmpty() ? QStringLiteral("-") : parts.join("; ");
}

// Builds a notice by hand, so that the message rows depend neither on the notifier nor on its
// timing.
attention::Notice notice(const QString& name, bool failing, const QString& detail)
{
    attention::Notice made;
    made.name = name;
    made.failing = failing;
    made.detail = detail;
    return made;
}

} // namespace

// The data columns hold vectors of these types, and Qt accepts a QVector of a type as a metatype
// once the type itself is declared. The macro specialises a Qt template, so it has to stand
// outside the unnamed namespace and before the first addColumn that uses it.
Q_DECLARE_METATYPE(AppState)
Q_DECLARE_METATYPE(Look)
Q_DECLARE_METATYPE(attention::Notice)

class TestAttention : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before trayLook(), then calls that once for each row. The column names
    // must match the QFETCH names there, and each row streams its values in the order of the
    // columns.
    void trayLook_data()
    {
        QTest::addColumn<QVector<AppState>>("apps");
        QTest::addColumn<int>("maxLength");
        QTest::addColumn<bool>("failing");
        QTest::addColumn<QString>("toolTip");

        // Wide enough that the limit on named programs decides the length, not the characters: the
        // longest list below, with eight names, takes 327.
        const int roomy = 400; // the tooltip outside Windows
        QTest::newRow("no programs") << QVector<AppState>() << roomy << false << "Tendwell: no programs";
        QTest::newRow("one program") << QVector<AppState>{running(1, "player")} << roomy << false
                                     << "Tendwell: 1 program: 1 running";
        QTest::newRow("a crash loop among running programs")
            << QVector<AppState>{running(1, "player"), running(2, "conky"), restarting(3, "kiosk-display", 6),
                                 running(4, "sync"), running(5, "backup")}
            << roomy << true << "Tendwell: 5 programs: 4 running, 1 restarting\nkiosk-display: restarting, 6 restarts";
        // Pins the singular of both words: "1 program" in the heading and "1 restart" in the line.
        QTest::newRow("one restart") << QVector<AppState>{restarting(1, "player", 1)} << roomy << true
                                     << "Tendwell: 1 program: 1 restarting\nplayer: restarting, 1 restart";
        // The heading groups by kind, so the four different bad ends count together as "4 exited
        // with an error", while the lines below keep the vector's order and leave out the running
        // player. 0xC00000FD does not fit a 32-bit int and is stored as -1073741571; the text must
        // still show it as unsigned hex.
        QTest::newRow("every way of failing, in the window's order")
            << QVector<AppState>{failedStart(1, "sync"), running(2, "player"), exited(3, "backup", 3),
                                 ended(4, "probe", appstate::LastEnd::Way::Signal, 9),
                                 ended(5, "client", appstate::LastEnd::Way::Frozen, 0),
                                 ended(6, "viewer", appstate::LastEnd::Way::Exception, int(0xC00000FD))}
            << roomy << true
            << "Tendwell: 6 programs: 1 running, 1 failed to start, 4 exited with an error\n"
               "sync: failed to start: No such file or directory\n"
               "backup: exited with code 3\n"
               "probe: ended by signal 9 (SIGKILL)\n"
               "client: froze and was ended\n"
               "viewer: crashed with code 0xC00000FD (stack overflow)";
        // Stopping is counted with Stopped, hence "2 stopped" from b and c. An exit with code 0
        // reads "exited", without "with an error", and gets no line of its own.
        QTest::newRow("held and starting programs are no failure")
            << QVector<AppState>{program(1, "a", RunState::Starting), program(2, "b", RunState::Stopped),
                                 program(3, "c", RunState::Stopping), exited(4, "d", 0)}
            << roomy << false << "Tendwell: 4 programs: 1 starting, 2 stopped, 1 exited";
        // The name of 40 becomes 31 letters and the ellipsis, 32 in all. With ": " and the detail,
        // cut to 26 characters, the whole line comes to 60.
        QTest::newRow("a long name and a long reason are cut")
            << QVector<AppState>{failedStart(1, QString(40, 'n'), QString(80, 'r'))} << roomy << true
            << "Tendwell: 1 program: 1 failed to start\n" + QString(31, 'n') + QChar(0x2026) +
                   ": failed to start: " + QString(8, 'r') + QChar(0x2026);
        QVector<AppState> many;
        // The number is padded to two digits, program-01 to program-10, so every line has the same
        // length and the sums for the 127-character row stay simple.
        for (int i = 1; i <= 10; ++i)
            many << restarting(appstate::ProgramId(i), QString("program-%1").arg(i, 2, 10, QChar('0')), 2);
        QString eight = "Tendwell: 10 programs: 10 restarting";
        for (int i = 1; i <= 8; ++i)
            eight += QString("\nprogram-0%1: restarting, 2 restarts").arg(i);
        QTest::newRow("many failing: eight named, then how many more")
            << many << roomy << true << eight + "\nand 2 more";
        // The heading takes 36 characters and each program 35 with its line break. Two programs
        // make 106, and "and 8 more" with its break brings that to 117. A third program would
        // already reach 141, so the room for the last line has to be counted before a name is
        // added.
        QTest::newRow("many failing in Windows' 127 characters: as many as fit")
            << many << 127 << true
            << "Tendwell: 10 programs: 10 restarting\n"
               "program-01: restarting, 2 restarts\n"
               "program-02: restarting, 2 restarts\n"
               "and 8 more";
    }

    void trayLook()
    {
        QFETCH(QVector<AppState>, apps);
        QFETCH(int, maxLength);
        QFETCH(bool, failing);
        QFETCH(QString, toolTip);
        const attention::TrayLook look = attention::trayLook(apps, maxLength);
        QCOMPARE(look.failing, failing);
        QCOMPARE(look.toolTip, toolTip);
        // Checked apart from the text, so a row whose expected tooltip is itself too long fails as
        // well.
        QVERIFY(look.toolTip.size() <= maxLength);
    }

    // Each look of a script and what it tells, with the default rules: at
    // most one notification a program a minute, one in 5 s in all, and
    // recovered after 30 s of running.
    void notifications_data()
    {
        QTest::addColumn<QVector<Look>>("looks");
        QTest::addColumn<QStringList>("expected"); // told() of each look
        // -1 means that no notice is waiting for its time, so no timed look is needed; a change of
        // state is what brings the next one.
        QTest::addColumn<qint64>("nextLookAtMs");  // after the last look

        // Neither Starting nor a run of 100 ms ends the trouble, so the restart at 2200 belongs to
        // the failure told at 1000.
        QTest::newRow("a crash loop is told once, at once")
            << QVector<Look>{{0, {running(1, "a")}},
                             {1000, {restarting(1, "a", 2)}},
                             {2000, {program(1, "a", RunState::Starting, 2)}},
                             {2100, {running(1, "a", 2100, 3)}},
                             {2200, {restarting(1, "a", 3)}}}
            << QStringList{"-", "a failing: restarting, 2 restarts", "-", "-", "-"} << qint64(-1);
        QTest::newRow("a program failing at the first look is told")
            << QVector<Look>{{0, {running(1, "a"), failedStart(2, "b")}}}
            << QStringList{"b failing: failed to start: No such file or directory"} << qint64(-1);
        // The run began at 61000, so the 30 s end at 91000, which is later than the end of the
        // minute at 60000.
        QTest::newRow("a recovery is told once it has run 30 s")
            << QVector<Look>{{0, {restarting(1, "a", 2)}},
                             {61000, {running(1, "a", 61000, 3)}},
                             {80000, {running(1, "a", 61000, 3)}}}
            << QStringList{"a failing: restarting, 2 restarts", "-", "-"} << qint64(91000);
        QTest::newRow("a recovery at its time")
            << QVector<Look>{{0, {restarting(1, "a", 2)}},
                             {61000, {running(1, "a", 61000, 3)}},
                             {91000, {running(1, "a", 61000, 3)}}}
            << QStringList{"a failing: restarting, 2 restarts", "-", "a recovered: running again, 3 restarts"}
            << qint64(-1);
        // Both limits must have passed: the run is long enough at 31000, but the notice at 0 holds
        // the program back until 60000. The later of the two counts, and the exact moment is
        // already enough.
        QTest::newRow("a recovery within the minute waits for the minute")
            << QVector<Look>{{0, {restarting(1, "a", 2)}},
                             {1000, {running(1, "a", 1000, 3)}},
                             {31000, {running(1, "a", 1000, 3)}},
                             {60000, {running(1, "a", 1000, 3)}}}
            << QStringList{"a failing: restarting, 2 restarts", "-", "-", "a recovered: running again, 3 restarts"}
            << qint64(-1);
        QTest::newRow("held back for the minute, and the time to look again is the minute's end")
            << QVector<Look>{{0, {restarting(1, "a", 2)}},
                             {1000, {running(1, "a", 1000, 3)}},
                             {31000, {running(1, "a", 1000, 3)}}}
            << QStringList{"a failing: restarting, 2 restarts", "-", "-"} << qint64(60000);
        // At 80000 the minute is long over, and the failure is still not told again, because no
        // recovery was told in between. The new run starts its own 30 s: 150000 + 30000 = 180000.
        QTest::newRow("a short run is no recovery")
            << QVector<Look>{{0, {restarting(1, "a", 2)}},
                             {61000, {running(1, "a", 61000, 3)}},
                             {80000, {restarting(1, "a", 4)}},
                             {150000, {running(1, "a", 150000, 5)}},
                             {170000, {running(1, "a", 150000, 5)}}}
            << QStringList{"a failing: restarting, 2 restarts", "-", "-", "-", "-"} << qint64(180000);
        // The recovery was due at 40000 and waited for 60000. The failure at 50000 cancels it, and
        // since the last thing told was already "failing", nothing is left to say.
        QTest::newRow("failing again before a held-back recovery is told: nothing new")
            << QVector<Look>{{0, {restarting(1, "a", 2)}},
                             {10000, {running(1, "a", 10000, 3)}},
                             {40000, {running(1, "a", 10000, 3)}},
                             {50000, {restarting(1, "a", 4)}},
                             {60000, {restarting(1, "a", 4)}}}
            << QStringList{"a failing: restarting, 2 restarts", "-", "-", "-", "-"} << qint64(-1);
        // After the stop the program counts as free of trouble, so 40 s of running from 70000 is
        // no recovery to tell.
        QTest::newRow("the user's stop ends the trouble without a word")
            << QVector<Look>{{0, {restarting(1, "a", 2)}},
                             {1000, {program(1, "a", RunState::Stopped, 2)}},
                             {70000, {running(1, "a", 70000, 2)}},
                             {110000, {running(1, "a", 70000, 2)}}}
            << QStringList{"a failing: restarting, 2 restarts", "-", "-", "-"} << qint64(-1);
        QTest::newRow("a clean end after an error ends the trouble without a word")
            << QVector<Look>{{0, {exited(1, "a", 3)}}, {1000, {exited(1, "a", 0)}}}
            << QStringList{"a failing: exited with code 3", "-"} << qint64(-1);
        // The second program has the same name but another id, so the minute of the first does not
        // hold it back. 10000 also lies beyond the 5 s between notifications.
        QTest::newRow("a program that is gone is forgotten; one that comes is new")
            << QVector<Look>{{0, {exited(1, "a", 3)}}, {1000, {}}, {10000, {exited(2, "a", 3)}}}
            << QStringList{"a failing: exited with code 3", "-", "a failing: exited with code 3"} << qint64(-1);
        QTest::newRow("programs failing together are told together")
            << QVector<Look>{{0, {restarting(1, "a", 2), running(2, "b"), failedStart(3, "c"), exited(4, "d", 1)}}}
            << QStringList{"a failing: restarting, 2 restarts; c failing: failed to start: No such file or directory; "
                           "d failing: exited with code 1"}
            << qint64(-1);
        // b waits from 1000 and c from 2000; at 5000, exactly 5 s after the first notification,
        // both go out in one.
        QTest::newRow("one notification in 5 s: what comes meanwhile waits for the next")
            << QVector<Look>{{0, {restarting(1, "a", 2), running(2, "b")}},
                             {1000, {restarting(1, "a", 2), restarting(2, "b", 2)}},
                             {2000, {restarting(1, "a", 2), restarting(2, "b", 2), exited(3, "c", 3)}},
                             {5000, {restarting(1, "a", 2), restarting(2, "b", 2), exited(3, "c", 3)}}}
            << QStringList{"a failing: restarting, 2 restarts", "-", "-",
                           "b failing: restarting, 2 restarts; c failing: exited with code 3"}
            << qint64(-1);
        QTest::newRow("the time to look again after a notice held back by another's")
            << QVector<Look>{{0, {restarting(1, "a", 2), running(2, "b")}},
                             {1000, {restarting(1, "a", 2), restarting(2, "b", 2)}}}
            << QStringList{"a failing: restarting, 2 restarts", "-"} << qint64(5000);
    }

    // Plays the looks of one row in order to one notifier, which remembers between them what was
    // told and when.
    void notifications()
    {
        QFETCH(QVector<Look>, looks);
        QFETCH(QStringList, expected);
        QFETCH(qint64, nextLookAtMs);
        // Must come before the loop, which indexes `expected` by the position in `looks`. A failed
        // QCOMPARE leaves the function.
        QCOMPARE(looks.size(), expected.size());
        attention::Notifier notifier;
        // The moment is put into both strings, so a failure shows which look of the script went
        // wrong.
        for (int i = 0; i < looks.size(); ++i)
            QCOMPARE(QString("at %1: %2").arg(looks[i].ms).arg(told(notifier.look(looks[i].apps, looks[i].ms))),
                     QString("at %1: %2").arg(looks[i].ms).arg(expected[i]));
        QCOMPARE(notifier.nextLookAtMs(), nextLookAtMs);
    }

    void message_data()
    {
        QTest::addColumn<QVector<attention::Notice>>("notices");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");

        QTest::newRow("one failing") << QVector<attention::Notice>{notice("kiosk", true, "restarting, 6 restarts")}
                                     << "kiosk is failing"
                                     << "restarting, 6 restarts";
        QTest::newRow("one recovered") << QVector<attention::Notice>{notice("kiosk", false,
                                                                            "running again, 6 restarts")}
                                       << "kiosk recovered"
                                       << "running again, 6 restarts";
        // The title counts failing and recovered apart, but the text keeps the order of the
        // notices, with b between a and c. With several notices each line starts with the name;
        // with one, the name is in the title alone.
        QTest::newRow("failing and recovered together")
            << QVector<attention::Notice>{notice("a", true, "exited with code 3"),
                                          notice("b", false, "running again, 2 restarts"),
                                          notice("c", true, "restarting, 4 restarts")}
            << "2 programs are failing, 1 recovered"
            << "a: exited with code 3\nb: running again, 2 restarts\nc: restarting, 4 restarts";
        QTest::newRow("several recovered")
            << QVector<attention::Notice>{notice("a", false, "running again, 1 restart"),
                                          notice("b", false, "running again, 2 restarts")}
            << "2 programs recovered"
            << "a: running again, 1 restart\nb: running again, 2 restarts";
        QVector<attention::Notice> seven;
        for (int i = 1; i <= 7; ++i)
            seven << notice(QString("p%1").arg(i), true, "exited with code 1");
        QTest::newRow("five named, then how many more")
            << seven << "7 programs are failing"
            << "p1: exited with code 1\np2: exited with code 1\np3: exited with code 1\np4: exited with code 1\n"
               "p5: exited with code 1\nand 2 more";
    }

    void message()
    {
        QFETCH(QVector<attention::Notice>, notices);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const attention::Message made = attention::messageOf(notices);
        QCOMPARE(made.title, title);
        QCOMPARE(made.text, text);
    }

    // The badge is red in the icon's lower right corner; the rest of the icon is as it was.
    void badgeMarksTheLowerRightCorner()
    {
        const QIcon normal(":/img/down.png");
        const QIcon badged = attention::withFailureBadge(normal);
        // Both test points are fractions of the size, so the badge has to scale with the icon.
        for (const int size : {16, 32, 64}) {
            // Both images get the same format, so their colours can be compared exactly.
            const QImage plain = normal.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
            const QImage marked = badged.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
            // QIcon may return a pixmap smaller than asked for, and the points below would then
            // fall elsewhere in the picture.
            QCOMPARE(marked.size(), QSize(size, size));
            // Multiplying before dividing keeps the whole-number result from being 0: size 16
            // gives (8, 11), 32 gives (17, 22) and 64 gives (34, 44).
            const QPoint inBadge(size * 17 / 32, size * 22 / 32);
            const QColor red = marked.pixelColor(inBadge);
            QVERIFY2(red.red() > 180 && red.green() < 90 && red.blue() < 90, qPrintable(red.name()));
            const QColor before = plain.pixelColor(inBadge);
            // Shows that the red comes from the badge: the plain icon must not be red at the same
            // point.
            QVERIFY2(!(before.red() > 180 && before.green() < 90), qPrintable(before.name()));
            const QPoint aboveLeft(size / 4, size / 4);
            QCOMPARE(marked.pixelColor(aboveLeft), plain.pixelColor(aboveLeft));
        }
    }
};

// QPixmap needs a QGuiApplication, so this suite cannot run under a main without the GUI.
TENDWELL_GUI_TEST_MAIN(TestAttention)
#include "tst_attention.moc"
