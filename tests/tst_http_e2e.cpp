// The HTTP status page of the real program, read by real HTTP clients: curl,
// Python's http.client and Node's fetch, and by raw sockets.
#include "sandbox.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <signal.h>

namespace {

// Prints one line of JSON for fromSummary(). The pairs hook keeps an object as a list of its
// members, so "keys" comes out in the order of the wire, a repeated key included. "length" is the
// header's text while "bytes" is a number counted before decoding, which is why fromSummary()
// reads the two differently.
const char* const pythonClient = R"(import http.client, json, sys
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
connection.request("GET", "/status.json")
response = connection.getresponse()
body = response.read()
members = json.loads(body.decode("utf-8"), object_pairs_hook=lambda pairs: pairs)
print(json.dumps({"status": response.status, "type": response.getheader("Content-Type"),
                  "length": response.getheader("Content-Length"), "bytes": len(body),
                  "keys": [key for key, _ in members], "connected": dict(members).get("connected")}))
)";

// Prints the same summary as the Python client. The port is argv[2] because node puts itself and
// the script first. The bytes are counted on the raw buffer, before they become text. A missing
// "connected" is turned into null, as stringify would drop an undefined member. A failure ends
// with exit code 1 and its cause on standard error, where run() picks it up.
const char* const nodeClient = R"(fetch(`http://127.0.0.1:${process.argv[2]}/`).then(async (response) => {
  const bytes = Buffer.from(await response.arrayBuffer());
  const json = JSON.parse(bytes.toString("utf8"));
  console.log(JSON.stringify({status: response.status, type: response.headers.get("content-type"),
    length: response.headers.get("content-length"), bytes: bytes.length, keys: Object.keys(json),
    connected: json.connected ?? null}));
}).catch((error) => { console.error(String(error.cause ?? error)); process.exit(1); });
)";

// What one client made of the answer.
struct Reading
{
    // Empty when the answer could be read. The status may be set even when this is not empty, as
    // for an answer whose body is plain text.
    QString error;
    int status = 0;
    QString type;
    // Through fromBytes() a missing header leaves -1, which no body size equals, so comparing
    // length with bytes also proves that the header was there.
    qint64 length = -1; // Content-Length
    qint64 bytes = -1;  // body bytes received
    // The names of the top-level members, in the order the client met them.
    QStringList keys;
    QJsonArray connected;
};

// Turns the line a script client printed into a Reading. Output that is not a JSON object parses
// to an empty one and is reported as an error with the text itself.
Reading fromSummary(const QByteArray& json)
{
    Reading reading;
    const QJsonObject summary = QJsonDocument::fromJson(json).object();
    if (summary.isEmpty()) {
        reading.error = "no summary: " + QString::fromUtf8(json);
        return reading;
    }
    reading.status = summary.value("status").toInt();
    reading.type = summary.value("type").toString();
    // The clients hand the header on as a string, and toInt() on a JSON string would give 0. A
    // missing header arrives as null and ends as 0, which differs from the size of a body with
    // content.
    reading.length = summary.value("length").toString().toLongLong();
    reading.bytes = summary.value("bytes").toInt();
    for (const QJsonValue key : summary.value("keys").toArray())
        reading.keys << key.toString();
    reading.connected = summary.value("connected").toArray();
    return reading;
}

