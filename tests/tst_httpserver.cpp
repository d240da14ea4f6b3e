// The HTTP status page in-process: the answer's bytes, the settings it reads
// and writes back, its debug lines, and real connections on 127.0.0.1.
#include "app/instconf.h"
#include "net/httpserver.h"
#include "sandbox.h"
#include "tst_net_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>

namespace {

QStringList debugLines;

void collectDebugLines(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg)
        debugLines << message;
}

QString settingsFile()
{
    return InstConf::dataFolder() + "/Tendwell.ini";
}

// Replaces Tendwell.ini with exactly these values.
void writeSettings(const QVariantMap& values)
{
    QDir().mkpath(InstConf::dataFolder());
    QFile::remove(settingsFile());
    QSettings settings(settingsFile(), QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it)
        settings.setValue(it.key(), it.value());
}

// Lets the event loop run until `condition` holds or `timeoutMs` has passed.
template <typename F> bool waitFor(F condition, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// A client connection whose received bytes are collected as they arrive.
struct Client
{
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    QByteArray received;
    bool closed = false;

    explicit Client(quint16 port, const QHostAddress& address = QHostAddress::LocalHost)
    {
        QObject::connect(socket.get(), &QTcpSocket::readyRead, [this] { received += socket->readAll(); });
        QObject::connect(socket.get(), &QTcpSocket::disconnected, [this] {
            received += socket->readAll();
            closed = true;
        });
        socket->connectToHost(address, port);
    }
    bool waitConnected()
    {
        return waitFor([this] { return socket->state() == QAbstractSocket::ConnectedState; });
    }
    bool waitClosed()
    {
        return waitFor([this] { return closed; });
    }
};

// An answer taken apart; `valid` only when the header is well formed and the
// body has exactly Content-Length bytes.
struct Answer
{
    bool valid = false;
    QList<QByteArray> headerLines;
    QByteArray body;
    QJsonObject json;

    explicit Answer(const QByteArray& bytes)
    {
        const int end = bytes.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray header = bytes.left(end);
        body = bytes.mid(end + 4);
        if (header.contains('\n') && header.count('\n') != header.count("\r\n"))
            return; // a bare LF in the header
        headerLines = header.split('\n');
        for (QByteArray& line : headerLines)
            line.chop(line.endsWith('\r') ? 1 : 0);
        bool lengthOk = false;
        for (const QByteArray& line : qAsConst(headerLines))
            if (line.startsWith("Content-Length: "))
                lengthOk = line.mid(16).toInt() == body.size();
        json = QJsonDocument::fromJson(body).object();
        valid = lengthOk && !json.isEmpty();
    }
};

QByteArray fetch(quint16 port, const QByteArray& request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n")
{
    Client client(port);
    if (!client.waitConnected())
        return {};
    client.socket->write(request);
    client.waitClosed();
    return client.received;
}

} // namespace

class TestHttpServer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void answerBytes_data();
    void answerBytes();
    void completedStatusOrderAndOverrides();

    void settingsWrittenBack_data();
    void settingsWrittenBack();
    void disabledOpensNoPortAndDropsStatus();

    void requestBeforeFirstStatusHasNoConnected();
    void answerAfterStatusListsMembersInOrder();
    void anyBytesGetTheSameAnswer_data();
    void anyBytesGetTheSameAnswer();
    void twoSimultaneousConnectionsEachGetWholeAnswer();
    void laterBytesOnTheConnectionGetNoSecondAnswer();
    void silentConnectionIsDroppedAfterTheIdleLimit();
    void debugLinesOfEachSlot();

    void listensOnTheHostSetting_data();
    void listensOnTheHostSetting();
    void loopbackHostListensOnLoopbackOnly();
    void instanceIsTheLastServerMade();

private:
    std::unique_ptr<HttpServer> makeServer(const QVariantMap& values);
};

void TestHttpServer::init()
{
    debugLines.clear();
    qInstallMessageHandler(collectDebugLines);
}

void TestHttpServer::cleanup()
{
    qInstallMessageHandler(nullptr);
}

std::unique_ptr<HttpServer> TestHttpServer::makeServer(const QVariantMap& values)
{
    writeSettings(values);
    return std::make_unique<HttpServer>();
}

