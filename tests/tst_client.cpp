// The client library and tendwell-link, each against a real TCP server on
// 127.0.0.1 that reads what arrives the way Tendwell does.
#include "client/linkclient.h"
#include "client/linksystem.h"
#include "net/linkmessage.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif

Q_DECLARE_METATYPE(tendwell::LinkErrorCode)

namespace {

using namespace std::chrono_literals;

struct Arrival
{
    LinkDecodeResult message;
    qint64 atMs = 0; // when the test read it
};

// Listens on 127.0.0.1, accepts one connection and splits what arrives into
// messages, recording when each was read.
class TestServer
{
public:
    bool listen() { return server_.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return server_.serverPort(); }

    bool accept(int ms = 10000)
    {
        if (!server_.hasPendingConnections() && !server_.waitForNewConnection(ms))
            return false;
        socket_.reset(server_.nextPendingConnection());
        clock_.start();
        return socket_ != nullptr;
    }

    QTcpSocket* socket() const { return socket_.get(); }

    // Reads until at least `count` messages have arrived; false when time runs
    // out or the connection ends first.
    bool waitForMessages(int count, int ms = 10000)
    {
        QDeadlineTimer deadline(ms);
        take();
        while (arrivals.size() < count) {
            if (deadline.hasExpired() || socket_->state() != QAbstractSocket::ConnectedState)
                return false;
            socket_->waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
            take();
        }
        return true;
    }

    // Reads until the client has closed the connection.
    bool waitForClose(int ms = 10000)
    {
        bool closed = socket_->state() == QAbstractSocket::UnconnectedState || socket_->waitForDisconnected(ms);
        take();
        return closed;
    }

    // Reads whatever has arrived by now. The library and the example send
    // every message as a whole record; anything else shows in totalBytes.
    void take()
    {
        const QByteArray bytes = socket_->readAll();
        totalBytes += bytes.size();
        received += bytes;
        pending_ += bytes;
        while (pending_.size() >= LinkMessage::Size) {
            arrivals.append({decodeLinkMessage(pending_.left(LinkMessage::Size)), clock_.elapsed()});
            pending_.remove(0, LinkMessage::Size);
        }
    }

    QVector<Arrival> arrivals;
    int totalBytes = 0;
    QByteArray received; // every byte, as one read would hold it

private:
    QTcpServer server_;
    std::unique_ptr<QTcpSocket> socket_;
    QByteArray pending_;
    QElapsedTimer clock_;
};

// Gives SIGPIPE its default action (ending the process) while it lives.
// QProcess sets SIGPIPE to ignored once a process has been started, which
// would hide a send that raises it.
class DefaultSigPipe
{
public:
#ifdef Q_OS_UNIX
    DefaultSigPipe()
    {
        struct sigaction defaultAction
        {
        };
        defaultAction.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &defaultAction, &previous_);
    }
    ~DefaultSigPipe()
    {
        sigaction(SIGPIPE, &previous_, nullptr);
    }

private:
    struct sigaction previous_
    {
    };
#else
    // Windows has no SIGPIPE.
    DefaultSigPipe() {}
    ~DefaultSigPipe() {}
#endif
};

// Makes the server's end of the connection send a reset, not an orderly close.
void resetConnection(QTcpSocket* socket)
{
#ifdef Q_OS_UNIX
    const linger immediately{1, 0};
    ::setsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &immediately, sizeof immediately);
#endif
    socket->abort();
}

// A port that nothing listens on (it was free a moment ago).
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString commandsOf(const QVector<Arrival>& arrivals)
{
    QStringList names;
    for (const Arrival& arrival : arrivals) {
        if (!arrival.message.ok())
            names << QStringLiteral("bad(%1)").arg(static_cast<int>(arrival.message.status));
        else if (arrival.message.command() == LinkCommand::Parameters)
            names << "Parameters";
        else if (arrival.message.command() == LinkCommand::Heartbeat)
            names << "Heartbeat";
        else
            names << "Disconnect";
    }
    return names.join(' ');
}

void sendSignal(qint64 pid, int signal)
{
#ifdef Q_OS_UNIX
    ::kill(static_cast<pid_t>(pid), signal);
#else
    Q_UNUSED(pid);
    Q_UNUSED(signal);
#endif
}

