// The client link of the supervision engine: rows and records of linked
// clients, their messages, the peer check, the restart queue and starting and
// stopping the link, with real sockets on 127.0.0.1 and real peer processes.
#include "app/instconf.h"
#include "enginerows.h"
#include "net/linkconnections.h"
#include "net/linkmessage.h"
#include "sandbox.h"
#include "supervision/supervisor.h"
#include "testmain.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <signal.h>

namespace {

const qint64 ownPid = QCoreApplication::applicationPid();
// Long enough that the test process, announcing itself, is never found frozen.
const qint32 safeTimeout = 600000;

// Lets the event loop run until `condition` holds or `timeoutMs` has passed.
template <typename F> bool waitFor(F condition, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

// A linked client made of a plain socket of this process.
struct Peer
{
    std::unique_ptr<QTcpSocket> socket = std::make_unique<QTcpSocket>();

    explicit Peer(quint16 port) { socket->connectToHost(QHostAddress::LocalHost, port); }
    bool waitConnected()
    {
        return waitFor([this] { return socket->state() == QAbstractSocket::ConnectedState; });
    }
    void send(const QByteArray& bytes)
    {
        socket->write(bytes);
        socket->flush();
    }
    quint16 port() const { return socket->localPort(); }
};

// A program that is harmless to start: it notes each start in `marker`.
QString makeScript(const QString& folder, const QString& name, const QString& marker)
{
    const QString path = folder + "/" + name;
    QFile script(path);
    script.open(QIODevice::WriteOnly | QIODevice::Truncate);
    script.write(QString("#!/bin/sh\necho started >> '%1'\n").arg(marker).toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

int lineCount(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
}

} // namespace

class TestLinkEngine : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void newConnectionsGoOnTop();
    void parametersFillTheRow_data();
    void parametersFillTheRow();
    void secondParametersOverwrites();
    void heartbeatFillsLastTime();
    void heartbeatReadLateCountsFromItsArrival();
    void malformedMessagesOnlyRefreshLastTime_data();
    void malformedMessagesOnlyRefreshLastTime();
    void headAndRecordInOneReadBothCount();
    void wholeRecordsInOneReadEachCount();
    void heartbeatsTouchTheRowsAFewTimesASecond();
    void anotherProcessPidIsRejected_data();
    void anotherProcessPidIsRejected();
    void disconnectCommandIsNotRestarted();
    void closeWithoutDisconnectIsRestarted();
    void closeWithMissingFileIsDropped();
    void listedPathsAreNotQueued_data();
    void listedPathsAreNotQueued();
    void queuedBareNameWaitsForTheOneJustStarted();
    void entryWhoseFileVanishedWaitsForAnotherPass();
    void frozenPeerIsKilledAfterItsTimeout();
    void clientsThatKeptSendingWhileTheEngineStoodStillAreKept();
    void reusedPidIsNotKilled();
    void stoppingTheServerKeepsClientsSupervised();
    void failedStartChangesNothing();

private:
    // A started engine with the link on `port`, logging on, no status page.
    void makeEngine();
    std::unique_ptr<QProcess> startLink(const QStringList& args);
    // Text of a cell as the engine gives it; "<none>" for no such cell, and
    // "<not shown: ...>" when a view following its signals shows other texts.
    QString cell(int row, int column) const;
    // Rows of the engine; -1 when a view following its signals has another count.
    int rowCount() const;
    int clientIndexOf(quint16 peerPort) const;
    // What linkRunningChanged said so far, in order.
    QList<bool> linkSignalValues() const;

    QTemporaryDir files;
    quint16 port = 0;
    std::unique_ptr<Supervisor> engine;
    std::unique_ptr<EngineRows> shown;
    // linkRunningChanged of the current engine, from its start() on.
    std::unique_ptr<QSignalSpy> linkSignals;
    std::vector<std::unique_ptr<QProcess>> processes;
};

void TestLinkEngine::init()
{
    QDir(InstConf::dataFolder()).removeRecursively();
    QDir().mkpath(InstConf::dataFolder());
    port = Sandbox::freePort();
    makeEngine();
}

void TestLinkEngine::cleanup()
{
    engine.reset();
    for (auto& process : processes) {
        process->kill();
        process->waitForFinished(5000);
    }
    processes.clear();
}

void TestLinkEngine::makeEngine()
{
    // The settings file as the program would have it; the event log reads its
    // own switches from there: lines are taken, none is written to a file.
    QSettings settings(InstConf::dataFolder() + "/Tendwell.ini", QSettings::IniFormat);
    settings.setValue("Network/Port", port);
    settings.setValue("Network/Enabled", true);
    settings.setValue("APP/LogViewEnabled", true);
    settings.setValue("APP/LogWriteEnabled", false);
    settings.sync();

    Supervisor::Options options;
    options.dataFolder = InstConf::dataFolder();
    options.networkEnabled = true;
    options.port = port;
    options.logEnabled = true;
    options.httpServer = false;
    engine = std::make_unique<Supervisor>(options);
    shown = std::make_unique<EngineRows>(*engine);
    linkSignals = std::make_unique<QSignalSpy>(engine.get(), &Supervisor::linkRunningChanged);
    engine->start();
}

QString TestLinkEngine::cell(int row, int column) const
{
    const QStringList texts = shown->texts(row);
    if (column < 0 || column >= texts.size())
        return "<none>";
    if (shown->broken || shown->rows.value(row) != texts)
        return "<not shown: " + shown->rows.value(row).join('|') + ">";
    return texts.at(column);
}

int TestLinkEngine::rowCount() const
{
    const int count = engine->programs().size();
    return !shown->broken && shown->rows.size() == count && shown->count() == count ? count : -1;
}

QList<bool> TestLinkEngine::linkSignalValues() const
{
    QList<bool> values;
    for (const QList<QVariant>& arguments : qAsConst(*linkSignals))
        values << arguments.value(0).toBool();
    return values;
}

int TestLinkEngine::clientIndexOf(quint16 peerPort) const
{
    for (int i = 0; i < engine->clients().size(); ++i)
        if (engine->clients().at(i).peerPort == peerPort)
            return i;
    return -1;
}

std::unique_ptr<QProcess> TestLinkEngine::startLink(const QStringList& args)
{
    auto process = std::make_unique<QProcess>();
    process->start(TENDWELL_LINK_BINARY, QStringList{"--port", QString::number(port)} + args);
    if (!process->waitForStarted(5000))
        return nullptr;
    return process;
}

void TestLinkEngine::newConnectionsGoOnTop()
{
    std::vector<std::unique_ptr<Peer>> peers;
    for (int n = 1; n <= 3; ++n) {
        peers.push_back(std::make_unique<Peer>(port));
        QVERIFY(peers.back()->waitConnected());
        QTRY_COMPARE(engine->clients().size(), n);
        QTRY_COMPARE(cell(0, 0), QString("NoName"));
        QTRY_COMPARE(cell(0, 1), QString());
        QTRY_COMPARE(cell(0, 2), QString());
        const LinkedClient& newest = engine->clients().at(0);
        QCOMPARE(newest.peerPort, peers.back()->port());
        QCOMPARE(newest.pid, qint64(0));
        QVERIFY(newest.path.isEmpty());
        QCOMPARE(newest.timeout, 10000);
        const qint64 silence = engine->linkClockMs() - engine->clientLastHeardMs(0);
        QVERIFY2(silence >= 0 && silence < 5000, qPrintable(QString::number(silence)));
    }
    // The first to connect is now in row 2, and rows follow the records.
    QCOMPARE(clientIndexOf(peers[0]->port()), 2);
    QCOMPARE(clientIndexOf(peers[1]->port()), 1);
    QCOMPARE(clientIndexOf(peers[2]->port()), 0);
    QCOMPARE(rowCount(), 3);

    // Removing the middle one keeps the others in order.
    peers[1]->send(encodeLinkMessage(LinkCommand::Disconnect));
    QTRY_COMPARE(engine->clients().size(), 2);
    QCOMPARE(clientIndexOf(peers[2]->port()), 0);
    QCOMPARE(clientIndexOf(peers[0]->port()), 1);
    QCOMPARE(rowCount(), 2);
}

void TestLinkEngine::parametersFillTheRow_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shownName");
    QTest::addColumn<qint32>("timeout");

    QTest::newRow("slash path") << encodeLinkMessage(LinkCommand::Parameters, "/opt/tw/missing/worker.bin", ownPid,
                                                     safeTimeout)
                                << "/opt/tw/missing/worker.bin"
                                << "worker.bin" << safeTimeout;
    QTest::newRow("backslash path") << encodeLinkMessage(LinkCommand::Parameters, "C:\\apps\\tool.exe", ownPid,
                                                         safeTimeout + 1)
                                    << "C:\\apps\\tool.exe"
                                    << "tool.exe" << safeTimeout + 1;
    QTest::newRow("path length 0 gives an empty name")
        << encodeLinkMessage(LinkCommand::Parameters, "", ownPid, safeTimeout) << ""
        << "" << safeTimeout;
    LinkMessage cut;
    cut.command = qint32(LinkCommand::Parameters);
    cut.path = QByteArray("/opt/a.bin\0/opt/b.bin", 21);
    cut.pathLength = 21;
    cut.pid = ownPid;
    cut.timeout = safeTimeout;
    QTest::newRow("a NUL cuts the path") << encodeLinkMessage(cut) << "/opt/a.bin"
                                         << "a.bin" << safeTimeout;
    LinkMessage full;
    full.command = qint32(LinkCommand::Parameters);
    full.path = "/" + QByteArray(255, 'p');
    full.pathLength = 256;
    full.pid = ownPid;
    full.timeout = safeTimeout;
    QTest::newRow("a full 256-byte path")
        << encodeLinkMessage(full) << QString::fromLatin1(full.path) << QString(255, 'p') << safeTimeout;
    QTest::newRow("non-ASCII path") << encodeLinkMessage(LinkCommand::Parameters, "/opt/Zürich/Ωmega.bin", ownPid,
                                                         safeTimeout)
                                    << "/opt/Zürich/Ωmega.bin"
                                    << "Ωmega.bin" << safeTimeout;
}

void TestLinkEngine::parametersFillTheRow()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, path);
    QFETCH(QString, shownName);
    QFETCH(qint32, timeout);
    Peer peer(port);
    QVERIFY(peer.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
    peer.send(message);
    QTRY_COMPARE(engine->clients().at(0).pid, ownPid);
    const LinkedClient& client = engine->clients().at(0);
    QCOMPARE(client.path, path);
    QCOMPARE(client.timeout, timeout);
    QTRY_COMPARE(cell(0, 0), shownName);
    QTRY_COMPARE(cell(0, 1), QString::number(ownPid));
    QTRY_COMPARE(cell(0, 2), QString());
    QVERIFY(client.startTime != 0);
    peer.send(encodeLinkMessage(LinkCommand::Disconnect));
    QTRY_VERIFY(engine->clients().isEmpty());
}

