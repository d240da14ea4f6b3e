// The client link of the real program, with tendwell-link (or the helper
// linked as a client) as the peer: the log lines, the freeze test, the restart
// of a client that left without a goodbye with its arguments and working
// folder, the peer check and the loopback-only listen.
#include "net/linkmessage.h"
#include "sandbox.h"
#include "tst_net_support.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <memory>
#include <signal.h>

namespace {

// A log line ending in exactly `text`.
QRegularExpression line(const QString& text)
{
    return QRegularExpression("\\]: " + QRegularExpression::escape(text) + "$");
}

int lineCount(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
}

// The lines of a file the helper wrote, without the last line's end.
QStringList linesOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// This test process as a linked client: it holds the connection itself, so
// it may announce its own pid.
class OwnLink
{
public:
    bool open(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        return socket.waitForConnected(5000);
    }
    // The bytes with one write.
    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    void announce(const QString& path, qint32 timeoutMs = 60000)
    {
        send(encodeLinkMessage(LinkCommand::Parameters, path.toLocal8Bit(), QCoreApplication::applicationPid(),
                               timeoutMs));
    }

    QTcpSocket socket;
};

// The count of the summary lines matching `pattern` (its first capture is
// the count) plus the lines matching `single`.
int loggedEvents(const QString& log, const QRegularExpression& single, const QRegularExpression& summary)
{
    int events = 0;
    for (const QString& text : log.split('\n')) {
        if (single.match(text).hasMatch())
            ++events;
        if (const QRegularExpressionMatch match = summary.match(text); match.hasMatch())
            events += match.captured(1).toInt();
    }
    return events;
}

} // namespace

class TestLinkE2e : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void frozenClientIsKilledAfterItsTimeoutAndRestarted();
    void leaving_data();
    void leaving();
    void relativePathIsLoggedAbsoluteAndKeptAsAnnounced();
    void restartKeepsArgumentsAndFolder_data();
    void restartKeepsArgumentsAndFolder();
    void anotherProcessPidIsRejectedAndSurvives();
    void clientEndingRightAfterAnnouncingIsStartedAgain();
    void goodbyeInOneWriteWithAnotherMessageCounts_data();
    void goodbyeInOneWriteWithAnotherMessageCounts();
    void controlCharactersOfAnnouncedPathAreEscapedInTheLog();
    void connectionChurnLeavesABoundedLog();
    void linkListensOnLoopbackOnly();
    void clientThatKeepsFreezingWaitsLongerEachTime();

private:
    QProcess* startLink(const QStringList& args);
    bool waitAnnounced(QProcess* link, const QString& path);

    std::unique_ptr<Sandbox> box;
    quint16 port = 0;
    QString app;    // what a linked client announces: a helper noting each start
    QString starts; // its record of starts
    std::vector<std::unique_ptr<QProcess>> links;
};

void TestLinkE2e::init()
{
    box = std::make_unique<Sandbox>();
    QVERIFY(box->isValid());
    port = Sandbox::freePort();
    box->writeSettings({{"Network/Port", QString::number(port)},
                        {"APP/LogViewEnabled", "true"},
                        {"APP/LogWriteEnabled", "true"},
                        {"APP/SingleApp", "false"}});
    starts = box->path() + "/starts.txt";
    // A place marker in the path must reach the log as written.
    app = box->makeHelper("apps/linked%2app", {"--record", starts, "--exit", "0"});
    QVERIFY(box->start());
    QVERIFY(box->waitForLogLine(line(QString("Server started on port %1").arg(port))));
}

void TestLinkE2e::cleanup()
{
    for (auto& link : links)
        if (link->state() != QProcess::NotRunning) {
            link->kill();
            link->waitForFinished(5000);
        }
    links.clear();
    box->stop();
    box.reset();
}

