// The HTTP status page in-process: the answer's bytes, the settings it reads
// and writes back, its debug lines, and real connections on 127.0.0.1.
#include "app/instconf.h"
#include "net/httpserver.h"
#include "platform/descriptors.h"
#include "sandbox.h"
#include "tst_net_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSet>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>

namespace {

// Runs real HttpServer objects and their clients in one process and one thread, so both sides move
// only while the event loop runs; tests wait with waitFor() or its like and do not block. A test
// writes the settings file first and then makes the server, which reads its settings while it is
// constructed. fetch() or a Client collects the bytes of a connection until it is closed, and
// Answer takes them apart. The debug lines of the server gather in this list, which init() empties
// before a test. main() points the data folder at a temporary directory before any of this runs.
QStringList debugLines;

// While this handler is installed, messages of other types, such as warnings, are dropped and not
// printed. It appends without a lock and so relies on logging from the test's own thread.
void collectDebugLines(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg)
        debugLines << message;
}

QString settingsFile()
{
    // The path is asked for anew on each call and rests on the environment that main() sets.
    return InstConf::dataFolder() + "/Tendwell.ini";
}

// Replaces Tendwell.ini with exactly these values.
void writeSettings(const QVariantMap& values)
{
    // On the first call in a new sandbox the folder does not exist yet.
    QDir().mkpath(InstConf::dataFolder());
    // Without this, keys of an earlier test, such as a token, would stay in the file next to the
    // new ones.
    QFile::remove(settingsFile());
    // The values reach the file at the latest when this object is destroyed at the end of the
    // function, so a server made afterwards finds them. A key such as HTTP/Port ends up as Port in
    // the group [HTTP].
    QSettings settings(settingsFile(), QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it)
        settings.setValue(it.key(), it.value());
}

// Lets the event loop run until `condition` holds or `timeoutMs` has passed.
template <typename F> bool waitFor(F condition, int timeoutMs = 5000)
{
    // processEvents() comes back early when nothing is pending, so the condition is asked many
    // times over. It must be cheap and change nothing.
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more, so that a condition fulfilled by the last round of events still counts when
    // the time is up.
    return condition();
}

// A client connection whose received bytes are collected as they arrive.
struct Client
{
    // The connections below capture this, so a Client must stay where it was made. Where many are
    // needed they are held through unique_ptr, as a vector would otherwise move them when it
    // grows.
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();
    QByteArray received;
    // Set on disconnected() alone. A connection that is refused was never connected and leaves it
    // false.
    bool closed = false;

    explicit Client(quint16 port, const QHostAddress& address = QHostAddress::LocalHost)
    {
        // Both handlers are in place before connectToHost(), so no byte and no close can be
        // missed.
        QObject::connect(socket.get(), &QTcpSocket::readyRead, [this] { received += socket->readAll(); });
        QObject::connect(socket.get(), &QTcpSocket::disconnected, [this] {
            // Bytes that came along with the close may still lie in the socket. They are taken
            // before closed is set, so a test that waits for closed sees the whole answer.
            received += socket->readAll();
            closed = true;
        });
        socket->connectToHost(address, port);
    }
    bool waitConnected()
    {
        // True as soon as this side is connected; the server may not have accepted the connection
        // yet.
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
    // The defaults are what remains when the bytes hold no complete header: not valid, status 0
    // and length -1.
    bool valid = false;
    QList<QByteArray> headerLines;
    QByteArray body;
    QJsonObject json;
    int status = 0;
    qint64 length = -1; // Content-Length

    QByteArray field(const QByteArray& name) const
    {
        // The name is compared with its case as written, and the first match wins. An absent field
        // reads as empty.
        for (const QByteArray& line : headerLines)
            if (line.startsWith(name + ": "))
                return line.mid(name.size() + 2);
        return {};
    }

    explicit Answer(const QByteArray& bytes)
    {
        // The first empty line ends the header. Everything behind it counts as body, so a stray
        // second answer makes the body longer than Content-Length and the result invalid.
        const int end = bytes.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray header = bytes.left(end);
        body = bytes.mid(end + 4);
        // Each LF must be the second half of a CR LF, so the two counts have to agree.
        if (header.contains('\n') && header.count('\n') != header.count("\r\n"))
            return; // a bare LF in the header
        headerLines = header.split('\n');
        // Splitting at LF leaves the CR at the end of each line but the last, whose line end was
        // cut off with the empty line.
        for (QByteArray& line : headerLines)
            line.chop(line.endsWith('\r') ? 1 : 0);
        // "HTTP/1.1 200 OK" splits into three parts, and the second is the status. value() gives
        // an empty default where a part is missing, so a malformed line reads as 0.
        status = headerLines.value(0).split(' ').value(1).toInt();
        bool lengthOk = false;
        for (const QByteArray& line : qAsConst(headerLines))
            if (line.startsWith("Content-Length: ")) {
                // 16 is the length of "Content-Length: ". For an answer to HEAD the length names a
                // body that is not there, so valid stays false and such tests look at the fields
                // themselves.
                length = line.mid(16).toInt();
                lengthOk = length == body.size();
            }
        json = QJsonDocument::fromJson(body).object();
        // A 200 whose body starts with a brace must also parse to an object with members. Metrics
        // text and error texts are exempt.
        valid = lengthOk && (!json.isEmpty() || status != 200 || !body.startsWith('{'));
    }
};

// Gives up after five seconds without a close and returns what has come so far. Without a
// connection the result is empty, which Answer reads as status 0.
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

// Qt Test calls init() before and cleanup() after each test, and for a test with a table around
// each row. makeServer() is no slot, so it is not taken for a test.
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
    void requestsGetTheirAnswers_data();
    void requestsGetTheirAnswers();
    void snapshotIsServedOnBothPages();
    void largeBodyGets413BeforeTheClose();
    void endlessHeadGets431();
    void twoSimultaneousConnectionsEachGetWholeAnswer();
    void laterBytesOnTheConnectionGetNoSecondAnswer();
    void unfinishedHeadIsDroppedAtTheHeadDeadline_data();
    void unfinishedHeadIsDroppedAtTheHeadDeadline();
    void floodIsHeldToTheCapAndAFreshClientIsServed();
    void debugLinesOnlyWhenTheCategoryIsOn();
    void tokenIsReadWholeAndNeverWrittenBack();
    void tokenWithASemicolonIsTakenWhole_data();
    void tokenWithASemicolonIsTakenWhole();
    void badPortOpensNothing_data();
    void badPortOpensNothing();
    void portInUseOpensNothing();

