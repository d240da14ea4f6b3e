/*
 * Lets commands reach the Supervisor through a local socket, one JSON object a line each way.
 * ControlServer::listen() claims the socket, and acceptConnections() gives each admitted client a
 * ControlConnection. That reads a line and passes it to control::handle(), which checks the
 * request, acts on the engine and returns an Outcome: the answer, a log line and what to wait for.
 * If hasSettled() says the program is still on its way, the connection holds the answer back until
 * a Supervisor signal or a timer ends the wait, and settledAnswer() then brings it up to date.
 * Requests of one connection are handled strictly one after another.
 */
#include "app/controlserver.h"

#include "app/instconf.h"
#include "net/httppages.h"
#include "platform/localpeer.h"
#include "supervision/definitions.h"
#include "supervision/supervisor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <initializer_list>
#include <optional>

namespace {

using appstate::Action;
using control::Outcome;

// How long listen() waits for another Tendwell to answer on the socket.
const int probeWaitMs = 1000;
// How long a closing connection may take to hand over its last answer.
const int closeWaitMs = 2000;

// The base of the successful answers, to which the commands add their members. "ok" is what the
// command line looks at first; failure() is the counterpart.
QJsonObject done()
{
    return {{"ok", true}};
}

// A request carries "command" and only the members its command knows:
// a member that means nothing here is far more likely a mistake than a wish.
bool hasOnly(const QJsonObject& object, std::initializer_list<const char*> known, QString* stranger)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool isKnown = false;
        for (const char* name : known)
            isKnown = isKnown || it.key() == QLatin1String(name);
        if (!isKnown) {
            *stranger = it.key();
            return false;
        }
    }
    return true;
}

// No value means the command is not one the engine's act() handles; handle() then still has to
// tell "show" and "remove" from unknown words.
std::optional<Action> actionNamed(const QString& command)
{
    if (command == QLatin1String("start"))
        return Action::Start;
    if (command == QLatin1String("stop"))
        return Action::Stop;
    if (command == QLatin1String("restart"))
        return Action::Restart;
    return std::nullopt;
}

// An absent member is an empty list, but null or a single string is an error, and one item that is
// not a string refuses the whole list.
std::optional<QStringList> stringList(const QJsonValue& value)
{
    if (value.isUndefined())
        return QStringList();
    if (!value.isArray())
        return std::nullopt;
    QStringList list;
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isString())
            return std::nullopt;
        list << item.toString();
    }
    return list;
}

