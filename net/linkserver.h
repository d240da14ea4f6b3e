#pragma once

#include "net/linkmessage.h"
#include "net/linkwatch.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>

class LinkConnections;
class TcpListener;

// The connection side of the client link: it listens on 127.0.0.1, takes
// every connection of a burst, reads the clients, keeps for each when it
// connected and when it was last heard (on a monotonic clock, at the moment
// the system stamped the bytes' arrival, else when they were read), takes
// heartbeats itself and hands every other valid message on, in the order sent. What a client means to supervision (its
// record, its row, the peer check, restarts) is the receiver's business.
//
// Heartbeats touch nothing but the connection's own times; heartbeatsChanged()
// tells a view about them at most every viewUpdateMs, whatever their rate.
class LinkServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int viewUpdateMs = 250;

    explicit LinkServer(QObject* parent = nullptr);
    ~LinkServer() override;

    // Listens on 127.0.0.1:`port`; false when that fails.
    bool listen(quint16 port);
    // Stops listening; accepted connections stay.
    void stopListening();
    bool isListening() const;
    // Why the last listen() failed.
    QString errorString() const;

    // Milliseconds of the monotonic clock all times here are taken on.
    qint64 nowMs() const { return clock.elapsed(); }

    // To be called before connections are judged, every `intervalMs`: reads
    // whatever has arrived, so that nobody is judged on bytes not yet read,
    // and when this call itself came late (Tendwell was stopped or starved),
    // counts every connection as heard now, since its silence cannot be told
    // from Tendwell's own. Returns true when it came late.
    bool catchUp(qint64 intervalMs);

    // The verdict on connection `id` at `nowMs` with `timeout` ms of silence
    // allowed (Alive for an unknown id).
    linkwatch::Verdict verdict(qintptr id, qint32 timeout, qint64 nowMs) const;

    // When connection `id` stops being Alive with `timeout` ms of silence
    // allowed, unless it is heard before (linkwatch::deadline()); -1 for an
    // unknown id.
    qint64 deadlineMs(qintptr id, qint32 timeout) const;

    // The connection's client has made a valid announcement.
    void markAnnounced(qintptr id);
    // Closes connection `id`; no ended() follows.
    void close(qintptr id);

    int count() const { return int(states.size()); }
    // When connection `id` was last heard, in ms of nowMs(); -1 for an unknown id.
    qint64 lastHeardMs(qintptr id) const;
    int unannouncedCount() const { return unannounced; }
    // Whole, valid messages received since the server was made, heartbeats included.
    quint64 messagesReceived() const { return messages; }
    quint16 localPort(qintptr id) const;
    quint16 peerPort(qintptr id) const;
    QString peerAddress(qintptr id) const;
    // See LinkConnections: whose the client's end was when it was accepted,
    // and whether the client has closed it by now.
    bool peerWasOurUser(qintptr id) const;
    bool peerHasClosed(qintptr id) const;
    // When the last heartbeat of `id` came, as local time "hh:mm:ss.zzz";
    // empty before the first. It changes with heartbeatsChanged() only.
    QString lastHeartbeatText(qintptr id) const;

signals:
    // A new connection; it is known by `id` from now on.
    void connected(qintptr id);
    // A valid Parameters or Disconnect message of connection `id`. A slot may
    // close the connection; the rest of its read is then dropped.
    void messageReceived(qintptr id, const LinkDecodeResult& message);
    // The other side ended connection `id` (a drop, unless a Disconnect came
    // first and the receiver closed it).
    void ended(qintptr id);
    // The texts of lastHeartbeatText() have changed: heartbeats have come
    // since the last time this was said.
    void heartbeatsChanged();

private:
    struct State
    {
        qint64 connectedMs = 0;
        qint64 lastHeardMs = 0;
        qint64 lastBeatMs = -1;
        bool announced = false;
        // The heartbeat shown: it changes only when heartbeatsChanged() says so.
        qint64 shownBeatMs = -1;
        QString shownBeat;
    };

    void accept(qintptr descriptor);
    void receive(qintptr id, const QByteArray& bytes, qint64 arrivedMs);
    void forget(qintptr id);
    void publishHeartbeats();

    TcpListener* listener = nullptr;
    LinkConnections* connections = nullptr;
    QHash<qintptr, State> states;
    int unannounced = 0;
    quint64 messages = 0;
    // The connections take their times on it too.
    QElapsedTimer clock;
    qint64 lastCatchUpMs = -1;
    QTimer viewTimer;
};