void TestHttpServer::answerBytes_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("ASCII body") << QByteArray("{\n    \"name\": \"Tendwell\"\n}\n");
    QTest::newRow("non-ASCII body counts bytes") << QString("{\"connected\": [\"Zürich-Ωmega\"]}\n").toUtf8();
    QTest::newRow("empty body") << QByteArray();
}

void TestHttpServer::answerBytes()
{
    QFETCH(QByteArray, body);
    const QByteArray answer = buildHttpAnswer(body);
    const QByteArray expectedHeader = "HTTP/1.1 200 OK\r\n"
                                      "Content-Type: application/json; charset=UTF-8\r\n"
                                      "Connection: close\r\n"
                                      "Content-Length: " +
                                      QByteArray::number(body.size()) + "\r\n\r\n";
    QCOMPARE(answer, expectedHeader + body); // nothing after the body
}

void TestHttpServer::completedStatusOrderAndOverrides()
{
    const QDateTime now(QDate(2024, 2, 9), QTime(7, 5, 3));
    QJsonObject handed{{"connected", QJsonArray{"a", "b"}}, {"zeta", 1}, {"name", "other"}, {"host", "h"}};
    const QJsonObject done = completeHttpStatus(handed, "192.0.2.10", now);
    QCOMPARE(done.keys(), (QStringList{"connected", "host", "name", "time", "zeta"}));
    QCOMPARE(done.value("name").toString(), QString("Tendwell"));
    QCOMPARE(done.value("host").toString(), QString("192.0.2.10"));
    QCOMPARE(done.value("time").toString(), QString("09.02.2024 07:05:03"));
    const QByteArray text = QJsonDocument(done).toJson(QJsonDocument::Indented);
    QVERIFY(text.startsWith("{\n    \"connected\": [\n        \"a\",\n        \"b\"\n    ],\n    \"host\""));
    QVERIFY(text.endsWith("}\n"));

    const QJsonObject bare = completeHttpStatus({}, "127.0.0.1", now);
    QCOMPARE(bare.keys(), (QStringList{"host", "name", "time"}));
}

void TestHttpServer::settingsWrittenBack_data()
{
    QTest::addColumn<QVariantMap>("before");
    QTest::addColumn<QVariantMap>("after"); // HTTP keys expected in the file afterwards
    QTest::newRow("no HTTP keys: the defaults are written")
        << QVariantMap{{"APP/LogViewEnabled", "true"}}
        << QVariantMap{{"HTTP/Host", "127.0.0.1"}, {"HTTP/Port", "8081"}, {"HTTP/Enabled", "false"}};
    QTest::newRow("no port: host and enabled are written as read")
        << QVariantMap{{"HTTP/Host", "192.0.2.10"}, {"HTTP/Enabled", "true"}}
        << QVariantMap{{"HTTP/Host", "192.0.2.10"}, {"HTTP/Port", "8081"}, {"HTTP/Enabled", "true"}};
    QTest::newRow("a port present: nothing is written")
        << QVariantMap{{"HTTP/Port", "9"}} << QVariantMap{{"HTTP/Port", "9"}};
}

void TestHttpServer::settingsWrittenBack()
{
    QFETCH(QVariantMap, before);
    QFETCH(QVariantMap, after);
    auto server = makeServer(before);
    QCOMPARE(server->listeningPort(), quint16(0));
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.beginGroup("HTTP");
    QVariantMap written;
    for (const QString& key : settings.childKeys())
        written.insert("HTTP/" + key, settings.value(key).toString());
    QCOMPARE(written, after);
    settings.endGroup();
    QCOMPARE(settings.value("APP/LogViewEnabled").toString(), before.value("APP/LogViewEnabled").toString());
}

void TestHttpServer::disabledOpensNoPortAndDropsStatus()
{
    const quint16 port = Sandbox::freePort();
    auto server = makeServer({{"HTTP/Enabled", "false"}, {"HTTP/Port", port}});
    server->setStatus(QJsonObject{{"connected", QJsonArray{"x"}}});
    QCOMPARE(server->listeningPort(), quint16(0));
    QVERIFY(server->findChildren<QTcpServer*>().isEmpty());
    Client client(port);
    QVERIFY(waitFor([&] { return client.socket->state() == QAbstractSocket::UnconnectedState; }));
    QVERIFY(client.received.isEmpty());
    QVERIFY(!debugLines.contains("MainWindow::httpSessionOpened()"));
}