QProcess* TestLinkE2e::startLink(const QStringList& args)
{
    auto link = std::make_unique<QProcess>();
    link->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    link->start(TENDWELL_LINK_BINARY, QStringList{"--port", QString::number(port)} + args);
    if (!link->waitForStarted(5000))
        return nullptr;
    links.push_back(std::move(link));
    return links.back().get();
}

bool TestLinkE2e::waitAnnounced(QProcess* link, const QString& path)
{
    return box->waitForLogLine(line(QString("Receive parametrs: App. %1, pid %2")
                                        .arg(QFileInfo(path).absoluteFilePath(), QString::number(link->processId()))));
}

void TestLinkE2e::frozenClientIsKilledAfterItsTimeoutAndRestarted()
{
    const int timeoutMs = 2000;
    QProcess* link = startLink({"--timeout", QString::number(timeoutMs), "--interval", "100", "--path", app});
    QVERIFY(link);
    QVERIFY(box->waitForLogLine(QRegularExpression("\\]: New connection\\. Peer 127\\.0\\.0\\.1:\\d+$")));
    QVERIFY(waitAnnounced(link, app));
    const qint64 pid = link->processId();

    // Heartbeats keep it alive well past its time-out.
    QTest::qWait(timeoutMs + 1000);
    QCOMPARE(link->state(), QProcess::Running);

    QElapsedTimer sinceFrozen;
    ::kill(pid_t(link->processId()), SIGUSR1);
    sinceFrozen.start();
    QVERIFY(Sandbox::waitFor([&] { return link->state() == QProcess::NotRunning; }, timeoutMs + 8000));
    const qint64 killedAfter = sinceFrozen.elapsed();
    // Its last heartbeat came at most one interval before the signal; the
    // tick comes every 500 ms.
    QVERIFY2(killedAfter >= timeoutMs - 100 - 50, qPrintable(QString::number(killedAfter)));
    QVERIFY2(killedAfter <= timeoutMs + 500 + 3000, qPrintable(QString::number(killedAfter)));
    QCOMPARE(link->exitStatus(), QProcess::CrashExit); // SIGKILL on Linux
    QVERIFY(box->waitForLogLine(line(QString("Restart %1, pid %2").arg(app, QString::number(pid))), 1000));

    // Started again from its path, once.
    QVERIFY(Sandbox::waitFor([&] { return lineCount(starts) == 1; }, 5000));
    QTest::qWait(1000);
    QCOMPARE(lineCount(starts), 1);
}

void TestLinkE2e::leaving_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("restarted");
    QTest::newRow("Disconnect, then close: not restarted") << int(SIGTERM) << false;
    QTest::newRow("close without Disconnect: restarted") << int(SIGUSR2) << true;
}

void TestLinkE2e::leaving()
{
    QFETCH(int, signal);
    QFETCH(bool, restarted);
    QProcess* link = startLink({"--timeout", "60000", "--interval", "200", "--path", app});
    QVERIFY(link);
    QVERIFY(waitAnnounced(link, app));
    const QString pid = QString::number(link->processId());
    ::kill(pid_t(link->processId()), signal);
    QVERIFY(Sandbox::waitFor([&] { return link->state() == QProcess::NotRunning; }, 5000));
    QCOMPARE(link->exitStatus(), QProcess::NormalExit);

    if (restarted) {
        QVERIFY(box->waitForLogLine(line(QString("Disconnect %1, pid %2").arg(app, pid))));
        QVERIFY(box->waitForLogLine(line(QString("Restart %1").arg(app))));
        const QString log = box->readLog();
        QVERIFY(log.indexOf(QString("Disconnect %1, pid").arg(app)) < log.indexOf(QString("Restart %1").arg(app)));
        QVERIFY(Sandbox::waitFor([&] { return lineCount(starts) == 1; }, 5000));
    } else {
        QVERIFY(box->waitForLogLine(line(QString("Disconnect cmd %1, pid %2").arg(app, pid))));
        QTest::qWait(1500); // past the pass a queued restart would have had
        QCOMPARE(lineCount(starts), 0);
        const QString log = box->readLog();
        QVERIFY(!log.contains(QString("]: Disconnect %1, pid").arg(app)));
        QVERIFY(!log.contains(QString("]: Restart %1").arg(app)));
    }
}

