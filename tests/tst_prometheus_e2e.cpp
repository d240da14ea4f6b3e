// The metrics page read by a real Prometheus server: the real program
// supervises a child that the test crashes three times, and Prometheus,
// scraping every second with the token, counts three restarts. Also: promtool
// accepts the page of the real program with hostile program names, and the
// alert rules of docs/monitoring.md.
#include "sandbox.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>
#include <memory>
#include <signal.h>

namespace {

// The body of a GET on 127.0.0.1:`port`, `target` with the given extra
// header lines; empty on any failure. Every wait is bounded.
QByteArray httpGet(quint16 port, const QByteArray& target, const QByteArray& headers = {}, int* status = nullptr)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(3000))
        return {};
    // "Connection: close" makes the server hang up after its answer, which ends the loop below.
    // Each line in headers must bring its own line end, as the blank line that closes the request
    // follows directly.
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
    QByteArray received;
    // Bounds the whole read, however many short waits it takes; a server that keeps the connection
    // open costs ten seconds at most.
    QDeadlineTimer deadline(10000);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(100);
        received += socket.readAll();
    }
    // Takes what arrived together with the close, after the last read in the loop.
    received += socket.readAll();
    const int end = received.indexOf("\r\n\r\n");
    if (end < 0)
        return {};
    // The second word of "HTTP/1.1 200 OK" is the code. On the early returns above, status keeps
    // its old value, so a caller has to set it first.
    if (status)
        *status = received.left(end).split(' ').value(1).toInt();
    // Prometheus answers in chunks; the pages here are small JSON documents.
    QByteArray body = received.mid(end + 4);
    if (received.left(end).toLower().contains("transfer-encoding: chunked")) {
        QByteArray joined;
        int at = 0;
        // Each chunk is a size in hex, a line end, the data and a line end. For
        // "5\r\nhello\r\n0\r\n\r\n" the first lineEnd is 1, the data starts at 3 and the next
        // chunk at 1 + 2 + 5 + 2 = 10, where the size 0 ends the loop.
        while (at < body.size()) {
            const int lineEnd = body.indexOf("\r\n", at);
            // A size that does not parse gives 0 and stops the loop like the closing chunk; what
            // was joined until then is kept.
            const int size = body.mid(at, lineEnd - at).toInt(nullptr, 16);
            if (lineEnd < 0 || size <= 0)
                break;
            joined += body.mid(lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
        body = joined;
    }
    return body;
}

// The fenced ```yaml block of `markdown` that holds `marker`.
QByteArray yamlBlock(const QByteArray& markdown, const QByteArray& marker)
{
    int at = 0;
    while ((at = markdown.indexOf("```yaml\n", at)) >= 0) {
        // 8 is the length of the opening fence with its line end.
        const int start = at + 8;
        const int end = markdown.indexOf("```", start);
        const QByteArray block = markdown.mid(start, end - start);
        if (block.contains(marker))
            return block;
        at = end + 3;
    }
    return {};
}

// Runs a tool with input on its standard input. Output and errors are both put into said, in the
// order they came; said is left as it was when the tool does not start or has to be killed. True
// only for a normal exit with code 0.
bool runTool(const QString& program, const QStringList& args, const QByteArray& input, QByteArray& said)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, args);
    if (!tool.waitForStarted(10000))
        return false;
    tool.write(input);
    // Tells the tool that its input is complete. One that reads to the end of its input would
    // otherwise wait until the timeout.
    tool.closeWriteChannel();
    if (!tool.waitForFinished(30000)) {
        tool.kill();
        tool.waitForFinished(5000);
        return false;
    }
    said = tool.readAll();
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