// tendwell-link run as a process, with its output read line by line.
class LinkProgram
{
public:
    ~LinkProgram()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    bool start(const QStringList& arguments)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(TENDWELL_LINK_BINARY), arguments);
        if (!process.waitForStarted(10000))
            return false;
        pid = process.processId();
        return true;
    }

    // Waits for an output line that starts with `prefix`; returns it, or an
    // empty string when none came in time.
    QString waitForLine(const QString& prefix, int ms = 10000)
    {
        QDeadlineTimer deadline(ms);
        for (;;) {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                output << line;
                if (line.startsWith(prefix))
                    return line;
            }
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
                return {};
            process.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
        }
    }

    bool finishes(int ms = 10000) { return process.state() == QProcess::NotRunning || process.waitForFinished(ms); }

    QProcess process;
    qint64 pid = 0; // kept: QProcess forgets it when the process ends
    QStringList output;
};

// tendwell-link's own path as it announces it: with the system's separators.
const QString linkProgramPath()
{
    return QDir::toNativeSeparators(QFileInfo(QStringLiteral(TENDWELL_LINK_BINARY)).canonicalFilePath());
}

} // namespace

class TestClient : public QObject
{
    Q_OBJECT

private slots:
    // The library.
    void announceSendsOneParametersRecord_data();
    void announceSendsOneParametersRecord();
    void announceRefusesWhatTendwellWouldMisread_data();
    void announceRefusesWhatTendwellWouldMisread();
    void heartbeatAndDisconnectSendWholeRecords();
    void messagesBackToBackAreEachTaken();
    void messagesKeepTheMinimumGap();
    void callsInTheWrongStateFail();
    void connectToClosedPortFails();
    void sendAfterServerEndedConnectionFails_data();
    void sendAfterServerEndedConnectionFails();
    void sendOnResetConnectionRaisesNoSignal();

    // tendwell-link.
    void linkProgramAnnouncesBeatsAndSaysGoodbye();
    void linkProgramFreezesOnUsr1AndDropsOnUsr2();
    void linkProgramFreezesAfterGivenHeartbeats();
    void linkProgramAnnouncesWhatItIsTold_data();
    void linkProgramAnnouncesWhatItIsTold();
    void linkProgramExitCodes_data();
    void linkProgramExitCodes();

    // The Python example of the documentation.
    void pythonExampleIsUnderstood();
    void pythonExampleEndsCleanlyWithoutTendwell_data();
    void pythonExampleEndsCleanlyWithoutTendwell();
};

void TestClient::announceSendsOneParametersRecord_data()
{
    QTest::addColumn<QString>("path"); // empty: the program's own
    QTest::addColumn<qint64>("pid");   // -1: the program's own
    QTest::addColumn<int>("timeout");

    QTest::newRow("own executable path and pid") << QString() << qint64(-1) << 10000;
    QTest::newRow("given path and pid") << "/opt/tendwell test/bin/worker" << 987654321012LL << 30000;
    QTest::newRow("a non-ASCII path") << QStringLiteral("/tmp/caf\u00e9/\u65e5\u672c/app") << 77LL << 1;
    QTest::newRow("a path of exactly 256 bytes") << "/" + QString(255, 'x') << 5LL << 0;
}

void TestClient::announceSendsOneParametersRecord()
{
    QFETCH(QString, path);
    QFETCH(qint64, pid);
    QFETCH(int, timeout);
    if (QString::fromLocal8Bit("\xc3\xa9") != QString(QChar(0xe9)))
        QSKIP("the locale's encoding is not UTF-8");

    TestServer server;
    QVERIFY(server.listen());
    tendwell::LinkClient client;
    const tendwell::LinkError connected = client.connect(server.port());
    QVERIFY2(connected.ok(), connected.text.c_str());
    QVERIFY(server.accept());

    tendwell::LinkError announced;
    if (path.isEmpty()) {
        announced = client.announce(timeout);
        path = QCoreApplication::applicationFilePath();
        pid = QCoreApplication::applicationPid();
    } else {
        announced = client.announce(path.toStdString(), pid, timeout);
    }
    QVERIFY2(announced.ok(), announced.text.c_str());
    QVERIFY(client.disconnect().ok());
    QVERIFY(server.waitForClose());

    // One whole record and nothing else before the goodbye.
    QCOMPARE(commandsOf(server.arrivals), QStringLiteral("Parameters Disconnect"));
    QCOMPARE(server.totalBytes, 2 * LinkMessage::Size);
    const LinkDecodeResult& parameters = server.arrivals.at(0).message;
    QCOMPARE(parameters.path, path);
    QCOMPARE(parameters.pid, pid);
    QCOMPARE(parameters.timeout, timeout);
}