void TestLinkE2e::relativePathIsLoggedAbsoluteAndKeptAsAnnounced()
{
    // Tendwell runs in the sandbox folder, where "apps/" lies.
    const QString relative = "./apps/../apps/" + QFileInfo(app).fileName();
    QProcess* link = startLink({"--timeout", "60000", "--interval", "200", "--path", relative});
    QVERIFY(link);
    const QString pid = QString::number(link->processId());
    // The announcement shows the absolute, cleaned form; the later lines the path as sent.
    QVERIFY(box->waitForLogLine(line(QString("Receive parametrs: App. %1, pid %2").arg(app, pid))));
    ::kill(pid_t(link->processId()), SIGUSR2);
    QVERIFY(box->waitForLogLine(line(QString("Disconnect %1, pid %2").arg(relative, pid))));
    QVERIFY(box->waitForLogLine(line(QString("Restart %1").arg(relative))));
    // Its file is found from Tendwell's working folder and started again.
    QVERIFY(Sandbox::waitFor([&] { return lineCount(starts) == 1; }, 5000));
}

void TestLinkE2e::restartKeepsArgumentsAndFolder_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("folderRemoved");
    QTest::newRow("killed: same arguments, same folder") << int(SIGKILL) << false;
    QTest::newRow("fallen silent: same arguments, same folder") << int(SIGSTOP) << false;
    QTest::newRow("killed after its folder was removed: the program's folder") << int(SIGKILL) << true;
}

void TestLinkE2e::restartKeepsArgumentsAndFolder()
{
    QFETCH(int, signal);
    QFETCH(bool, folderRemoved);
    // The helper as a linked client announcing itself; each start writes its
    // arguments and its working folder. Started without arguments it ends at once.
    const QString program = box->makeHelper("apps/linked client", {"--exit", "0"});
    const QString folder = box->path() + "/work place";
    QVERIFY(QDir().mkpath(folder));
    const QString argumentsFile = box->path() + "/arguments.txt";
    const QString folderFile = box->path() + "/folder.txt";
    const QStringList arguments{
        "--link",   QString::number(port), "--timeout", "3000",     "--args", argumentsFile, "--env", "TW_UNSET",
        folderFile, "marker with spaces",  "",          "--record", starts};
    QProcess client;
    client.setWorkingDirectory(folder);
    client.start(program, arguments);
    QVERIFY(client.waitForStarted(5000));
    const QString pid = QString::number(client.processId());
    QVERIFY(waitAnnounced(&client, program));
    QCOMPARE(linesOf(argumentsFile), arguments);
    QVERIFY(QFile::remove(argumentsFile));
    QVERIFY(QFile::remove(folderFile));
    if (folderRemoved)
        QVERIFY(QDir().rmdir(folder));

    ::kill(pid_t(client.processId()), signal);
    QVERIFY(client.waitForFinished(15000));
    QVERIFY(box->waitForLogLine(
        line(QString(signal == SIGSTOP ? "Restart %1, pid %2" : "Disconnect %1, pid %2").arg(program, pid))));

    // Started again by Tendwell: the same arguments, one by one, and its folder.
    QVERIFY(Sandbox::waitFor([&] { return lineCount(starts) == 2 && lineCount(folderFile) == 2; }, 15000));
    QCOMPARE(linesOf(argumentsFile), arguments);
    QCOMPARE(linesOf(folderFile).value(1), folderRemoved ? QFileInfo(program).absolutePath() : folder);
    const QString log = box->readLog();
    QCOMPARE(log.contains(QString("]: %1: its working folder %2 no longer exists; it starts in its program's folder")
                              .arg(program, folder)),
             folderRemoved);
    // Arguments may be secrets: the log names the program only.
    QVERIFY(!log.contains("marker"));
    QVERIFY(!log.contains(argumentsFile));
    // It links again.
    QVERIFY(box->waitForLogLine(QRegularExpression(
        "\\]: Receive parametrs: App\\. " + QRegularExpression::escape(program) + ", pid (?!" + pid + "$)\\d+$")));
}

