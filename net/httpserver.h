#pragma once

#include "net/httppages.h"
#include "net/httpprotocol.h"
#include "supervision/appstate.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <optional>

class QTcpSocket;
class QTimer;
class TcpListener;

// The server's per-request lines; off unless QT_LOGGING_RULES turns on
// "tendwell.http.debug".
Q_DECLARE_LOGGING_CATEGORY(lcHttp)

// The 200 answer carrying `body` as JSON.
QByteArray buildHttpAnswer(const QByteArray& body);

// The HTTP status page: GET or HEAD on "/" (or "/status.json") gives the
// supervision status as JSON, on "/metrics" the metrics for Prometheus. One
// request per connection, which is closed after the answer. Settings
// HTTP/Host, HTTP/Port, HTTP/Enabled and HTTP/Token are read at construction.
//
// Whatever clients do, the page holds a bounded number of descriptors
// (http::connectionCap() of the descriptor limit, asked at each acceptance)
// and each for a bounded time, and reads each request head once.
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
    // Keeps the supervision's picture for the pages; dropped while disabled.
    void setSnapshot(const appstate::Snapshot& picture);

    // A connection that has not sent its whole request head (and its small
    // body, if any) this long after its acceptance is dropped without an
    // answer; 5000 ms unless changed. Changes only connections accepted
    // afterwards.
    void setHeadLimit(int ms) { headLimitMs = ms; }
    // A connection still open this long after its answer (a client that does
    // not take the answer, or still sends a refused body) is closed; 10000 ms
    // unless changed.
    void setIdleLimit(int ms) { idleLimitMs = ms; }

    bool isEnabled() const { return enabled; }
    // The port actually listened on; 0 when nothing listens.
    quint16 listeningPort() const;

private slots:
    void httpSessionOpened();
    void httpSetConnection(qintptr descriptor);
    void httpDisconnection();
    void httpInMessage();

private:
    // What one connection has sent so far and where its answer stands.
    struct Exchange
    {
        http::HeadReader head;
        qint64 acceptedMs = 0;
        bool answered = false;
        qint64 toDrain = 0; // bytes of a refused body still to come; -1 unknown
        QTimer* deadline = nullptr;
        QTimer* quiet = nullptr; // while draining a body of unknown length
    };

    void answer(QTcpSocket* connection, Exchange& exchange, const http::Request& request, const http::Route& route);
    void drain(QTcpSocket* connection, Exchange& exchange);

    QTcpSocket* oldestConnection() const;

    bool enabled = false;
    TcpListener* server = nullptr;
    QTcpSocket* socket = nullptr;
    QString host;
    int port = 0;
    QJsonObject status;
    std::optional<appstate::Snapshot> snapshot;
    QByteArray token; // never logged
    QString version;
    bool logEnabled = false; // APP/LogViewEnabled
    int headLimitMs = 5000;
    int idleLimitMs = 10000;
    QElapsedTimer clock;
    QHash<QTcpSocket*, Exchange> exchanges;
};