void TestClient::announceRefusesWhatTendwellWouldMisread_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<tendwell::LinkErrorCode>("error");

    QTest::newRow("a path of 257 bytes") << "/" + QString(256, 'x') << 1000 << tendwell::LinkErrorCode::PathTooLong;
#ifdef Q_OS_WIN
    // Tendwell reads the path in the ANSI code page: what it cannot hold is refused.
    if (::GetACP() != CP_UTF8)
        QTest::newRow("a character the ANSI code page lacks")
            << QString("C:/opt/") + QChar(0x4e2d) << 1000 << tendwell::LinkErrorCode::PathNotEncodable;
    else
#endif
        QTest::newRow("a path of 129 two-byte characters")
            << "/" + QString(128, QChar(0xe9)) << 1000 << tendwell::LinkErrorCode::PathTooLong;
    QTest::newRow("a NUL inside the path")
        << QStringLiteral("/opt/app\0/evil") << 1000 << tendwell::LinkErrorCode::InvalidArgument;
    QTest::newRow("a negative time-out") << "/opt/app" << -1 << tendwell::LinkErrorCode::InvalidArgument;
}

void TestClient::announceRefusesWhatTendwellWouldMisread()
{
    QFETCH(QString, path);
    QFETCH(int, timeout);
    QFETCH(tendwell::LinkErrorCode, error);

    TestServer server;
    QVERIFY(server.listen());
    tendwell::LinkClient client;
    QVERIFY(client.connect(server.port()).ok());
    QVERIFY(server.accept());

    const QByteArray utf8 = path.toUtf8();
    const tendwell::LinkError refused = client.announce(std::string(utf8.constData(), utf8.size()), 42, timeout);
    QCOMPARE(refused.code, error);
    QVERIFY(!refused.text.empty());

    // Nothing went out and the connection is still good.
    QVERIFY(client.isConnected());
    QVERIFY(client.heartbeat().ok());
    QVERIFY(server.waitForMessages(1));
    QCOMPARE(commandsOf(server.arrivals), QStringLiteral("Heartbeat"));
    QCOMPARE(server.totalBytes, LinkMessage::Size);
}

void TestClient::heartbeatAndDisconnectSendWholeRecords()
{
    TestServer server;
    QVERIFY(server.listen());
    tendwell::LinkClient client;
    QVERIFY(client.connect(server.port()).ok());
    QVERIFY(server.accept());

    QVERIFY(client.heartbeat().ok());
    QVERIFY(server.waitForMessages(1));
    QCOMPARE(server.totalBytes, LinkMessage::Size);
    QVERIFY(client.heartbeat().ok());
    QVERIFY(client.disconnect().ok());
    QVERIFY(!client.isConnected());

    QVERIFY(server.waitForClose());
    QCOMPARE(commandsOf(server.arrivals), QStringLiteral("Heartbeat Heartbeat Disconnect"));
    QCOMPARE(server.totalBytes, 3 * LinkMessage::Size);
}

void TestClient::messagesBackToBackAreEachTaken()
{
    TestServer server;
    QVERIFY(server.listen());
    tendwell::LinkClient client;
    QCOMPARE(client.minimumSendGap(), 0ms);
    QVERIFY(client.connect(server.port()).ok());
    QVERIFY(server.accept());

    // No wait between them, yet Tendwell's reading of the stream, even all of
    // it in one read, gives each message in order.
    QVERIFY(client.announce("/opt/app", 1, 1000).ok());
    QVERIFY(client.heartbeat().ok());
    QVERIFY(client.disconnect().ok());
    QVERIFY(server.waitForClose());
    QStringList commands;
    for (const LinkDecodeResult& message : decodeLinkMessages(server.received))
        commands << (message.ok() ? QString::number(message.commandCode) : QStringLiteral("-"));
    QCOMPARE(commands.join(' '), QStringLiteral("0 1 2"));
}