void TestLinkE2e::anotherProcessPidIsRejectedAndSurvives()
{
    QProcess other;
    other.start(Sandbox::helperBinary(), {"--sleep", "60000"});
    QVERIFY(other.waitForStarted(5000));
    // Announces a stranger's pid with a short time-out, then falls silent.
    QProcess* link = startLink(
        {"--pid", QString::number(other.processId()), "--timeout", "200", "--interval", "100", "--path", app});
    QVERIFY(link);
    QVERIFY(box->waitForLogLine(line(QString("Rejected parameters: pid %1 is not the peer").arg(other.processId()))));
    ::kill(pid_t(link->processId()), SIGUSR1);
    QElapsedTimer silent;
    silent.start();
    // The record kept its defaults: judged only after 10000 ms, with no pid to
    // kill and no path to start. Judged at its deadline, it is found silent
    // ("Restart , pid 0") or, when the deadline for a valid announcement comes
    // first, dropped as never announced.
    QVERIFY(Sandbox::waitFor(
        [&] { return silent.elapsed() > 10500 || box->readLog().contains("]: Restart , pid 0"); }, 15000));
    QTest::qWait(300);
    QCOMPARE(other.state(), QProcess::Running);
    QCOMPARE(link->state(), QProcess::Running);
    QVERIFY(!box->readLog().contains("Receive parametrs"));
    QCOMPARE(lineCount(starts), 0);
    other.kill();
    other.waitForFinished(5000);
}

void TestLinkE2e::clientEndingRightAfterAnnouncingIsStartedAgain()
{
    // Another client keeps the link busy, so that Tendwell reads what arrives
    // in batches, a little later: as under load.
    OwnLink busy;
    QVERIFY(busy.open(port));
    busy.announce(QString(), 60000);
    QTimer beats;
    QObject::connect(&beats, &QTimer::timeout, [&] { busy.send(encodeLinkMessage(LinkCommand::Heartbeat).left(8)); });
    beats.start(40);
    const pid_t tendwell = pid_t(box->process()->processId());
    const QRegularExpression accepted("\\]: New connection\\. Peer ");
    QVERIFY(box->waitForLogLine(accepted));

    // Programs that link, announce themselves and end without a goodbye a
    // moment later, a crash as far as Tendwell can tell. Tendwell accepts the
    // connection, then is held up until the program has ended: it reads the
    // announcement of a program that is gone.
    const int clients = 3;
    for (int i = 0; i < clients; ++i) {
        const QString record = QString("%1/quick%2.txt").arg(box->path()).arg(i);
        // Started again without arguments, it only notes its start.
        const QString program = box->makeHelper(QString("apps/quick%1").arg(i), {"--record", record});
        QProcess client;
        const int acceptedBefore = int(box->readLog().count(accepted));
        client.start(program, {"--record", record, "--link", QString::number(port), "--timeout", "60000", "--sleep",
                               "300", "--exit", "0"});
        QVERIFY(client.waitForStarted(5000));
        QVERIFY(Sandbox::waitFor([&] { return box->readLog().count(accepted) > acceptedBefore; }, 5000));
        ::kill(tendwell, SIGSTOP);
        const bool ended = client.waitForFinished(5000);
        ::kill(tendwell, SIGCONT);
        QVERIFY(ended);
        QCOMPARE(client.exitCode(), 0);

        // Started again.
        const bool again = Sandbox::waitFor([&] { return lineCount(record) >= 2; }, 15000);
        if (!again)
            qWarning().noquote() << box->readLog();
        QVERIFY2(again, qPrintable(QString("quick%1 was not started again").arg(i)));
    }
    beats.stop();
}