    void listensOnTheHostSetting_data();
    void listensOnTheHostSetting();
    void loopbackHostListensOnLoopbackOnly();
    void instanceIsTheLastServerMade();

private:
    std::unique_ptr<HttpServer> makeServer(const QVariantMap& values);
};

void TestHttpServer::init()
{
    // The list is global, so lines of the previous row would otherwise be found by contains().
    debugLines.clear();
    qInstallMessageHandler(collectDebugLines);
    // The category is silent by default; the tests that look for debug lines need it switched on
    // before the server is made.
    QLoggingCategory::setFilterRules("tendwell.http.debug=true");
}

void TestHttpServer::cleanup()
{
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(nullptr);
}

std::unique_ptr<HttpServer> TestHttpServer::makeServer(const QVariantMap& values)
{
    // The order matters: a file written after the constructor has run would go unread.
    writeSettings(values);
    return std::make_unique<HttpServer>();
}

void TestHttpServer::answerBytes_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("ASCII body") << QByteArray("{\n    \"name\": \"Tendwell\"\n}\n");
    // The body has 32 characters but 34 bytes, because two of the letters take two bytes each. A
    // length counted in characters would cut the last two bytes off at the client.
    QTest::newRow("non-ASCII body counts bytes") << QString("{\"connected\": [\"Zürich-Ωmega\"]}\n").toUtf8();
    // Even without a body the answer carries a Content-Length, here 0.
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
    // name and host are handed over with other values on purpose: the completed object must carry
    // the server's own. The unknown member zeta has to survive.
    QJsonObject handed{{"connected", QJsonArray{"a", "b"}}, {"zeta", 1}, {"name", "other"}, {"host", "h"}};
    const QJsonObject done = completeHttpStatus(handed, "192.0.2.10", now);
    // QJsonObject keeps its keys sorted, so the order of the answer is alphabetical and does not
    // depend on the order of insertion.
    QCOMPARE(done.keys(), (QStringList{"connected", "host", "name", "time", "zeta"}));
    QCOMPARE(done.value("name").toString(), QString("Tendwell"));
    QCOMPARE(done.value("host").toString(), QString("192.0.2.10"));
    // Day and month come first and each part is padded to two digits: the hour 7 becomes 07.
    QCOMPARE(done.value("time").toString(), QString("09.02.2024 07:05:03"));
    const QByteArray text = QJsonDocument(done).toJson(QJsonDocument::Indented);
    QVERIFY(text.startsWith("{\n    \"connected\": [\n        \"a\",\n        \"b\"\n    ],\n    \"host\""));
    QVERIFY(text.endsWith("}\n"));

    // An empty status must give no connected member, not an empty list.
    const QJsonObject bare = completeHttpStatus({}, "127.0.0.1", now);
    QCOMPARE(bare.keys(), (QStringList{"host", "name", "time"}));
}

void TestHttpServer::settingsWrittenBack_data()
{
    QTest::addColumn<QVariantMap>("before");
    QTest::addColumn<QVariantMap>("after"); // HTTP keys expected in the file afterwards
    // The presence of HTTP/Port decides: when it is missing, all three keys are written, and when
    // it is there, the file is left as it is.
    QTest::newRow("no HTTP keys: the defaults are written")
        << QVariantMap{{"APP/LogViewEnabled", "true"}}
        << QVariantMap{{"HTTP/Host", "127.0.0.1"}, {"HTTP/Port", "8081"}, {"HTTP/Enabled", "false"}};
    // The page is enabled here, but the address is from the range reserved for documentation. No
    // interface of an ordinary machine has it, so no port is opened.
    QTest::newRow("no port: host and enabled are written as read")
        << QVariantMap{{"HTTP/Host", "192.0.2.10"}, {"HTTP/Enabled", "true"}}
        << QVariantMap{{"HTTP/Host", "192.0.2.10"}, {"HTTP/Port", "8081"}, {"HTTP/Enabled", "true"}};
    // Enabled is missing as well and counts as false, yet it is not added to the file.
    QTest::newRow("a port present: nothing is written")
        << QVariantMap{{"HTTP/Port", "9"}} << QVariantMap{{"HTTP/Port", "9"}};
}