// Builds a Reading from the bytes themselves, for curl's two files and for the raw sockets. The
// header fields are filled before the body is parsed, so a test can compare the status of a
// refusal whatever its body holds.
Reading fromBytes(const QByteArray& header, const QByteArray& body)
{
    Reading reading;
    const QList<QByteArray> lines = header.split('\n');
    // "HTTP/1.1 200 OK" splits into three parts, and part 1 is the status. value() gives an empty
    // array for a part that is missing, so a broken first line becomes status 0 instead of an
    // out-of-range access.
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    reading.status = statusLine.value(1).toInt();
    for (const QByteArray& raw : lines) {
        // Splitting at LF leaves the CR at the end of a line; trimming removes it, so that the
        // type compares equal and the number converts.
        const QByteArray line = raw.trimmed();
        // The match depends on case and on the single space: 14 is the length of "Content-Type: ",
        // and 16 below that of "Content-Length: ".
        if (line.startsWith("Content-Type: "))
            reading.type = QString::fromLatin1(line.mid(14));
        if (line.startsWith("Content-Length: "))
            reading.length = line.mid(16).toLongLong();
    }
    reading.bytes = body.size();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        reading.error = "body is not JSON: " + parseError.errorString();
    // QJsonObject sorts its keys; the order on the wire is read from the text.
    const QString text = QString::fromUtf8(body);
    // Exactly four spaces before the quote pick the top-level members of an indented document; a
    // member one level deeper has eight and does not match. A body written on one line would yield
    // no keys.
    QRegularExpressionMatchIterator it =
        QRegularExpression("^    \"([^\"]+)\": ", QRegularExpression::MultilineOption).globalMatch(text);
    while (it.hasNext())
        reading.keys << it.next().captured(1);
    reading.connected = document.object().value("connected").toArray();
    return reading;
}

// Runs a client program; its standard output is returned when it succeeds.
bool run(const QString& program, const QStringList& args, QByteArray& output, QString& error)
{
    QProcess process;
    process.start(program, args);
    // waitForFinished() is also false when the program could not be started, so that case, a
    // time-out, a crash and a non-zero exit code all end here.
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        error = program + " failed: " + QString::fromUtf8(process.readAllStandardError());
        // After a time-out the client is still running; it is killed and waited for so that it
        // does not outlive the test. For a client that has ended this does nothing.
        process.kill();
        process.waitForFinished(5000);
        return false;
    }
    output = process.readAllStandardOutput();
    return true;
}

// Everything one connection receives for `request`, until the server closes it.
QByteArray rawFetch(quint16 port, const QByteArray& request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // An empty answer becomes an error in split(), with status 0. Callers that poll can therefore
    // simply try again.
    if (!socket.waitForConnected(5000))
        return {};
    // write() may only buffer the request; the waitForReadyRead() calls below send it too, as no
    // event loop runs here.
    socket.write(request);
    QByteArray received;
    QDeadlineTimer deadline(10000);
    // The end of the answer is the server closing the connection, not Content-Length, so bytes
    // sent after the body are seen as well. A wait of 100 ms that brings nothing just goes round
    // again; if the server never closes, the deadline returns what has come by then.
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(100);
        received += socket.readAll();
    }
    return received + socket.readAll();
}

// Cuts at the first empty line, which ends the header; a later one belongs to the body. The header
// is passed on without the four separator bytes. An answer that was cut short or is empty gives an
// error and status 0.
Reading split(const QByteArray& answer)
{
    const int end = answer.indexOf("\r\n\r\n");
    if (end < 0) {
        Reading reading;
        reading.error = "no CR LF CR LF after the header";
        return reading;
    }
    return fromBytes(answer.left(end), answer.mid(end + 4));
}

} // namespace

// One program and one linked client, started in initTestCase(), serve the tests that read through
// httpPort. Tests that need other settings start a Sandbox of their own. The shared program must
// survive every test that uses it, since the later ones read from it again.
class TestHttpE2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void clientsParseTheAnswer_data();
    void clientsParseTheAnswer();
    void rawAnswerEndsWithTheBody();
    void twoSimultaneousConnections();
    void disabledOpensNoPort();
    void appsTellEachProgramsState();
    void largeBodyGets413ThatTheClientReads();
    void tokenIsAskedAndNeverWritten();
    void badPortIsSaidOnceAndOpensNothing_data();
    void badPortIsSaidOnceAndOpensNothing();

private:
    // Null until initTestCase() has made them, which cleanupTestCase() allows for.
    std::unique_ptr<Sandbox> box;
    std::unique_ptr<QProcess> link;
    quint16 httpPort = 0;
    // 12 characters but 14 bytes in UTF-8, as ü and Ω take two each: a length counted in
    // characters would come out too small.
    const QString clientName = QString::fromUtf8("Zürich-Ωmega");
};

