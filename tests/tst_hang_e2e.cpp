// The hang watch of the real program on a private X display (Xvfb): a child
// whose window stops answering _NET_WM_PING is ended after its hang
// time-out and started again, its end said as its own reason in the log, in
// `tendwell status --json` and in the table's words; a window that answers,
// or that cannot be asked, is left alone.
#include "e2etools.h"
#include "sandbox.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

class TestHangE2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void hungWindowIsRestarted_data();
    void hungWindowIsRestarted();
    void answeringAndUnaskableWindowsAreLeftAlone();

private:
    // programs.ini with one group per window program.
    static QByteArray group(const QString& name, const QStringList& arguments, int hangTimeoutS);
    // The program's object of `tendwell status --json`.
    static QJsonObject statusOf(const Sandbox& box, const QString& name);
};

void TestHangE2e::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X display (run through tests/support/with-tray.sh)");
}

QByteArray TestHangE2e::group(const QString& name, const QStringList& arguments, int hangTimeoutS)
{
    return QString("[%1]\nprogram=%2\narguments=%3\nrestart=never\nhang-timeout=%4\n\n")
        .arg(name, TW_X11_WINDOW, arguments.join(' '))
        .arg(hangTimeoutS)
        .toUtf8();
}

QJsonObject TestHangE2e::statusOf(const Sandbox& box, const QString& name)
{
    QProcess cli;
    cli.setProcessEnvironment(box.environment());
    cli.start(box.binary(), {"status", "--json"});
    if (!cli.waitForFinished(30000))
        return {};
    const QJsonDocument document = QJsonDocument::fromJson(cli.readAllStandardOutput());
    const QJsonArray apps = document.isArray() ? document.array() : document.object().value("apps").toArray();
    for (const QJsonValue& app : apps)
        if (app.toObject().value("name").toString() == name)
            return app.toObject();
    return {};
}

void TestHangE2e::hungWindowIsRestarted_data()
{
    QTest::addColumn<bool>("dumps");
    QTest::newRow("without dumps") << false;
    QTest::newRow("with a dump first") << true;
}

void TestHangE2e::hungWindowIsRestarted()
{
    QFETCH(bool, dumps);
#if defined(__SANITIZE_ADDRESS__)
    // A core of a program built with AddressSanitizer holds its shadow memory,
    // far more than the test can wait for.
    if (dumps)
        QSKIP("the core of a program under AddressSanitizer is too large to wait for");
#endif
    Sandbox box;
    Reaper reaper(&box);
    const QString record = box.path() + "/hanger.pids";
    reaper.recordFiles << record;
    const QString dumpFolder = box.path() + "/dumps";
    QVERIFY(QDir().mkpath(dumpFolder));
    QMap<QString, QString> settings = loggingOn();
    settings.insert("APP/DumpEnabled", dumps ? "true" : "false");
    settings.insert("APP/DumpPath", dumpFolder);
    box.writeSettings(settings);
    // Restart rule "never": a hang is restarted whatever the rule says.
    box.writeDataFile("programs.ini", group("hanger", {"--record", record, "--hang-after", "1500"}, 2));
    QVERIFY(box.start());

    QVERIFY(Sandbox::waitFor([&] { return recordedPids(record).size() >= 1; }, 15000));
    const qint64 first = recordedPids(record).first();
    // Dumps may take a while (gcore); the restart follows them.
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(record).size() >= 2; }, dumps ? 120000 : 30000));
    QVERIFY(Sandbox::waitFor([&] { return !isAlive(first); }, 10000));

    const QRegularExpression ending("\\]: " + QRegularExpression::escape(TW_X11_WINDOW) +
                                    ": window not responding for (\\d+) s; ending it");
    const QRegularExpressionMatch said = ending.match(box.readLog());
    QVERIFY2(said.hasMatch(), qPrintable(box.readLog()));
    QVERIFY(said.captured(1).toInt() >= 2);
    QVERIFY(box.readLog().contains(QString(TW_X11_WINDOW) + " was ended: window not responding for "));

    if (dumps) {
        // Written where the system lets gcore attach; else the reason is said.
        const QStringList written = QDir(dumpFolder).entryList({"hanger_hung_*.dmp*"}, QDir::Files);
        const bool saidWritten = box.readLog().contains("]: Dump of hanger written to " + dumpFolder);
        const bool saidSkipped = box.readLog().contains(
            QRegularExpression("\\]: No dump of hanger \\(pid " + QString::number(first) + "\\): \\S"));
        QVERIFY2(saidWritten != saidSkipped, qPrintable(box.readLog()));
        if (saidWritten) {
            QCOMPARE(written.size(), 1);
            QVERIFY(QFileInfo(QDir(dumpFolder).filePath(written.first())).size() > 0);
        }
    } else {
        QVERIFY(QDir(dumpFolder).isEmpty());
    }

    // The status says how it ended and how often.
    QJsonObject hanger;
    QVERIFY(Sandbox::waitFor(
        [&] {
            hanger = statusOf(box, "hanger");
            return hanger.value("lastEnd").toObject().value("how").toString() == "not-responding";
        },
        15000));
    QVERIFY(hanger.value("lastEnd").toObject().value("seconds").toInt() >= 2);
    QVERIFY(hanger.value("hangRestarts").toInt() >= 1);
    QVERIFY(box.stop());
}

void TestHangE2e::answeringAndUnaskableWindowsAreLeftAlone()
{
    Sandbox box;
    Reaper reaper(&box);
    const QString answering = box.path() + "/answering.pids";
    const QString unaskable = box.path() + "/unaskable.pids";
    reaper.recordFiles << answering << unaskable;
    box.writeSettings(loggingOn());
    box.writeDataFile("programs.ini",
                      group("answering", {"--record", answering}, 1) +
                          group("unaskable", {"--record", unaskable, "--no-ping", "--hang-after", "0"}, 1));
    QVERIFY(box.start());
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(answering).size() == 1 && recordedPids(unaskable).size() == 1; },
                             15000));
    // Several looks at the windows, each time-out passed many times over.
    QTest::qWait(3 * 2000 + 1000);
    QCOMPARE(recordedPids(answering).size(), 1);
    QCOMPARE(recordedPids(unaskable).size(), 1);
    QVERIFY(isAlive(recordedPids(answering).first()));
    QVERIFY(isAlive(recordedPids(unaskable).first()));
    QVERIFY(!box.readLog().contains("window not responding"));
    const QJsonObject status = statusOf(box, "answering");
    QCOMPARE(status.value("state").toString(), QString("running"));
    QVERIFY(!status.contains("notRespondingSeconds"));
    QVERIFY(!status.contains("hangRestarts"));
    QVERIFY(box.stop());
}

QTEST_GUILESS_MAIN(TestHangE2e)
#include "tst_hang_e2e.moc"