void TestHttpServer::settingsWrittenBack()
{
    QFETCH(QVariantMap, before);
    QFETCH(QVariantMap, after);
    auto server = makeServer(before);
    // Holds for all three rows: two are not enabled, and one has an address that cannot be bound.
    QCOMPARE(server->listeningPort(), quint16(0));
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.beginGroup("HTTP");
    QVariantMap written;
    // Read back as text, so that the values compare equal to the strings in the table whatever
    // type they were stored from.
    for (const QString& key : settings.childKeys())
        written.insert("HTTP/" + key, settings.value(key).toString());
    QCOMPARE(written, after);
    settings.endGroup();
    // The other group must come through the writing unchanged. Where a row does not set the key,
    // both sides are empty.
    QCOMPARE(settings.value("APP/LogViewEnabled").toString(), before.value("APP/LogViewEnabled").toString());
}

void TestHttpServer::disabledOpensNoPortAndDropsStatus()
{
    const quint16 port = Sandbox::freePort();
    auto server = makeServer({{"HTTP/Enabled", "false"}, {"HTTP/Port", port}});
    // Handing over a status while the page is off must be harmless and must not open the port.
    server->setStatus(QJsonObject{{"connected", QJsonArray{"x"}}});
    QCOMPARE(server->listeningPort(), quint16(0));
    QVERIFY(server->findChildren<QTcpServer*>().isEmpty());
    Client client(port);
    // A refused connection emits no disconnected(), so the state of the socket is watched instead
    // of closed.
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
    // A missing connected member tells a reader that no status has been handed over yet. An empty
    // list would claim that nobody is connected.
    QCOMPARE(answer.json.keys(), (QStringList{"host", "name", "now", "time", "version"}));
    QCOMPARE(answer.json.value("host").toString(), QString("127.0.0.1"));
    QCOMPARE(answer.json.value("name").toString(), QString("Tendwell"));
    // The text carries no zone and is read as local time, so it is compared with the local clock,
    // with a minute's leeway for slow machines.
    const QDateTime time = QDateTime::fromString(answer.json.value("time").toString(), "dd.MM.yyyy hh:mm:ss");
    QVERIFY(time.isValid());
    QVERIFY(qAbs(time.secsTo(QDateTime::currentDateTime())) < 60);
}

void TestHttpServer::answerAfterStatusListsMembersInOrder()
{
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    // The name mixes letters of one and two bytes, so a length counted in characters would show up
    // as an invalid answer.
    server->setStatus(QJsonObject{{"connected", QJsonArray{"Zürich-Ωmega", "calc"}}});
    const QByteArray bytes = fetch(server->listeningPort());
    const Answer answer(bytes);
    QVERIFY2(answer.valid, bytes.constData());
    QCOMPARE(answer.headerLines.value(0), QByteArray("HTTP/1.1 200 OK"));
    QVERIFY(answer.headerLines.contains("Content-Type: application/json; charset=UTF-8"));
    QVERIFY(answer.headerLines.contains("Connection: close"));
    QCOMPARE(answer.json.keys(), (QStringList{"connected", "host", "name", "now", "time", "version"}));
    QCOMPARE(answer.json.value("connected").toArray(), (QJsonArray{"Zürich-Ωmega", "calc"}));
    QVERIFY(answer.body.endsWith("}\n")); // the indented form, and nothing after it

    // A new hand-over replaces the whole object.
    server->setStatus(QJsonObject{{"connected", QJsonArray{}}});
    // An empty list now, where the first answer had two names: nothing of the old object is merged
    // into the new one.
    const Answer second(fetch(server->listeningPort()));
    QCOMPARE(second.json.value("connected").toArray(), QJsonArray{});
}