// The definition an "add" request carries. Paths must be absolute: the
// command line makes them so in the folder it was started from, which
// Tendwell does not know.
std::optional<definitions::Program> programFromJson(const QJsonValue& value, QString* error)
{
    if (!value.isObject()) {
        *error = QStringLiteral("\"add\" needs a \"program\" object");
        return std::nullopt;
    }
    const QJsonObject json = value.toObject();
    QString stranger;
    if (!hasOnly(json, {"name", "kind", "program", "arguments", "folder", "environment", "restart", "hangTimeout"},
                 &stranger)) {
        *error = QStringLiteral("a program has no member \"%1\"").arg(stranger);
        return std::nullopt;
    }
    // An absent member leaves the target as it was, so defaults set beforehand survive: `kind`
    // stays "child". False means the error text is filled in.
    const auto text = [&](const char* name, QString* into) {
        const QJsonValue member = json.value(QLatin1String(name));
        if (member.isUndefined())
            return true;
        if (!member.isString()) {
            *error = QStringLiteral("\"%1\" must be a string").arg(QLatin1String(name));
            return false;
        }
        *into = member.toString();
        return true;
    };

    definitions::Program program;
    QString kind = QStringLiteral("child");
    QString restart;
    // The chain stops at the first member of a wrong type, so the error names that one.
    if (!text("name", &program.name) || !text("kind", &kind) || !text("program", &program.program) ||
        !text("folder", &program.folder) || !text("restart", &restart))
        return std::nullopt;
    if (kind == QLatin1String("tracked")) {
        program.kind = appstate::Kind::Tracked;
    } else if (kind != QLatin1String("child")) {
        *error = QStringLiteral("\"kind\" is \"child\" or \"tracked\"");
        return std::nullopt;
    }
    // The empty test also covers a request without "program", which the reader above lets pass.
    // "folder" below may be absent, so it is tested only when filled.
    if (program.program.isEmpty() || !QDir::isAbsolutePath(program.program)) {
        *error = QStringLiteral("\"program\" must be an absolute path");
        return std::nullopt;
    }
    if (!program.folder.isEmpty() && !QDir::isAbsolutePath(program.folder)) {
        *error = QStringLiteral("\"folder\" must be an absolute path");
        return std::nullopt;
    }
    // Absent or empty, the rule stays the one a new definitions::Program starts with.
    if (!restart.isEmpty()) {
        const std::optional<definitions::RestartRule> rule = definitions::restartRuleFromName(restart);
        if (!rule) {
            *error = QStringLiteral("\"restart\" is always, on-failure, on-crash or never");
            return std::nullopt;
        }
        program.restart = *rule;
    }
    const std::optional<QStringList> arguments = stringList(json.value("arguments"));
    const std::optional<QStringList> environment = stringList(json.value("environment"));
    if (!arguments || !environment) {
        *error = QStringLiteral("\"arguments\" and \"environment\" are lists of strings");
        return std::nullopt;
    }
    // The index has to be at least 1, so that the key is not empty: "A=" passes, "=b" and "A" do
    // not.
    for (const QString& variable : *environment) {
        if (variable.indexOf('=') <= 0) {
            *error = QStringLiteral("an environment entry is KEY=VALUE, not \"%1\"").arg(variable);
            return std::nullopt;
        }
    }
    program.arguments = *arguments;
    program.environment = *environment;
    const QJsonValue hang = json.value("hangTimeout");
    // Without the member, the time-out of a new definitions::Program stands.
    if (!hang.isUndefined()) {
        const double seconds = hang.toDouble(-1);
        if (!hang.isDouble() || seconds != qRound(seconds) || seconds < 0 || seconds > definitions::maxHangTimeoutS) {
            *error = QStringLiteral("\"hangTimeout\" is a whole number of seconds from 0 to %1")
                         .arg(definitions::maxHangTimeoutS);
            return std::nullopt;
        }
        program.hangTimeoutS = qRound(seconds);
    }
    return program;
}

// For answers that need no log line and no waiting: the other members of the Outcome keep their
// initial values.
Outcome answered(const QJsonObject& answer)
{
    Outcome outcome;
    outcome.answer = answer;
    return outcome;
}

// Sends the known names along, so that the client can list them without a second request.
Outcome unknownName(const Supervisor& engine, const QString& name)
{
    QJsonObject answer =
        control::failure(control::UnknownName, QStringLiteral("Tendwell has no program named \"%1\".").arg(name));
    answer.insert("names", QJsonArray::fromStringList(engine.programNames()));
    return answered(answer);
}

Outcome status(const Supervisor& engine)
{
    QJsonArray programs;
    for (const appstate::AppState& app : engine.snapshot().apps)
        programs.append(control::programJson(app));
    QJsonObject answer = done();
    answer.insert("apps", programs);
    return answered(answer);
}

Outcome reload(Supervisor& engine)
{
    Outcome outcome;
    outcome.logLine = QStringLiteral("Command line: reload");
    // The reload has happened when this returns; the list tells only what went wrong in it.
    // Problems therefore give a failure answer without anything being taken back.
    const QStringList problems = engine.reload();
    if (problems.isEmpty()) {
        outcome.answer = done();
        return outcome;
    }
    // What could be read is in force; the problems are said all the same.
    outcome.answer = control::failure(control::Refused, QStringLiteral("Reloaded with problems:"));
    outcome.answer.insert("problems", QJsonArray::fromStringList(problems));
    return outcome;
}

Outcome add(Supervisor& engine, const QJsonObject& request)
{
    QString error;
    // A malformed definition is the request's fault and gets BadRequest; one the engine turns down
    // further below gets Refused. The same `error` serves both steps.
    const std::optional<definitions::Program> program = programFromJson(request.value("program"), &error);
    if (!program)
        return answered(control::failure(control::BadRequest, error));
    Outcome outcome;
    outcome.logLine = QStringLiteral("Command line: add %1").arg(program->program);
    outcome.id = engine.addProgram(*program, &error);
    // Id 0 means that no program was added, and `error` says why. The log line is already set, so
    // a failed attempt is logged too.
    if (outcome.id == 0) {
        outcome.answer =
            control::failure(control::Refused, QStringLiteral("Cannot add %1: %2").arg(program->program, error));
        return outcome;
    }
    outcome.answer = done();
    // The state right after adding, most likely not the final one; settledAnswer() replaces it
    // once the wait is over.
    outcome.answer.insert("app", control::programJson(engine.state(outcome.id)));
    outcome.wait = Outcome::Wait::Started;
    return outcome;
}

