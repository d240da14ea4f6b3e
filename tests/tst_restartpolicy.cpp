// When an ended program is started again, and how its end is told.
#include "supervision/restartpolicy.h"
#include "supervision/children.h"

#include <QTest>

// Feeds invented up times and exit codes to the restart rules and the end texts and compares the
// answers, without starting a process or waiting. A slot ending in _data fills a table of named
// rows, and QtTest runs the slot of the same name once per row. The delay tests pass one History
// through a run of ends, because an answer depends on the ends before it. The end texts are tested
// by the rule of the system the test runs on in childEndDetail, and by either system's rule,
// picked with a flag, in endWayAndCodeText.
class TestRestartPolicy : public QObject
{
    Q_OBJECT

private slots:
    // The two lists run in step: entry n of delaysMs is the answer expected for the end after
    // upTimesMs[n].
    void delays_data()
    {
        QTest::addColumn<QList<qint64>>("upTimesMs");
        QTest::addColumn<QList<qint64>>("delaysMs");

        QTest::newRow("first end: at once") << QList<qint64>{0} << QList<qint64>{0};
        QTest::newRow("quick ends double from 1 s")
            << QList<qint64>{5, 5, 5, 5, 5, 5} << QList<qint64>{0, 1000, 2000, 4000, 8000, 16000};
        // Doubling 32000 would give 64000, so the eighth answer is cut to 60000 and the later ones
        // stay there.
        QTest::newRow("capped at 60 s, never given up")
            << QList<qint64>{100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100}
            << QList<qint64>{0, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000, 60000};
        QTest::newRow("10 s up is no quick end") << QList<qint64>{5, 5, 10000} << QList<qint64>{0, 1000, 0};
        // The run of 20000 is answered with 0 but leaves the remembered step at 1000, so the next
        // quick end doubles it to 2000.
        QTest::newRow("between 10 and 30 s the delay is kept")
            << QList<qint64>{5, 5, 20000, 5} << QList<qint64>{0, 1000, 0, 2000};
        // After 30000 the next quick end counts as a first one: 0, then 1000 again. The limit
        // itself belongs to the long side.
        QTest::newRow("30 s up forgets the delay")
            << QList<qint64>{5, 5, 5, 30000, 5, 5} << QList<qint64>{0, 1000, 2000, 0, 0, 1000};
        QTest::newRow("failed starts count as quick ends") << QList<qint64>{0, 0, 0} << QList<qint64>{0, 1000, 2000};
    }

    void delays()
    {
        QFETCH(QList<qint64>, upTimesMs);
        QFETCH(QList<qint64>, delaysMs);
        restartpolicy::History history;
        QList<qint64> got;
        // The order of the ends matters, since history carries the delay from one call to the
        // next.
        for (qint64 up : upTimesMs)
            got << restartpolicy::delayAfterEnd(history, up);
        QCOMPARE(got, delaysMs);
    }

    void aVeryLongLoopStaysAtTheCap()
    {
        restartpolicy::History history;
        qint64 delay = 0;
        // From 1000, the 54th doubling would overflow a qint64, so the cap has to hold inside the
        // history and not just in the returned value.
        for (int i = 0; i < 100000; ++i)
            delay = restartpolicy::delayAfterEnd(history, 0);
        QCOMPARE(delay, restartpolicy::longestDelayMs);
    }

