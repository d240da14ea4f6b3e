// The HTTP status page of the real program under hostile load: a flood of
// held connections on both ports at the usual descriptor limit (a crashed
// child must still be started again at once, and the page must still answer),
// and clients sending request heads one byte at a time (cut off at the head
// deadline, at a small cost).
#include "sandbox.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

QRegularExpression line(const QString& text)
{
    return QRegularExpression("\\]: " + text + "$", QRegularExpression::MultilineOption);
}

// A running tw-link-swarm holding idle connections.
class Swarm
{
public:
    bool start(quint16 port, int count, int intervalMs)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(TW_LINK_SWARM_BINARY, {"--port", QString::number(port), "--mode", "idle", "--count",
                                             QString::number(count), "--interval", QString::number(intervalMs)});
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

    void finish()
    {
        process.write("bye\n");
        process.closeWriteChannel();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(5000);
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

// The status line of a GET / from a well-behaved client; empty when no
// answer came within `timeoutMs`.
QByteArray statusLine(quint16 port, int timeoutMs = 5000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(timeoutMs))
        return {};
    socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray received;
    QDeadlineTimer deadline(timeoutMs);
    while (!received.contains("\r\n") && !deadline.hasExpired()) {
        if (!socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))) &&
            socket.state() != QAbstractSocket::ConnectedState)
            break;
        received += socket.readAll();
    }
    received += socket.readAll();
    return received.left(received.indexOf("\r\n"));
}

