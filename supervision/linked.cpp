// The client link: applications connect, announce themselves and send
// heartbeats; the silent ones are ended, and those that went down are queued
// to be started again (restartqueue.cpp).
#include "supervision/linked.h"

#include "net/linkmessage.h"
#include "net/linkserver.h"
#include "net/portcheck.h"
#include "platform/process.h"
#include "platform/processlaunch.h"
#include "supervision/clientlaunch.h"
#include "supervision/engine.h"
#include "supervision/watchlist.h"

#include <QFileInfo>
#include <QLocale>
#include <limits>
#include <optional>
#include <vector>

namespace {

// The announced process must hold the client's end of this very connection
// and run as our user; otherwise any local program could name a stranger's
// pid and have it killed. Gives the process's start time when it qualifies.
std::optional<unsigned long long> peerStartTime(qint64 pid, quint16 peerPort, quint16 localPort)
{
    if (!platform::processOwnsTcpConnection(pid, peerPort, localPort) || !platform::isSameUserProcess(pid))
        return std::nullopt;
    return platform::processStartTime(pid);
}

// Ends the announced process only while it is the very process that announced
// itself: once it has gone, its pid may belong to an unrelated program.
// Returns whether it was that process.
bool terminateAnnouncedProcess(const LinkedClient& client)
{
    if (client.pid == 0 || client.startTime == 0)
        return false;
    const std::optional<unsigned long long> startTime = platform::processStartTime(client.pid);
    if (!startTime || *startTime != client.startTime)
        return false;
    platform::terminateProcess(client.pid);
    return true;
}

// Windows's error reporter (WerFault.exe) may hold a crashed or hung client;
// the one that reports on one of `pids` goes with it. Only ours: our user,
// our session, that very client (see platform::errorReportersOf()).
void endErrorReportersOf(const std::vector<long long>& pids)
{
    for (const platform::ProcessIdentity& reporter : platform::errorReportersOf(pids))
        if (platform::processStartTime(reporter.pid) == reporter.startTime)
            platform::terminateProcess(reporter.pid);
}

QString absolutePathOf(const QString& path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath();
}

// How the announced program is to be started again, read from the process
// that announced it (`startTime` tells that very process from a later one
// with the same pid). Nothing when the process runs another program;
// `problem` says why when the process could not be read.
std::optional<clientlaunch::Launch> readLaunch(qint64 pid, unsigned long long startTime, const QString& path,
                                               QString& problem)
{
    std::string error;
    const std::optional<platform::ProcessLaunch> process = platform::readProcessLaunch(pid, &error);
    if (!process || platform::processStartTime(pid) != startTime) {
        problem = process ? QStringLiteral("it has ended") : QString::fromStdString(error);
        return std::nullopt;
    }
    return clientlaunch::launchOf(absolutePathOf(path), *process);
}

} // namespace

LinkedClients::LinkedClients(EngineContext& context, std::function<bool(const QString&)> isListed, QObject* parent)
    : QObject(parent), context(context), isListed(std::move(isListed))
{
    summaryTimer.setSingleShot(true);
    connect(&summaryTimer, &QTimer::timeout, this, [this] {
        if (!closing)
            logDueSummaries(false);
    });
    // A deadline is kept to the millisecond: a coarse timer may be 5 % late.
    deadlineTimer.setSingleShot(true);
    deadlineTimer.setTimerType(Qt::PreciseTimer);
    connect(&deadlineTimer, &QTimer::timeout, this, &LinkedClients::checkDeadlines);
    pendingTimer.setSingleShot(true);
    pendingTimer.setTimerType(Qt::PreciseTimer);
    connect(&pendingTimer, &QTimer::timeout, this, &LinkedClients::checkPendingList);
}

LinkedClients::~LinkedClients()
{
    close();
}

void LinkedClients::close()
{
    // Once: a second call may come when the engine's context has gone.
    if (!closing)
        flushLog();
    closing = true;
    summaryTimer.stop();
    // The link server and its sockets go first: their last signals must find
    // clients that can still tell they are closing.
    delete link;
    link = nullptr;
    deadlineTimer.stop();
    pendingTimer.stop();
    pendingRestart.clear();
    linkedClients.clear();
    indexDirty = true;
}

void LinkedClients::flushLog()
{
    if (!closing)
        logDueSummaries(true);
}

void LinkedClients::logRepeated(Repeated kind, const QStringList& lines)
{
    logDueSummaries(false);
    LineCoalescer& coalescer = repeatedLines[size_t(kind)];
    if (coalescer.admit(context.nowMs())) {
        for (const QString& line : lines)
            context.logLine(line);
        return;
    }
    if (!summaryTimer.isActive())
        summaryTimer.start(int(qMax<qint64>(1, coalescer.summaryDueMs() - context.nowMs())));
}

