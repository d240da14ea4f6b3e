#include "net/tcplistener.h"
#include "platform/sockets.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtTest>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Loopback connections started without waiting; closed on destruction.
class Clients
{
public:
    Clients(quint16 port, int count)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            fds.push_back(fd);
        }
    }
    ~Clients()
    {
        for (const int fd : fds)
            ::close(fd);
    }

    // Waits (bounded) until every connection is made, whether or not the server
    // has taken it yet; false when some are still waiting.
    bool waitUntilConnected(int timeoutMs) const
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            std::vector<pollfd> waits;
            for (const int fd : fds)
                waits.push_back({fd, POLLOUT, 0});
            ::poll(waits.data(), waits.size(), 50);
            int connected = 0;
            for (const pollfd& wait : waits)
                connected += (wait.revents & POLLOUT) != 0;
            if (connected == int(fds.size()))
                return true;
            if (deadline.hasExpired())
                return false;
        }
    }

private:
    std::vector<int> fds;
};

// Takes every connection the listener offers, as a link server does.
struct Taker
{
    explicit Taker(TcpListener& listener)
    {
        QObject::connect(&listener, &QTcpServer::newConnection, &listener, [this, &listener] {
            while (QTcpSocket* socket = listener.nextPendingConnection()) {
                ++taken;
                delete socket;
            }
        });
        QObject::connect(&listener, &QTcpServer::acceptError, &listener, [this] { ++acceptErrors; });
    }
    int taken = 0;
    int acceptErrors = 0;
};

// The lowest descriptor number that is free now.
int lowestFreeDescriptor()
{
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

} // namespace

class TestTcpListener : public QObject
{
    Q_OBJECT

private slots:
    void burstIsQueuedNotDropped();
    void runningOutOfDescriptorsPausesAcceptingBriefly();
};

void TestTcpListener::burstIsQueuedNotDropped()
{
    TcpListener listener;
    QVERIFY(listener.startListening(QHostAddress::LocalHost, 0));
    QCOMPARE(listener.backlog(), platform::systemListenBacklog());
    Taker taker(listener);

    // Far more than Qt's queue of 50, while the server takes none: the system
    // queues them all instead of dropping the surplus (whose clients would
    // only try again a second or more later).
    const int count = qMin(300, listener.backlog());
    Clients clients(listener.serverPort(), count);
    QVERIFY(clients.waitUntilConnected(5000));

    QTRY_COMPARE_WITH_TIMEOUT(taker.taken, count, 10000);
    QCOMPARE(taker.acceptErrors, 0);
}

void TestTcpListener::runningOutOfDescriptorsPausesAcceptingBriefly()
{
    TcpListener listener;
    QVERIFY(listener.startListening(QHostAddress::LocalHost, 0));
    Taker taker(listener);
    const int count = 5;
    Clients clients(listener.serverPort(), count);
    QVERIFY(clients.waitUntilConnected(5000));

    rlimit saved{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    rlimit exhausted = saved;
    exhausted.rlim_cur = rlim_t(lowestFreeDescriptor());
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &exhausted) == 0);

    // Every accept fails now; the listener must not retry at once.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &saved) == 0);
    QCOMPARE(taker.taken, 0);
    QVERIFY2(taker.acceptErrors >= 1 && taker.acceptErrors <= 1000 / TcpListener::acceptPauseMs + 2,
             QByteArray::number(taker.acceptErrors));

    // Once descriptors are free again, the waiting connections are taken.
    QTRY_COMPARE_WITH_TIMEOUT(taker.taken, count, 5000);
    QVERIFY(listener.isListening());
}

QTEST_GUILESS_MAIN(TestTcpListener)
#include "tst_tcplistener.moc"