Outcome remove(Supervisor& engine, appstate::ProgramId id)
{
    // Read before the removal, because the engine may not know the id afterwards, and both the log
    // line and the answer need the name.
    const QString handle = engine.state(id).handle;
    Outcome outcome;
    outcome.logLine = QStringLiteral("Command line: remove %1").arg(handle);
    QString error;
    if (!engine.removeProgram(id, &error)) {
        outcome.answer = control::failure(control::Refused, QStringLiteral("Cannot remove %1: %2").arg(handle, error));
        return outcome;
    }
    outcome.answer = done();
    outcome.answer.insert("handle", handle);
    // Settles when the engine no longer contains the id, whatever states the program passes
    // through until then.
    outcome.wait = Outcome::Wait::Gone;
    outcome.id = id;
    return outcome;
}

Outcome act(Supervisor& engine, appstate::ProgramId id, Action action, const QString& command)
{
    // A copy from before the action: the refusal has to name the state that stood in its way.
    const appstate::AppState before = engine.state(id);
    Outcome outcome;
    outcome.logLine = QStringLiteral("Command line: %1 %2").arg(command, before.handle);
    if (!engine.act(id, action)) {
        outcome.answer =
            control::failure(control::Refused, QStringLiteral("Cannot %1 %2: it is %3.")
                                                   .arg(command, before.handle, appstate::runStateName(before.state)));
        return outcome;
    }
    outcome.answer = done();
    outcome.answer.insert("app", control::programJson(engine.state(id)));
    // A restart waits like a start: it is done when the program is neither stopping nor starting
    // any more.
    outcome.wait = action == Action::Stop ? Outcome::Wait::Stopped : Outcome::Wait::Started;
    outcome.id = id;
    return outcome;
}

} // namespace

QString control::socketFolder()
{
#ifdef Q_OS_WIN
    // Windows uses a named pipe, which lies in no folder. makeSocketFolder() takes the empty
    // string as nothing to do.
    return QString();
#else
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A relative value is ignored, as it would mean another place in each working folder. With
    // /run/user/1000 the folder is /run/user/1000/tendwell. Client and server both compute it
    // here, so they meet only if their environments lead to the same path.
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return QDir::cleanPath(runtime) + QStringLiteral("/tendwell");
    return QDir::cleanPath(InstConf::dataFolder()) + QStringLiteral("/run");
#endif
}

QString control::serverName()
{
#ifdef Q_OS_WIN
    // Pipe names are shared by the whole machine: the user's name keeps one
    // user's Tendwell apart from another's, the pipe's access list keeps the
    // other users out.
    return QStringLiteral("tendwell-control-") + qEnvironmentVariable("USERNAME");
#else
    return socketFolder() + QStringLiteral("/control");
#endif
}

bool control::makeSocketFolder()
{
    const QString folder = socketFolder();
    if (folder.isEmpty())
        return true;
    // Makes the parents only; the last folder is left to makePrivateFolder(), whose result decides
    // whether listen() goes on.
    QDir().mkpath(QFileInfo(folder).absolutePath());
    return platform::makePrivateFolder(QFile::encodeName(folder).toStdString());
}

// Adds the handle to the status page's object, because that is the name a command line uses for
// the program.
QJsonObject control::programJson(const appstate::AppState& app)
{
    QJsonObject json = appJson(app);
    json.insert("handle", app.handle);
    return json;
}

// The code travels to the client, which turns it into its exit code in refusalCode().
QJsonObject control::failure(int code, const QString& error)
{
    return {{"ok", false}, {"code", code}, {"error", error}};
}