void TestHttpServer::requestBeforeFirstStatusHasNoConnected()
{
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    QVERIFY(server->listeningPort() != 0);
    const Answer answer(fetch(server->listeningPort()));
    QVERIFY(answer.valid);
    QCOMPARE(answer.json.keys(), (QStringList{"host", "name", "time"}));
    QCOMPARE(answer.json.value("host").toString(), QString("127.0.0.1"));
    QCOMPARE(answer.json.value("name").toString(), QString("Tendwell"));
    const QDateTime time = QDateTime::fromString(answer.json.value("time").toString(), "dd.MM.yyyy hh:mm:ss");
    QVERIFY(time.isValid());
    QVERIFY(qAbs(time.secsTo(QDateTime::currentDateTime())) < 60);
}

void TestHttpServer::answerAfterStatusListsMembersInOrder()
{
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    server->setStatus(QJsonObject{{"connected", QJsonArray{"Zürich-Ωmega", "calc"}}});
    const QByteArray bytes = fetch(server->listeningPort());
    const Answer answer(bytes);
    QVERIFY2(answer.valid, bytes.constData());
    QCOMPARE(answer.headerLines.value(0), QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(answer.headerLines.contains("Content-Type: application/json; charset=UTF-8"));
    QVERIFY(answer.headerLines.contains("Connection: close"));
    QCOMPARE(answer.json.keys(), (QStringList{"connected", "host", "name", "time"}));
    QCOMPARE(answer.json.value("connected").toArray(), (QJsonArray{"Zürich-Ωmega", "calc"}));
    QVERIFY(answer.body.endsWith("}\n")); // the indented form, and nothing after it

    // A new hand-over replaces the whole object.
    server->setStatus(QJsonObject{{"connected", QJsonArray{}}});
    const Answer second(fetch(server->listeningPort()));
    QCOMPARE(second.json.value("connected").toArray(), QJsonArray{});
}

void TestHttpServer::anyBytesGetTheSameAnswer_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("a POST to another path") << QByteArray("POST /other HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi");
    QTest::newRow("bytes that are not HTTP") << QByteArray("\x01\x02\xff garbage");
    QTest::newRow("half a request line") << QByteArray("GET /");
}

void TestHttpServer::anyBytesGetTheSameAnswer()
{
    QFETCH(QByteArray, request);
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    server->setStatus(QJsonObject{{"connected", QJsonArray{"a"}}});
    const Answer answer(fetch(server->listeningPort(), request));
    QVERIFY(answer.valid);
    QCOMPARE(answer.json.keys(), (QStringList{"connected", "host", "name", "time"}));
}

void TestHttpServer::twoSimultaneousConnectionsEachGetWholeAnswer()
{
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    server->setStatus(QJsonObject{{"connected", QJsonArray{"one", "two"}}});
    Client first(server->listeningPort());
    Client second(server->listeningPort());
    QVERIFY(first.waitConnected());
    QVERIFY(second.waitConnected());
    // Both are open and accepted before either asks.
    QVERIFY(waitFor([&] { return debugLines.count("MainWindow::httpSetConnection()") >= 1; }));
    second.socket->write("GET / HTTP/1.1\r\n\r\n");
    first.socket->write("GET / HTTP/1.1\r\n\r\n");
    QVERIFY(first.waitClosed());
    QVERIFY(second.waitClosed());
    for (const Client* client : {&first, &second}) {
        const Answer answer(client->received);
        QVERIFY2(answer.valid, client->received.constData());
        QCOMPARE(answer.json.value("connected").toArray(), (QJsonArray{"one", "two"}));
    }
}

