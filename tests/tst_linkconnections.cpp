/*
 * Runs LinkConnections against real loopback sockets in one process. TcpListener hands accepted
 * descriptors to it, and its received and ended signals are appended to lists that the tests then
 * compare. Qt Test calls init() and cleanup() around each test function, so every test has its own
 * listener, connections and empty lists. A test first passes its Client through connectClient(),
 * because the descriptor that serves as the connection's id is known only after the event loop has
 * run the accept.
 */
#include "net/linkconnections.h"
#include "net/tcplistener.h"

#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A blocking loopback client.
class Client
{
public:
    explicit Client(quint16 port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        // The same struct is used again: getsockname() overwrites the server's address with the
        // client's own, whose port the system picked during connect(). That port is what
        // peerPort() must report on the other side.
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~Client() { close(); }
    void send(const QByteArray& bytes)
    {
        // A failed check returns from this helper only; the calling test goes on, already marked
        // as failed.
        QCOMPARE(::send(fd, bytes.constData(), size_t(bytes.size()), 0), bytes.size());
    }
    void close()
    {
        // After an explicit close() the destructor calls this again. The -1 makes that second call
        // do nothing; without it, the number might by then belong to another socket in this
        // process.
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // True once the other side has closed the connection (waits at most 5 s).
    bool closedByServer()
    {
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char byte;
        // Only an orderly end gives 0. A time-out gives -1 and a received byte gives 1, so both
        // count as not closed.
        return ::recv(fd, &byte, 1, 0) == 0;
    }
    quint16 port() const { return port_; }
    bool connected = false;

private:
    int fd = -1;
    quint16 port_ = 0;
};

} // namespace

class TestLinkConnections : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void bytesComeWithTheirConnection();
    void anEndFollowsTheLastBytes();
    void closingEndsTheConnectionWithoutEndedSignal();
    void readPendingTakesWhatHasArrived();
    void bytesCountFromTheirArrival();

private:
    // Connects a client and waits until the connections have taken it.
    qintptr connectClient(Client& client);

    // Also given to LinkConnections, so that reported arrival times can be compared with
    // clock.elapsed() in a test.
    QElapsedTimer clock;
    TcpListener* listener = nullptr;
    LinkConnections* connections = nullptr;
    QList<qintptr> accepted;
    QList<QPair<qintptr, QByteArray>> reads;
    // Runs parallel to reads: the received handler appends to both, so the same index means the
    // same read.
    QList<qint64> arrivals;
    QList<qintptr> ends;
};

void TestLinkConnections::init()
{
    clock.start();
    listener = new TcpListener;
    connections = new LinkConnections(clock);
    accepted.clear();
    reads.clear();
    arrivals.clear();
    ends.clear();
    listener->setHandsOutDescriptors(true);
    // Only descriptors that add() takes are recorded. The descriptor is then used as the
    // connection's id in later calls.
    connect(listener, &TcpListener::descriptorAccepted, connections, [this](qintptr descriptor) {
        if (connections->add(descriptor))
            accepted << descriptor;
    });
    connect(connections, &LinkConnections::received, this,
            [this](qintptr id, const QByteArray& bytes, qint64 arrivedMs) {
                reads << qMakePair(id, bytes);
                arrivals << arrivedMs;
            });
    connect(connections, &LinkConnections::ended, this, [this](qintptr id) { ends << id; });
    // Port 0 lets the system choose a free port, which the tests read back with serverPort().
    QVERIFY(listener->startListening(QHostAddress::LocalHost, 0));
}

void TestLinkConnections::cleanup()
{
    // The connections are the context object of the listener's handler, so deleting them first
    // also removes that handler while the listener still exists.
    delete connections;
    delete listener;
}

qintptr TestLinkConnections::connectClient(Client& client)
{
    // The client's connect() has already succeeded in the system's queue, but the accept needs the
    // event loop, which first runs inside qWaitFor(). The count taken here is therefore still the
    // old one. On failure the result is -1, which callers rule out with id >= 0.
    const int before = accepted.size();
    if (!client.connected || !QTest::qWaitFor([&] { return accepted.size() > before; }, 5000))
        return -1;
    return accepted.last();
}