QStringList pidsOf(const QString& recordFile)
{
    QFile file(recordFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// The processor time a process has used so far, in ms (user and system).
qint64 cpuMs(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // The fields after the command name, which is in parentheses.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const qint64 ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong(); // utime, stime
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

// A connection that sends `text` one byte per write, over and over.
struct Trickler
{
    int fd = -1;
    qint64 sent = 0;
    qint64 closedAfterMs = -1; // since the connection was made
    QByteArray received;
};

} // namespace

class TestHttpLoadE2e : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void floodOnBothPortsStopsNoRestart();
    void headsSentByteByByteAreCutAtTheDeadline();

private:
    bool startTendwell();

    std::unique_ptr<Sandbox> box;
    QProcess* tendwell = nullptr;
    quint16 linkPort = 0;
    quint16 httpPort = 0;
};

void TestHttpLoadE2e::init()
{
    box = std::make_unique<Sandbox>();
    QVERIFY(box->isValid());
    linkPort = Sandbox::freePort();
    httpPort = Sandbox::freePort();
}

void TestHttpLoadE2e::cleanup()
{
    box->stop();
    box.reset();
    tendwell = nullptr;
}

bool TestHttpLoadE2e::startTendwell()
{
    box->writeSettings({{"Network/Port", QString::number(linkPort)},
                        {"HTTP/Enabled", "true"},
                        {"HTTP/Port", QString::number(httpPort)},
                        {"APP/LogViewEnabled", "true"},
                        {"APP/LogWriteEnabled", "true"},
                        {"APP/SingleApp", "false"}});
    tendwell = box->start();
    return tendwell && box->waitForLogLine(line(QString("Server started on port %1").arg(linkPort)));
}

void TestHttpLoadE2e::floodOnBothPortsStopsNoRestart()
{
    // A child that runs until it is killed; each start adds its pid.
    const QString record = box->path() + "/starts.txt";
    const QString child = box->makeHelper("apps/crashing-child", {"--record", record});
    box->writeDataFile("extern(child).txt", (child + "\n").toUtf8());
    QVERIFY(startTendwell());
    QVERIFY(Sandbox::waitFor([&] { return pidsOf(record).size() == 1; }));

    // The usual limit of 1,024 descriptors, with nothing above it to raise to.
    const rlimit usual{1024, 1024};
    QVERIFY(::prlimit(pid_t(tendwell->processId()), RLIMIT_NOFILE, &usual, nullptr) == 0);

    // More held connections than that on each port, each sending a byte
    // every second and never a whole request or announcement.
    Swarm onPage;
    Swarm onLink;
    QVERIFY(onPage.start(httpPort, 1100, 1000));
    QVERIFY(onLink.start(linkPort, 1100, 1000));
    QVERIFY2(!onPage.waitForLine("connected ", 30000).isEmpty(), qPrintable(onPage.lines.join('\n')));
    QVERIFY2(!onLink.waitForLine("connected ", 30000).isEmpty(), qPrintable(onLink.lines.join('\n')));
    // For six seconds of flood, descriptors stay free for everything else;
    // one second in, the child crashes and is started again at once.
    const QDir descriptors(QString("/proc/%1/fd").arg(tendwell->processId()));
    const qint64 pid = pidsOf(record).constLast().toLongLong();
    QVERIFY(pid > 0);
    int held = 0;
    qint64 restartedAfterMs = -1;
    QElapsedTimer watching;
    QElapsedTimer sinceCrash;
    watching.start();
    while (watching.elapsed() < 6000) {
        held = qMax(held, int(descriptors.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size()));
        if (!sinceCrash.isValid() && watching.elapsed() >= 1000) {
            QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
            sinceCrash.start();
        }
        if (sinceCrash.isValid() && restartedAfterMs < 0 && pidsOf(record).size() == 2)
            restartedAfterMs = sinceCrash.elapsed();
        QTest::qWait(50);
    }
    const QString log = box->readLog();
    QVERIFY2(restartedAfterMs >= 0 && restartedAfterMs < 4000,
             qPrintable(QString("restarted after %1 ms; %2").arg(restartedAfterMs).arg(log.right(2000))));
    QVERIFY2(!log.contains("failed to start"), qPrintable(log.right(2000)));
    QVERIFY2(held < 1024 - 100, qPrintable(QString("%1 descriptors held").arg(held)));

    // A well-behaved client is answered in the middle of the flood (trying
    // again, as a scraper does, should it come while the flood is still
    // being let in), and after it.
    QVERIFY(Sandbox::waitFor([&] { return statusLine(httpPort) == "HTTP/1.1 200 OK"; }, 10000));
    onPage.finish();
    onLink.finish();
    QCOMPARE(statusLine(httpPort), QByteArray("HTTP/1.1 200 OK"));
}

void TestHttpLoadE2e::headsSentByteByByteAreCutAtTheDeadline()
{
    QVERIFY(startTendwell());
    // The page answers once it listens.
    QVERIFY(Sandbox::waitFor([&] { return statusLine(httpPort) == "HTTP/1.1 200 OK"; }, 10000));

    // Twelve clients each send a head of short fields one byte at a time,
    // a byte every millisecond, never its end.
    const QByteArray head = "GET / HTTP/1.1\r\n" + QByteArray("A: b\r\n").repeated(2000);
    std::vector<Trickler> clients(12);
    for (Trickler& client : clients) {
        client.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(client.fd >= 0);
        const int on = 1;
        ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(httpPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    }
    const qint64 cpuBefore = cpuMs(tendwell->processId());
    QElapsedTimer since;
    since.start();
    int open = int(clients.size());
    while (open > 0 && since.elapsed() < 15000) {
        for (Trickler& client : clients) {
            if (client.closedAfterMs >= 0)
                continue;
            pollfd poll{client.fd, POLLIN, 0};
            bool closed = ::poll(&poll, 1, 0) > 0 && (poll.revents & (POLLIN | POLLHUP | POLLERR));
            if (closed) {
                char buffer[512];
                const ssize_t got = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0)
                    client.received.append(buffer, int(got));
                closed = got <= 0;
            }
            if (!closed && ::send(client.fd, head.constData() + client.sent % head.size(), 1, MSG_NOSIGNAL) == 1)
                ++client.sent;
            else if (!closed)
                closed = errno != EAGAIN && errno != EINTR;
            if (closed) {
                client.closedAfterMs = since.elapsed();
                --open;
            }
        }
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    const qint64 cpuUsed = cpuMs(tendwell->processId()) - cpuBefore;
    const qint64 wallMs = since.elapsed();

    QString said;
    for (const Trickler& client : clients) {
        said += QString("sent %1, closed after %2 ms; ").arg(client.sent).arg(client.closedAfterMs);
        ::close(client.fd);
    }
    // Closed at the head deadline of 5 s, without an answer.
    for (const Trickler& client : clients) {
        QVERIFY2(client.closedAfterMs >= 4000 && client.closedAfterMs < 8000, qPrintable(said));
        QVERIFY2(client.received.isEmpty(), client.received.constData());
    }
    qInfo("%lld ms of processor time in %lld ms; %s", cpuUsed, wallMs, qPrintable(said));
    // Each byte costs the page a read, and no more: far from the whole
    // processor that reading the head again at every byte took (the bound
    // leaves room for a build under the sanitizers, several times slower).
    QVERIFY2(cpuUsed < wallMs * 3 / 5,
             qPrintable(QString("%1 ms of processor time in %2 ms; %3").arg(cpuUsed).arg(wallMs).arg(said)));
    QCOMPARE(statusLine(httpPort), QByteArray("HTTP/1.1 200 OK"));
}

QTEST_GUILESS_MAIN(TestHttpLoadE2e)
#include "tst_http_load_e2e.moc"