void TestHttpServer::laterBytesOnTheConnectionGetNoSecondAnswer()
{
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    Client client(server->listeningPort());
    QVERIFY(client.waitConnected());
    // The first piece of a request is answered at once; what follows it is
    // never read, and the connection ends after the one answer.
    client.socket->write("GET / HTT");
    QVERIFY(waitFor([&] { return Answer(client.received).valid; }));
    client.socket->write("P/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    QVERIFY(client.waitClosed());
    QTest::qWait(100);
    QCOMPARE(client.received.count("HTTP/1.1 200 OK"), 1);
    QVERIFY(Answer(client.received).valid);
    QCOMPARE(debugLines.count("MainWindow::httpInMessage()"), 1);
}

void TestHttpServer::silentConnectionIsDroppedAfterTheIdleLimit()
{
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    server->setIdleLimit(300);
    // Connections that never ask must not pile up until descriptors run out.
    Client silent(server->listeningPort());
    QVERIFY(silent.waitConnected());
    QElapsedTimer open;
    open.start();
    QVERIFY(silent.waitClosed());
    QVERIFY2(open.elapsed() >= 150, qPrintable(QString::number(open.elapsed())));
    QVERIFY(silent.received.isEmpty());
    QVERIFY(debugLines.contains("MainWindow::httpDisconnection()"));
    QTRY_VERIFY(server->findChildren<QTcpSocket*>().isEmpty()); // released

    // One that asks in time gets its answer.
    Client asking(server->listeningPort());
    QVERIFY(asking.waitConnected());
    asking.socket->write("GET / HTTP/1.1\r\n\r\n");
    QVERIFY(asking.waitClosed());
    QVERIFY(Answer(asking.received).valid);
}

void TestHttpServer::debugLinesOfEachSlot()
{
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    QCOMPARE(debugLines, QStringList{"MainWindow::httpSessionOpened()"});
    QVERIFY(Answer(fetch(server->listeningPort())).valid);
    QVERIFY(waitFor([] { return debugLines.contains("MainWindow::httpDisconnection()"); }));
    QCOMPARE(debugLines, (QStringList{"MainWindow::httpSessionOpened()", "MainWindow::httpSetConnection()",
                                      "MainWindow::httpInMessage()", "MainWindow::httpDisconnection()"}));
}

void TestHttpServer::listensOnTheHostSetting_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("listens");
    QTest::addColumn<QString>("address"); // the address listened on
    QTest::newRow("default loopback") << "127.0.0.1" << true << "127.0.0.1";
    QTest::newRow("a host name is resolved") << "localhost" << true << "";
    QTest::newRow("every IPv4 interface") << "0.0.0.0" << true << "0.0.0.0";
    QTest::newRow("an address of another machine") << "192.0.2.10" << false << "";
    // Refused before any look-up: a test asks no name server.
    QTest::newRow("a name that resolves to nothing") << "no such host" << false << "";
}

void TestHttpServer::listensOnTheHostSetting()
{
    QFETCH(QString, host);
    QFETCH(bool, listens);
    QFETCH(QString, address);
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}, {"HTTP/Host", host}});
    QCOMPARE(server->listeningPort() != 0, listens);
    if (!listens)
        return;
    const auto* listener = server->findChild<QTcpServer*>();
    if (!address.isEmpty())
        QCOMPARE(listener->serverAddress().toString(), address);
    else
        QVERIFY(listener->serverAddress().isLoopback());
    const Answer answer(fetch(server->listeningPort()));
    QVERIFY(answer.valid || listener->serverAddress().protocol() == QAbstractSocket::IPv6Protocol);
}

void TestHttpServer::loopbackHostListensOnLoopbackOnly()
{
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    QVERIFY(server->listeningPort() != 0);
    QStringList addresses;
    if (!nettest::listeningAddresses(server->listeningPort(), addresses))
        QSKIP("the kernel's socket tables cannot be read here");
    QCOMPARE(addresses, QStringList{"127.0.0.1"});
}

void TestHttpServer::instanceIsTheLastServerMade()
{
    writeSettings({{"HTTP/Port", 1}});
    {
        HttpServer made;
        QCOMPARE(HttpServer::instance(), &made);
    }
    HttpServer* created = HttpServer::instance();
    QVERIFY(created);
    QVERIFY(!created->parent());
    QCOMPARE(HttpServer::instance(), created);
    delete created;
}

int main(int argc, char** argv)
{
    QTemporaryDir sandbox;
    qputenv("XDG_DATA_HOME", (sandbox.path() + "/data").toUtf8());
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Vesmark");
    TestHttpServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_httpserver.moc"
