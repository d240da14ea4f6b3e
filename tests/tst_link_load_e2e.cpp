// The client link of the real program under load, with tw-link-swarm as the
// peer (many clients in one process, each announcing that process): a burst
// of a thousand clients, a pause of Tendwell longer than the clients'
// time-out, a churn of clients coming and going, and a flood of idle
// connections at the descriptor limit.
#include "sandbox.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <signal.h>
#include <sys/resource.h>

namespace {

// A log line ending in `text` (a regular expression).
QRegularExpression line(const QString& text)
{
    return QRegularExpression("\\]: " + text + "$", QRegularExpression::MultilineOption);
}

// A running tw-link-swarm and the lines it has printed.
class Swarm
{
public:
    bool start(quint16 port, const QStringList& args)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(TW_LINK_SWARM_BINARY, QStringList{"--port", QString::number(port)} + args);
        return process.waitForStarted(5000);
    }

    // Waits (bounded) for an output line starting with `prefix` and returns it.
    QString waitForLine(const QString& prefix, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            while (process.canReadLine()) {
                const QString text = QString::fromUtf8(process.readLine()).trimmed();
                lines << text;
                if (text.startsWith(prefix))
                    return text;
            }
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
                return {};
            process.waitForReadyRead(int(qBound(qint64(1), deadline.remainingTime(), qint64(100))));
        }
    }

    // Says "bye" and returns the final "goodbyes G lost L" line.
    QString finish(int timeoutMs = 20000)
    {
        process.write("bye\n");
        process.closeWriteChannel();
        const QString result = waitForLine("goodbyes ", timeoutMs);
        process.waitForFinished(5000);
        return result;
    }

    ~Swarm()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QProcess process;
    QStringList lines;
};

// The second number of a line "word A word B".
int secondNumber(const QString& text)
{
    return text.section(' ', 3, 3).toInt();
}

// The status page's list of supervised names; empty when it does not answer.
QStringList statusNames(quint16 port, bool* answered = nullptr)
{
    if (answered)
        *answered = false;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (!socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))) &&
            socket.state() != QAbstractSocket::ConnectedState)
            break;
        answer += socket.readAll();
        const int headEnd = answer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            continue;
        const QRegularExpressionMatch length =
            QRegularExpression("Content-Length: (\\d+)", QRegularExpression::CaseInsensitiveOption)
                .match(QString::fromLatin1(answer.left(headEnd)));
        if (length.hasMatch() && answer.size() - headEnd - 4 >= length.captured(1).toInt())
            break;
    }
    answer += socket.readAll();
    const int headEnd = answer.indexOf("\r\n\r\n");
    if (!answer.startsWith("HTTP/1.1 200") || headEnd < 0)
        return {};
    if (answered)
        *answered = true;
    QStringList names;
    for (const QJsonValue& name :
         QJsonDocument::fromJson(answer.mid(headEnd + 4)).object().value("connected").toArray())
        names << name.toString();
    return names;
}

int lineCount(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
}

} // namespace

class TestLinkLoadE2e : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void descriptorLimitIsRaisedAtStart();
    void thousandClientsAtOnceAreAllListed();
    void clientsSendingThroughAPauseAreNotKilled();
    void churnKillsNoLiveClientAndLosesNoGoodbye();
    void idleConnectionsAtTheDescriptorLimit();

private:
    bool startTendwell(const QMap<QString, QString>& settings = {});
    int logCount(const QString& pattern) const { return int(box->readLog().count(line(pattern))); }

    std::unique_ptr<Sandbox> box;
    QProcess* tendwell = nullptr;
    quint16 port = 0;
    quint16 httpPort = 0;
};

void TestLinkLoadE2e::init()
{
    box = std::make_unique<Sandbox>();
    QVERIFY(box->isValid());
    port = Sandbox::freePort();
    httpPort = Sandbox::freePort();
}

void TestLinkLoadE2e::cleanup()
{
    if (tendwell)
        ::kill(pid_t(tendwell->processId()), SIGCONT);
    box->stop();
    box.reset();
    tendwell = nullptr;
}