void TestLinkE2e::goodbyeInOneWriteWithAnotherMessageCounts_data()
{
    const QByteArray heartbeat = encodeLinkMessage(LinkCommand::Heartbeat);
    const QByteArray goodbyeHead = encodeLinkMessage(LinkCommand::Disconnect).left(8);
    QTest::addColumn<bool>("announceFirst");
    QTest::addColumn<QByteArray>("write");
    QTest::newRow("a whole heartbeat and an 8-byte goodbye") << true << heartbeat + goodbyeHead;
    QTest::newRow("an 8-byte heartbeat and an 8-byte goodbye") << true << heartbeat.left(8) + goodbyeHead;
    QTest::newRow("the announcement and an 8-byte goodbye") << false << goodbyeHead;
}

void TestLinkE2e::goodbyeInOneWriteWithAnotherMessageCounts()
{
    QFETCH(bool, announceFirst);
    QFETCH(QByteArray, write);
    const QString pid = QString::number(QCoreApplication::applicationPid());
    OwnLink client;
    QVERIFY(client.open(port));
    const QByteArray announcement =
        encodeLinkMessage(LinkCommand::Parameters, app.toLocal8Bit(), QCoreApplication::applicationPid(), 60000);
    if (announceFirst) {
        client.send(announcement);
        QVERIFY(box->waitForLogLine(line(QString("Receive parametrs: App. %1, pid %2").arg(app, pid))));
        client.send(write);
    } else {
        client.send(announcement + write);
    }
    // Tendwell closes the connection when it takes the goodbye; without it
    // the end would count as a drop.
    QVERIFY(box->waitForLogLine(line(QString("Disconnect cmd %1, pid %2").arg(app, pid))));
    QVERIFY(client.socket.state() == QAbstractSocket::UnconnectedState || client.socket.waitForDisconnected(5000));
    QTest::qWait(1500); // past the pass a queued restart would have had
    QCOMPARE(lineCount(starts), 0);
    QVERIFY(!box->readLog().contains(QString("]: Restart %1").arg(app)));
}

void TestLinkE2e::controlCharactersOfAnnouncedPathAreEscapedInTheLog()
{
    const QString forged = "[2026.12.17 12:00:00.000]: Tendwell closed";
    const QString path = box->path() + "/apps/odd\n" + forged + "\tend";
    OwnLink client;
    QVERIFY(client.open(port));
    client.announce(path);
    client.send(encodeLinkMessage(LinkCommand::Disconnect).left(8));
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const QString shown = box->path() + "/apps/odd\\n" + forged + "\\tend";
    QVERIFY(box->waitForLogLine(line(QString("Disconnect cmd %1, pid %2").arg(shown, pid))));
    QVERIFY(box->waitForLogLine(line(QString("Receive parametrs: App. %1, pid %2").arg(shown, pid)), 1000));
    // Nothing the client sent begins a line.
    for (const QString& text : box->readLog().split('\n'))
        QVERIFY2(!text.startsWith(forged) && !text.startsWith("end"), qPrintable(text));
}

