#include "net/linkconnections.h"

#include "net/linkwatch.h"
#include "platform/process.h"

#include <QSocketNotifier>
#include <QTcpSocket>
#include <string>

LinkConnections::LinkConnections(const QElapsedTimer& clock, QObject* parent) : QObject(parent), clock(clock)
{
    if (set.valid()) {
        notifier = new QSocketNotifier(set.notifyDescriptor(), QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &LinkConnections::readReady);
        gatherTimer.setSingleShot(true);
        gatherTimer.setInterval(gatherMs);
        connect(&gatherTimer, &QTimer::timeout, notifier, [this] { notifier->setEnabled(true); });
    }
}

LinkConnections::~LinkConnections()
{
    const QList<qintptr> ids = connections.keys();
    for (const qintptr id : ids)
        close(id);
}

bool LinkConnections::add(qintptr descriptor)
{
    Connection connection;
    if (const auto local = platform::localEndpointOf(descriptor))
        connection.localPort = local->port;
    if (const auto peer = platform::peerEndpointOf(descriptor)) {
        connection.peerPort = peer->port;
        connection.peerAddress = QString::fromStdString(peer->address);
    }
    // Asked now, while the client most likely still holds its end: once it
    // has closed it, nothing tells whose it was.
    connection.peerOurUser = platform::connectionHeldBySameUser(connection.peerPort, connection.localPort);
    if (set.valid()) {
        if (!platform::setNonBlocking(descriptor) || !set.add(descriptor)) {
            platform::closeSocket(descriptor);
            return false;
        }
        // Without stamps, bytes count from their read: later, never earlier.
        platform::stampArrivals(descriptor);
    } else {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            platform::closeSocket(descriptor);
            return false;
        }
        connect(socket, &QTcpSocket::readyRead, this, [this, descriptor] { readOne(descriptor); });
        connect(socket, &QTcpSocket::disconnected, this, [this, descriptor] { end(descriptor); });
        connection.socket = socket;
    }
    connections.insert(descriptor, connection);
    return true;
}

void LinkConnections::close(qintptr id)
{
    const auto it = connections.find(id);
    if (it == connections.end())
        return;
    if (QTcpSocket* socket = it->socket) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    } else {
        set.remove(id);
        platform::closeSocket(id);
    }
    connections.erase(it);
}

bool LinkConnections::peerHasClosed(qintptr id) const
{
    const auto it = connections.constFind(id);
    if (it == connections.constEnd())
        return true;
    if (const QTcpSocket* socket = it->socket)
        return socket->bytesAvailable() == 0 && (socket->state() != QAbstractSocket::ConnectedState ||
                                                 platform::peerHasClosed(socket->socketDescriptor()));
    return platform::peerHasClosed(id);
}

void LinkConnections::readPending()
{
    if (set.valid()) {
        // Every connection with something, in batches: as many as there are
        // connections to go round once, however fast any of them sends.
        const int batch = 1024;
        for (int passes = int(connections.size()) / batch + 1; passes > 0; --passes) {
            const std::vector<std::intptr_t> ready = set.ready(batch);
            for (const std::intptr_t id : ready)
                readOne(id);
            if (int(ready.size()) < batch)
                return;
        }
        return;
    }
    const QList<qintptr> ids = connections.keys();
    for (const qintptr id : ids) {
        const auto it = connections.constFind(id);
        if (it != connections.constEnd() && it->socket)
            it->socket->waitForReadyRead(0); // reads what has arrived; readyRead follows
    }
}

void LinkConnections::readReady()
{
    // One batch per wake-up: the notifier fires again while more wait.
    const std::vector<std::intptr_t> ready = set.ready(1024);
    for (const std::intptr_t id : ready)
        readOne(id);
    if (!ready.empty()) {
        notifier->setEnabled(false);
        gatherTimer.start();
    }
}

void LinkConnections::readOne(qintptr id)
{
    const auto it = connections.constFind(id);
    if (it == connections.constEnd())
        return; // closed while its readiness was being handled
    if (QTcpSocket* socket = it->socket) {
        // Each connection is read as soon as it has something: its read's
        // time is its bytes' time.
        const QByteArray bytes = socket->readAll();
        if (!bytes.isEmpty())
            emit received(id, bytes, clock.elapsed());
        return;
    }
    std::string bytes;
    platform::ArrivalStamp stamp;
    const bool open = platform::receivePending(id, bytes, &stamp);
    // The read's time after the wall clock's (taken in receivePending()): the
    // difference of the two clocks can only make the arrival later.
    const qint64 readMs = clock.elapsed();
    if (!bytes.empty())
        emit received(id, QByteArray(bytes.data(), int(bytes.size())),
                      linkwatch::arrivalMs(readMs, stamp.arrivedWallNs, stamp.readWallNs, arrivalMaxAgeMs));
    if (!open)
        end(id);
}

void LinkConnections::end(qintptr id)
{
    if (!connections.contains(id))
        return; // closed by a slot of received()
    close(id);
    emit ended(id);
}
