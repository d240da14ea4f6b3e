#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;

// The status object of `status` completed for one request: "name" is
// "Tendwell", "host" the configured host text and "time" `now` as
// "dd.MM.yyyy hh:mm:ss"; these replace members of the same names.
QJsonObject completeHttpStatus(QJsonObject status, const QString& host, const QDateTime& now);

// The whole answer for a body: status line and headers ending in CR LF, an
// empty line, then the body and nothing after it. Content-Length counts the
// body's bytes.
QByteArray buildHttpAnswer(const QByteArray& body);

// The HTTP status page. Whatever a client sends, it answers once with the
// supervision status as JSON and closes the connection. Settings HTTP/Host,
// HTTP/Port and HTTP/Enabled are read at construction.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    // Reads the settings and, when enabled, starts listening. The new server
    // becomes the one instance() returns.
    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    // The single server; the first call creates one without a parent when
    // none exists yet.
    static HttpServer* instance();

    // Keeps `object` as the status to serve; dropped while disabled.
    void setStatus(QJsonObject object);

    // A connection that has asked nothing this long after its acceptance is
    // dropped without an answer; 10000 ms unless changed. Changes only
    // connections accepted afterwards.
    void setIdleLimit(int ms) { idleLimitMs = ms; }

    bool isEnabled() const { return enabled; }
    // The port actually listened on; 0 when nothing listens.
    quint16 listeningPort() const;

private slots:
    void httpSessionOpened();
    void httpSetConnection();
    void httpDisconnection();
    void httpInMessage();

private:
    bool enabled = false;
    QTcpServer* server = nullptr;
    QTcpSocket* socket = nullptr;
    QString host;
    int port = 0;
    QJsonObject status;
    int idleLimitMs = 10000;
};