// Starts the shared program and brings it to the state the tests rely on: page open, one client
// linked and already listed. Qt Test runs no test function if a check fails here.
void TestHttpE2e::initTestCase()
{
    box = std::make_unique<Sandbox>();
    QVERIFY(box->isValid());
    httpPort = Sandbox::freePort();
    const quint16 linkPort = Sandbox::freePort();
    box->writeSettings({{"Network/Port", QString::number(linkPort)},
                        {"HTTP/Enabled", "true"},
                        {"HTTP/Port", QString::number(httpPort)},
                        {"APP/LogViewEnabled", "true"},
                        {"APP/LogWriteEnabled", "true"},
                        {"APP/SingleApp", "false"}});
    // A locale with digits of its own: the answer still carries ASCII digits.
    QProcessEnvironment env;
    // LC_ALL outranks the others; all are set so that none is left from the caller's environment.
    // rawAnswerEndsWithTheBody() checks the digits of "time" against this locale.
    for (const char* name : {"LC_ALL", "LC_TIME", "LC_NUMERIC", "LANG"})
        env.insert(name, "ar_EG.UTF-8");
    QVERIFY(box->start({}, env));
    QVERIFY(box->waitForLogLine(QRegularExpression("Tendwell started$")));

    // A linked client with a name beyond ASCII, listed under "connected".
    link = std::make_unique<QProcess>();
    // The page is expected to list this client as clientName, so without the folder and the
    // ".app.bin" ending, while its "path" under "apps" stays whole.
    link->start(TENDWELL_LINK_BINARY, {"--port", QString::number(linkPort), "--timeout", "600000", "--path",
                                       box->path() + "/" + clientName + ".app.bin"});
    QVERIFY(link->waitForStarted(5000));
    QVERIFY(box->waitForLogLine(QRegularExpression("Receive parametrs: App\\. .*$")));
    // The log line tells that the client has reported, not that the page shows it yet, so the page
    // is polled until it does. The tests then need no wait of their own.
    QVERIFY(Sandbox::waitFor([&] { return split(rawFetch(httpPort)).connected.contains(clientName); }, 5000));
}

void TestHttpE2e::cleanupTestCase()
{
    // The client goes first, so that it no longer runs when the program is stopped and the result
    // of that stop is checked.
    if (link) {
        link->kill();
        link->waitForFinished(5000);
    }
    if (box)
        QVERIFY(box->stop());
}

void TestHttpE2e::clientsParseTheAnswer_data()
{
    // clientsParseTheAnswer() compares this value with "curl" and "python" and takes anything else
    // for node.
    QTest::addColumn<QString>("client");
    QTest::newRow("curl") << "curl";
    QTest::newRow("Python http.client") << "python";
    QTest::newRow("Node fetch") << "node";
}