// The child adds a line per start, so the length of the list is the number of starts and its last
// entry is the newest process. No file yet means no start yet.
QStringList pidsOf(const QString& recordFile)
{
    QFile file(recordFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

} // namespace

class TestPrometheusE2e : public QObject
{
    Q_OBJECT

private slots:
    void rulesOfTheGuideAreValid();
    void promtoolAcceptsThePageWithHostileNames();
    void prometheusCountsThreeRestarts();
    void cleanup();

private:
    bool startTendwell(const QString& token);
    std::unique_ptr<Sandbox> box;
    // Comes from box->start() and is not deleted here; cleanup() stops the program through box.
    QProcess* tendwell = nullptr;
    std::unique_ptr<QProcess> link;
    std::unique_ptr<QProcess> prometheus;
    quint16 httpPort = 0;
    quint16 linkPort = 0;
    QString child;  // the path of the child program in extern(child).txt
    QString record; // its pid per start
};

// Makes a new sandbox with free ports, writes the settings and the child's line, and only then
// starts the program. True once the log says that it has started.
bool TestPrometheusE2e::startTendwell(const QString& token)
{
    box = std::make_unique<Sandbox>();
    httpPort = Sandbox::freePort();
    linkPort = Sandbox::freePort();
    QMap<QString, QString> settings{{"Network/Port", QString::number(linkPort)},
                                    {"HTTP/Enabled", "true"},
                                    {"HTTP/Port", QString::number(httpPort)},
                                    {"APP/LogViewEnabled", "true"},
                                    {"APP/LogWriteEnabled", "true"},
                                    {"APP/SingleApp", "false"}};
    // Without a token the setting is left out, and the page can then be read with a plain GET, as
    // the promtool test does.
    if (!token.isEmpty())
        settings.insert("HTTP/Token", token);
    box->writeSettings(settings);
    record = box->path() + "/starts.txt";
    // A name with a double quote, a backslash, a blank and letters beyond ASCII.
    child = box->makeHelper(QString::fromUtf8("odd/we\"ird\\name Ωmega"), {"--record", record});
    // The path stands in quotes because it holds a blank; the quote inside it is written as it is.
    box->writeDataFile("extern(child).txt", ("\"" + child + "\"\n").toUtf8());
    tendwell = box->start();
    return tendwell && box->waitForLogLine(QRegularExpression("Tendwell started$"));
}

// Qt Test calls this after each test, also a failed or skipped one, so any of the members may
// still be null. The box goes last, because the data folder of Prometheus lies inside it.
void TestPrometheusE2e::cleanup()
{
    // SIGTERM lets Prometheus close its data folder in order; it is killed only if that takes more
    // than 15 seconds.
    if (prometheus) {
        ::kill(pid_t(prometheus->processId()), SIGTERM);
        if (!prometheus->waitForFinished(15000)) {
            prometheus->kill();
            prometheus->waitForFinished(5000);
        }
        prometheus.reset();
    }
    if (link) {
        link->kill();
        link->waitForFinished(5000);
        link.reset();
    }
    if (box)
        box->stop();
    box.reset();
}

void TestPrometheusE2e::rulesOfTheGuideAreValid()
{
    const QString promtool = QStandardPaths::findExecutable("promtool");
    if (promtool.isEmpty())
        QSKIP("promtool is not installed (Debian package prometheus, scripts/install-deps.sh)");
    QFile guide(TENDWELL_SOURCE_DIR "/docs/monitoring.md");
    QVERIFY(guide.open(QIODevice::ReadOnly));
    // "groups:" is the top key of a Prometheus rule file and tells this block from other YAML in
    // the guide.
    const QByteArray rules = yamlBlock(guide.readAll(), "groups:");
    QVERIFY2(rules.contains("alert: TendwellProgramDown") && rules.contains("alert: TendwellProgramRestartingOften"),
             rules.constData());
    QTemporaryDir folder;
    QFile file(folder.path() + "/tendwell-rules.yml");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(rules);
    // Closing writes out the buffer; promtool, a process of its own, would otherwise find an
    // incomplete file.
    file.close();
    QByteArray said;
    QVERIFY2(runTool(promtool, {"check", "rules", file.fileName()}, {}, said), said.constData());
    // The count is fixed: a rule added to this block of the guide needs a new number here.
    QVERIFY2(said.contains("SUCCESS: 2 rules found"), said.constData());
}

void TestPrometheusE2e::promtoolAcceptsThePageWithHostileNames()
{
    const QString promtool = QStandardPaths::findExecutable("promtool");
    if (promtool.isEmpty())
        QSKIP("promtool is not installed (Debian package prometheus, scripts/install-deps.sh)");
    QVERIFY(startTendwell({}));
    // A linked client announcing a path with a line feed and a backslash.
    link = std::make_unique<QProcess>();
    // As C++ reads the literal, the path holds a real line feed, then a backslash, a quote,
    // "client" and a quote.
    link->start(TENDWELL_LINK_BINARY, {"--port", QString::number(linkPort), "--timeout", "600000", "--path",
                                       box->path() + "/line\nfeed\\\"client\""});
    QVERIFY(link->waitForStarted(5000));
    QByteArray page;
    QVERIFY(Sandbox::waitFor(
        [&] {
            // The page is kept from the last try, so the checks below and promtool see the very
            // text that met the condition.
            page = httpGet(httpPort, "/metrics");
            // In a label value a line feed is written as backslash and n, and a backslash or quote
            // gets a backslash in front: feed\"client" becomes feed\\\"client\". The client and
            // the child may show up at different times, so both are awaited.
            return page.contains("line\\nfeed\\\\\\\"client\\\"") && page.contains("tendwell_app_up{kind=\"child\"");
        },
        10000));
    QVERIFY2(page.contains(QString::fromUtf8("we\\\"ird\\\\name Ωmega").toUtf8()), page.constData());
    QByteArray said;
    QVERIFY2(runTool(promtool, {"check", "metrics"}, page, said), (said + page).constData());
    // Exit code 0 is not enough: any remark of promtool about the page fails the test too.
    QVERIFY2(said.trimmed().isEmpty(), said.constData());
}

void TestPrometheusE2e::prometheusCountsThreeRestarts()
{
    const QString server = QStandardPaths::findExecutable("prometheus");
    if (server.isEmpty())
        QSKIP("prometheus is not installed (Debian package prometheus, scripts/install-deps.sh)");
    const QString token = "scrape-" + QString::number(QDateTime::currentMSecsSinceEpoch());
    QVERIFY(startTendwell(token));

    // Prometheus of its own: loopback, a free port, a private data folder,
    // a scrape every second with the token, as docs/monitoring.md shows.
    const QString folder = box->path() + "/prometheus";
    QVERIFY(QDir().mkpath(folder + "/data"));
    QFile tokenFile(folder + "/tendwell.token");
    QVERIFY(tokenFile.open(QIODevice::WriteOnly));
    tokenFile.write(token.toUtf8() + "\n");
    tokenFile.close();
    QFile config(folder + "/prometheus.yml");
    QVERIFY(config.open(QIODevice::WriteOnly));
    // %1 is the file that holds the token and %2 the port of the page; the token itself does not
    // stand in the configuration.
    config.write(QString("global:\n"
                         "  scrape_interval: 1s\n"
                         "  scrape_timeout: 1s\n"
                         "scrape_configs:\n"
                         "  - job_name: tendwell\n"
                         "    metrics_path: /metrics\n"
                         "    authorization:\n"
                         "      type: Bearer\n"
                         "      credentials_file: %1\n"
                         "    static_configs:\n"
                         "      - targets: ['127.0.0.1:%2']\n")
                     .arg(tokenFile.fileName())
                     .arg(httpPort)
                     .toUtf8());
    config.close();
    const quint16 prometheusPort = Sandbox::freePort();
    prometheus = std::make_unique<QProcess>();
    prometheus->setProcessChannelMode(QProcess::MergedChannels);
    prometheus->setWorkingDirectory(folder);
    prometheus->start(server, {"--config.file=" + config.fileName(), "--storage.tsdb.path=" + folder + "/data",
                               "--web.listen-address=127.0.0.1:" + QString::number(prometheusPort)});
    QVERIFY(prometheus->waitForStarted(10000));
    // Must start at 0, as httpGet() leaves it alone while nothing listens on the port yet.
    int status = 0;
    QVERIFY2(Sandbox::waitFor(
                 [&] {
                     httpGet(prometheusPort, "/-/ready", {}, &status);
                     // A server that has ended stops the wait early; the check of status after it
                     // then fails the test and shows what the server said.
                     return status == 200 || prometheus->state() == QProcess::NotRunning;
                 },
                 30000) &&
                 status == 200,
             prometheus->readAll().constData());

    // Crash the child three times: each time its next start is awaited first.
    QVERIFY(Sandbox::waitFor([&] { return pidsOf(record).size() == 1; }, 10000));
    // Crash n must be followed by start n + 1: after the first the record holds two pids, after
    // the third four. Waiting for each start makes sure that the next signal meets the new process
    // and that no restart is missed.
    for (int crash = 1; crash <= 3; ++crash) {
        const qint64 pid = pidsOf(record).last().toLongLong();
        // kill() takes 0 and negative numbers as process groups, and a line that is no number
        // parses as 0, so this check has to come before the signal.
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        // A child that crashes soon after its start waits a little longer each time.
        QVERIFY2(Sandbox::waitFor([&] { return pidsOf(record).size() == crash + 1; }, 30000),
                 qPrintable(QString("start %1 did not come").arg(crash + 1)));
    }

    // Prometheus's HTTP API: the restarts of that child.
    const QByteArray query = "/api/v1/query?query=" +
                             QUrl::toPercentEncoding("tendwell_app_restarts_total{job=\"tendwell\",kind=\"child\"}");
    QJsonArray result;
    QByteArray answer;
    // Prometheus knows the counter only as of its last scrape, so the query is repeated until the
    // third restart has been read.
    const bool counted = Sandbox::waitFor(
        [&] {
            answer = httpGet(prometheusPort, query);
            result = QJsonDocument::fromJson(answer).object().value("data").toObject().value("result").toArray();
            // A sample is a pair of time and value, the value as a string, hence at(1) and "3".
            // The size is checked first, so at(0) exists, and a second matching series would not
            // pass.
            return result.size() == 1 && result.at(0).toObject().value("value").toArray().at(1).toString() == "3";
        },
        30000);
    // "up" is 1 for a target whose last scrape worked. It is asked only for the failure message,
    // to tell a failed scrape from a wrong count.
    const QByteArray up = httpGet(prometheusPort, "/api/v1/query?query=up");
    QVERIFY2(counted, (answer + "\nup: " + up).constData());
    const QJsonObject labels = result.at(0).toObject().value("metric").toObject();
    // The label must equal the raw path again: what the page escaped, Prometheus has turned back.
    QCOMPARE(labels.value("path").toString(), child);
    QVERIFY(labels.value("name").toString().contains(QString::fromUtf8("Ωmega")));
    // Prometheus sets instance to the address of the target, which shows that the count came from
    // the program started here.
    QCOMPARE(labels.value("instance").toString(), "127.0.0.1:" + QString::number(httpPort));

    // The server is stopped in cleanup(); its own system service never ran.
}

QTEST_GUILESS_MAIN(TestPrometheusE2e)
#include "tst_prometheus_e2e.moc"