void TestHttpServer::requestsGetTheirAnswers_data()
{
    QTest::addColumn<QString>("token"); // HTTP/Token
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("type"); // Content-Type
    QTest::addColumn<bool>("hasBody");
    QTest::addColumn<QByteArray>("field"); // "Name: value" the answer must carry

    const QByteArray json = "application/json; charset=UTF-8";
    const QByteArray metrics = "text/plain; version=0.0.4; charset=utf-8";
    const QByteArray text = "text/plain; charset=utf-8";
    const QByteArray none;
    // A plain literal is stored as a QString, which suits the token column. The other text columns
    // hold QByteArray and need the type written out.
    QTest::newRow("GET /") << "" << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n") << 200 << json << true << none;
    QTest::newRow("GET /status.json, HTTP/1.0")
        << "" << QByteArray("GET /status.json HTTP/1.0\r\n\r\n") << 200 << json << true << none;
    QTest::newRow("GET /metrics") << "" << QByteArray("GET /metrics HTTP/1.1\r\n\r\n") << 200 << metrics << true
                                  << none;
    QTest::newRow("HEAD /: the headers alone")
        << "" << QByteArray("HEAD / HTTP/1.1\r\n\r\n") << 200 << json << false << none;
    QTest::newRow("HEAD /metrics") << "" << QByteArray("HEAD /metrics HTTP/1.1\r\n\r\n") << 200 << metrics << false
                                   << none;
    QTest::newRow("another path") << "" << QByteArray("GET /status HTTP/1.1\r\n\r\n") << 200 << json << true << none;
    // The two bytes of body must not keep the server from answering or be taken for another
    // request.
    QTest::newRow("a POST with a body to another path")
        << "" << QByteArray("POST /other HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi") << 405 << text << true
        << QByteArray("Allow: GET, HEAD");
    QTest::newRow("a POST with a body to a page")
        << "" << QByteArray("POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi") << 405 << text << true
        << QByteArray("Allow: GET, HEAD");
    QTest::newRow("OPTIONS") << "" << QByteArray("OPTIONS / HTTP/1.1\r\n\r\n") << 405 << text << true
                             << QByteArray("Allow: GET, HEAD");
    QTest::newRow("bytes that are not HTTP")
        << "" << QByteArray("\x01\x02\xff garbage\r\n\r\n") << 400 << text << true << none;
    QTest::newRow("chunked body") << "" << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                                  << 411 << text << true << none;

    // The comma and the equals sign have a meaning of their own in a settings file. QSettings puts
    // quotes around such a value when it writes it.
    const QString token = "Tok3n,with=comma";
    const QByteArray challenge = "WWW-Authenticate: Bearer realm=\"Tendwell\"";
    QTest::newRow("token asked, none sent")
        << token << QByteArray("GET / HTTP/1.1\r\n\r\n") << 401 << text << true << challenge;
    // The part before the comma is sent, which would be let in if the setting were cut there as a
    // list.
    QTest::newRow("token asked, a wrong one sent")
        << token << QByteArray("GET /metrics HTTP/1.1\r\nAuthorization: Bearer Tok3n\r\n\r\n") << 401 << text << true
        << challenge;
    // HEAD gets no body for an error either, though the status and the challenge remain.
    QTest::newRow("token asked, HEAD without it")
        << token << QByteArray("HEAD / HTTP/1.1\r\n\r\n") << 401 << text << false << challenge;
    QTest::newRow("token asked and sent")
        << token << QByteArray("GET / HTTP/1.1\r\nAuthorization: Bearer Tok3n,with=comma\r\n\r\n") << 200 << json
        << true << none;
    QTest::newRow("token asked and sent, metrics")
        << token << QByteArray("GET /metrics HTTP/1.1\r\nAuthorization: Bearer Tok3n,with=comma\r\n\r\n") << 200
        << metrics << true << none;
    QTest::newRow("no token asked, one sent anyway")
        << "" << QByteArray("GET / HTTP/1.1\r\nAuthorization: Bearer x\r\n\r\n") << 200 << json << true << none;
}

void TestHttpServer::requestsGetTheirAnswers()
{
    QFETCH(QString, token);
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, type);
    QFETCH(bool, hasBody);
    QFETCH(QByteArray, field);
    QVariantMap settings{{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}};
    // For the other rows the key is absent from the file, which is the case of a page open to
    // everyone who can reach it.
    if (!token.isEmpty())
        settings.insert("HTTP/Token", token);
    auto server = makeServer(settings);
    server->setStatus(QJsonObject{{"connected", QJsonArray{"a"}}});
    Client client(server->listeningPort());
    QVERIFY(client.waitConnected());
    client.socket->write(request);
    QVERIFY(client.waitClosed());
    // valid is not asked for, as it is false for an answer to HEAD; the parts are compared one by
    // one instead.
    const Answer answer(client.received);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.field("Content-Type"), type);
    QCOMPARE(answer.field("Connection"), QByteArray("close"));
    // Holds for HEAD too, where the length is that of the body left out.
    QVERIFY(answer.length > 0);
    QCOMPARE(answer.body.isEmpty(), !hasBody);
    if (hasBody)
        QCOMPARE(answer.body.size(), answer.length);
    if (!field.isEmpty())
        QVERIFY2(answer.headerLines.contains(field), client.received.constData());
    if (status == 200 && type.startsWith("application/json") && hasBody)
        QCOMPARE(answer.json.value("connected").toArray(), QJsonArray{"a"});
    if (status == 200 && type == "text/plain; version=0.0.4; charset=utf-8" && hasBody)
        QVERIFY(answer.body.startsWith("# HELP tendwell_build_info "));
    // Nothing of the token ever reaches the debug output.
    if (!token.isEmpty())
        for (const QString& line : qAsConst(debugLines))
            QVERIFY2(!line.contains("Tok3n"), qPrintable(line));
}