// Each client's view of the same page is brought into one Reading, so the checks at the end are
// shared. curl leaves header and body in files for fromBytes(); the scripts parse the answer
// themselves and print a summary for fromSummary(). A client that is not installed skips its own
// row.
void TestHttpE2e::clientsParseTheAnswer()
{
    QFETCH(QString, client);
    const QString url = QString("http://127.0.0.1:%1/").arg(httpPort);
    QByteArray output;
    QString error;
    Reading reading;
    if (client == "curl") {
        const QString header = box->path() + "/curl-header";
        const QString body = box->path() + "/curl-body";
        if (QStandardPaths::findExecutable("curl").isEmpty())
            QSKIP("curl is not installed");
        // -sS hides the progress display but keeps error messages, which run() puts into its error
        // text. -D and -o keep header and body apart, so the body's bytes can be counted as they
        // came.
        QVERIFY2(run("curl", {"-sS", "--http1.1", "--max-time", "10", "-D", header, "-o", body, url}, output, error),
                 qPrintable(error));
        QFile headerFile(header);
        QFile bodyFile(body);
        QVERIFY(headerFile.open(QIODevice::ReadOnly) && bodyFile.open(QIODevice::ReadOnly));
        reading = fromBytes(headerFile.readAll(), bodyFile.readAll());
    } else {
        const bool python = client == "python";
        const QString program = QStandardPaths::findExecutable(python ? "python3" : "node");
        if (program.isEmpty())
            QSKIP("the client is not installed");
        const QString script = box->path() + (python ? "/client.py" : "/client.js");
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(python ? pythonClient : nodeClient);
        // Closing writes the buffered script to disk; the interpreter might otherwise read an
        // empty or partial file.
        file.close();
        QVERIFY2(run(program, {script, QString::number(httpPort)}, output, error), qPrintable(error));
        reading = fromSummary(output);
    }
    QVERIFY2(reading.error.isEmpty(), qPrintable(reading.error));
    QCOMPARE(reading.status, 200);
    QCOMPARE(reading.type, QString("application/json; charset=UTF-8"));
    // The members of earlier versions keep their order among the new ones.
    QStringList old;
    // Picks the four older members in the order received and ignores newer ones between them, so
    // adding a member does not fail the test but moving or losing one of the four does.
    for (const QString& key : qAsConst(reading.keys))
        if (QStringList{"connected", "host", "name", "time"}.contains(key))
            old << key;
    QCOMPARE(old, (QStringList{"connected", "host", "name", "time"}));
    QVERIFY(reading.keys.contains("version") && reading.keys.contains("now"));
    QCOMPARE(reading.connected, QJsonArray{clientName});
    // Counted in bytes: the name's characters beyond ASCII take two bytes each.
    QCOMPARE(reading.length, reading.bytes);
}

void TestHttpE2e::rawAnswerEndsWithTheBody()
{
    // A request in its barest form: HTTP/1.0, no Host and bare LF line ends. The answer is still
    // expected as HTTP/1.1 with CR LF.
    const QByteArray answer = rawFetch(httpPort, "GET / HTTP/1.0\n\n");
    // Compared from the first byte, so the order, spelling and line ends of these header lines are
    // fixed as well.
    QVERIFY(answer.startsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
                              "Connection: close\r\nContent-Length: "));
    const Reading reading = split(answer);
    QVERIFY2(reading.error.isEmpty(), qPrintable(reading.error));
    QCOMPARE(reading.length, reading.bytes); // nothing after the body
    const QByteArray body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    QVERIFY(body.endsWith("}\n"));
    QVERIFY(QString::fromUtf8(body).size() < body.size());
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    QCOMPARE(object.value("name").toString(), QString("Tendwell"));
    QCOMPARE(object.value("host").toString(), QString("127.0.0.1"));
    // The linked client, as the engine knows it.
    const QJsonArray apps = object.value("apps").toArray();
    QCOMPARE(apps.size(), 1);
    const QJsonObject linked = apps.at(0).toObject();
    QCOMPARE(linked.value("kind").toString(), QString("linked"));
    QCOMPARE(linked.value("state").toString(), QString("running"));
    QCOMPARE(linked.value("path").toString(), box->path() + "/" + clientName + ".app.bin");
    QCOMPARE(linked.value("pid").toInt(), int(link->processId()));
    QVERIFY(QDateTime::fromString(object.value("time").toString(), "dd.MM.yyyy hh:mm:ss").isValid());
    // The pattern takes ASCII digits only, although the program runs under ar_EG.
    QVERIFY(QRegularExpression("^[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}$")
                .match(object.value("time").toString())
                .hasMatch());
}

