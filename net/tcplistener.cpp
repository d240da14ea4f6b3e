#include "net/tcplistener.h"

#include "platform/sockets.h"

TcpListener::TcpListener(QObject* parent) : QTcpServer(parent)
{
    resumeTimer.setSingleShot(true);
    resumeTimer.setInterval(acceptPauseMs);
    connect(&resumeTimer, &QTimer::timeout, this, [this] {
        if (isListening())
            resumeAccepting();
    });
    connect(this, &QTcpServer::acceptError, this, &TcpListener::handleAcceptError);
}

bool TcpListener::startListening(const QHostAddress& address, quint16 port)
{
    resumeTimer.stop();
    backlog_ = 0;
    if (!listen(address, port))
        return false;
    backlog_ = platform::raiseListenBacklog(socketDescriptor());
    // Qt stops taking connections once this many wait unclaimed; let a whole
    // queue through.
    setMaxPendingConnections(qMax(backlog_, maxPendingConnections()));
    return true;
}

void TcpListener::incomingConnection(qintptr descriptor)
{
    if (handsOutDescriptors)
        emit descriptorAccepted(descriptor);
    else
        QTcpServer::incomingConnection(descriptor);
}

void TcpListener::handleAcceptError(QAbstractSocket::SocketError error)
{
    // Qt has stopped accepting on any failure but a passing one.
    if (!isListening())
        return;
    // A connection the peer gave up on before it was taken is no reason to stop.
    if (error == QAbstractSocket::NetworkError) {
        resumeAccepting();
        return;
    }
    // Out of descriptors or memory: the connection stays queued and the socket
    // stays readable, so accepting again at once would fail at once. Pause;
    // the queued connections are taken once something has been freed.
    pauseAccepting();
    resumeTimer.start();
}