void TestClient::messagesKeepTheMinimumGap()
{
    TestServer server;
    QVERIFY(server.listen());
    tendwell::LinkClient client;
    client.setMinimumSendGap(300ms);
    QVERIFY(client.connect(server.port()).ok());
    QVERIFY(server.accept());

    QElapsedTimer clock;
    clock.start();
    QVERIFY(client.announce("/opt/app", 1, 1000).ok());
    QVERIFY(client.heartbeat().ok());
    QVERIFY(client.disconnect().ok());
    // Two gaps between three messages; the first message does not wait. The
    // client keeps the gaps by its own clock, which may read a millisecond
    // apart from this one (seen under Wine: 599 ms); without the gaps it is 0.
    QVERIFY2(clock.elapsed() >= 550, QByteArray::number(clock.elapsed()));
    QVERIFY(server.waitForClose());
    QCOMPARE(commandsOf(server.arrivals), QStringLiteral("Parameters Heartbeat Disconnect"));
}

void TestClient::callsInTheWrongStateFail()
{
    tendwell::LinkClient client;
    QCOMPARE(client.announce(1000).code, tendwell::LinkErrorCode::NotConnected);
    QCOMPARE(client.heartbeat().code, tendwell::LinkErrorCode::NotConnected);
    QCOMPARE(client.disconnect().code, tendwell::LinkErrorCode::NotConnected);
    QCOMPARE(client.connect(0).code, tendwell::LinkErrorCode::InvalidArgument);
    client.close(); // closing a closed client does nothing

    TestServer server;
    QVERIFY(server.listen());
    QVERIFY(client.connect(server.port()).ok());
    QCOMPARE(client.connect(server.port()).code, tendwell::LinkErrorCode::AlreadyConnected);
    QVERIFY(client.isConnected());

    // A moved-from client is closed; the connection lives on in the other.
    tendwell::LinkClient other = std::move(client);
    QVERIFY(!client.isConnected());
    QVERIFY(other.isConnected());
    QVERIFY(server.accept());
    QVERIFY(other.heartbeat().ok());
    QVERIFY(server.waitForMessages(1));
}

void TestClient::connectToClosedPortFails()
{
    const quint16 port = closedPort();
    tendwell::LinkClient client;
    const tendwell::LinkError error = client.connect(port);
    QCOMPARE(error.code, tendwell::LinkErrorCode::ConnectFailed);
#ifdef Q_OS_UNIX
    QCOMPARE(error.systemError, ECONNREFUSED);
#endif
    QVERIFY2(QString::fromStdString(error.text).contains(QStringLiteral("127.0.0.1:%1").arg(port)), error.text.c_str());
    QVERIFY(!client.isConnected());
    QCOMPARE(client.heartbeat().code, tendwell::LinkErrorCode::NotConnected);
}

void TestClient::sendAfterServerEndedConnectionFails_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("server closes the connection") << false;
    QTest::newRow("server resets the connection") << true;
}

void TestClient::sendAfterServerEndedConnectionFails()
{
    QFETCH(bool, reset);
    // With its default action, a SIGPIPE would end the whole test.
    const DefaultSigPipe defaultSigPipe;

    TestServer server;
    QVERIFY(server.listen());
    tendwell::LinkClient client;
    client.setMinimumSendGap(0ms);
    QVERIFY(client.connect(server.port()).ok());
    QVERIFY(server.accept());
    QVERIFY(client.announce("/opt/app", 1, 1000).ok());
    QVERIFY(server.waitForMessages(1));

    if (reset)
        resetConnection(server.socket());
    else
        server.socket()->close();

    // The end reaches the client within moments; until then a heartbeat may
    // still go out.
    tendwell::LinkError error;
    QDeadlineTimer deadline(5000);
    while (error.ok() && !deadline.hasExpired()) {
        error = client.heartbeat();
        if (error.ok())
            QTest::qWait(10);
    }
    QCOMPARE(error.code, tendwell::LinkErrorCode::ConnectionLost);
    QVERIFY(!error.text.empty());
    QVERIFY(!client.isConnected());
    QCOMPARE(client.heartbeat().code, tendwell::LinkErrorCode::NotConnected);
    QCOMPARE(client.disconnect().code, tendwell::LinkErrorCode::NotConnected);
}