void TestHttpE2e::twoSimultaneousConnections()
{
    QTcpSocket first;
    QTcpSocket second;
    first.connectToHost(QHostAddress::LocalHost, httpPort);
    second.connectToHost(QHostAddress::LocalHost, httpPort);
    QVERIFY(first.waitForConnected(5000));
    QVERIFY(second.waitForConnected(5000));
    // Both connections are open before either sends, and the one opened last asks first, so the
    // server has to keep two unfinished connections apart.
    second.write("GET / HTTP/1.1\r\n\r\n");
    first.write("GET / HTTP/1.1\r\n\r\n");
    QByteArray answers[2];
    QTcpSocket* sockets[2] = {&first, &second};
    QDeadlineTimer deadline(10000);
    // Runs until both sockets are fully closed; one that is still closing counts as open, so that
    // its last bytes are read.
    while (
        (first.state() != QAbstractSocket::UnconnectedState || second.state() != QAbstractSocket::UnconnectedState) &&
        !deadline.hasExpired())
        for (int i = 0; i < 2; ++i) {
            // A short wait on one socket at a time lets both make progress, whichever is answered
            // first.
            sockets[i]->waitForReadyRead(20);
            answers[i] += sockets[i]->readAll();
        }
    for (const QByteArray& answer : answers) {
        const Reading reading = split(answer);
        QVERIFY2(reading.error.isEmpty(), qPrintable(reading.error + answer));
        QCOMPARE(reading.length, reading.bytes);
        QCOMPARE(reading.connected, QJsonArray{clientName});
    }
}

void TestHttpE2e::disabledOpensNoPort()
{
    Sandbox off;
    const quint16 port = Sandbox::freePort();
    // The port is set although the page is off, so the test shows that HTTP/Enabled decides and
    // not a missing port.
    off.writeSettings({{"Network/Enabled", "false"},
                       {"HTTP/Enabled", "false"},
                       {"HTTP/Port", QString::number(port)},
                       {"APP/LogViewEnabled", "true"},
                       {"APP/LogWriteEnabled", "true"},
                       {"APP/SingleApp", "false"}});
    QVERIFY(off.start());
    QVERIFY(off.waitForLogLine(QRegularExpression("Tendwell started$")));
    QTest::qWait(600); // a tick has handed over its status
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!socket.waitForConnected(3000));
    // A refusal means that nothing listens there; a mere time-out would not tell that.
    QCOMPARE(socket.error(), QAbstractSocket::ConnectionRefusedError);
    QVERIFY(off.stop());
}