void LinkedClients::logDueSummaries(bool all)
{
    const qint64 now = context.nowMs();
    qint64 nextDueMs = -1;
    for (size_t kind = 0; kind < repeatedLines.size(); ++kind) {
        LineCoalescer& coalescer = repeatedLines[kind];
        const qint64 dueMs = coalescer.summaryDueMs();
        if (dueMs < 0)
            continue;
        if (!all && dueMs > now) {
            nextDueMs = nextDueMs < 0 ? dueMs : qMin(nextDueMs, dueMs);
            continue;
        }
        const QString since = QLocale::c().toString(
            QDateTime::currentDateTime().addMSecs(coalescer.countedSinceMs() - now), QStringLiteral("hh:mm:ss"));
        const QString count = QString::number(coalescer.takeSummary());
        switch (Repeated(kind)) {
        case Repeated::Accepted:
            context.logLine(tr("%1 more connections accepted since %2 (not logged one by one)").arg(count, since));
            break;
        case Repeated::Unannounced:
            context.logLine(
                tr("%1 more connections ended without announcing a program since %2 (not logged one by one)")
                    .arg(count, since));
            break;
        case Repeated::Rejected:
            context.logLine(
                tr("%1 more parameters rejected since %2: pid not the peer (not logged one by one)").arg(count, since));
            break;
        }
    }
    if (nextDueMs >= 0)
        summaryTimer.start(int(qMax<qint64>(1, nextDueMs - now)));
    else
        summaryTimer.stop();
}

int LinkedClients::indexOf(qintptr connection) const
{
    for (int i = 0; i < linkedClients.size(); ++i)
        if (linkedClients.at(i).connection == connection)
            return i;
    return -1;
}

int LinkedClients::indexOf(appstate::ProgramId id) const
{
    // A view asks for every client a few times a second: a thousand of them
    // must not each cost a walk through the list.
    if (indexDirty) {
        indexById.clear();
        indexById.reserve(linkedClients.size());
        for (int i = 0; i < linkedClients.size(); ++i)
            indexById.insert(linkedClients.at(i).id, i);
        indexDirty = false;
    }
    return indexById.value(id, -1);
}

const LinkedClient* LinkedClients::find(appstate::ProgramId id) const
{
    const int i = indexOf(id);
    return i < 0 ? nullptr : &linkedClients.at(i);
}

appstate::AppState LinkedClients::stateOf(const LinkedClient& client) const
{
    // The client's runs are remembered by its program; this connection adds
    // what is known of the process linked now.
    RunRecord run = clientRuns.value(absolutePathOf(client.path));
    // Its output is in a file only when it is the process Tendwell started.
    const bool startedByTendwell = client.pid != 0 && run.pid == client.pid;
    run.pid = client.pid;
    if (!run.upSince.isValid() || !client.pid)
        run.upSince = client.connectedUtc;
    appstate::AppState state = ::stateOf(client.id, appstate::Kind::Linked, client.name, client.path, run);
    state.state = client.pid ? appstate::RunState::Running : appstate::RunState::Starting;
    state.restarts = run.starts; // its first run was not Tendwell's
    state.lastHeartbeat = link ? link->lastHeartbeatText(client.connection) : QString();
    if (startedByTendwell)
        state.output = clientOutputs.value(absolutePathOf(client.path));
    return state;
}

appstate::Counters LinkedClients::counters() const
{
    appstate::Counters now = counts;
    now.linkMessages = link ? link->messagesReceived() : 0;
    return now;
}

qint64 LinkedClients::lastHeardMs(int i) const
{
    if (!link || i < 0 || i >= linkedClients.size())
        return -1;
    return link->lastHeardMs(linkedClients.at(i).connection);
}

qint64 LinkedClients::linkClockMs() const
{
    return link ? link->nowMs() : 0;
}

bool LinkedClients::startLink(quint16 newPort)
{
    if (linkRunning)
        return true;
    port = newPort;
    if (!link) {
        link = new LinkServer(this);
        connect(link, &LinkServer::connected, this, &LinkedClients::addLinkedClient);
        connect(link, &LinkServer::messageReceived, this, &LinkedClients::handleLinkMessage);
        connect(link, &LinkServer::ended, this, &LinkedClients::closeLinkedClient);
        // Heartbeats change only the "Last Time" texts, and at most a few times a second.
        connect(link, &LinkServer::heartbeatsChanged, this, &LinkedClients::heartbeatsChanged);
    }
    // Loopback only: a linked client runs on this machine, and an open port
    // would let anyone on the network have programs killed or started.
    // Port 0 would be any free port, where no client looks.
    if (newPort == 0 || !link->listen(newPort)) {
        sayServerProblem(
            QStringLiteral("the client link cannot listen on 127.0.0.1 port %1: %2")
                .arg(port)
                .arg(newPort == 0 ? QStringLiteral("not a port number from 1 to 65535") : link->errorString()),
            context.logEnabled);
        return false;
    }
    linkRunning = true;
    emit linkRunningChanged(true);
    context.logLine(tr("Server started on port %1").arg(port));
    return true;
}