void TestHttpServer::snapshotIsServedOnBothPages()
{
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    appstate::Snapshot snapshot;
    // Given in UTC, so that the expected texts below do not depend on the zone of the machine.
    snapshot.started = QDateTime(QDate(2024, 2, 9), QTime(7, 0), Qt::UTC);
    appstate::AppState app;
    app.kind = appstate::Kind::Tracked;
    app.name = "conky";
    app.path = "/usr/bin/conky";
    app.state = appstate::RunState::Running;
    app.restarts = 2;
    snapshot.apps << app;
    server->setSnapshot(snapshot);

    const Answer page(fetch(server->listeningPort()));
    QVERIFY(page.valid);
    QCOMPARE(page.json.value("started").toString(), QString("2024-02-09T07:00:00Z"));
    const QJsonArray apps = page.json.value("apps").toArray();
    QCOMPARE(apps.size(), 1);
    QCOMPARE(apps.at(0).toObject().value("kind").toString(), QString("tracked"));
    QCOMPARE(apps.at(0).toObject().value("restarts").toInt(), 2);
    const QDateTime now = QDateTime::fromString(page.json.value("now").toString(), Qt::ISODate);
    // The text must end in Z or name UTC in another way; a local time would come back with another
    // specification.
    QCOMPARE(now.timeSpec(), Qt::UTC);
    QVERIFY(qAbs(now.secsTo(QDateTime::currentDateTimeUtc())) < 60);

    // A second connection is needed, since the server closes the first after its answer. The
    // snapshot is still held from before.
    const Answer metrics(fetch(server->listeningPort(), "GET /metrics HTTP/1.1\r\n\r\n"));
    QVERIFY(metrics.valid);
    // The line break in front makes sure that a whole sample line is matched from its start, and
    // the one behind that 2 is the full value.
    QVERIFY2(metrics.body.contains(
                 "\ntendwell_app_restarts_total{kind=\"tracked\",name=\"conky\",path=\"/usr/bin/conky\"} 2\n"),
             metrics.body.constData());
    // 1707462000 is 2024-02-09 07:00:00 UTC in seconds, the start given in the snapshot.
    QVERIFY(metrics.body.contains("\nprocess_start_time_seconds 1707462000.000\n"));

    // Dropped while the page is off.
    auto off = makeServer({{"HTTP/Enabled", false}, {"HTTP/Port", Sandbox::freePort()}});
    off->setSnapshot(snapshot);
    QCOMPARE(off->listeningPort(), quint16(0));
}

void TestHttpServer::largeBodyGets413BeforeTheClose()
{
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    // The client sends the whole body before it reads: the answer must wait
    // for it instead of the connection being reset under it.
    const qint64 bodyBytes = 20 * 1024 * 1024;
    Client client(server->listeningPort());
    QVERIFY(client.waitConnected());
    client.socket->write("POST /metrics HTTP/1.1\r\nContent-Length: " + QByteArray::number(bodyBytes) + "\r\n\r\n");
    // write() merely queues the bytes in the client. They leave while the event loop runs in the
    // wait below.
    client.socket->write(QByteArray(bodyBytes, 'x'));
    QVERIFY(waitFor([&] { return client.closed; }, 20000));
    QCOMPARE(client.socket->bytesToWrite(), qint64(0)); // all of it was taken
    const Answer answer(client.received);
    QVERIFY2(answer.valid, client.received.constData());
    QCOMPARE(answer.status, 413);
    QCOMPARE(answer.body, QByteArray("413 Content Too Large\n"));
    // Accepted sockets are children of the server. One may be deleted a little after the close, so
    // the check is repeated for a while.
    QTRY_VERIFY(server->findChildren<QTcpSocket*>().isEmpty()); // released
}