// The members of "apps" as the real engine fills them: a running child, a
// child that keeps exiting with code 3, a child that cannot start, a tracked
// program and a linked client.
void TestHttpE2e::appsTellEachProgramsState()
{
    Sandbox world;
    QVERIFY(world.isValid());
    const quint16 port = Sandbox::freePort();
    // Makes the tracked helper's name this run's own, so that a helper left from another run is
    // not taken for it. With process id 4321 and a clock ending in 12345 it is "4321-12345".
    const QString unique = QString::number(QCoreApplication::applicationPid()) + "-" +
                           QString::number(QDateTime::currentMSecsSinceEpoch() % 100000);
    const QString trackedRecord = world.path() + "/tracked.pids";
    const QString runner = world.makeHelper("bin/runner", {"--sleep", "600000"});
    const QString quitter = world.makeHelper("bin/quitter", {"--sleep", "100", "--exit", "3"});
    const QString missing = world.path() + "/bin/not-there";
    const QString tracked = world.makeHelper("bin/twtrk" + unique, {"--record", trackedRecord});
    // Only the quitter's line carries "true"; its restarts are the ones waited for below, while
    // the runner is expected to stay at 0.
    world.writeDataFile("extern(child).txt", (runner + "\n" + quitter + " true\n" + missing + "\n").toUtf8());
    world.writeDataFile("extern(pid).txt", (tracked + "\n").toUtf8());
    world.writeSettings({{"Network/Enabled", "false"},
                         {"HTTP/Enabled", "true"},
                         {"HTTP/Port", QString::number(port)},
                         {"APP/SingleApp", "false"}});
    QVERIFY(world.start());
    // Runs however the function is left, a failed check included, so the tracked program does not
    // outlive the test.
    const auto killTracked = qScopeGuard([&] {
        QFile record(trackedRecord);
        // The piece after the last line end converts to 0, and kill() with 0 would signal the
        // test's own process group, hence the check for a positive number.
        if (record.open(QIODevice::ReadOnly))
            for (const QByteArray& pid : record.readAll().split('\n'))
                if (pid.toLongLong() > 0)
                    ::kill(pid_t(pid.toLongLong()), SIGKILL);
    });

    QHash<QString, QJsonObject> apps; // by path
    QJsonObject page;
    // Polls until one single answer shows all four programs as expected. The quitter is judged by
    // its restarts, since its state keeps changing. `page` and `apps` are filled by reference and
    // keep the last answer for the checks below and for the failure message.
    const bool settled = Sandbox::waitFor(
        [&] {
            const QByteArray answer = rawFetch(port);
            // With no answer indexOf() gives -1, so mid(3) of nothing is parsed: the result has no
            // apps and the poll goes on.
            page = QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
            apps.clear();
            for (const QJsonValue app : page.value("apps").toArray())
                apps.insert(app.toObject().value("path").toString(), app.toObject());
            return apps.value(runner).value("state") == "running" && apps.value(tracked).value("state") == "running" &&
                   apps.value(quitter).value("restarts").toInt() >= 1 && apps.value(missing).value("state") == "failed";
        },
        20000);
    QVERIFY2(settled, QJsonDocument(page).toJson().constData());
    // The table is keyed by path, so a fifth program under a path of its own would show here.
    QCOMPARE(apps.size(), 4);
    const QDateTime now = QDateTime::fromString(page.value("now").toString(), Qt::ISODate);
    const QDateTime started = QDateTime::fromString(page.value("started").toString(), Qt::ISODate);
    // The poll above may take 20 s, so a start less than 60 s ago still proves that "started"
    // belongs to this run.
    QVERIFY(now.isValid() && started.isValid() && started <= now && started.secsTo(now) < 60);
    QCOMPARE(page.value("version").toString(), QString("1.0.0"));

    const QJsonObject run = apps.value(runner);
    QCOMPARE(run.value("kind").toString(), QString("child"));
    QCOMPARE(run.value("name").toString(), QString("runner"));
    QVERIFY(run.value("pid").toInt() > 0);
    QCOMPARE(run.value("restarts").toInt(), 0);
    QVERIFY(QDateTime::fromString(run.value("upSince").toString(), Qt::ISODate).isValid());
    // isNull() is false for a member that is absent, so this also requires "lastEnd" to be
    // present. The same holds for "pid" of the failed program.
    QVERIFY(run.value("lastEnd").isNull());

    const QJsonObject quit = apps.value(quitter);
    // The quitter exits again and again, so the answer may have caught it in any of these states.
    QVERIFY(QStringList({"running", "starting", "waiting"}).contains(quit.value("state").toString()));
    const QJsonObject end = quit.value("lastEnd").toObject();
    QCOMPARE(end.value("how").toString(), QString("exit"));
    QCOMPARE(end.value("code").toInt(), 3);
    // Both times come from the same answer, so the end cannot lie after "now".
    QVERIFY(QDateTime::fromString(end.value("at").toString(), Qt::ISODate) <= now);

    const QJsonObject failed = apps.value(missing);
    QVERIFY(failed.value("pid").isNull());
    QVERIFY2(!failed.value("failure").toString().isEmpty(), QJsonDocument(failed).toJson().constData());

    const QJsonObject watched = apps.value(tracked);
    QCOMPARE(watched.value("kind").toString(), QString("tracked"));
    QVERIFY(watched.value("pid").toInt() > 0);
    QVERIFY(world.stop());
}

