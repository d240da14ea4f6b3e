#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>

// A TCP server that keeps up with a burst of connections and survives running
// out of descriptors:
// - it listens with the system's longest queue of waiting connections instead
//   of Qt's 50, so a burst of clients is queued rather than dropped;
// - it takes every waiting connection at each wake-up (never stalling at Qt's
//   limit of pending connections);
// - when an accept fails for lack of descriptors or memory, it stops
//   listening for acceptPauseMs and then goes on, instead of failing the same
//   accept over and over.
class TcpListener : public QTcpServer
{
    Q_OBJECT

public:
    static constexpr int acceptPauseMs = 250;

    explicit TcpListener(QObject* parent = nullptr);

    // Listens on `address`:`port` like QTcpServer::listen(), with the longest
    // queue the system grants.
    bool startListening(const QHostAddress& address, quint16 port);

    // The queue length asked of the system; 0 when not listening.
    int backlog() const { return backlog_; }

    // True while accepting pauses after a failed accept.
    bool isAcceptPaused() const { return resumeTimer.isActive(); }

    // When on, each accepted connection comes as its bare socket descriptor
    // through descriptorAccepted() (the receiver owns it) instead of as a
    // pending QTcpSocket.
    void setHandsOutDescriptors(bool on) { handsOutDescriptors = on; }

signals:
    void descriptorAccepted(qintptr descriptor);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void handleAcceptError(QAbstractSocket::SocketError error);

    int backlog_ = 0;
    bool handsOutDescriptors = false;
    QTimer resumeTimer;
};