    void childEndDetail_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("crashed");
        QTest::addColumn<QString>("line");
        QTest::newRow("exit 0") << 0 << false << "/opt/app exited with code 0";
        QTest::newRow("exit 3") << 3 << false << "/opt/app exited with code 3";
#ifdef Q_OS_WIN
        // Qt's verdict (crashed) is what it makes of the code; the code decides.
        QTest::newRow("access violation")
            << int(0xC0000005) << true << "/opt/app crashed with code 0xC0000005 (access violation)";
        QTest::newRow("stack overflow")
            << int(0xC00000FD) << true << "/opt/app crashed with code 0xC00000FD (stack overflow)";
        QTest::newRow("uncaught C++ exception, a normal exit to Qt")
            << int(0xE06D7363) << false << "/opt/app crashed with code 0xE06D7363 (C++ exception)";
        // Told as an exit although crashed is true: the user ended the program, it did not fail.
        QTest::newRow("Ctrl+C, a crash to Qt") << int(0xC000013A) << true
                                               << "/opt/app exited with code 0xC000013A (Ctrl+C)";
        // As 32 bits this is 0xFFFFFFFF, with the high bits set as in the exception codes, yet it
        // stays a plain exit in decimal.
        QTest::newRow("exit -1") << -1 << false << "/opt/app exited with code -1";
#else
        // With CrashExit on Unix, QProcess hands over the signal number as the exit code.
        QTest::newRow("killed") << 9 << true << "/opt/app was ended by signal 9 (SIGKILL)";
        QTest::newRow("segfault") << 11 << true << "/opt/app was ended by signal 11 (SIGSEGV)";
        QTest::newRow("aborted") << 6 << true << "/opt/app was ended by signal 6 (SIGABRT)";
#endif
    }

    // The rule of either system, tested on both.
    void endWayAndCodeText_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("crashed");
        QTest::addColumn<bool>("windows");
        // The enum travels as an int, which QCOMPARE can print when a row fails.
        QTest::addColumn<int>("way");
        QTest::addColumn<QString>("text");
        using Way = appstate::LastEnd::Way;
        QTest::newRow("Linux exit 3") << 3 << false << false << int(Way::Exit) << "3";
        QTest::newRow("Linux SIGSEGV") << 11 << true << false << int(Way::Signal) << "11 (SIGSEGV)";
        QTest::newRow("Linux SIGBUS") << 7 << true << false << int(Way::Signal) << "7 (SIGBUS)";
        QTest::newRow("Windows exit 3") << 3 << false << true << int(Way::Exit) << "3";
        QTest::newRow("Windows exit -1") << -1 << false << true << int(Way::Exit) << "-1";
        QTest::newRow("Windows access violation")
            << int(0xC0000005) << true << true << int(Way::Exception) << "0xC0000005 (access violation)";
        QTest::newRow("Windows C++ exception, a normal exit to Qt")
            << int(0xE06D7363) << false << true << int(Way::Exception) << "0xE06D7363 (C++ exception)";
        QTest::newRow("Windows heap corruption")
            << int(0xC0000374) << true << true << int(Way::Exception) << "0xC0000374 (heap corruption)";
        QTest::newRow("Windows Ctrl+C") << int(0xC000013A) << true << true << int(Way::Exit) << "0xC000013A (Ctrl+C)";
        QTest::newRow("Windows breakpoint")
            << int(0x80000003) << true << true << int(Way::Exception) << "0x80000003 (breakpoint)";
    }

    void endWayAndCodeText()
    {
        QFETCH(int, exitCode);
        QFETCH(bool, crashed);
        QFETCH(bool, windows);
        QFETCH(int, way);
        QFETCH(QString, text);
        appstate::LastEnd end;
        end.way = appstate::wayOfEnd(exitCode, crashed, windows);
        end.code = exitCode;
        QCOMPARE(int(end.way), way);
        QCOMPARE(appstate::codeText(end), text);
        // Crash follows from the way alone, so Windows Ctrl+C is none even though its row has
        // crashed set.
        QCOMPARE(appstate::isCrash(end), end.way != appstate::LastEnd::Way::Exit);
    }

    void childEndDetail()
    {
        QFETCH(int, exitCode);
        QFETCH(bool, crashed);
        QFETCH(QString, line);
        // The leading :: is needed: inside the class the plain name finds this test slot, which
        // hides the free function.
        QCOMPARE(::childEndDetail("/opt/app", exitCode, crashed ? QProcess::CrashExit : QProcess::NormalExit), line);
    }
};

QTEST_GUILESS_MAIN(TestRestartPolicy)
#include "tst_restartpolicy.moc"