void LinkedClients::stopLink()
{
    if (!linkRunning)
        return;
    // Only the listening stops: accepted clients stay supervised.
    link->stopListening();
    linkRunning = false;
    emit linkRunningChanged(false);
    context.logLine(tr("Server stopped"));
}

void LinkedClients::heartbeatsChanged()
{
    for (const LinkedClient& client : qAsConst(linkedClients))
        emit changed(client.id);
}

void LinkedClients::addLinkedClient(qintptr connection)
{
    if (closing)
        return;
    ++counts.linkConnections;
    LinkedClient client;
    client.id = context.newId();
    client.connection = connection;
    client.peerPort = link->peerPort(connection);
    client.connectedUtc = QDateTime::currentDateTimeUtc();
    client.name = tr("NoName");
    linkedClients.prepend(client);
    indexDirty = true;
    armDeadline(link->deadlineMs(connection, client.timeout));
    emit added(client.id);
    logRepeated(
        Repeated::Accepted,
        {tr("New connection. Peer %1:%2").arg(link->peerAddress(connection), QString::number(client.peerPort))});
}

void LinkedClients::handleLinkMessage(qintptr connection, const LinkDecodeResult& message)
{
    if (closing)
        return;
    const int i = indexOf(connection);
    if (i < 0)
        return;
    LinkedClient& client = linkedClients[i];
    switch (message.command()) {
    case LinkCommand::Parameters: {
        const std::optional<unsigned long long> startTime =
            peerStartTime(message.pid, link->peerPort(connection), link->localPort(connection));
        if (!startTime && !endedRightAfterAnnouncing(connection, message.pid)) {
            ++counts.rejectedAnnouncements;
            logRepeated(Repeated::Rejected, {tr("Rejected parameters: pid %1 is not the peer").arg(message.pid)});
            return;
        }
        client.name = watchlist::fileName(message.path);
        client.path = message.path;
        client.pid = message.pid;
        client.timeout = message.timeout;
        // 0 for a client that has ended: there is no process of its to end.
        client.startTime = startTime.value_or(0);
        QString launchProblem = startTime ? QString() : QStringLiteral("it has ended");
        if (startTime)
            client.launch = readLaunch(message.pid, *startTime, message.path, launchProblem);
        link->markAnnounced(connection);
        // Its own time-out may end sooner than anything armed so far.
        armDeadline(link->deadlineMs(connection, client.timeout));
        emit renamed(client.id);
        emit changed(client.id);
        // One arg() call: a "%2" in the announced path must stay as it is.
        context.logLine(
            tr("Receive parametrs: App. %1, pid %2").arg(absolutePathOf(message.path), QString::number(message.pid)));
        if (!launchProblem.isEmpty())
            context.logLine(tr("Cannot read how pid %1 was started (%2): a restart starts %3 without arguments")
                                .arg(QString::number(message.pid), launchProblem, absolutePathOf(message.path)));
        break;
    }
    case LinkCommand::Heartbeat: // taken by the link server
        break;
    case LinkCommand::Disconnect:
        context.logLine(tr("Disconnect cmd %1, pid %2").arg(client.path, QString::number(client.pid)));
        dropLinkedClient(i);
        break;
    }
}

bool LinkedClients::endedRightAfterAnnouncing(qintptr connection, qint64 pid) const
{
    // A client may end before its announcement is read, and then no process
    // holds its end any more. Its announcement still counts when the
    // connection has ended, its end was our user's when it was accepted, and
    // no process runs under the pid it named: nothing can be ended in its
    // name, and its end is a drop like any other.
    return pid > 0 && link->peerHasClosed(connection) && link->peerWasOurUser(connection) &&
           !platform::processStartTime(pid);
}

void LinkedClients::closeLinkedClient(qintptr connection)
{
    if (closing)
        return;
    const int i = indexOf(connection);
    if (i < 0)
        return;
    const LinkedClient client = linkedClients.at(i);
    const QStringList lines{tr("Disconnect %1, pid %2").arg(client.path, QString::number(client.pid)),
                            tr("Restart %1").arg(client.path)};
    dropLinkedClient(i);
    if (client.pid == 0 && client.path.isEmpty()) {
        logRepeated(Repeated::Unannounced, lines);
        return; // nothing to start again
    }
    for (const QString& line : lines)
        context.logLine(line);
    queueRestart(client, appstate::LastEnd::Way::Dropped);
}