// Checks go from the outside in: the command, its members, the name, then the program. The engine
// is not asked to change anything before all checks that apply have passed, so a BadRequest leaves
// it as it was.
Outcome control::handle(Supervisor& engine, const QJsonObject& request)
{
    const QJsonValue commandValue = request.value("command");
    if (!commandValue.isString())
        return answered(failure(BadRequest, QStringLiteral("A request needs a \"command\".")));
    const QString command = commandValue.toString();
    QString stranger;

    if (command == QLatin1String("status") || command == QLatin1String("reload")) {
        if (!hasOnly(request, {"command"}, &stranger))
            return answered(failure(BadRequest, QStringLiteral("\"%1\" takes no \"%2\".").arg(command, stranger)));
        return command == QLatin1String("status") ? status(engine) : reload(engine);
    }
    if (command == QLatin1String("add")) {
        if (!hasOnly(request, {"command", "program"}, &stranger))
            return answered(failure(BadRequest, QStringLiteral("\"add\" takes no \"%1\".").arg(stranger)));
        return add(engine, request);
    }

    const std::optional<Action> action = actionNamed(command);
    const bool show = command == QLatin1String("show");
    // Tested before the members, so that an unknown command is reported as such and not for a
    // member it carries.
    if (!action && command != QLatin1String("remove") && !show)
        return answered(failure(BadRequest, QStringLiteral("Unknown command \"%1\".").arg(command)));
    if (!hasOnly(request, {"command", "name"}, &stranger))
        return answered(failure(BadRequest, QStringLiteral("\"%1\" takes no \"%2\".").arg(command, stranger)));
    const QJsonValue nameValue = request.value("name");
    if (!nameValue.isString() || nameValue.toString().isEmpty())
        return answered(failure(BadRequest, QStringLiteral("\"%1\" needs a \"name\".").arg(command)));
    const QString name = nameValue.toString();
    const appstate::ProgramId id = engine.findProgram(name);
    // findProgram() gives 0 for a name it does not find; ids in use are therefore never 0 here.
    if (id == 0)
        return unknownName(engine, name);
    if (show) {
        QJsonObject answer = done();
        answer.insert("app", control::programJson(engine.state(id)));
        return answered(answer);
    }
    // "show" has returned above and unknown words were refused, so without an action the command
    // can only be "remove".
    return action ? act(engine, id, *action, command) : remove(engine, id);
}

bool control::hasSettled(const Supervisor& engine, const Outcome& outcome)
{
    // An id the engine no longer contains counts as settled for every kind of wait. This is the
    // one way a wait for Gone ends, and it must come before state() is asked for the id.
    if (outcome.wait == Outcome::Wait::None || !engine.contains(outcome.id))
        return true;
    const appstate::RunState state = engine.state(outcome.id).state;
    switch (outcome.wait) {
    case Outcome::Wait::Stopped:
        return state != appstate::RunState::Stopping;
    // Stopping is excluded as well because a restart passes through it first; without that, the
    // wait would end before the start had begun. A start that failed settles too, and its state
    // tells so.
    case Outcome::Wait::Started:
        return state != appstate::RunState::Stopping && state != appstate::RunState::Starting;
    // Gone, while the engine still contains the program.
    default:
        return false;
    }
}

QJsonObject control::settledAnswer(const Supervisor& engine, const Outcome& outcome)
{
    // A program that went meanwhile (a child that ended for good) is told as it was last seen.
    QJsonObject answer = outcome.answer;
    // Answers without "app" pass unchanged, such as the one to "remove", which has just a handle.
    if (answer.contains("app") && engine.contains(outcome.id))
        answer.insert("app", programJson(engine.state(outcome.id)));
    return answer;
}

int control::settleBoundMs(const Supervisor& engine, appstate::ProgramId id)
{
    const std::optional<definitions::Program> definition = engine.definition(id);
    const int stopTimeoutMs = definition ? definition->stopTimeoutMs : definitions::defaultStopTimeoutMs;
    // The time-out is held between 0 and maxSettleWaitMs and the margin added afterwards, so the
    // result is at most maxSettleWaitMs + settleMarginMs. The command line builds its own limit on
    // that sum. A program without a definition gets the default time-out.
    return qBound(0, stopTimeoutMs, maxSettleWaitMs) + settleMarginMs;
}

