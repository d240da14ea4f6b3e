#pragma once

#include "platform/socketset.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;
class QTcpSocket;

// The accepted connections of the client link, read without one notifier per
// connection where the system allows (Linux): the event loop then watches one
// descriptor however many clients are linked, and a wake-up costs only what
// the connections that have something cost. Elsewhere each connection is a
// QTcpSocket. Each connection is known by its socket descriptor.
class LinkConnections : public QObject
{
    Q_OBJECT

public:
    // After a wake-up that found something, the set is left alone this long,
    // so that under a steady stream of messages one wake-up takes many of
    // them, and a connection's waiting messages are read together, instead of
    // one wake-up and one read each: the system's work per read dominates
    // the cost of a heartbeat. Bytes are timed by when the system stamped
    // their arrival, not by when they are read, so the wait costs no client
    // any of its time-out; nothing is judged on unread bytes (readPending()
    // comes first).
    static constexpr int gatherMs = 200;

    // An arrival stamp older than the read by more than this is not trusted
    // (the wall clock it is on was set in between, or the reader was held
    // up): such bytes count from their read instead.
    static constexpr int arrivalMaxAgeMs = gatherMs + 100;

    // Times are taken on `clock` (a started monotonic clock that outlives
    // this object), in its milliseconds since it was started.
    explicit LinkConnections(const QElapsedTimer& clock, QObject* parent = nullptr);
    ~LinkConnections() override;

    // Takes over the accepted socket `descriptor`; false (and the socket is
    // closed) when it cannot be watched.
    bool add(qintptr descriptor);

    // Closes the connection at once; no ended() follows.
    void close(qintptr id);

    // Reads now whatever has arrived on any connection (received() and
    // ended() as the event loop would give them a moment later).
    void readPending();

    int count() const { return int(connections.size()); }
    bool contains(qintptr id) const { return connections.contains(id); }
    quint16 localPort(qintptr id) const { return connections.value(id).localPort; }
    quint16 peerPort(qintptr id) const { return connections.value(id).peerPort; }
    QString peerAddress(qintptr id) const { return connections.value(id).peerAddress; }
    // Whether, when connection `id` was accepted, its other end was held by a
    // process of our user: what tells a client that ended before it could be
    // asked from a stranger.
    bool peerWasOurUser(qintptr id) const { return connections.value(id).peerOurUser; }
    // Whether the other side of connection `id` has closed its end and all
    // it sent has been read (also before ended() says so).
    bool peerHasClosed(qintptr id) const;

signals:
    // The bytes of one read from connection `id`; the latest of them arrived
    // at `arrivedMs` of the clock (where the system cannot tell, the read's
    // time).
    void received(qintptr id, const QByteArray& bytes, qint64 arrivedMs);
    // The other side ended connection `id` (or it failed); it is closed now.
    void ended(qintptr id);

private:
    struct Connection
    {
        QTcpSocket* socket = nullptr; // only where there is no socket set
        quint16 localPort = 0;
        quint16 peerPort = 0;
        QString peerAddress;
        bool peerOurUser = false;
    };

    void readReady();
    void readOne(qintptr id);
    void end(qintptr id);

    const QElapsedTimer& clock;
    platform::SocketSet set;
    QSocketNotifier* notifier = nullptr;
    QTimer gatherTimer;
    QHash<qintptr, Connection> connections;
};