bool TestLinkLoadE2e::startTendwell(const QMap<QString, QString>& settings)
{
    QMap<QString, QString> values{{"Network/Port", QString::number(port)},  {"HTTP/Enabled", "true"},
                                  {"HTTP/Port", QString::number(httpPort)}, {"APP/LogViewEnabled", "true"},
                                  {"APP/LogWriteEnabled", "true"},          {"APP/SingleApp", "false"}};
    for (auto it = settings.begin(); it != settings.end(); ++it)
        values.insert(it.key(), it.value());
    box->writeSettings(values);
    tendwell = box->start();
    return tendwell && box->waitForLogLine(line(QString("Server started on port %1").arg(port)));
}

void TestLinkLoadE2e::descriptorLimitIsRaisedAtStart()
{
    rlimit saved{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    if (saved.rlim_max <= 256)
        QSKIP("the hard descriptor limit leaves nothing to raise");
    rlimit lowered = saved;
    lowered.rlim_cur = 256;
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &lowered) == 0);
    const bool started = startTendwell(); // inherits the lowered soft limit
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &saved) == 0);
    QVERIFY(started);

    QFile limits(QString("/proc/%1/limits").arg(tendwell->processId()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    const QString text = QString::fromLatin1(limits.readAll());
    const QRegularExpressionMatch match = QRegularExpression("Max open files +(\\d+) +(\\d+)").match(text);
    QVERIFY2(match.hasMatch(), qPrintable(text));
    QCOMPARE(match.captured(1), QString::number(saved.rlim_max));
}

void TestLinkLoadE2e::thousandClientsAtOnceAreAllListed()
{
    QVERIFY(startTendwell());
    const int perSwarm = 250;
    std::vector<std::unique_ptr<Swarm>> swarms;
    for (int i = 0; i < 4; ++i) {
        swarms.push_back(std::make_unique<Swarm>());
        QVERIFY(swarms.back()->start(port, {"--mode", "steady", "--count", QString::number(perSwarm), "--path",
                                            QString("/nonexistent/burst%1-client").arg(i), "--timeout", "5000",
                                            "--interval", "1000"}));
    }
    for (auto& swarm : swarms)
        QVERIFY(!swarm->waitForLine("announced ", 60000).isEmpty());

    // Every client is listed under its own name.
    QSet<QString> expected;
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < perSwarm; ++k)
            expected << QString("burst%1-client-%2").arg(i).arg(k);
    QSet<QString> listed;
    QVERIFY2(Sandbox::waitFor(
                 [&] {
                     const QStringList names = statusNames(httpPort);
                     listed = QSet<QString>(names.begin(), names.end());
                     return listed.contains(expected);
                 },
                 60000),
             qPrintable(QString("%1 of %2 listed").arg((listed & expected).size()).arg(expected.size())));
    QCOMPARE(logCount("Rejected parameters: pid \\d+ is not the peer"), 0);

    for (auto& swarm : swarms)
        QCOMPARE(swarm->finish(), QString("goodbyes %1 lost 0").arg(perSwarm));
    QVERIFY(Sandbox::waitFor([&] { return logCount("Disconnect cmd /nonexistent/burst.*") == 4 * perSwarm; }));
    QCOMPARE(logCount("Restart /nonexistent/.*"), 0);
}

void TestLinkLoadE2e::clientsSendingThroughAPauseAreNotKilled()
{
    QVERIFY(startTendwell());
    const int timeoutMs = 1500;
    Swarm swarm;
    QVERIFY(swarm.start(port, {"--mode", "steady", "--count", "20", "--path", "/nonexistent/paused-client", "--timeout",
                               QString::number(timeoutMs), "--interval", "200"}));
    QVERIFY(!swarm.waitForLine("announced ", 20000).isEmpty());
    QVERIFY(
        Sandbox::waitFor([&] { return logCount("Receive parametrs: App\\. /nonexistent/paused-client-.*") == 20; }));

    // Tendwell stands still for well over the time-out while the clients go on
    // sending; their messages wait in the system for it.
    const pid_t pid = pid_t(tendwell->processId());
    QVERIFY(::kill(pid, SIGSTOP) == 0);
    QTest::qWait(2 * timeoutMs + 1000);
    QVERIFY(::kill(pid, SIGCONT) == 0);

    // A few ticks after it goes on, every client is still there.
    QTest::qWait(2000);
    QCOMPARE(swarm.process.state(), QProcess::Running);
    QCOMPARE(logCount("Restart /nonexistent/paused-client.*"), 0);
    QCOMPARE(swarm.finish(), QString("goodbyes 20 lost 0"));
}