void TestLinkEngine::secondParametersOverwrites()
{
    Peer peer(port);
    QVERIFY(peer.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
    peer.send(encodeLinkMessage(LinkCommand::Parameters, "/opt/first.bin", ownPid, safeTimeout));
    QTRY_COMPARE(cell(0, 0), QString("first.bin"));
    peer.send(encodeLinkMessage(LinkCommand::Parameters, "/opt/second.bin", ownPid, safeTimeout + 5));
    QTRY_COMPARE(cell(0, 0), QString("second.bin"));
    QCOMPARE(rowCount(), 1);
    QCOMPARE(engine->clients().size(), 1);
    QCOMPARE(engine->clients().at(0).path, QString("/opt/second.bin"));
    QCOMPARE(engine->clients().at(0).timeout, safeTimeout + 5);
    peer.send(encodeLinkMessage(LinkCommand::Disconnect));
    QTRY_VERIFY(engine->clients().isEmpty());
}

void TestLinkEngine::heartbeatFillsLastTime()
{
    Peer peer(port);
    QVERIFY(peer.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
    const qint64 accepted = engine->clientLastHeardMs(0);
    QTest::qWait(30);
    // The 8-byte head alone, before any Parameters: the row stays "NoName".
    peer.send(encodeLinkMessage(LinkCommand::Heartbeat).left(LinkMessage::HeadSize));
    QTRY_VERIFY(!cell(0, 2).isEmpty());
    const QString shown = cell(0, 2);
    QVERIFY2(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$").match(shown).hasMatch(), qPrintable(shown));
    QVERIFY(qAbs(QTime::fromString(shown, "hh:mm:ss.zzz").msecsTo(QTime::currentTime())) < 5000);
    QTRY_COMPARE(cell(0, 0), QString("NoName"));
    QVERIFY(engine->clientLastHeardMs(0) > accepted);

    // The whole 280-byte record works as well; only the head is looked at.
    QTest::qWait(30);
    peer.send(encodeLinkMessage(LinkCommand::Heartbeat, "/ignored", 12345, 1));
    QTRY_VERIFY(cell(0, 2) != shown);
    QCOMPARE(engine->clients().at(0).pid, qint64(0));
    QVERIFY(engine->clients().at(0).path.isEmpty());
}

void TestLinkEngine::heartbeatReadLateCountsFromItsArrival()
{
    Peer peer(port);
    QVERIFY(peer.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
    QTest::qWait(30);
    const qint64 beforeSend = engine->linkClockMs();
    peer.send(encodeLinkMessage(LinkCommand::Heartbeat).left(LinkMessage::HeadSize));
    const qint64 afterSend = engine->linkClockMs();
    // The engine stands still, as while it gathers a stream of messages: the
    // heartbeat waits unread, and must not count from its read.
    QThread::msleep(150);
    if (engine->linkClockMs() - beforeSend >= LinkConnections::arrivalMaxAgeMs)
        QSKIP("the test was held up longer than an arrival stamp is trusted");
    QTRY_VERIFY(engine->clientLastHeardMs(0) >= beforeSend);
    const qint64 heard = engine->clientLastHeardMs(0);
    QVERIFY2(heard <= afterSend + 2,
             qPrintable(QStringLiteral("sent at %1-%2 ms, heard at %3 ms").arg(beforeSend).arg(afterSend).arg(heard)));
}

void TestLinkEngine::malformedMessagesOnlyRefreshLastTime_data()
{
    QTest::addColumn<QByteArray>("message");
    QByteArray badMagic = encodeLinkMessage(LinkCommand::Parameters, "/opt/x.bin", ownPid, 1);
    badMagic[0] = 'X';
    QTest::newRow("bad magic") << badMagic;
    LinkMessage unknown;
    unknown.command = 7;
    QTest::newRow("unknown command") << encodeLinkMessage(unknown);
    QTest::newRow("fewer than 8 bytes") << encodeLinkMessage(LinkCommand::Disconnect).left(7);
    QTest::newRow("short Parameters record")
        << encodeLinkMessage(LinkCommand::Parameters, "/opt/x.bin", ownPid, 1).left(279);
    for (const qint32 length : {-1, 257, 300, INT_MAX}) {
        LinkMessage message;
        message.command = qint32(LinkCommand::Parameters);
        message.path = QByteArray(256, 'q');
        message.pathLength = length;
        message.pid = ownPid;
        message.timeout = 1;
        QTest::addRow("pathLength %d", length) << encodeLinkMessage(message);
    }
    QTest::newRow("Disconnect with a bad magic") << QByteArray("\xe0\x07\xe0\x08\x02\0\0\0", 8);
}

void TestLinkEngine::malformedMessagesOnlyRefreshLastTime()
{
    QFETCH(QByteArray, message);
    Peer peer(port);
    QVERIFY(peer.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
    const qint64 accepted = engine->clientLastHeardMs(0);
    QTest::qWait(30);
    peer.send(message);
    QTRY_VERIFY(engine->clientLastHeardMs(0) > accepted);
    QTest::qWait(50);
    QCOMPARE(engine->clients().size(), 1);
    const LinkedClient& client = engine->clients().at(0);
    QCOMPARE(client.pid, qint64(0));
    QVERIFY(client.path.isEmpty());
    QCOMPARE(client.timeout, 10000);
    QTRY_COMPARE(cell(0, 0), QString("NoName"));
    QTRY_COMPARE(cell(0, 2), QString());
}

void TestLinkEngine::headAndRecordInOneReadBothCount()
{
    const QString marker = files.path() + "/merged.marker";
    const QString script = makeScript(files.path(), "merged.sh", marker);
    Peer peer(port);
    QVERIFY(peer.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
    peer.send(encodeLinkMessage(LinkCommand::Parameters, script.toUtf8(), ownPid, safeTimeout));
    QTRY_COMPARE(engine->clients().value(0).pid, ownPid);
    // A heartbeat head followed by a whole Disconnect in the same write, then
    // the end: the goodbye behind the head counts, so nothing is restarted.
    peer.send(encodeLinkMessage(LinkCommand::Heartbeat).left(8) + encodeLinkMessage(LinkCommand::Disconnect));
    peer.socket->close();
    QTRY_VERIFY(engine->clients().isEmpty());
    QTest::qWait(1200); // past the pass a queued restart would have had
    QVERIFY(engine->pendingClients().isEmpty());
    QCOMPARE(lineCount(marker), 0);
}

void TestLinkEngine::wholeRecordsInOneReadEachCount()
{
    const QString marker = files.path() + "/whole.marker";
    const QString script = makeScript(files.path(), "whole.sh", marker);
    Peer peer(port);
    QVERIFY(peer.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
    // The announcement, a heartbeat and the goodbye in one write, then the
    // end: the goodbye counts, so nothing is restarted.
    peer.send(encodeLinkMessage(LinkCommand::Parameters, script.toUtf8(), ownPid, safeTimeout) +
              encodeLinkMessage(LinkCommand::Heartbeat) + encodeLinkMessage(LinkCommand::Disconnect));
    peer.socket->close();
    QTRY_VERIFY(engine->clients().isEmpty());
    QCOMPARE(rowCount(), 0);
    QTest::qWait(1200); // past the pass a queued restart would have had
    QVERIFY(engine->pendingClients().isEmpty());
    QCOMPARE(lineCount(marker), 0);
}

void TestLinkEngine::heartbeatsTouchTheRowsAFewTimesASecond()
{
    Peer peer(port);
    QVERIFY(peer.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
    QSignalSpy changes(engine.get(), &Supervisor::programsChanged);
    // A heartbeat every 5 ms for a second: two hundred of them.
    QElapsedTimer clock;
    clock.start();
    quint64 sent = 0;
    while (clock.elapsed() < 1000) {
        peer.send(encodeLinkMessage(LinkCommand::Heartbeat));
        ++sent;
        QTest::qWait(5);
    }
    // Every heartbeat counts on the metrics page.
    QTRY_COMPARE(engine->snapshot().counters.linkMessages, sent);
    QTRY_VERIFY(!cell(0, 2).isEmpty());
    const int allowed = int(clock.elapsed()) / 200 + 2;
    QVERIFY2(changes.size() <= allowed, qPrintable(QString("%1 row changes").arg(changes.size())));
}

void TestLinkEngine::anotherProcessPidIsRejected_data()
{
    QTest::addColumn<QString>("whose");
    QTest::newRow("another process of this user") << "other";
    QTest::newRow("pid 1") << "init";
    QTest::newRow("pid 0") << "zero";
    QTest::newRow("negative pid") << "negative";
    QTest::newRow("a pid nobody has") << "nobody";
}

void TestLinkEngine::anotherProcessPidIsRejected()
{
    QFETCH(QString, whose);
    QProcess other;
    other.start(TW_HELPER_BINARY, {"--sleep", "60000"});
    QVERIFY(other.waitForStarted(5000));
    const QMap<QString, qint64> pids{
        {"other", other.processId()}, {"init", 1}, {"zero", 0}, {"negative", -5}, {"nobody", 4194304 + 17}};
    const qint64 pid = pids.value(whose);

    Peer peer(port);
    QVERIFY(peer.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
    const qint64 accepted = engine->clientLastHeardMs(0);
    QTest::qWait(30);
    peer.send(encodeLinkMessage(LinkCommand::Parameters, "/opt/victim.bin", pid, 0));
    QTRY_VERIFY(engine->clientLastHeardMs(0) > accepted);
    QTest::qWait(50);
    const LinkedClient& client = engine->clients().at(0);
    QCOMPARE(client.pid, qint64(0));
    QVERIFY(client.path.isEmpty());
    QCOMPARE(client.timeout, 10000);
    QTRY_COMPARE(cell(0, 0), QString("NoName"));
    QTRY_COMPARE(cell(0, 1), QString());
    // Had the time-out of 0 been taken, the next ticks would have killed it.
    QTest::qWait(1200);
    QCOMPARE(engine->clients().size(), 1);
    QCOMPARE(other.state(), QProcess::Running);
    // The metrics count the connection, the message and its refusal.
    const appstate::Counters counters = engine->snapshot().counters;
    QCOMPARE(counters.linkConnections, quint64(1));
    QCOMPARE(counters.linkMessages, quint64(1));
    QCOMPARE(counters.rejectedAnnouncements, quint64(1));
    other.kill();
    other.waitForFinished(5000);
}

void TestLinkEngine::disconnectCommandIsNotRestarted()
{
    const QString marker = files.path() + "/disconnect.marker";
    const QString script = makeScript(files.path(), "goodbye.sh", marker);
    Peer peer(port);
    QVERIFY(peer.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
    peer.send(encodeLinkMessage(LinkCommand::Parameters, script.toUtf8(), ownPid, safeTimeout));
    QTRY_COMPARE(cell(0, 0), QString("goodbye.sh"));
    peer.send(encodeLinkMessage(LinkCommand::Disconnect));
    QTRY_VERIFY(engine->clients().isEmpty());
    QCOMPARE(rowCount(), 0);
    peer.socket->close();
    QTest::qWait(1200); // past the pass a queued restart would have had
    QVERIFY(engine->pendingClients().isEmpty());
    QCOMPARE(lineCount(marker), 0);
}

void TestLinkEngine::closeWithoutDisconnectIsRestarted()
{
    const QString marker = files.path() + "/close.marker";
    const QString script = makeScript(files.path(), "dropped.sh", marker);
    Peer peer(port);
    QVERIFY(peer.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
    peer.send(encodeLinkMessage(LinkCommand::Parameters, script.toUtf8(), ownPid, safeTimeout));
    QTRY_COMPARE(cell(0, 0), QString("dropped.sh"));
    peer.socket->close();
    QTRY_VERIFY(engine->clients().isEmpty());
    QCOMPARE(rowCount(), 0);
    QCOMPARE(engine->pendingClients().size(), 1);
    QCOMPARE(engine->pendingClients().at(0).path, script);
    // Started once, about 500 ms later, and then off the list.
    QTRY_COMPARE_WITH_TIMEOUT(lineCount(marker), 1, 5000);
    QVERIFY(engine->pendingClients().isEmpty());
    QTest::qWait(700);
    QCOMPARE(lineCount(marker), 1);
}

void TestLinkEngine::closeWithMissingFileIsDropped()
{
    Peer announced(port);
    QVERIFY(announced.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
    announced.send(
        encodeLinkMessage(LinkCommand::Parameters, (files.path() + "/gone.sh").toUtf8(), ownPid, safeTimeout));
    QTRY_COMPARE(cell(0, 0), QString("gone.sh"));
    Peer silent(port); // never announced: empty path
    QVERIFY(silent.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 2);
    announced.socket->close();
    silent.socket->close();
    QTRY_VERIFY(engine->clients().isEmpty());
    QVERIFY(engine->pendingClients().isEmpty());
}

void TestLinkEngine::listedPathsAreNotQueued_data()
{
    QTest::addColumn<QString>("listFile");
    QTest::newRow("a listed child application") << "extern(child).txt";
    QTest::newRow("a tracked application") << "extern(pid).txt";
}

void TestLinkEngine::listedPathsAreNotQueued()
{
    QFETCH(QString, listFile);
    const QString marker = files.path() + "/listed.marker";
    const QString script = makeScript(files.path(), "listed.sh", marker);
    const QString other = makeScript(files.path(), "unlisted.sh", marker);
    // The tracked entry names a process that always runs (this test), so
    // tracking never starts it; the child entry sleeps as a child.
    QFile list(InstConf::dataFolder() + "/" + listFile);
    QVERIFY(list.open(QIODevice::WriteOnly | QIODevice::Truncate));
    if (listFile == "extern(pid).txt")
        list.write((script + " " + QCoreApplication::applicationName() + "\n").toUtf8());
    else
        list.write((TW_HELPER_BINARY + QString("\n")).toUtf8());
    list.close();
    engine.reset(); // frees the port for the new engine
    makeEngine();
    const QString listedPath = listFile == "extern(pid).txt" ? script : QString(TW_HELPER_BINARY);
    QVERIFY2(engine->children().size() + engine->trackedApps().size() == 1, "the watch list was not read");

    // The same file under another spelling of its path is still the same application.
    const QString spelled = QFileInfo(listedPath).absolutePath() + "/./" + QFileInfo(listedPath).fileName();
    Peer listed(port);
    Peer unlisted(port);
    QVERIFY(listed.waitConnected());
    QVERIFY(unlisted.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 2);
    listed.send(encodeLinkMessage(LinkCommand::Parameters, spelled.toUtf8(), ownPid, safeTimeout));
    unlisted.send(encodeLinkMessage(LinkCommand::Parameters, other.toUtf8(), ownPid, safeTimeout));
    QTRY_VERIFY(engine->clients().at(0).pid != 0 && engine->clients().at(1).pid != 0);
    listed.socket->close();
    unlisted.socket->close();
    QTRY_VERIFY(engine->clients().isEmpty());
    QCOMPARE(engine->pendingClients().size(), 1);
    QCOMPARE(engine->pendingClients().at(0).path, other);
}

void TestLinkEngine::queuedBareNameWaitsForTheOneJustStarted()
{
    // Two clients that announced the same bare program name leave at once.
    // The pass starts the first entry; the second then finds a process of
    // that name running and waits for it, as a pass does for every entry.
    const QString name = QString("twqueued-%1").arg(ownPid);
    const QString marker = files.path() + "/queued.pids";
    QFile::copy(TW_HELPER_BINARY, files.path() + "/" + name);
    QFile::setPermissions(files.path() + "/" + name, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile args(files.path() + "/" + name + ".args");
    QVERIFY(args.open(QIODevice::WriteOnly | QIODevice::Truncate));
    args.write(("--record " + marker + " --sleep 30000").toUtf8());
    args.close();
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(files.path())); // the bare name means a file here
    struct Restore
    {
        QString folder;
        QString marker;
        std::unique_ptr<Supervisor>& engine;
        ~Restore()
        {
            engine.reset(); // no further pass
            QDir::setCurrent(folder);
            QFile file(marker);
            if (file.open(QIODevice::ReadOnly))
                for (const QByteArray& pid : file.readAll().split('\n'))
                    if (pid.toLongLong() > 0)
                        ::kill(pid_t(pid.toLongLong()), SIGKILL);
        }
    } restore{before, marker, engine};

    Peer first(port);
    Peer second(port);
    QVERIFY(first.waitConnected());
    QVERIFY(second.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 2);
    first.send(encodeLinkMessage(LinkCommand::Parameters, name.toUtf8(), ownPid, safeTimeout));
    second.send(encodeLinkMessage(LinkCommand::Parameters, name.toUtf8(), ownPid, safeTimeout));
    QTRY_VERIFY(engine->clients().at(0).pid != 0 && engine->clients().at(1).pid != 0);
    first.socket->close();
    second.socket->close();
    QTRY_VERIFY(engine->clients().isEmpty());
    QCOMPARE(engine->pendingClients().size(), 2);

    QTRY_COMPARE_WITH_TIMEOUT(lineCount(marker), 1, 5000);
    QTest::qWait(1200); // passes go on while it runs
    QCOMPARE(lineCount(marker), 1);
    QCOMPARE(engine->pendingClients().size(), 1);
}

void TestLinkEngine::entryWhoseFileVanishedWaitsForAnotherPass()
{
    const QString marker = files.path() + "/vanished.marker";
    const QString vanishing = makeScript(files.path(), "vanishing.sh", marker);
    const QString other = makeScript(files.path(), "other.sh", marker);
    Peer first(port);
    QVERIFY(first.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
    first.send(encodeLinkMessage(LinkCommand::Parameters, vanishing.toUtf8(), ownPid, safeTimeout));
    QTRY_COMPARE(engine->clients().at(0).pid, ownPid);
    first.socket->close();
    QTRY_VERIFY(engine->clients().isEmpty());
    QCOMPARE(engine->pendingClients().size(), 1);
    QVERIFY(QFile::rename(vanishing, vanishing + ".away")); // before its pass comes

    // Its pass finds no file: the entry stays, and nothing asks again.
    QTest::qWait(1200);
    QCOMPARE(engine->pendingClients().size(), 1);
    QCOMPARE(lineCount(marker), 0);
    QVERIFY(QFile::rename(vanishing + ".away", vanishing));
    QTest::qWait(700);
    QCOMPARE(lineCount(marker), 0);

    // The pass of another queued client looks at it again.
    Peer second(port);
    QVERIFY(second.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
    second.send(encodeLinkMessage(LinkCommand::Parameters, other.toUtf8(), ownPid, safeTimeout));
    QTRY_COMPARE(engine->clients().at(0).pid, ownPid);
    second.socket->close();
    QTRY_COMPARE_WITH_TIMEOUT(lineCount(marker), 2, 5000);
    QVERIFY(engine->pendingClients().isEmpty());
}

void TestLinkEngine::frozenPeerIsKilledAfterItsTimeout()
{
    auto link = startLink({"--timeout", "400", "--interval", "50", "--path", files.path() + "/missing-app"});
    QVERIFY(link);
    QTRY_VERIFY_WITH_TIMEOUT(!engine->clients().isEmpty() && engine->clients().at(0).pid == link->processId(), 5000);
    QTest::qWait(900); // heartbeats keep it alive past its time-out
    QCOMPARE(link->state(), QProcess::Running);
    QElapsedTimer sinceFrozen;
    ::kill(pid_t(link->processId()), SIGUSR1);
    sinceFrozen.start();
    // The record goes in the tick that kills the process.
    QTRY_VERIFY_WITH_TIMEOUT(engine->clients().isEmpty(), 5000);
    const qint64 frozenFor = sinceFrozen.elapsed();
    QVERIFY2(frozenFor >= 400 - 50 - 30, qPrintable(QString::number(frozenFor)));
    QTRY_COMPARE_WITH_TIMEOUT(link->state(), QProcess::NotRunning, 5000);
    QCOMPARE(link->exitStatus(), QProcess::CrashExit); // SIGKILL counts as a crash here
    QTRY_VERIFY(engine->clients().isEmpty());
    QCOMPARE(rowCount(), 0);
    QVERIFY(engine->pendingClients().isEmpty()); // its file does not exist
}

void TestLinkEngine::clientsThatKeptSendingWhileTheEngineStoodStillAreKept()
{
    // Heartbeats every 50 ms with 400 ms allowed; the engine then stands still
    // for far longer while the client goes on sending.
    auto link = startLink({"--timeout", "400", "--interval", "50", "--path", files.path() + "/missing-app"});
    QVERIFY(link);
    QTRY_VERIFY_WITH_TIMEOUT(!engine->clients().isEmpty() && engine->clients().at(0).pid == link->processId(), 5000);
    for (int round = 0; round < 3; ++round) {
        QThread::msleep(1500);
        QTest::qWait(1200); // a few ticks after it goes on
        QCOMPARE(link->state(), QProcess::Running);
        QCOMPARE(engine->clients().size(), 1);
    }
}

void TestLinkEngine::reusedPidIsNotKilled()
{
    // A client announces itself, hands its connection to a silent child and
    // ends; its pid then goes to an unrelated process before the freeze test
    // finds the connection silent. That process must survive.
    QFile ns("/proc/sys/kernel/ns_last_pid");
    if (!ns.open(QIODevice::ReadWrite))
        QSKIP("cannot choose the next pid here (needs /proc/sys/kernel/ns_last_pid)");
    const QString script = files.path() + "/handover.py";
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(R"(import os, socket, struct, sys, time
connection = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
path = b"/opt/tw/missing/handover.bin"
connection.sendall(struct.pack("<iii256siq", 0x07E007E0, 0, len(path), path, int(sys.argv[2]), os.getpid()))
print("announced", flush=True)
sys.stdin.readline()
child = os.fork()
if child == 0:
    os.close(1)
    time.sleep(30)
    os._exit(0)
print(child, flush=True)
)");
    file.close();
    if (QStandardPaths::findExecutable("python3").isEmpty())
        QSKIP("python3 is not installed");
    QProcess announcer;
    announcer.start("python3", {script, QString::number(port), "1500"});
    QVERIFY(announcer.waitForStarted(5000));
    const qint64 announcedPid = announcer.processId();
    QTRY_VERIFY_WITH_TIMEOUT(!engine->clients().isEmpty() && engine->clients().at(0).pid == announcedPid, 5000);
    announcer.write("go\n");
    QTRY_COMPARE_WITH_TIMEOUT(announcer.state(), QProcess::NotRunning, 5000);
    const qint64 holder = announcer.readAllStandardOutput().split('\n').value(1).toLongLong();
    QVERIFY(holder > 0);
    QCOMPARE(engine->clients().size(), 1); // the child keeps the connection open

    QProcess stranger;
    ns.write(QByteArray::number(announcedPid - 1));
    ns.close();
    stranger.start(TW_HELPER_BINARY, {"--sleep", "60000"});
    QVERIFY(stranger.waitForStarted(5000));
    if (stranger.processId() != announcedPid) {
        stranger.kill();
        stranger.waitForFinished(5000);
        ::kill(pid_t(holder), SIGKILL);
        QSKIP("another process took the pid first");
    }
    QTRY_VERIFY_WITH_TIMEOUT(engine->clients().isEmpty(), 5000); // found frozen
    QTest::qWait(200);
    QCOMPARE(stranger.state(), QProcess::Running);
    stranger.kill();
    stranger.waitForFinished(5000);
    ::kill(pid_t(holder), SIGKILL);
}

void TestLinkEngine::stoppingTheServerKeepsClientsSupervised()
{
    // start() started the link and said so once.
    QVERIFY(engine->isLinkRunning());
    QCOMPARE(linkSignalValues(), QList<bool>{true});
    auto link = startLink({"--timeout", "400", "--interval", "50", "--path", files.path() + "/missing-app"});
    QVERIFY(link);
    Peer peer(port);
    QVERIFY(peer.waitConnected());
    QTRY_COMPARE_WITH_TIMEOUT(engine->clients().size(), 2, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(clientIndexOf(peer.port()) >= 0, 5000);

    engine->stopLink();
    QVERIFY(!engine->isLinkRunning());
    QCOMPARE(linkSignalValues(), (QList<bool>{true, false}));
    Peer late(port);
    QTRY_COMPARE(late.socket->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(late.socket->error(), QAbstractSocket::ConnectionRefusedError);

    // Heartbeats still arrive, and a client that freezes is still killed.
    peer.send(encodeLinkMessage(LinkCommand::Heartbeat).left(8));
    QTRY_VERIFY(!cell(clientIndexOf(peer.port()), 2).isEmpty());
    ::kill(pid_t(link->processId()), SIGUSR1);
    QTRY_COMPARE_WITH_TIMEOUT(link->state(), QProcess::NotRunning, 5000);
    QCOMPARE(link->exitStatus(), QProcess::CrashExit);
    QTRY_COMPARE(engine->clients().size(), 1);

    // Started again, it listens on the port it is given.
    const quint16 newPort = Sandbox::freePort();
    QVERIFY(engine->startLink(newPort));
    QVERIFY(engine->isLinkRunning());
    QCOMPARE(engine->linkPort(), newPort);
    QCOMPARE(linkSignalValues(), (QList<bool>{true, false, true}));
    Peer again(newPort);
    QVERIFY(again.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 2);
}

void TestLinkEngine::failedStartChangesNothing()
{
    engine->stopLink();
    QTcpServer occupant;
    QVERIFY(occupant.listen(QHostAddress::LocalHost, 0));
    const quint16 taken = occupant.serverPort();
    QVERIFY(!engine->startLink(taken)); // the start fails
    QVERIFY(!engine->isLinkRunning());
    QCOMPARE(linkSignalValues(), (QList<bool>{true, false}));
    occupant.close();
    QVERIFY(engine->startLink(taken)); // now it works
    QVERIFY(engine->isLinkRunning());
    QCOMPARE(linkSignalValues(), (QList<bool>{true, false, true}));
    Peer peer(taken);
    QVERIFY(peer.waitConnected());
    QTRY_COMPARE(engine->clients().size(), 1);
}

TENDWELL_CORE_TEST_MAIN(TestLinkEngine)

#include "tst_link_engine.moc"
