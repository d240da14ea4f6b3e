#include "net/httpserver.h"

#include "app/instconf.h"
#include "app/version.h"
#include "net/portcheck.h"
#include "net/tcplistener.h"
#include "platform/descriptors.h"
#include "platform/socketset.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QTcpSocket>
#include <QTimer>

Q_LOGGING_CATEGORY(lcHttp, "tendwell.http", QtInfoMsg)

namespace {

HttpServer* current = nullptr;

// What Qt may hold of a connection's unread bytes: a refused body is thrown
// away piece by piece instead of gathering in memory.
constexpr qint64 readBufferBytes = 64 * 1024;
// A refused body of unknown length has ended when nothing more came this long.
constexpr int quietMs = 500;

// The addresses that HTTP/Host names, in the order to try: "0.0.0.0" is every
// IPv4 interface, "::" every interface, a host name is resolved.
QList<QHostAddress> listenAddresses(const QString& host)
{
    QHostAddress address;
    if (address.setAddress(host.trimmed()))
        return {address == QHostAddress(QHostAddress::AnyIPv6) ? QHostAddress(QHostAddress::Any) : address};
    return QHostInfo::fromName(host.trimmed()).addresses();
}

} // namespace

QByteArray buildHttpAnswer(const QByteArray& body)
{
    // The body is JSON, never to be run as markup.
    return http::buildAnswer(200, "application/json; charset=UTF-8", body);
}

HttpServer::HttpServer(QObject* parent) : QObject(parent)
{
    current = this;
    version = tendwellVersion();
    QVariant portSetting;
    {
        InstConf::registerSettingsPath();
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Tendwell", QString());
        host = readSetting(settings, Setting::HttpHost).toString();
        portSetting = readSetting(settings, Setting::HttpPort);
        enabled = readSetting(settings, Setting::HttpEnabled).toBool();
        logEnabled = readSetting(settings, Setting::LogViewEnabled).toBool();
        // The token is its whole text: commas, and a ';' that the settings
        // file would read as the start of a comment, belong to it.
        token = wholeSettingText(settings, Setting::HttpToken).toUtf8();
        // The token is written by the user or not at all.
        if (!settings.contains(settingPath(Setting::HttpPort))) {
            settings.setValue(settingPath(Setting::HttpHost), host);
            settings.setValue(settingPath(Setting::HttpPort), portSetting);
            settings.setValue(settingPath(Setting::HttpEnabled), enabled);
        }
    }
    const std::optional<quint16> valid = portFromSetting(portSetting);
    port = valid ? *valid : 0;
    if (!enabled)
        return;
    if (!valid) {
        sayServerProblem(
            QStringLiteral("HTTP/Port %1 is not a port number from 1 to 65535; the HTTP status page stays off")
                .arg(portSetting.toString()),
            logEnabled);
        enabled = false;
        return;
    }
    clock.start();
    httpSessionOpened();
    connect(server, &TcpListener::descriptorAccepted, this, &HttpServer::httpSetConnection);
}

HttpServer::~HttpServer()
{
    if (current == this)
        current = nullptr;
    // The sockets outlive this object's own part; they must not call back into it.
    const auto sockets = findChildren<QTcpSocket*>();
    for (QTcpSocket* connection : sockets)
        connection->disconnect(this);
}

HttpServer* HttpServer::instance()
{
    if (!current)
        new HttpServer();
    return current;
}

void HttpServer::setStatus(QJsonObject object)
{
    if (enabled)
        status = std::move(object);
}

void HttpServer::setSnapshot(const appstate::Snapshot& picture)
{
    if (enabled)
        snapshot = picture;
}

quint16 HttpServer::listeningPort() const
{
    return server && server->isListening() ? server->serverPort() : 0;
}

void HttpServer::httpSessionOpened()
{
    qCDebug(lcHttp, "MainWindow::httpSessionOpened()");
    if (!server) {
        // It goes on after running out of descriptors, where a bare
        // QTcpServer would stop accepting for good.
        server = new TcpListener(this);
        server->setHandsOutDescriptors(true);
    }
    const QList<QHostAddress> addresses = listenAddresses(host);
    for (const QHostAddress& address : addresses)
        if (server->startListening(address, quint16(port)))
            return;
    sayServerProblem(QStringLiteral("the HTTP status page cannot listen on %1 port %2: %3")
                         .arg(host, QString::number(port),
                              addresses.isEmpty() ? QStringLiteral("no such address") : server->errorString()),
                     logEnabled);
}