void TestHttpServer::endlessHeadGets431()
{
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    // Shortened from the default to keep the test quick. It must stay below the five seconds
    // allowed for the close at the end.
    server->setIdleLimit(2000);
    Client client(server->listeningPort());
    QVERIFY(client.waitConnected());
    // The field has no line end, so nothing but the bound on the head can bring a decision.
    client.socket->write("GET / HTTP/1.1\r\nX: " + QByteArray(100000, 'a'));
    // The answer is complete before the connection is closed, so it is parsed again and again as
    // bytes arrive instead of waiting for closed.
    QVERIFY(waitFor([&] { return Answer(client.received).valid; }));
    QCOMPARE(Answer(client.received).status, 431);
    // The rest of an endless head is read and thrown away until the client
    // goes or the limit passes.
    QVERIFY(waitFor([&] { return client.closed; }, 5000));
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
    // The connection opened last asks first, so an answer must go to the socket it belongs to and
    // not to the first in a list.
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
    // A request that comes in pieces is answered once it is whole; a second
    // request on the connection gets no answer of its own.
    client.socket->write("GET / HTT");
    // Long enough for an answer to arrive if the server took half a request line for a request.
    QTest::qWait(200);
    QVERIFY(client.received.isEmpty());
    // The rest of the first request and the whole second one leave in one write, so the server may
    // see both in a single read.
    client.socket->write("P/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    QVERIFY(client.waitClosed());
    QTest::qWait(100);
    QCOMPARE(client.received.count("HTTP/1.1 200 OK"), 1);
    // Answer counts everything after the header as body, so this also shows that nothing follows
    // the first answer.
    QVERIFY(Answer(client.received).valid);
}

void TestHttpServer::unfinishedHeadIsDroppedAtTheHeadDeadline_data()
{
    QTest::addColumn<QByteArray>("trickle"); // sent one byte every 20 ms, over and over
    QTest::newRow("silent") << QByteArray();
    // The text is 22 bytes long and lacks the empty line that would end the head. It is well
    // formed up to there, so the server has no reason to refuse it early.
    QTest::newRow("short fields one byte at a time") << QByteArray("GET / HTTP/1.1\r\nA: b\r\n");
}

void TestHttpServer::unfinishedHeadIsDroppedAtTheHeadDeadline()
{
    QFETCH(QByteArray, trickle);
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    // At 20 ms a byte, 600 ms let about 30 bytes through: one full pass of the trickle and part of
    // the second, which stops before the repeated request line is whole. A much longer limit would
    // let that line finish as a field without a colon.
    server->setHeadLimit(600);
    // Connections that never finish their request, however busy they keep
    // it, must not pile up until descriptors run out.
    Client slow(server->listeningPort());
    QVERIFY(slow.waitConnected());
    QElapsedTimer open;
    open.start();
    QTimer sender;
    int sent = 0;
    if (!trickle.isEmpty()) {
        // The remainder makes the text start over: with 22 bytes, the send number 22 is its first
        // byte again.
        QObject::connect(&sender, &QTimer::timeout,
                         [&] { slow.socket->write(trickle.mid(sent++ % trickle.size(), 1)); });
        sender.start(20);
    }
    QVERIFY(slow.waitClosed());
    // The clock starts once the client knows it is connected, which can be later than the server's
    // own start. The bound is therefore 450 ms and not the full 600.
    QVERIFY2(open.elapsed() >= 450, qPrintable(QString::number(open.elapsed())));
    // The connection is closed without a status line, not answered with an error.
    QVERIFY(slow.received.isEmpty());
    // Shows that bytes really were flowing: a limit that each byte renewed would not have closed
    // this connection.
    QVERIFY(trickle.isEmpty() || sent > 10);
    QVERIFY(debugLines.contains("MainWindow::httpDisconnection()"));
    QTRY_VERIFY(server->findChildren<QTcpSocket*>().isEmpty()); // released

    // One that asks in time gets its answer.
    Client asking(server->listeningPort());
    QVERIFY(asking.waitConnected());
    asking.socket->write("GET / HTTP/1.1\r\n\r\n");
    QVERIFY(asking.waitClosed());
    QVERIFY(Answer(asking.received).valid);
}

void TestHttpServer::floodIsHeldToTheCapAndAFreshClientIsServed()
{
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    // Computed from the limit of this process, so the counts below fit the machine the test runs
    // on.
    const int cap = http::connectionCap(platform::descriptorLimit());
    // Counts the sockets on the server's side, which are its children; the clients' own sockets
    // have no parent and are not found.
    const auto held = [&] { return int(server->findChildren<QTcpSocket*>().size()); };

    // More silent connections than the cap, all at once: the first ones are
    // kept, the rest are closed at once without a word.
    std::vector<std::unique_ptr<Client>> flood;
    // With a cap of 64 this makes 84 connections, so 20 must be turned away.
    for (int i = 0; i < cap + 20; ++i)
        flood.push_back(std::make_unique<Client>(server->listeningPort()));
    const auto closedCount = [&] {
        return int(std::count_if(flood.begin(), flood.end(), [](const auto& client) { return client->closed; }));
    };
    QVERIFY2(waitFor([&] { return closedCount() >= 20; }), qPrintable(QString::number(closedCount())));
    // Time for a further close to show up, since the next check wants exactly 20 and not at least
    // 20.
    QTest::qWait(200);
    QCOMPARE(closedCount(), 20);
    QCOMPARE(held(), cap);
    // Those turned away got no error answer, and those held have none yet because they asked for
    // nothing.
    for (const auto& client : flood)
        QVERIFY(client->received.isEmpty());

    // Once the oldest has had its time, a new client takes its place and is
    // answered.
    QTest::qWait(int(http::evictionGraceMs) + 100);
    const Answer answer(fetch(server->listeningPort()));
    QVERIFY(answer.valid);
    QCOMPARE(answer.status, 200);
    // The 20 from the start and the oldest one, which made room. The new client is not in flood
    // and is not counted.
    QCOMPARE(closedCount(), 21);
    QVERIFY(held() <= cap);
}

void TestHttpServer::debugLinesOnlyWhenTheCategoryIsOn()
{
    {
        // Takes back what init() has set. The braces end the life of this server before the second
        // one is made with the category on.
        QLoggingCategory::setFilterRules(QString()); // as it comes
        auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
        QVERIFY(Answer(fetch(server->listeningPort())).valid);
        // Lets a line logged after the client's close still arrive, so that an empty list means
        // something.
        QTest::qWait(50);
        QCOMPARE(debugLines, QStringList());
    }
    QLoggingCategory::setFilterRules("tendwell.http.debug=true");
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    // Logged while the server is constructed, before any client has connected.
    QCOMPARE(debugLines, QStringList{"MainWindow::httpSessionOpened()"});
    // The query must not show up in the log: the line expected below ends the path before the
    // question mark.
    QVERIFY(Answer(fetch(server->listeningPort(), "GET /metrics?secret=1 HTTP/1.1\r\n\r\n")).valid);
    // The client sees the close first. The server's last line may follow in a later round of
    // events.
    QVERIFY(waitFor([] { return debugLines.contains("MainWindow::httpDisconnection()"); }));
    // The whole list is compared, so both the order and the absence of further lines are fixed. A
    // change to a debug line in the server has to be made here too.
    QCOMPARE(debugLines,
             (QStringList{"MainWindow::httpSessionOpened()", "MainWindow::httpSetConnection()",
                          "MainWindow::httpInMessage()", "GET /metrics 200", "MainWindow::httpDisconnection()"}));
    // Otherwise the wait below would end at once on the disconnection of the first request.
    debugLines.clear();
    QCOMPARE(Answer(fetch(server->listeningPort(), "DELETE /x HTTP/1.1\r\n\r\n")).status, 405);
    QVERIFY(waitFor([] { return debugLines.contains("MainWindow::httpDisconnection()"); }));
    QVERIFY2(debugLines.contains("DELETE /x 405"), qPrintable(debugLines.join('|')));
}

void TestHttpServer::tokenIsReadWholeAndNeverWrittenBack()
{
    // Without HTTP/Port the three other keys are written back, never a token.
    auto server = makeServer({{"HTTP/Enabled", true}});
    QSettings settings(settingsFile(), QSettings::IniFormat);
    QVERIFY(settings.contains("HTTP/Port"));
    QVERIFY(!settings.contains("HTTP/Token"));
    // Ends the first server before its file is replaced, and frees its port.
    server.reset();

    // A value with commas and blanks, as a user writes it into the file.
    QFile::remove(settingsFile());
    // Written by hand, because QSettings would put quotes around the value and the case of an
    // unquoted comma would be lost.
    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    const quint16 port = Sandbox::freePort();
    file.write("[HTTP]\nEnabled=true\nPort=" + QByteArray::number(port) + "\nToken=a, b,c\n");
    file.close();
    server = std::make_unique<HttpServer>();
    // A value with commas can be read as a list, which turns into an empty text when asked for as
    // a single string. That would leave the page open and give 200 here.
    QCOMPARE(Answer(fetch(port)).status, 401);
    const QByteArray right = "GET / HTTP/1.1\r\nAuthorization: Bearer a, b,c\r\n\r\n";
    const QByteArray trimmed = "GET / HTTP/1.1\r\nAuthorization: Bearer a,b,c\r\n\r\n";
    const int rightStatus = Answer(fetch(port, right)).status;
    const int trimmedStatus = Answer(fetch(port, trimmed)).status;
    // QSettings may drop the blanks of a list; either way one of the two is
    // the token and the other is refused: a token never reads as none.
    QCOMPARE(QSet<int>({rightStatus, trimmedStatus}), QSet<int>({200, 401}));
}

void TestHttpServer::tokenWithASemicolonIsTakenWhole_data()
{
    QTest::addColumn<QByteArray>("line");   // as written in [HTTP]
    QTest::addColumn<QByteArray>("token");  // what opens the page
    QTest::addColumn<QByteArray>("weaker"); // what must not
    // The settings file reads a ';' as the start of a comment.
    QTest::newRow("inside") << QByteArray("Token=abc;def") << QByteArray("abc;def") << QByteArray("abc");
    // Cut at the semicolon, this token would be empty, which means that none is asked for.
    QTest::newRow("first: not an open page") << QByteArray("Token=;secret") << QByteArray(";secret") << QByteArray();
    // The outer blanks are dropped and those around the semicolon stay.
    QTest::newRow("blanks around") << QByteArray("Token = x ; y ") << QByteArray("x ; y") << QByteArray("x");
    // The quotes belong to the notation of the file and not to the token, so a client that sends
    // them is refused.
    QTest::newRow("quoted: the quotes protect it")
        << QByteArray("Token=\"q;r\"") << QByteArray("q;r") << QByteArray("\"q;r\"");
}

void TestHttpServer::tokenWithASemicolonIsTakenWhole()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, token);
    QFETCH(QByteArray, weaker);
    QFile::remove(settingsFile());
    QDir().mkpath(QFileInfo(settingsFile()).absolutePath());
    QFile file(settingsFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    const quint16 port = Sandbox::freePort();
    // The row's name makes each file's size its own: a file of the same size
    // rewritten within the same second may be read from QSettings' cache.
    file.write("; " + QByteArray(QTest::currentDataTag()) + "\n[HTTP]\nEnabled=true\nPort=" + QByteArray::number(port) +
               "\n" + line + "\n");
    file.close();
    const auto server = std::make_unique<HttpServer>();
    // Shows that Enabled and Port were read in spite of the odd line, so the statuses below come
    // from this server.
    QCOMPARE(server->listeningPort(), port);
    const auto ask = [&](const QByteArray& bearer) {
        return Answer(fetch(port, "GET / HTTP/1.1\r\nAuthorization: Bearer " + bearer + "\r\n\r\n")).status;
    };
    // Asked first without any token: this would be 200 if the setting were taken as empty.
    QCOMPARE(Answer(fetch(port)).status, 401);
    QCOMPARE(ask(token), 200);
    QCOMPARE(ask(weaker), 401);
}