void TestLinkE2e::connectionChurnLeavesABoundedLog()
{
    // Connections made and closed again at once, thousands of them.
    const int cycles = 2000;
    const qint64 logBefore = box->readLog().size();
    for (int i = 0; i < cycles; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket.waitForConnected(5000));
        socket.abort();
    }
    // Tendwell has taken and dropped them all before it ends.
    QTest::qWait(2000);
    const bool stopped = box->stop();
    QVERIFY2(stopped,
             qPrintable(
                 QString("exit status %1, code %2").arg(box->process()->exitStatus()).arg(box->process()->exitCode())));
    const QString log = box->readLog();

    // A few lines as ever, the rest counted: the log grows by some lines, not
    // by a line or more per connection.
    QVERIFY2(log.size() - logBefore < 8000, qPrintable(log.right(4000)));
    const QRegularExpression accepted("\\]: New connection\\. Peer 127\\.0\\.0\\.1:\\d+$");
    const QRegularExpression acceptedSummary(
        "\\]: (\\d+) more connections accepted since \\d\\d:\\d\\d:\\d\\d \\(not logged one by one\\)$");
    const QRegularExpression noSummary("(?!)");
    QVERIFY(loggedEvents(log, accepted, noSummary) >= 1);
    // None lost, the count held back at the end included.
    QCOMPARE(loggedEvents(log, accepted, acceptedSummary), cycles);
    const QRegularExpression ended("\\]: Disconnect , pid 0$");
    const QRegularExpression endedSummary("\\]: (\\d+) more connections ended without announcing a program since ");
    QCOMPARE(loggedEvents(log, ended, endedSummary), cycles);
    QVERIFY(log.indexOf("more connections accepted since") < log.indexOf("]: Tendwell closed"));
}

void TestLinkE2e::linkListensOnLoopbackOnly()
{
    QStringList addresses;
    if (!nettest::listeningAddresses(port, addresses))
        QSKIP("the kernel's socket tables cannot be read here");
    QCOMPARE(addresses, QStringList{"127.0.0.1"});
    QTcpSocket local;
    local.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(local.waitForConnected(5000));
}

QTEST_GUILESS_MAIN(TestLinkE2e)
void TestLinkE2e::clientThatKeepsFreezingWaitsLongerEachTime()
{
    // A program that links, freezes after three heartbeats and is killed; each
    // start, Tendwell's included, notes its pid. The first restart is at once;
    // a program that keeps freezing soon after its start then waits 1 s, 2 s ...
    const QString pids = box->path() + "/freezer.pids";
    const QString script = box->path() + "/apps/freezer.sh";
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QString("#!/bin/sh\necho $$ >> '%1'\nexec '%2' --port %3 --timeout 300 --interval 50 --freeze-after 3 "
                       "--path '%4'\n")
                   .arg(pids, TENDWELL_LINK_BINARY, QString::number(port), script)
                   .toUtf8());
    file.close();
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    struct KillStarts
    {
        QString pids;
        ~KillStarts()
        {
            QFile record(pids);
            if (record.open(QIODevice::ReadOnly))
                for (const QByteArray& pid : record.readAll().split('\n'))
                    if (pid.trimmed().toLongLong() > 0)
                        ::kill(pid_t(pid.trimmed().toLongLong()), SIGKILL);
        }
    } killStarts{pids};

    QProcess first;
    first.start(script, QStringList());
    QVERIFY(first.waitForStarted(5000));
    const QRegularExpression waiting(QRegularExpression::escape(script) + " keeps ending; next start in (\\d+) s$",
                                     QRegularExpression::MultilineOption);
    QVERIFY(Sandbox::waitFor([&] { return box->readLog().count(waiting) >= 2; }, 30000));
    first.waitForFinished(5000);

    // Started again at once after its own run froze, and after the first run
    // Tendwell started froze (its first quick end); the wait comes with the
    // second quick end, logged right after that run's "Restart" line.
    const QString log = box->readLog();
    const int firstWait = log.indexOf(waiting);
    QCOMPARE(log.left(firstWait).count(QRegularExpression(
                 "Restart " + QRegularExpression::escape(script) + ", pid \\d+$", QRegularExpression::MultilineOption)),
             3);
    QList<int> delays;
    auto matches = waiting.globalMatch(log);
    while (matches.hasNext())
        delays << matches.next().captured(1).toInt();
    QCOMPARE(delays.mid(0, 2), (QList<int>{1, 2}));
}

#include "tst_link_e2e.moc"