void TestLinkConnections::bytesComeWithTheirConnection()
{
    Client first(listener->serverPort());
    const qintptr firstId = connectClient(first);
    Client second(listener->serverPort());
    const qintptr secondId = connectClient(second);
    QVERIFY(firstId >= 0 && secondId >= 0 && firstId != secondId);
    QCOMPARE(connections->count(), 2);
    QCOMPARE(connections->peerPort(firstId), first.port());
    QCOMPARE(connections->peerAddress(firstId), QStringLiteral("127.0.0.1"));
    QCOMPARE(connections->localPort(secondId), listener->serverPort());

    // The later client speaks first, so ids mixed up by order of connecting would show. Waiting
    // after each send fixes the order of the two reads.
    second.send("to the second");
    QTRY_COMPARE_WITH_TIMEOUT(reads.size(), 1, 5000);
    first.send("to the first");
    QTRY_COMPARE_WITH_TIMEOUT(reads.size(), 2, 5000);
    QCOMPARE(reads.at(0), qMakePair(secondId, QByteArray("to the second")));
    QCOMPARE(reads.at(1), qMakePair(firstId, QByteArray("to the first")));
    QVERIFY(ends.isEmpty());
}

void TestLinkConnections::anEndFollowsTheLastBytes()
{
    Client client(listener->serverPort());
    const qintptr id = connectClient(client);
    QVERIFY(id >= 0);
    client.send("last words");
    client.close();
    // Waits for the end, not for the bytes: once the end is reported, the bytes must already be in
    // reads.
    QTRY_COMPARE_WITH_TIMEOUT(ends, QList<qintptr>{id}, 5000);
    QCOMPARE(reads.size(), 1);
    QCOMPARE(reads.at(0).second, QByteArray("last words"));
    QCOMPARE(connections->count(), 0);
    QVERIFY(!connections->contains(id));
}

void TestLinkConnections::closingEndsTheConnectionWithoutEndedSignal()
{
    Client client(listener->serverPort());
    const qintptr id = connectClient(client);
    QVERIFY(id >= 0);
    connections->close(id);
    // No event loop has run since close(), so the connection must be gone by the time that call
    // returns.
    QCOMPARE(connections->count(), 0);
    QVERIFY(client.closedByServer());
    // Gives a late or queued ended signal time to show up before the list is checked for being
    // empty.
    QTest::qWait(100);
    QVERIFY(ends.isEmpty());
}

void TestLinkConnections::readPendingTakesWhatHasArrived()
{
    Client client(listener->serverPort());
    const qintptr id = connectClient(client);
    QVERIFY(id >= 0);
    client.send("waiting");
    // Without the event loop: the bytes are in the system, not yet read.
    QTest::qSleep(100);
    QVERIFY(reads.isEmpty());
    connections->readPending();
    // Checked without waiting: readPending() must emit received before it returns.
    QCOMPARE(reads.size(), 1);
    QCOMPARE(reads.at(0), qMakePair(id, QByteArray("waiting")));
}

void TestLinkConnections::bytesCountFromTheirArrival()
{
    // Bytes read a while after they came count from when they came, never
    // from before they were sent: a heartbeat read late must not shorten the
    // client's time-out, nor one counted early make it longer.
    Client client(listener->serverPort());
    const qintptr id = connectClient(client);
    QVERIFY(id >= 0);
    const qint64 beforeSend = clock.elapsed();
    client.send("beat");
    const qint64 afterSend = clock.elapsed();
    // Sets arrival and read apart. A time taken at the read would be about 100 ms after the send
    // and fail the upper bound below.
    QTest::qSleep(100);
    const qint64 beforeRead = clock.elapsed();
    if (beforeRead - beforeSend >= LinkConnections::arrivalMaxAgeMs)
        QSKIP("the test was held up longer than an arrival stamp is trusted");
    connections->readPending();
    QCOMPARE(reads.size(), 1);
    // A millisecond or two either way: the stamp is on the wall clock.
    QVERIFY2(arrivals.at(0) >= beforeSend && arrivals.at(0) <= afterSend + 2,
             qPrintable(QStringLiteral("sent at %1-%2 ms, counted from %3 ms, read at %4 ms")
                            .arg(beforeSend)
                            .arg(afterSend)
                            .arg(arrivals.at(0))
                            .arg(beforeRead)));
}

QTEST_GUILESS_MAIN(TestLinkConnections)
#include "tst_linkconnections.moc"