void TestHttpServer::badPortOpensNothing_data()
{
    QTest::addColumn<QString>("port");
    // Read carelessly, these would listen on 4464, 65535 and a random port.
    QTest::newRow("beyond 16 bits") << "70000";
    QTest::newRow("negative") << "-1";
    QTest::newRow("zero") << "0";
    QTest::newRow("not a number") << "http";
}

void TestHttpServer::badPortOpensNothing()
{
    QFETCH(QString, port);
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", port}});
    // Enabled is true in the file, but a port that cannot be used switches the page off as a
    // whole.
    QVERIFY(!server->isEnabled());
    QCOMPARE(server->listeningPort(), quint16(0));
    QVERIFY(server->findChildren<QTcpServer*>().isEmpty());
    // The value stays as the user wrote it.
    QSettings settings(settingsFile(), QSettings::IniFormat);
    // The key is present, so the defaults are not written and the wrong value is not replaced by
    // 8081.
    QCOMPARE(settings.value("HTTP/Port").toString(), port);
}

void TestHttpServer::portInUseOpensNothing()
{
    QTcpServer holder;
    // Port 0 lets the system choose a free one, which serverPort() then names. It is bound on the
    // same address the server uses by default, so the two collide.
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", holder.serverPort()}});
    QCOMPARE(server->listeningPort(), quint16(0));
    // The holder still gets the connections.
    Client client(holder.serverPort());
    QVERIFY(client.waitConnected());
    // The pending connection shows that the client reached the holder and that the server did not
    // share the port.
    QVERIFY(waitFor([&] { return holder.hasPendingConnections(); }));
}

