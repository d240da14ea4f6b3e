#pragma once

#include "supervision/appstate.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class Supervisor;

// The command line's way into the running Tendwell: a local socket that only
// this user can open, one JSON request a line in and one JSON answer a line
// out (docs/command-line.md). The rules are free functions, the socket work
// is ControlServer's.
namespace control {

// A request's line, its newline included, is at most this long; a longer one
// is answered with an error and the connection closed.
constexpr int maxRequestBytes = 64 * 1024;
// A client that sends no whole request (or reads no answer) for this long is closed.
constexpr int idleTimeoutMs = 5000;
// Connections open at one time; more are closed at once.
constexpr int maxConnections = 16;
// The longest a stop time-out makes an answer wait for its program to settle.
constexpr int maxSettleWaitMs = 60000;
// Added to the stop time-out for the start that follows a stop.
constexpr int settleMarginMs = 5000;

// The code of an answer: the command line exits with it.
enum Code
{
    Done = 0,
    Refused = 1,     // the engine (or the user check) refused; "error" says why
    UnknownName = 2, // no program of that name; "names" lists the known ones
    NotRunning = 3,  // said by the command line alone: nothing answers on the socket
    BadRequest = 64, // a request the protocol does not know
};

// Where this user's Tendwell listens. Unix: the socket file "control" in a
// folder only this user can open, $XDG_RUNTIME_DIR/tendwell, or without that
// variable the data folder's "run". Windows: a named pipe of the user's name.
QString socketFolder(); // empty on Windows
QString serverName();
// Makes socketFolder() a folder of this user alone (created 0700, or one of
// this user's closed to others); false when something else holds the place
// (another user's folder, a link). Nothing to make on Windows.
bool makeSocketFolder();

// A program as the answers give it: the status page's object plus "handle".
QJsonObject programJson(const appstate::AppState& app);
// An answer that says no: {"ok": false, "code": code, "error": error}.
QJsonObject failure(int code, const QString& error);

// What a request comes to once the engine has done what it does at once.
struct Outcome
{
    // What the answer waits for before it is sent.
    enum class Wait
    {
        None,    // nothing: `answer` is the answer
        Stopped, // the program is no longer stopping
        Started, // the program is neither stopping nor starting
        Gone,    // the program is no longer supervised
    };
    QJsonObject answer;
    Wait wait = Wait::None;
    appstate::ProgramId id = 0;
    // A line for the event log: what the request changed; empty for none.
    QString logLine;
};

// Checks one request and hands it to the engine: status, start, stop,
// restart, add, remove or reload.
Outcome handle(Supervisor& engine, const QJsonObject& request);
// Whether the program of `outcome` has come to what the answer waits for.
bool hasSettled(const Supervisor& engine, const Outcome& outcome);
// The answer once settled or out of time: the program as it is now.
QJsonObject settledAnswer(const Supervisor& engine, const Outcome& outcome);
// How long an answer waits at most: the program's stop time-out (bounded) and a margin.
int settleBoundMs(const Supervisor& engine, appstate::ProgramId id);

} // namespace control

// Listens on control::serverName() for the command line and answers its
// requests through the engine. Lives as long as the engine it serves, or less.
class ControlServer : public QObject
{
    Q_OBJECT

public:
    explicit ControlServer(Supervisor* engine, QObject* parent = nullptr);
    ~ControlServer() override;

    // Makes the private folder and listens. A socket file nothing answers on
    // (a killed Tendwell's) is removed first; one another Tendwell answers on
    // is left to it. False, with `problem`, when this one does not listen.
    bool listen(QString* problem = nullptr);
    bool isListening() const;

signals:
    // For the event log: a command that changes something, a refused connection.
    void logLine(const QString& text);

private:
    void acceptConnections();

    QPointer<Supervisor> engine;
    QLocalServer* server = nullptr;
    int connections = 0;
};