namespace {

// One client of the control socket: takes one whole line at a time, answers
// it (once its program has settled, when the request waits for that), and
// only then reads the next. What it holds is bounded: the socket's read
// buffer is one request long, and no request is taken while an answer is
// still on its way out.
class ControlConnection : public QObject
{
public:
    // The server owns the connection and the connection owns its socket, so either goes with its
    // owner. Otherwise a disconnect ends the object: the idle timer, too, works by aborting the
    // socket.
    ControlConnection(QLocalSocket* socket, Supervisor* engine, ControlServer* server)
        : QObject(server), socket(socket), engine(engine), server(server)
    {
        socket->setParent(this);
        socket->setReadBufferSize(control::maxRequestBytes);
        idle.setSingleShot(true);
        idle.setInterval(control::idleTimeoutMs);
        settleBound.setSingleShot(true);
        connect(&idle, &QTimer::timeout, socket, &QLocalSocket::abort);
        connect(&settleBound, &QTimer::timeout, this, &ControlConnection::finishWait);
        connect(socket, &QLocalSocket::readyRead, this, &ControlConnection::readRequests);
        // A request that arrived while an answer was going out has had its readyRead already. This
        // second look, once bytes have left, is what picks it up.
        connect(socket, &QLocalSocket::bytesWritten, this, &ControlConnection::readRequests);
        connect(socket, &QLocalSocket::disconnected, this, &QObject::deleteLater);
        idle.start();
        // Requests may have come with the connection.
        QTimer::singleShot(0, this, &ControlConnection::readRequests);
    }

private:
    // Called from several places and harmless when there is nothing to do. It takes no line while
    // a program is waited for, during closing or while answer bytes are unsent; bytesWritten or
    // finishWait() brings it back.
    void readRequests()
    {
        while (!waiting && !closing && socket->state() == QLocalSocket::ConnectedState && socket->bytesToWrite() == 0) {
            if (!socket->canReadLine()) {
                // The read buffer is full and holds no line end, so none can ever arrive: waiting
                // on would stall until the idle timer strikes.
                if (socket->bytesAvailable() >= control::maxRequestBytes)
                    refuseLongLine();
                return;
            }
            // One byte more than allowed is asked for, so that a line over the limit shows by its
            // size. The line break counts towards the limit.
            const QByteArray line = socket->readLine(control::maxRequestBytes + 1);
            if (!line.endsWith('\n') || line.size() > control::maxRequestBytes) {
                refuseLongLine();
                return;
            }
            answer(line);
        }
    }

    void answer(const QByteArray& line)
    {
        // The engine pointer clears itself when the Supervisor is destroyed, so it is tested
        // before each use.
        if (!engine) {
            send(control::failure(control::Refused, QStringLiteral("Tendwell is closing.")));
            return;
        }
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            send(control::failure(control::BadRequest, QStringLiteral("A request is one JSON object a line.")));
            return;
        }
        const Outcome outcome = control::handle(*engine, document.object());
        // Logged before any waiting, so the log has the command at the time it was carried out.
        if (!outcome.logLine.isEmpty())
            emit server->logLine(outcome.logLine);
        // Must be asked before hooking up the signals: a program that has settled already may send
        // no further change, and the client would wait for the whole bound.
        if (control::hasSettled(*engine, outcome)) {
            send(control::settledAnswer(*engine, outcome));
            return;
        }
        // The answer waits for the program to settle, bounded by its stop time-out.
        waiting = outcome;
        // The client is silent because it waits for this answer, so the idle time must not run
        // meanwhile. send() starts it again.
        idle.stop();
        const appstate::ProgramId id = outcome.id;
        changedHook = connect(engine.data(), &Supervisor::programsChanged, this,
                              [this, id](const QVector<appstate::ProgramId>& ids) {
                                  if (ids.contains(id))
                                      checkSettled();
                              });
        // A program that leaves the list ends the wait as well, through hasSettled() finding its
        // id gone.
        removedHook = connect(engine.data(), &Supervisor::programRemoved, this, [this, id](appstate::ProgramId gone) {
            if (gone == id)
                checkSettled();
        });
        // When the bound runs out, finishWait() answers with the state the program has by then,
        // not with an error.
        settleBound.start(control::settleBoundMs(*engine, id));
    }

    void checkSettled()
    {
        if (waiting && engine && control::hasSettled(*engine, *waiting))
            finishWait();
    }

    void finishWait()
    {
        // The signals and the timer both lead here; whichever comes second finds nothing waiting,
        // so a request gets one answer.
        if (!waiting)
            return;
        disconnect(changedHook);
        disconnect(removedHook);
        settleBound.stop();
        // Copied first, since reset() destroys the stored one. It must be cleared before reading
        // goes on, because readRequests() takes nothing while it is set.
        const Outcome outcome = *waiting;
        waiting.reset();
        send(engine ? control::settledAnswer(*engine, outcome)
                    : control::failure(control::Refused, QStringLiteral("Tendwell is closing.")));
        // Later requests may lie in the buffer with their readyRead long past. Queued, so that a
        // Supervisor signal that led here has returned before the next request acts on the engine.
        QTimer::singleShot(0, this, &ControlConnection::readRequests);
    }