void TestHttpServer::listensOnTheHostSetting_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("listens");
    QTest::addColumn<QString>("address"); // the address listened on
    QTest::newRow("default loopback") << "127.0.0.1" << true << "127.0.0.1";
    // The name may stand for the IPv4 or the IPv6 loopback address, depending on the machine, so
    // no fixed address is expected.
    QTest::newRow("a host name is resolved") << "localhost" << true << "";
    QTest::newRow("every IPv4 interface") << "0.0.0.0" << true << "0.0.0.0";
    // An address of the documentation range, which is not bound to an interface here, so listening
    // fails.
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
    // The listener is a child of the server and exists in the rows that get this far.
    const auto* listener = server->findChild<QTcpServer*>();
    if (!address.isEmpty())
        QCOMPARE(listener->serverAddress().toString(), address);
    else
        QVERIFY(listener->serverAddress().isLoopback());
    const Answer answer(fetch(server->listeningPort()));
    // fetch() goes to 127.0.0.1. If the name led to the IPv6 address, nobody answers there, so an
    // answer is not demanded in that case.
    QVERIFY(answer.valid || listener->serverAddress().protocol() == QAbstractSocket::IPv6Protocol);
}

void TestHttpServer::loopbackHostListensOnLoopbackOnly()
{
    auto server = makeServer({{"HTTP/Enabled", true}, {"HTTP/Port", Sandbox::freePort()}});
    QVERIFY(server->listeningPort() != 0);
    QStringList addresses;
    // Asks the system which addresses have this port open, instead of trusting what the server
    // says of itself. Where this cannot be told the test is skipped, not failed.
    if (!nettest::listeningAddresses(server->listeningPort(), addresses))
        QSKIP("the kernel's socket tables cannot be read here");
    // One entry and no more: a second socket on IPv6 or on another interface would show up here.
    QCOMPARE(addresses, QStringList{"127.0.0.1"});
}

void TestHttpServer::instanceIsTheLastServerMade()
{
    // The port is given so that the file is left alone. Enabled is missing and counts as false, so
    // port 1 is not opened.
    writeSettings({{"HTTP/Port", 1}});
    {
        HttpServer made;
        // A server made directly takes the place of the instance, without a call to instance()
        // before it.
        QCOMPARE(HttpServer::instance(), &made);
    }
    // The object above is gone, so a new server must be made here and not the address of the old
    // one be returned.
    HttpServer* created = HttpServer::instance();
    QVERIFY(created);
    // Without a parent nobody else deletes it, so the test does so at the end.
    QVERIFY(!created->parent());
    QCOMPARE(HttpServer::instance(), created);
    delete created;
}

int main(int argc, char** argv)
{
    // Declared first and so destroyed last: the folder is removed after the test object and the
    // application are gone.
    QTemporaryDir sandbox;
    // Must be set before anything asks for the data folder, or the tests would replace the
    // settings file of the user who runs them.
    qputenv("XDG_DATA_HOME", (sandbox.path() + "/data").toUtf8());
    // No display is needed, but sockets and timers need the event loop that this object brings.
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Vesmark");
    TestHttpServer test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_httpserver.moc"