void TestLinkLoadE2e::churnKillsNoLiveClientAndLosesNoGoodbye()
{
    QVERIFY(startTendwell());
    // Clients never more than 300 ms apart from their last message, with a
    // time-out of 5 s, each living 1-3 s and ending with a heartbeat and its
    // goodbye in one write.
    Swarm swarm;
    QVERIFY(swarm.start(port, {"--mode", "churn", "--count", "200", "--path", "/nonexistent/churn-client", "--timeout",
                               "5000", "--interval", "300", "--seconds", "30"}));
    const QString result = swarm.waitForLine("goodbyes ", 90000);
    QVERIFY2(!result.isEmpty(), qPrintable(swarm.lines.join('\n')));
    QVERIFY(swarm.process.waitForFinished(5000));
    QCOMPARE(swarm.process.exitStatus(), QProcess::NormalExit); // not killed as frozen
    const int goodbyes = result.section(' ', 1, 1).toInt();
    QVERIFY2(goodbyes > 200 && secondNumber(result) == 0, qPrintable(result));

    const auto counts = [&] {
        return QString("%1 goodbyes sent; taken: %2 goodbyes, %3 drops, %4 restarts, %5 announcements rejected")
            .arg(goodbyes)
            .arg(logCount("Disconnect cmd /nonexistent/churn-client.*"))
            .arg(logCount("Disconnect /nonexistent/churn-client.*"))
            .arg(logCount("Restart /nonexistent/churn-client.*"))
            .arg(logCount("Rejected parameters: pid \\d+ is not the peer"));
    };
    QVERIFY2(
        Sandbox::waitFor([&] { return logCount("Disconnect cmd /nonexistent/churn-client.*") >= goodbyes; }, 20000),
        qPrintable(counts()));
    QVERIFY2(logCount("Disconnect /nonexistent/churn-client.*") == 0, qPrintable(counts())); // taken for a drop
    QVERIFY2(logCount("Restart /nonexistent/churn-client.*") == 0, qPrintable(counts()));
    QVERIFY2(logCount("Rejected parameters: pid \\d+ is not the peer") == 0, qPrintable(counts()));
}

void TestLinkLoadE2e::idleConnectionsAtTheDescriptorLimit()
{
    // A tracked program that ends at once: Tendwell starts it again at every
    // tick, as long as it can read the process list and start programs.
    const QString starts = box->path() + "/tracked-starts.txt";
    const QString tracked = box->makeHelper("apps/tracked-once", {"--record", starts, "--exit", "0"});
    box->writeDataFile("extern(pid).txt", ('"' + tracked + "\"\n").toUtf8());
    QVERIFY(startTendwell());
    QVERIFY(Sandbox::waitForFile(starts));

    // The usual limit of 1,024 descriptors, with nothing above it to raise to.
    const rlimit usual{1024, 1024};
    QVERIFY(::prlimit(pid_t(tendwell->processId()), RLIMIT_NOFILE, &usual, nullptr) == 0);

    // More idle connections than that, each sending a byte every 2 s and never
    // announcing anything.
    const int count = 1100;
    QElapsedTimer sinceFlood;
    sinceFlood.start();
    Swarm swarm;
    QVERIFY(swarm.start(port, {"--mode", "idle", "--count", QString::number(count), "--interval", "2000"}));
    const QString resolved = swarm.waitForLine("connected ", 30000);
    QVERIFY2(!resolved.isEmpty(), qPrintable(swarm.lines.join('\n')));

    // Meanwhile the status page answers and the process list is read.
    QTest::qWait(1000);
    const int startsBefore = lineCount(starts);
    bool answered = false;
    statusNames(httpPort, &answered);
    QVERIFY(answered);
    QVERIFY2(Sandbox::waitFor([&] { return lineCount(starts) >= startsBefore + 2; }, 5000),
             qPrintable(QString("%1 starts, %2 before").arg(lineCount(starts)).arg(startsBefore)));

    // None of them is kept past 10 s.
    const int connected = resolved.section(' ', 1, 1).toInt();
    QVERIFY2(!swarm.waitForLine(QString("closed %1").arg(connected), 20000).isEmpty(),
             qPrintable(swarm.lines.join('\n')));
    QVERIFY2(sinceFlood.elapsed() < 10000 + 5000, QByteArray::number(sinceFlood.elapsed()));
    statusNames(httpPort, &answered);
    QVERIFY(answered);
}

QTEST_GUILESS_MAIN(TestLinkLoadE2e)
#include "tst_link_load_e2e.moc"