void TestClient::sendOnResetConnectionRaisesNoSignal()
{
    // The client looks for the end of the connection before it sends, so a
    // send hits a dead connection only when the end comes in between; the
    // system layer is driven directly here to make that happen every time.
    const DefaultSigPipe defaultSigPipe;
    TestServer server;
    QVERIFY(server.listen());
    tendwell::detail::SocketHandle socket = tendwell::detail::kNoSocket;
    QVERIFY(tendwell::detail::openLoopbackConnection(server.port(), 5000, socket).ok());
    const auto closeSocket = qScopeGuard([&] { tendwell::detail::closeSocket(socket); });
    QVERIFY(server.accept());
    resetConnection(server.socket());

    // The first failure reports the reset; the later ones write to a dead
    // socket, where the system raises SIGPIPE unless told not to.
    int failures = 0;
    tendwell::LinkError error;
    QDeadlineTimer deadline(5000);
    while (failures < 3 && !deadline.hasExpired()) {
        error = tendwell::detail::sendAll(socket, "\xe0\x07\xe0\x07\x01\0\0\0", 8);
        if (error.ok())
            QTest::qWait(10);
        else
            ++failures;
    }
    QCOMPARE(failures, 3);
    QCOMPARE(error.code, tendwell::LinkErrorCode::ConnectionLost);
}

void TestClient::linkProgramAnnouncesBeatsAndSaysGoodbye()
{
#ifndef Q_OS_UNIX
    QSKIP("steered by POSIX signals");
#endif
    TestServer server;
    QVERIFY(server.listen());
    LinkProgram program;
    QVERIFY(program.start({"--port", QString::number(server.port()), "--interval", "150", "--timeout", "4000"}));
    QVERIFY(server.accept());
    QVERIFY2(!program.waitForLine("announced").isEmpty(), qPrintable(program.output.join('\n')));

    // The record, then heartbeats at the asked interval.
    QVERIFY(server.waitForMessages(6));
    QCOMPARE(commandsOf(server.arrivals.mid(0, 6)), QStringLiteral("Parameters Heartbeat Heartbeat Heartbeat "
                                                                   "Heartbeat Heartbeat"));
    const LinkDecodeResult& parameters = server.arrivals.at(0).message;
    QCOMPARE(parameters.path, linkProgramPath());
    QCOMPARE(parameters.pid, program.pid);
    QCOMPARE(parameters.timeout, 4000);
    const qint64 meanGap = (server.arrivals.at(5).atMs - server.arrivals.at(1).atMs) / 4;
    QVERIFY2(meanGap >= 75 && meanGap <= 750, QByteArray::number(meanGap));

    // SIGTERM: goodbye, then the connection ends and the program exits 0.
    sendSignal(program.pid, SIGTERM);
    QVERIFY(!program.waitForLine("disconnected").isEmpty());
    QVERIFY(server.waitForClose());
    QCOMPARE(server.arrivals.last().message.command(), LinkCommand::Disconnect);
    QVERIFY(server.arrivals.last().message.ok());
    QVERIFY(program.finishes());
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 0);
}

