// The client link: applications connect, announce themselves and send heartbeats.
#include "net/linkmessage.h"
#include "net/portcheck.h"
#include "platform/process.h"
#include "supervision/supervisor.h"
#include "supervision/watchlist.h"

#include <QFileInfo>
#include <QLocale>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTime>
#include <optional>

namespace {

// The announced process must hold the client's end of this very connection
// and run as our user; otherwise any local program could name a stranger's
// pid and have it killed. Gives the process's start time when it qualifies.
std::optional<unsigned long long> peerStartTime(const QTcpSocket* socket, qint64 pid)
{
    if (!platform::processOwnsTcpConnection(pid, socket->peerPort(), socket->localPort()) ||
        !platform::isSameUserProcess(pid))
        return std::nullopt;
    return platform::processStartTime(pid);
}

} // namespace

int Supervisor::linkedClientIndex(const QObject* socket) const
{
    for (int i = 0; i < linkedClients.size(); ++i)
        if (linkedClients.at(i).socket == socket)
            return i;
    return -1;
}

bool Supervisor::startLink(quint16 newPort)
{
    if (linkRunning)
        return true;
    port = newPort;
    if (!linkServer) {
        linkServer = new QTcpServer(this);
        connect(linkServer, &QTcpServer::newConnection, this, &Supervisor::setConnection);
    }
    // Loopback only: a linked client runs on this machine, and an open port
    // would let anyone on the network have programs killed or started.
    // Port 0 would be any free port, where no client looks.
    if (newPort == 0 || !linkServer->listen(QHostAddress::LocalHost, newPort)) {
        sayServerProblem(
            QStringLiteral("the client link cannot listen on 127.0.0.1 port %1: %2")
                .arg(port)
                .arg(newPort == 0 ? QStringLiteral("not a port number from 1 to 65535") : linkServer->errorString()),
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
    linkServer->close();
    linkRunning = false;
    emit linkRunningChanged(false);
    logLine(tr("Server stopped"));
}

void Supervisor::setConnection()
{
    if (closing)
        return;
    while (QTcpSocket* socket = linkServer->nextPendingConnection()) {
        LinkedClient client;
        client.lastTime = QDateTime::currentDateTime();
        client.connectedUtc = QDateTime::currentDateTimeUtc();
        client.socket = socket;
        client.name = tr("NoName");
        linkedClients.prepend(client);
        emit rowsInserted(0, 1);
        // The socket travels with the call: asking for the sender walks every
        // connection to this window, two per client, for every message.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readLinkMessage(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { closeLinkedClient(socket); });
        logLine(tr("New connection. Peer %1:%2")
                    .arg(socket->peerAddress().toString(), QString::number(socket->peerPort())));
    }
}

void Supervisor::readLinkMessage(QTcpSocket* socket)
{
    if (closing || linkedClients.isEmpty() || !socket)
        return;
    const QByteArray bytes = socket->readAll();
    const int i = linkedClientIndex(socket);
    if (i < 0)
        return;
    LinkedClient& client = linkedClients[i];
    // Any read at all is a sign of life, whatever it holds.
    client.lastTime = QDateTime::currentDateTime();

    const LinkDecodeResult message = decodeLinkMessage(bytes);
    if (!message.ok())
        return;
    switch (message.command()) {
    case LinkCommand::Parameters: {
        const std::optional<unsigned long long> startTime = peerStartTime(socket, message.pid);
        if (!startTime) {
            logLine(tr("Rejected parameters: pid %1 is not the peer").arg(message.pid));
            return;
        }
        client.name = watchlist::fileName(message.path);
        client.path = message.path;
        client.pid = message.pid;
        client.timeout = message.timeout;
        client.startTime = *startTime;
        emit rowsChanged();
        // One arg() call: a "%2" in the announced path must stay as it is.
        logLine(tr("Receive parametrs: App. %1, pid %2")
                    .arg(message.path.isEmpty() ? QString() : QFileInfo(message.path).absoluteFilePath(),
                         QString::number(message.pid)));
        break;
    }
    case LinkCommand::Heartbeat:
        client.lastHeartbeat = QLocale::c().toString(QTime::currentTime(), QStringLiteral("hh:mm:ss.zzz"));
        emit rowsChanged();
        break;
    case LinkCommand::Disconnect:
        logLine(tr("Disconnect cmd %1, pid %2").arg(client.path, QString::number(client.pid)));
        dropLinkedClient(i);
        break;
    }
}

void Supervisor::closeLinkedClient(const QObject* socket)
{
    if (closing || linkedClients.isEmpty())
        return;
    const int i = linkedClientIndex(socket);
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
    if (QTcpSocket* socket = linkedClients.at(i).socket)
        socket->deleteLater();
    linkedClients.removeAt(i);
    emit rowsRemoved(i, 1);
}