void HttpServer::httpSetConnection(qintptr descriptor)
{
    qCDebug(lcHttp, "MainWindow::httpSetConnection()");
    // Every connection holds a descriptor, and the descriptors are shared
    // with starting programs, the log and the process list: a flood of
    // connections must not take them all. At the cap the oldest connection
    // makes room, unless it has only just come; then the new one is closed.
    const qint64 now = clock.elapsed();
    QTcpSocket* oldest = oldestConnection();
    const qint64 oldestAgeMs = oldest ? now - exchanges.constFind(oldest)->acceptedMs : 0;
    const http::Admission admission =
        http::admit(int(exchanges.size()), http::connectionCap(platform::descriptorLimit()), oldestAgeMs);
    if (admission == http::Admission::Refuse) {
        qCDebug(lcHttp, "refused: %d connections open", int(exchanges.size()));
        platform::closeSocket(descriptor);
        return;
    }
    if (admission == http::Admission::TakeClosingOldest) {
        qCDebug(lcHttp, "closing the oldest connection to make room");
        oldest->abort();
        // abort() announced the end; should it not have, forget it here.
        if (exchanges.remove(oldest))
            oldest->deleteLater();
    }

    auto* connection = new QTcpSocket(this);
    if (!connection->setSocketDescriptor(descriptor)) {
        delete connection;
        platform::closeSocket(descriptor);
        return;
    }
    socket = connection;
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 0);
    socket->setReadBufferSize(readBufferBytes);
    connect(socket, &QTcpSocket::readyRead, this, &HttpServer::httpInMessage);
    connect(socket, &QTcpSocket::disconnected, this, &HttpServer::httpDisconnection);
    // A connection that never finishes its request would stay open for good,
    // and enough of them use up the descriptors the whole program needs. An
    // answered one is released before the limit, and the timer goes with it.
    Exchange& exchange = exchanges[socket];
    exchange.acceptedMs = now;
    exchange.deadline = new QTimer(socket);
    exchange.deadline->setSingleShot(true);
    connect(exchange.deadline, &QTimer::timeout, socket, &QTcpSocket::abort);
    exchange.deadline->start(headLimitMs);
}

QTcpSocket* HttpServer::oldestConnection() const
{
    QTcpSocket* oldest = nullptr;
    qint64 oldestMs = 0;
    for (auto it = exchanges.constBegin(); it != exchanges.constEnd(); ++it)
        if (!oldest || it->acceptedMs < oldestMs) {
            oldest = it.key();
            oldestMs = it->acceptedMs;
        }
    return oldest;
}

void HttpServer::httpDisconnection()
{
    qCDebug(lcHttp, "MainWindow::httpDisconnection()");
    if (auto* connection = qobject_cast<QTcpSocket*>(sender())) {
        if (connection == socket)
            socket = nullptr;
        exchanges.remove(connection);
        connection->deleteLater();
    }
}

void HttpServer::httpInMessage()
{
    auto* connection = qobject_cast<QTcpSocket*>(sender());
    if (!connection || !exchanges.contains(connection))
        return;
    Exchange& exchange = exchanges[connection];
    if (exchange.answered) {
        drain(connection, exchange);
        return;
    }
    qCDebug(lcHttp, "MainWindow::httpInMessage()");
    // Each byte of the head is looked at once, however it is cut into reads;
    // a body is only counted.
    exchange.head.feed(connection->readAll());

    const http::Request& request = exchange.head.request();
    const qint64 bodyReceived = exchange.head.received() - request.headBytes;
    http::Route route;
    switch (request.parse) {
    case http::Request::Parse::Incomplete:
        return;
    case http::Request::Parse::HeadTooLarge:
        route.status = 431;
        exchange.toDrain = -1;
        break;
    case http::Request::Parse::Bad:
        route.status = 400;
        break;
    case http::Request::Parse::Complete:
        route = http::route(request, token);
        if (route.status == 413)
            exchange.toDrain = qMax<qint64>(request.contentLength - bodyReceived, 0);
        else if (route.status == 411)
            exchange.toDrain = -1;
        else if (bodyReceived < request.contentLength)
            return; // a small body: read it whole before answering
        break;
    }
    answer(connection, exchange, request, route);
}

void HttpServer::answer(QTcpSocket* connection, Exchange& exchange, const http::Request& request,
                        const http::Route& route)
{
    QByteArray contentType = "text/plain; charset=utf-8";
    QByteArray body;
    if (route.status != 200) {
        body = http::errorBody(route.status);
    } else if (route.page == http::Page::Metrics) {
        contentType = metricsContentType;
        body = metricsPage(snapshot, version);
    } else {
        contentType = "application/json; charset=UTF-8";
        const QJsonObject page = statusPage(status, host, QDateTime::currentDateTimeUtc(), version, snapshot);
        body = QJsonDocument(page).toJson(QJsonDocument::Indented);
    }
    const int query = request.target.indexOf('?');
    const QByteArray path = query < 0 ? request.target : request.target.left(query);
    qCDebug(lcHttp).noquote() << QString::fromLatin1(request.method) << QString::fromLatin1(path) << route.status;
    connection->write(http::buildAnswer(route.status, contentType, body, route.headOnly, route.extraHeaders));
    exchange.answered = true;
    // The answer goes out, or a refused body comes in, within the idle limit.
    exchange.deadline->start(idleLimitMs);
    if (exchange.toDrain == 0) {
        connection->disconnectFromHost();
        return;
    }
    // Closing while the client still sends makes the system reset the
    // connection, and the client may lose the answer with it: read the rest
    // of the refused body first.
    if (exchange.toDrain < 0) {
        exchange.quiet = new QTimer(connection);
        exchange.quiet->setSingleShot(true);
        connect(exchange.quiet, &QTimer::timeout, connection, &QTcpSocket::disconnectFromHost);
        exchange.quiet->start(quietMs);
    }
    drain(connection, exchange);
}

void HttpServer::drain(QTcpSocket* connection, Exchange& exchange)
{
    const qint64 dropped = connection->skip(connection->bytesAvailable());
    if (dropped <= 0)
        return;
    if (exchange.toDrain < 0) {
        exchange.quiet->start(quietMs);
        return;
    }
    exchange.toDrain = qMax<qint64>(exchange.toDrain - dropped, 0);
    if (exchange.toDrain == 0)
        connection->disconnectFromHost();
}