void TestClient::linkProgramFreezesOnUsr1AndDropsOnUsr2()
{
#ifndef Q_OS_UNIX
    QSKIP("steered by POSIX signals");
#else
    TestServer server;
    QVERIFY(server.listen());
    LinkProgram program;
    QVERIFY(program.start({"--port", QString::number(server.port()), "--interval", "100"}));
    QVERIFY(server.accept());
    QVERIFY(!program.waitForLine("announced").isEmpty());
    QVERIFY(server.waitForMessages(3));

    // SIGUSR1: heartbeats stop; the program stays alive and connected.
    sendSignal(program.pid, SIGUSR1);
    QVERIFY(!program.waitForLine("frozen").isEmpty());
    server.take(); // what was sent before the freeze is here by now
    const int beforeFreeze = server.arrivals.size();
    QVERIFY(!server.waitForMessages(beforeFreeze + 1, 1000)); // ten intervals
    QCOMPARE(server.arrivals.size(), beforeFreeze);
    QCOMPARE(server.socket()->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(program.process.state(), QProcess::Running);

    // SIGUSR2: the connection ends without a goodbye.
    sendSignal(program.pid, SIGUSR2);
    QVERIFY(server.waitForClose());
    QCOMPARE(server.arrivals.size(), beforeFreeze);
    QVERIFY(program.finishes());
    QVERIFY(!program.waitForLine("closed without goodbye").isEmpty());
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 4);
#endif
}

// Where no signal can reach it (Windows), --freeze-after makes it a frozen program.
void TestClient::linkProgramFreezesAfterGivenHeartbeats()
{
    TestServer server;
    QVERIFY(server.listen());
    LinkProgram program;
    QVERIFY(program.start({"--port", QString::number(server.port()), "--interval", "100", "--freeze-after", "2"}));
    QVERIFY(server.accept());
    QVERIFY2(!program.waitForLine("frozen").isEmpty(), qPrintable(program.output.join('\n')));
    QVERIFY(!server.waitForMessages(4, 1000)); // ten intervals
    QCOMPARE(commandsOf(server.arrivals), QStringLiteral("Parameters Heartbeat Heartbeat"));
    QCOMPARE(server.socket()->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(program.process.state(), QProcess::Running);
    program.process.kill();
    QVERIFY(program.finishes());
}

void TestClient::linkProgramAnnouncesWhatItIsTold_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("commands");
    QTest::addColumn<QString>("path"); // empty: its own
    QTest::addColumn<qint64>("pid");   // -1: its own

    QTest::newRow("given path and pid, two heartbeats")
        << QStringList{"--path", "/opt/worker/bin/worker", "--pid", "4242", "--count", "2"}
        << "Parameters Heartbeat Heartbeat Disconnect"
        << "/opt/worker/bin/worker" << 4242LL;
    QTest::newRow("no announcement") << QStringList{"--no-announce", "--count", "2"} << "Heartbeat Heartbeat Disconnect"
                                     << QString() << -1LL;
    QTest::newRow("no heartbeat: announce and goodbye")
        << QStringList{"--count", "0", "--timeout", "0"} << "Parameters Disconnect" << QString() << -1LL;
}

void TestClient::linkProgramAnnouncesWhatItIsTold()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, commands);
    QFETCH(QString, path);
    QFETCH(qint64, pid);

    TestServer server;
    QVERIFY(server.listen());
    LinkProgram program;
    QVERIFY(program.start(QStringList{"--port", QString::number(server.port()), "--interval", "100"} + arguments));
    QVERIFY(server.accept());
    QVERIFY(server.waitForClose());
    QVERIFY(program.finishes());
    QCOMPARE(program.process.exitCode(), 0);
    QVERIFY(!program.waitForLine("disconnected").isEmpty());

    QCOMPARE(commandsOf(server.arrivals), commands);
    if (commands.startsWith("Parameters")) {
        const LinkDecodeResult& parameters = server.arrivals.at(0).message;
        QCOMPARE(parameters.path, path.isEmpty() ? linkProgramPath() : path);
        QCOMPARE(parameters.pid, pid == -1 ? program.pid : pid);
    }
}

void TestClient::linkProgramExitCodes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("serverEndsConnection");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("line");

    QTest::newRow("nothing listens") << QStringList{"--port", QString::number(closedPort())} << false << 1
                                     << "connect failed";
    QTest::newRow("Tendwell ends the connection") << QStringList{"--interval", "50"} << true << 3 << "heartbeat failed";
    QTest::newRow("port 0") << QStringList{"--port", "0"} << false << 2 << QString();
    QTest::newRow("unknown option") << QStringList{"--bogus"} << false << 2 << QString();
    QTest::newRow("negative time-out") << QStringList{"--timeout", "-5"} << false << 2 << QString();
}

