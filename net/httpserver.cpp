#include "net/httpserver.h"

#include "app/instconf.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QJsonDocument>
#include <QLocale>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>

namespace {

HttpServer* current = nullptr;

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

QJsonObject completeHttpStatus(QJsonObject status, const QString& host, const QDateTime& now)
{
    status.insert("name", QStringLiteral("Tendwell"));
    status.insert("host", host);
    // ASCII digits whatever the system locale.
    status.insert("time", QLocale::c().toString(now, QStringLiteral("dd.MM.yyyy hh:mm:ss")));
    return status;
}

QByteArray buildHttpAnswer(const QByteArray& body)
{
    // CR LF line ends and nothing after the body: strict HTTP/1.1 clients
    // refuse anything else. The body is JSON, never to be run as markup.
    QByteArray answer;
    answer += "HTTP/1.1 200 OK\r\n";
    answer += "Content-Type: application/json; charset=UTF-8\r\n";
    answer += "Connection: close\r\n";
    answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    answer += "\r\n";
    answer += body;
    return answer;
}

HttpServer::HttpServer(QObject* parent) : QObject(parent)
{
    current = this;
    {
        InstConf::registerSettingsPath();
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, "Tendwell", QString());
        host = settings.value("HTTP/Host", "127.0.0.1").toString();
        port = settings.value("HTTP/Port", 8081).toInt();
        enabled = settings.value("HTTP/Enabled", false).toBool();
        if (!settings.contains("HTTP/Port")) {
            settings.setValue("HTTP/Host", host);
            settings.setValue("HTTP/Port", port);
            settings.setValue("HTTP/Enabled", enabled);
        }
    }
    if (enabled) {
        httpSessionOpened();
        connect(server, &QTcpServer::newConnection, this, &HttpServer::httpSetConnection);
    }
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

quint16 HttpServer::listeningPort() const
{
    return server && server->isListening() ? server->serverPort() : 0;
}

void HttpServer::httpSessionOpened()
{
    qDebug("MainWindow::httpSessionOpened()");
    if (!server)
        server = new QTcpServer(this);
    const QList<QHostAddress> addresses = listenAddresses(host);
    for (const QHostAddress& address : addresses)
        if (server->listen(address, quint16(port)))
            return;
    std::fprintf(stderr, "Tendwell: the HTTP status page cannot listen on %s port %d: %s\n", qPrintable(host), port,
                 addresses.isEmpty() ? "no such address" : qPrintable(server->errorString()));
}

void HttpServer::httpSetConnection()
{
    qDebug("MainWindow::httpSetConnection()");
    // One signal may stand for several waiting connections.
    while (QTcpSocket* next = server->nextPendingConnection()) {
        socket = next;
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 0);
        connect(socket, &QTcpSocket::readyRead, this, &HttpServer::httpInMessage);
        connect(socket, &QTcpSocket::disconnected, this, &HttpServer::httpDisconnection);
        // A connection that never asks would stay open for good, and enough
        // of them use up the descriptors the whole program needs. An answered
        // one is released before the limit, and the timer goes with it.
        QTimer::singleShot(idleLimitMs, socket, [connection = socket] { connection->abort(); });
    }
}

void HttpServer::httpDisconnection()
{
    qDebug("MainWindow::httpDisconnection()");
    if (auto* connection = qobject_cast<QTcpSocket*>(sender())) {
        if (connection == socket)
            socket = nullptr;
        connection->deleteLater();
    }
}

void HttpServer::httpInMessage()
{
    qDebug("MainWindow::httpInMessage()");
    auto* connection = qobject_cast<QTcpSocket*>(sender());
    if (!connection)
        return;
    connection->readAll();
    status = completeHttpStatus(status, host, QDateTime::currentDateTime());
    connection->write(buildHttpAnswer(QJsonDocument(status).toJson(QJsonDocument::Indented)));
    connection->close();
}