void TestHttpE2e::largeBodyGets413ThatTheClientReads()
{
    // http.client sends the whole body before it reads the answer: a server
    // that closes on unread bytes resets the connection, and the client sees
    // "Connection reset by peer" instead of the 413.
    const QString python = QStandardPaths::findExecutable("python3");
    if (python.isEmpty())
        QSKIP("python3 is not installed");
    const QString script = box->path() + "/post.py";
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Sends 100,000,000 bytes and then prints the status and the body on one line. Its own
    // time-out of 30 s is longer than the 20 s run() allows, so run() sets the limit for the whole
    // exchange.
    file.write(R"(import http.client, sys
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
connection.request("POST", "/metrics", body=b"x" * (100 * 1000 * 1000))
response = connection.getresponse()
print(response.status, response.read().decode().strip())
)");
    file.close();
    QByteArray output;
    QString error;
    QVERIFY2(run(python, {script, QString::number(httpPort)}, output, error), qPrintable(error));
    // The first 413 is the status the client parsed; the rest is the text of the body.
    QCOMPARE(output.trimmed(), QByteArray("413 413 Content Too Large"));
    // The server goes on answering.
    QCOMPARE(split(rawFetch(httpPort)).status, 200);
}

void TestHttpE2e::tokenIsAskedAndNeverWritten()
{
    Sandbox guarded;
    QVERIFY(guarded.isValid());
    const quint16 port = Sandbox::freePort();
    const QString token = "e2e-T0ken-" + QString::number(port);
    guarded.writeSettings({{"Network/Enabled", "false"},
                           {"HTTP/Enabled", "true"},
                           {"HTTP/Port", QString::number(port)},
                           {"HTTP/Token", token},
                           {"APP/LogViewEnabled", "true"},
                           {"APP/LogWriteEnabled", "true"},
                           {"APP/SingleApp", "false"}});
    // Started as a process of the test's own, so that its standard error can be read at the end.
    QProcess tendwell;
    QProcessEnvironment env = guarded.environment();
    env.insert("QT_LOGGING_RULES", "tendwell.http.debug=true"); // every line the page can write
    tendwell.setProcessEnvironment(env);
    tendwell.start(guarded.binary(), {});
    QVERIFY(tendwell.waitForStarted(10000));
    QVERIFY(guarded.waitForLogLine(QRegularExpression("Tendwell started$")));

    // No token at all, then a wrong one, on two different paths; both must be refused before the
    // right one is tried.
    QCOMPARE(split(rawFetch(port, "GET /metrics HTTP/1.1\r\n\r\n")).status, 401);
    QCOMPARE(split(rawFetch(port, "GET / HTTP/1.1\r\nAuthorization: Bearer wrong\r\n\r\n")).status, 401);
    const Reading granted =
        split(rawFetch(port, "GET / HTTP/1.1\r\nAuthorization: Bearer " + token.toUtf8() + "\r\n\r\n"));
    QCOMPARE(granted.status, 200);
    QVERIFY(granted.keys.contains("version"));

    ::kill(pid_t(tendwell.processId()), SIGTERM);
    QVERIFY(tendwell.waitForFinished(10000));
    // Read after the program has ended, so that lines written while it shuts down are included.
    const QString said = QString::fromUtf8(tendwell.readAllStandardError());
    // Without this line the missing token would prove nothing, as the debug output might have been
    // off.
    QVERIFY2(said.contains("GET / 200"), qPrintable(said)); // the debug lines were on
    QVERIFY2(!said.contains(token), qPrintable(said));
    QVERIFY(!guarded.readLog().contains(token));
}