    void send(const QJsonObject& answer)
    {
        // write() only queues the bytes; they leave from the event loop. The line break ends the
        // answer for the client.
        socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
        idle.start();
    }

    // Closes instead of going on, because the rest of the long line would otherwise be read as a
    // new request.
    void refuseLongLine()
    {
        send(control::failure(control::BadRequest,
                              QStringLiteral("A request line is longer than %1 bytes.").arg(control::maxRequestBytes)));
        close();
    }

    void close()
    {
        // Set first, so that the bytesWritten of the last answer does not start another round of
        // reading. disconnectFromServer() still lets the queued answer out.
        closing = true;
        socket->disconnectFromServer();
        // A client that reads nothing cannot hold the connection open.
        QTimer::singleShot(closeWaitMs, socket, &QLocalSocket::abort);
    }

    QLocalSocket* socket;
    QPointer<Supervisor> engine;
    ControlServer* server;
    QTimer idle;
    QTimer settleBound;
    // Filled exactly while an answer is held back; this is the flag that keeps requests in order.
    std::optional<Outcome> waiting;
    QMetaObject::Connection changedHook;
    QMetaObject::Connection removedHook;
    bool closing = false;
};

} // namespace

ControlServer::ControlServer(Supervisor* engine, QObject* parent)
    : QObject(parent), engine(engine), server(new QLocalServer(this))
{
    connect(server, &QLocalServer::newConnection, this, &ControlServer::acceptConnections);
}

ControlServer::~ControlServer()
{
    // Closing removes the socket file (Unix), so the next start finds no stale one.
    server->close();
}

// The order matters: folder, probe, removal of the old socket file, access option, listening. On
// failure the reason goes to `problem`, which may be null, and the caller can carry on without a
// command line.
bool ControlServer::listen(QString* problem)
{
    const auto fail = [problem](const QString& text) {
        if (problem)
            *problem = text;
        return false;
    };
    const QString name = control::serverName();
    if (!control::makeSocketFolder())
        return fail(tr("%1 is not a folder of this user alone; the command line is off").arg(control::socketFolder()));
    // Listening replaces whatever socket file is there, so first make sure
    // that no other Tendwell of this user answers on it.
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(probeWaitMs)) {
        probe.abort();
        return fail(tr("another Tendwell answers on %1; the command line goes to that one").arg(name));
    }
    // A Tendwell that ended without closing leaves its socket file behind, and listening on that
    // path would fail. Nobody answered the probe, so it can go.
    QLocalServer::removeServer(name);
    // Has to come before listen(), which creates the socket with these access rights.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(name))
        return fail(tr("the command line is off: cannot listen on %1: %2").arg(name, server->errorString()));
    return true;
}

bool ControlServer::isListening() const
{
    return server->isListening();
}

void ControlServer::acceptConnections()
{
    // Takes all that are pending, as one signal may stand for several clients.
    while (QLocalSocket* socket = server->nextPendingConnection()) {
        // The folder and the socket's mode keep other users out; the peer's
        // user is checked all the same, in case either was opened up.
        if (!platform::peerIsSameUser(socket->socketDescriptor())) {
            emit logLine(tr("Command line: refused a connection of another user"));
            socket->write(
                QJsonDocument(control::failure(control::Refused, tr("Tendwell takes commands from its own user only.")))
                    .toJson(QJsonDocument::Compact) +
                '\n');
            socket->disconnectFromServer();
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // Covers a client that does not let the connection close, and a socket that was
            // disconnected before the line above could hook up. Deleting twice through
            // deleteLater() does no harm.
            QTimer::singleShot(closeWaitMs, socket, &QObject::deleteLater);
            continue;
        }
        // Over the limit, or without an engine, the client is dropped without an answer.
        if (connections >= control::maxConnections || !engine) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Goes down again when the connection object is destroyed and not at the disconnect, so a
        // client counts until its object is really gone.
        ++connections;
        auto* connection = new ControlConnection(socket, engine, this);
        connect(connection, &QObject::destroyed, this, [this] { --connections; });
    }
}
