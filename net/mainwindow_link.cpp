// The client link: applications connect, announce themselves and send heartbeats.
#include "net/linkmessage.h"
#include "platform/process.h"
#include "supervision/watchlist.h"
#include "ui/mainwindow.h"
#include "ui/processtable.h"
#include "ui_mainwindow.h"

#include <QFileInfo>
#include <QIcon>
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

int MainWindow::linkedClientIndex(const QObject* socket) const
{
    for (int i = 0; i < linkedClients.size(); ++i)
        if (linkedClients.at(i).socket == socket)
            return i;
    return -1;
}

void MainWindow::sessionOpened()
{
    port = ui->portSpinBox->value();
    if (!linkServer) {
        linkServer = new QTcpServer(this);
        connect(linkServer, &QTcpServer::newConnection, this, &MainWindow::setConnection);
    }
    // Loopback only: a linked client runs on this machine, and an open port
    // would let anyone on the network have programs killed or started.
    if (!linkServer->listen(QHostAddress::LocalHost, quint16(port)))
        return;
    linkRunning = true;
    ui->portToolButton->setIcon(QIcon(":/img/connected.png"));
    logLine(tr("Server started on port %1").arg(port));
}

void MainWindow::portToolButtonClicked(bool on)
{
    Q_UNUSED(on)
    if (!linkRunning) {
        sessionOpened();
        return;
    }
    // Only the listening stops: accepted clients stay supervised.
    linkServer->close();
    linkRunning = false;
    ui->portToolButton->setIcon(QIcon(":/img/disconnected.png"));
    logLine(tr("Server stopped"));
}

void MainWindow::setConnection()
{
    if (closing)
        return;
    while (QTcpSocket* socket = linkServer->nextPendingConnection()) {
        LinkedClient client;
        client.lastTime = QDateTime::currentDateTime();
        client.socket = socket;
        linkedClients.prepend(client);
        // The socket travels with the call: asking for the sender walks every
        // connection to this window, two per client, for every message.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readLinkMessage(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { closeLinkedClient(socket); });
        processtable::insertTopRow(ui->processTableWidget, {tr("NoName"), QString(), QString()});
        logLine(tr("New connection. Peer %1:%2")
                    .arg(socket->peerAddress().toString(), QString::number(socket->peerPort())));
    }
}

void MainWindow::inMessage()
{
    readLinkMessage(qobject_cast<QTcpSocket*>(sender()));
}

void MainWindow::readLinkMessage(QTcpSocket* socket)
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
        processtable::setCellText(ui->processTableWidget, i, 0, watchlist::fileName(message.path));
        client.path = message.path;
        client.pid = message.pid;
        processtable::setCellText(ui->processTableWidget, i, 1, QString::number(message.pid));
        client.timeout = message.timeout;
        client.startTime = *startTime;
        // One arg() call: a "%2" in the announced path must stay as it is.
        logLine(tr("Receive parametrs: App. %1, pid %2")
                    .arg(message.path.isEmpty() ? QString() : QFileInfo(message.path).absoluteFilePath(),
                         QString::number(message.pid)));
        break;
    }
    case LinkCommand::Heartbeat:
        processtable::setCellText(ui->processTableWidget, i, 2,
                                  QLocale::c().toString(QTime::currentTime(), QStringLiteral("hh:mm:ss.zzz")));
        break;
    case LinkCommand::Disconnect:
        logLine(tr("Disconnect cmd %1, pid %2").arg(client.path, QString::number(client.pid)));
        processtable::removeRow(ui->processTableWidget, i);
        socket->deleteLater();
        linkedClients.removeAt(i);
        break;
    }
}

void MainWindow::disconnection()
{
    closeLinkedClient(sender());
}

void MainWindow::closeLinkedClient(const QObject* socket)
{
    if (closing || linkedClients.isEmpty())
        return;
    const int i = linkedClientIndex(socket);
    if (i < 0)
        return;
    const LinkedClient client = linkedClients.at(i);
    logLine(tr("Disconnect %1, pid %2").arg(client.path, QString::number(client.pid)));
    processtable::removeRow(ui->processTableWidget, i);
    client.socket->deleteLater();
    logLine(tr("Restart %1").arg(client.path));
    queueRestart(client);
    linkedClients.removeAt(i);
}