void LinkedClients::dropLinkedClient(int i)
{
    if (link)
        link->close(linkedClients.at(i).connection);
    const appstate::ProgramId id = linkedClients.at(i).id;
    linkedClients.removeAt(i);
    indexDirty = true;
    emit removed(id);
}

void LinkedClients::checkFrozenClients(QStringList& clientPaths, qint64 intervalMs)
{
    tickIntervalMs = intervalMs;
    judgeClients(&clientPaths);
}

void LinkedClients::checkDeadlines()
{
    deadlineDueMs = -1;
    if (!closing)
        judgeClients(nullptr);
}

void LinkedClients::judgeClients(QStringList* clientPaths)
{
    if (!link)
        return; // no link was ever started: no client either
    // Bytes that have arrived count before anyone is judged, and a look that
    // came late (Tendwell was stopped or starved) gives every client a fresh
    // look instead of a verdict.
    link->catchUp(tickIntervalMs);
    const qint64 now = link->nowMs();
    std::vector<long long> endedPids;
    for (int i = 0; i < linkedClients.size(); ++i) {
        const LinkedClient client = linkedClients.at(i);
        switch (link->verdict(client.connection, client.timeout, now)) {
        case linkwatch::Verdict::Alive:
            break;
        case linkwatch::Verdict::Unannounced:
            // Nothing was announced, so there is nothing to end or start again.
            dropLinkedClient(i);
            --i;
            break;
        case linkwatch::Verdict::Frozen:
            if (client.pid == 0 && client.path.isEmpty())
                logRepeated(Repeated::Unannounced, {tr("Restart %1, pid %2").arg(client.path, QStringLiteral("0"))});
            else
                context.logLine(tr("Restart %1, pid %2").arg(client.path, QString::number(client.pid)));
            if (terminateAnnouncedProcess(client))
                endedPids.push_back(client.pid);
            queueRestart(client, appstate::LastEnd::Way::Frozen);
            dropLinkedClient(i);
            --i;
            break;
        }
        // A client ended in this tick is listed one last time.
        if (clientPaths)
            *clientPaths << client.path;
    }
    // One look at the process list serves all the clients found frozen in
    // this tick, however many.
    if (!endedPids.empty())
        endErrorReportersOf(endedPids);
    armEarliestDeadline();
}

void LinkedClients::armEarliestDeadline()
{
    // Heartbeats only ever move a deadline later, so the timer is armed anew
    // only here, after a look at every client, and when a client comes or
    // announces itself: a timer that comes early finds everyone alive and is
    // armed again.
    deadlineTimer.stop();
    deadlineDueMs = -1;
    if (!link || closing)
        return;
    qint64 earliest = -1;
    for (const LinkedClient& client : qAsConst(linkedClients)) {
        const qint64 due = link->deadlineMs(client.connection, client.timeout);
        if (due >= 0 && (earliest < 0 || due < earliest))
            earliest = due;
    }
    armDeadline(earliest);
}

void LinkedClients::armDeadline(qint64 dueMs)
{
    if (dueMs < 0 || !link || closing)
        return;
    if (deadlineDueMs >= 0 && deadlineTimer.isActive() && deadlineDueMs <= dueMs)
        return;
    deadlineDueMs = dueMs;
    // At least 1 ms: a deadline that has passed is looked at next, never in a loop.
    const qint64 waitMs = qBound(qint64(1), dueMs - link->nowMs(), qint64(std::numeric_limits<int>::max()));
    deadlineTimer.start(int(waitMs));
}

bool LinkedClients::act(appstate::ProgramId id, appstate::Action action)
{
    const int i = indexOf(id);
    if (i < 0 || closing)
        return false;
    const LinkedClient client = linkedClients.at(i);
    switch (action) {
    case appstate::Action::Start:
        return false; // it is linked, so it runs
    case appstate::Action::Stop:
        // Ended and let go: nothing starts it again until it links once more.
        context.logLine(tr("Stop %1, pid %2").arg(client.path, QString::number(client.pid)));
        terminateAnnouncedProcess(client);
        dropLinkedClient(i);
        return true;
    case appstate::Action::Restart:
        if (client.pid == 0)
            return false; // nothing announced: nothing to start again
        context.logLine(tr("Restart %1, pid %2").arg(client.path, QString::number(client.pid)));
        terminateAnnouncedProcess(client);
        queueRestart(client, appstate::LastEnd::Way::Gone, true);
        dropLinkedClient(i);
        return true;
    }
    return false;
}
