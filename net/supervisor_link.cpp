// The client link: applications connect, announce themselves and send heartbeats.
#include "net/linkmessage.h"
#include "net/linkserver.h"
#include "net/portcheck.h"
#include "platform/process.h"
#include "supervision/supervisor.h"
#include "supervision/watchlist.h"

#include <QFileInfo>
#include <optional>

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

} // namespace

int Supervisor::linkedClientIndex(qintptr connection) const
{
    for (int i = 0; i < linkedClients.size(); ++i)
        if (linkedClients.at(i).connection == connection)
            return i;
    return -1;
}

qint64 Supervisor::clientLastHeardMs(int i) const
{
    if (!link || i < 0 || i >= linkedClients.size())
        return -1;
    return link->lastHeardMs(linkedClients.at(i).connection);
}

qint64 Supervisor::linkClockMs() const
{
    return link ? link->nowMs() : 0;
}

bool Supervisor::startLink(quint16 newPort)
{
    if (linkRunning)
        return true;
    port = newPort;
    if (!link) {
        link = new LinkServer(this);
        connect(link, &LinkServer::connected, this, &Supervisor::addLinkedClient);
        connect(link, &LinkServer::messageReceived, this, &Supervisor::handleLinkMessage);
        connect(link, &LinkServer::ended, this, &Supervisor::closeLinkedClient);
        // Heartbeats change only the "Last Time" texts, and at most a few times a second.
        connect(link, &LinkServer::heartbeatsChanged, this, &Supervisor::rowsChanged);
    }
    // Loopback only: a linked client runs on this machine, and an open port
    // would let anyone on the network have programs killed or started.
    // Port 0 would be any free port, where no client looks.
    if (newPort == 0 || !link->listen(newPort)) {
        sayServerProblem(
            QStringLiteral("the client link cannot listen on 127.0.0.1 port %1: %2")
                .arg(port)
                .arg(newPort == 0 ? QStringLiteral("not a port number from 1 to 65535") : link->errorString()),
            options.logEnabled);
        return false;
    }
    linkRunning = true;
    emit linkRunningChanged(true);
    logLine(tr("Server started on port %1").arg(port));
    return true;
}

void Supervisor::stopLink()
{
    if (!linkRunning)
        return;
    // Only the listening stops: accepted clients stay supervised.
    link->stopListening();
    linkRunning = false;
    emit linkRunningChanged(false);
    logLine(tr("Server stopped"));
}

void Supervisor::addLinkedClient(qintptr connection)
{
    if (closing)
        return;
    LinkedClient client;
    client.connection = connection;
    client.peerPort = link->peerPort(connection);
    client.connectedUtc = QDateTime::currentDateTimeUtc();
    client.name = tr("NoName");
    linkedClients.prepend(client);
    emit rowsInserted(0, 1);
    logLine(tr("New connection. Peer %1:%2").arg(link->peerAddress(connection), QString::number(client.peerPort)));
}

void Supervisor::handleLinkMessage(qintptr connection, const LinkDecodeResult& message)
{
    if (closing)
        return;
    const int i = linkedClientIndex(connection);
    if (i < 0)
        return;
    LinkedClient& client = linkedClients[i];
    switch (message.command()) {
    case LinkCommand::Parameters: {
        const std::optional<unsigned long long> startTime =
            peerStartTime(message.pid, link->peerPort(connection), link->localPort(connection));
        if (!startTime) {
            logLine(tr("Rejected parameters: pid %1 is not the peer").arg(message.pid));
            return;
        }
        client.name = watchlist::fileName(message.path);
        client.path = message.path;
        client.pid = message.pid;
        client.timeout = message.timeout;
        client.startTime = *startTime;
        link->markAnnounced(connection);
        emit rowsChanged();
        // One arg() call: a "%2" in the announced path must stay as it is.
        logLine(tr("Receive parametrs: App. %1, pid %2")
                    .arg(message.path.isEmpty() ? QString() : QFileInfo(message.path).absoluteFilePath(),
                         QString::number(message.pid)));
        break;
    }
    case LinkCommand::Heartbeat: // taken by the link server
        break;
    case LinkCommand::Disconnect:
        logLine(tr("Disconnect cmd %1, pid %2").arg(client.path, QString::number(client.pid)));
        dropLinkedClient(i);
        break;
    }
}

void Supervisor::closeLinkedClient(qintptr connection)
{
    if (closing)
        return;
    const int i = linkedClientIndex(connection);
    if (i < 0)
        return;
    const LinkedClient client = linkedClients.at(i);
    logLine(tr("Disconnect %1, pid %2").arg(client.path, QString::number(client.pid)));
    dropLinkedClient(i);
    logLine(tr("Restart %1").arg(client.path));
    queueRestart(client, appstate::LastEnd::Way::Dropped);
}

void Supervisor::dropLinkedClient(int i)
{
    if (link)
        link->close(linkedClients.at(i).connection);
    linkedClients.removeAt(i);
    emit rowsRemoved(i, 1);
}
