#include "net/linkserver.h"

#include "net/linkconnections.h"
#include "net/tcplistener.h"
#include "platform/descriptors.h"
#include "platform/socketset.h"

#include <QLocale>
#include <QTime>

LinkServer::LinkServer(QObject* parent)
    : QObject(parent), listener(new TcpListener(this)), connections(new LinkConnections(clock, this))
{
    clock.start();
    listener->setHandsOutDescriptors(true);
    connect(listener, &TcpListener::descriptorAccepted, this, &LinkServer::accept);
    connect(connections, &LinkConnections::received, this, &LinkServer::receive);
    connect(connections, &LinkConnections::ended, this, [this](qintptr id) {
        forget(id);
        emit ended(id);
    });
    viewTimer.setSingleShot(true);
    viewTimer.setInterval(viewUpdateMs);
    connect(&viewTimer, &QTimer::timeout, this, &LinkServer::publishHeartbeats);
}

LinkServer::~LinkServer() = default;

bool LinkServer::listen(quint16 port)
{
    // Loopback only: a linked client runs on this machine, and an open port
    // would let anyone on the network have programs killed or started.
    return listener->startListening(QHostAddress::LocalHost, port);
}

void LinkServer::stopListening()
{
    listener->close();
}

bool LinkServer::isListening() const
{
    return listener->isListening();
}

QString LinkServer::errorString() const
{
    return listener->errorString();
}

void LinkServer::accept(qintptr descriptor)
{
    // Connections that have not announced themselves may take only part of
    // the descriptors: the files, the process list and the status page need
    // the rest. One more is closed at once.
    if (unannounced >= linkwatch::unannouncedCap(platform::descriptorLimit())) {
        platform::closeSocket(descriptor);
        return;
    }
    if (!connections->add(descriptor))
        return;
    State state;
    state.connectedMs = state.lastHeardMs = nowMs();
    states.insert(descriptor, state);
    ++unannounced;
    emit connected(descriptor);
}

void LinkServer::receive(qintptr id, const QByteArray& bytes, qint64 arrivedMs)
{
    const auto it = states.find(id);
    if (it == states.end())
        return;
    // Any read at all is a sign of life, whatever it holds, from when its
    // bytes arrived; a connection's last-heard time never goes back (a look
    // that came late may have counted it as heard since).
    it->lastHeardMs = qMax(it->lastHeardMs, arrivedMs);
    for (const LinkDecodeResult& message : decodeLinkMessages(bytes)) {
        if (!message.ok())
            continue;
        ++messages;
        if (message.command() == LinkCommand::Heartbeat) {
            const auto state = states.find(id);
            if (state == states.end())
                return;
            state->lastBeatMs = state->lastHeardMs;
            if (!viewTimer.isActive())
                viewTimer.start();
            continue;
        }
        emit messageReceived(id, message);
        if (!states.contains(id))
            return; // closed by the receiver: the rest of the read goes with it
    }
}

bool LinkServer::catchUp(qint64 intervalMs)
{
    connections->readPending();
    const qint64 now = nowMs();
    const bool late = lastCatchUpMs >= 0 && linkwatch::tickRanLate(lastCatchUpMs, now, intervalMs);
    lastCatchUpMs = now;
    if (late)
        for (State& state : states)
            state.lastHeardMs = now;
    return late;
}

linkwatch::Verdict LinkServer::verdict(qintptr id, qint32 timeout, qint64 nowMs) const
{
    const auto it = states.constFind(id);
    if (it == states.constEnd())
        return linkwatch::Verdict::Alive;
    return linkwatch::judge(nowMs, it->connectedMs, it->lastHeardMs, it->announced, timeout);
}

qint64 LinkServer::deadlineMs(qintptr id, qint32 timeout) const
{
    const auto it = states.constFind(id);
    if (it == states.constEnd())
        return -1;
    return linkwatch::deadline(it->connectedMs, it->lastHeardMs, it->announced, timeout);
}

void LinkServer::markAnnounced(qintptr id)
{
    const auto it = states.find(id);
    if (it == states.end() || it->announced)
        return;
    it->announced = true;
    --unannounced;
}

void LinkServer::close(qintptr id)
{
    forget(id);
    connections->close(id);
}

void LinkServer::forget(qintptr id)
{
    const auto it = states.find(id);
    if (it == states.end())
        return;
    if (!it->announced)
        --unannounced;
    states.erase(it);
}

qint64 LinkServer::lastHeardMs(qintptr id) const
{
    const auto it = states.constFind(id);
    return it == states.constEnd() ? -1 : it->lastHeardMs;
}

quint16 LinkServer::localPort(qintptr id) const
{
    return connections->localPort(id);
}

quint16 LinkServer::peerPort(qintptr id) const
{
    return connections->peerPort(id);
}

QString LinkServer::peerAddress(qintptr id) const
{
    return connections->peerAddress(id);
}

bool LinkServer::peerWasOurUser(qintptr id) const
{
    return connections->peerWasOurUser(id);
}

bool LinkServer::peerHasClosed(qintptr id) const
{
    return connections->peerHasClosed(id);
}

QString LinkServer::lastHeartbeatText(qintptr id) const
{
    return states.value(id).shownBeat;
}

void LinkServer::publishHeartbeats()
{
    const QTime wallNow = QTime::currentTime();
    const qint64 now = nowMs();
    for (State& state : states) {
        if (state.shownBeatMs == state.lastBeatMs)
            continue;
        // The local time of the heartbeat, from how long ago it came.
        const QTime at = wallNow.addMSecs(int(state.lastBeatMs - now));
        state.shownBeat = QLocale::c().toString(at, QStringLiteral("hh:mm:ss.zzz"));
        state.shownBeatMs = state.lastBeatMs;
    }
    emit heartbeatsChanged();
}