void TestClient::linkProgramExitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, serverEndsConnection);
    QFETCH(int, exitCode);
    QFETCH(QString, line);

    TestServer server;
    QVERIFY(server.listen());
    LinkProgram program;
    QVERIFY(program.start(QStringList{"--port", QString::number(server.port())} + arguments));
    if (serverEndsConnection) {
        QVERIFY(server.accept());
        QVERIFY(!program.waitForLine("announced").isEmpty());
        server.socket()->close();
    }
    QVERIFY(program.finishes());
    if (!line.isEmpty())
        QVERIFY2(!program.waitForLine(line).isEmpty(), qPrintable(program.output.join('\n')));
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), exitCode);
}

namespace {

// The Python example of docs/client-link.md, saved as an executable file in
// `dir`, as its reader would; empty when python3 is missing or the doc has none.
QString savePythonExample(const QTemporaryDir& dir)
{
    if (QStandardPaths::findExecutable("python3").isEmpty())
        return QString();
    QFile doc(QStringLiteral(TENDWELL_CLIENT_LINK_DOC));
    if (!doc.open(QIODevice::ReadOnly))
        return QString();
    const QRegularExpressionMatch block =
        QRegularExpression("```python\\n(.*?)```", QRegularExpression::DotMatchesEverythingOption)
            .match(QString::fromUtf8(doc.readAll()));
    if (!block.hasMatch())
        return QString();
    QFile script(dir.filePath("example.py"));
    if (!script.open(QIODevice::WriteOnly) || script.write(block.captured(1).toUtf8()) < 0)
        return QString();
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    return script.fileName();
}

} // namespace

void TestClient::pythonExampleIsUnderstood()
{
    if (QStandardPaths::findExecutable("python3").isEmpty())
        QSKIP("python3 is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString script = savePythonExample(dir);
    QVERIFY(!script.isEmpty());

    TestServer server;
    QVERIFY(server.listen());
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    // Started by its path alone, as Tendwell starts it again: its #! line finds Python.
    process.start(script, {QString::number(server.port())});
    QVERIFY(process.waitForStarted(10000));
    const qint64 pid = process.processId();
    QVERIFY(server.accept());
    QVERIFY(server.waitForClose(20000));
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);

    QCOMPARE(commandsOf(server.arrivals), QStringLiteral("Parameters Heartbeat Heartbeat Heartbeat Disconnect"));
    const LinkDecodeResult& parameters = server.arrivals.at(0).message;
    QCOMPARE(parameters.path, QFileInfo(script).canonicalFilePath());
    QCOMPARE(parameters.pid, pid);
    QCOMPARE(parameters.timeout, 10000);
}

void TestClient::pythonExampleEndsCleanlyWithoutTendwell_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::newRow("Tendwell goes away after the announcement") << true << 0 << "Tendwell went away";
    QTest::newRow("nothing listens on the port") << false << 1 << "Tendwell is not listening on port";
}

void TestClient::pythonExampleEndsCleanlyWithoutTendwell()
{
    QFETCH(bool, listening);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    if (QStandardPaths::findExecutable("python3").isEmpty())
        QSKIP("python3 is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString script = savePythonExample(dir);
    QVERIFY(!script.isEmpty());

    auto server = std::make_unique<TestServer>();
    QVERIFY(server->listen());
    const quint16 port = server->port();
    if (!listening)
        server.reset();
    QProcess process;
    process.start(script, {QString::number(port)});
    QVERIFY(process.waitForStarted(10000));
    if (listening) {
        QVERIFY(server->accept());
        QVERIFY(server->waitForMessages(1));
        server.reset(); // the link and the listening port close, as when Tendwell ends
    }
    // The next heartbeats fail: at most two more seconds of the example's work.
    QVERIFY(process.waitForFinished(15000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(!err.contains("Traceback"), qPrintable(err));
    QVERIFY2(err.contains(message), qPrintable(err));
    QCOMPARE(process.exitCode(), exitCode);
}

QTEST_GUILESS_MAIN(TestClient)
#include "tst_client.moc"