// Both servers of the program, the status page and the client link, read a
// port from the settings by one rule.
void TestHttpE2e::badPortIsSaidOnceAndOpensNothing_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("port"); // empty: a port another program holds
    // The whole sentence expected on standard error. The rows with an empty port carry %1, which
    // the test fills in once it knows the port.
    QTest::addColumn<QString>("said");
    const QString pageOff = "is not a port number from 1 to 65535; the HTTP status page stays off";
    // Cut to 16 bits, 70000 would become port 4464, and -1 in the next row 65535: the program
    // would listen where nobody asked it to.
    QTest::newRow("page: beyond 16 bits") << "HTTP/Port"
                                          << "70000"
                                          << "Tendwell: HTTP/Port 70000 " + pageOff;
    QTest::newRow("page: negative") << "HTTP/Port"
                                    << "-1"
                                    << "Tendwell: HTTP/Port -1 " + pageOff;
    // To the system, listening on port 0 means "choose any free port", so a 0 that was passed on
    // would open a port nobody knows.
    QTest::newRow("page: zero") << "HTTP/Port"
                                << "0"
                                << "Tendwell: HTTP/Port 0 " + pageOff;
    QTest::newRow("page: in use") << "HTTP/Port"
                                  << ""
                                  << "Tendwell: the HTTP status page cannot listen on 127.0.0.1 port %1: "
                                     "The bound address is already in use";
    const QString linkOff = "is not a port number from 1 to 65535; the client link stays off";
    QTest::newRow("link: beyond 16 bits") << "Network/Port"
                                          << "70000"
                                          << "Tendwell: Network/Port 70000 " + linkOff;
    QTest::newRow("link: zero") << "Network/Port"
                                << "0"
                                << "Tendwell: Network/Port 0 " + linkOff;
    QTest::newRow("link: in use") << "Network/Port"
                                  << ""
                                  << "Tendwell: the client link cannot listen on 127.0.0.1 port %1: "
                                     "The bound address is already in use";
}

void TestHttpE2e::badPortIsSaidOnceAndOpensNothing()
{
    QFETCH(QString, key);
    QFETCH(QString, port);
    QFETCH(QString, said);
    // Lives to the end of the function and so keeps the port taken for as long as the program
    // runs.
    QTcpServer holder;
    if (port.isEmpty()) {
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        // `port` is this function's own copy of the column; from here on it goes into the settings
        // and the last check like a port from the table.
        port = QString::number(holder.serverPort());
        said = said.arg(port);
    }
    // Only the server under test is switched on, so the line about a port counted below can only
    // be its own.
    const bool page = key.startsWith("HTTP");
    Sandbox bad;
    bad.writeSettings({{"Network/Enabled", page ? "false" : "true"},
                       {"HTTP/Enabled", page ? "true" : "false"},
                       {key, port},
                       {"APP/LogViewEnabled", "true"},
                       {"APP/LogWriteEnabled", "true"},
                       {"APP/SingleApp", "false"}});
    QProcess tendwell;
    tendwell.setProcessEnvironment(bad.environment());
    tendwell.start(bad.binary(), {});
    QVERIFY(tendwell.waitForStarted(10000));
    QVERIFY(bad.waitForLogLine(QRegularExpression("Tendwell started$")));
    QTest::qWait(600); // a tick has run
    // A port that cannot be used turns off one server, not the program: it must still run here and
    // end with code 0 when asked to.
    QCOMPARE(tendwell.state(), QProcess::Running);
    ::kill(pid_t(tendwell.processId()), SIGTERM);
    QVERIFY(tendwell.waitForFinished(10000));
    QCOMPARE(tendwell.exitCode(), 0);
    const QString err = QString::fromUtf8(tendwell.readAllStandardError());
    // A count of exactly one also fails if the message is repeated on a later tick.
    QVERIFY2(err.count(said) == 1, qPrintable(err));
    int lines = 0;
    // Counts lines, not matches: "HTTP/Port 70000 is not a port number" has the word twice but
    // counts once. A second complaint about the port in other words would make it 2.
    for (const QString& line : err.split('\n'))
        lines += line.contains(QRegularExpression("\\bport\\b", QRegularExpression::CaseInsensitiveOption)) ? 1 : 0;
    QCOMPARE(lines, 1);
    const QString log = bad.readLog();
    // The log is expected to hold the same sentence without the leading "Tendwell: ".
    QVERIFY2(log.contains(said.mid(QString("Tendwell: ").size())), qPrintable(log));
    QVERIFY(!log.contains("Server started on port"));
    // Not silently changed either.
    if (page)
        QCOMPARE(QSettings(bad.settingsFile(), QSettings::IniFormat).value(key).toString(), port);
}

QTEST_GUILESS_MAIN(TestHttpE2e)
#include "tst_http_e2e.moc"
