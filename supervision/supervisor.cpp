#include "supervision/supervisor.h"

#include "app/instconf.h"
#include "log/cloger.h"
#include "net/httpserver.h"
#include "net/linkserver.h"
#include "net/portcheck.h"
#include "platform/process.h"
#include "supervision/watchlist.h"

#include <QFileInfo>
#include <QTimer>

Supervisor::Options Supervisor::optionsFromSettings()
{
    const InstConf* conf = InstConf::instance();
    Options options;
    options.dataFolder = InstConf::dataFolder();
    options.logEnabled = conf->logViewEnabled;
    options.networkEnabled = conf->networkEnabled;
    options.port = conf->port;
    return options;
}

Supervisor::Supervisor(const Options& options, QObject* parent)
    : QObject(parent), options(options), startedUtc(QDateTime::currentDateTimeUtc()), port(options.port)
{
    clock.start();
}

Supervisor::~Supervisor()
{
    if (timer)
        logLine(tr("Tendwell closed"));
    closing = true;
    if (timer)
        timer->stop();
    // The link server and its sockets go first: their last signals must find
    // an engine that can still tell it is closing.
    delete link;
    link = nullptr;
    // Ends the child applications without supervising their ends.
    stopChildApps();
    childApps.clear();
    pidApps.clear();
    pendingRestart.clear();
    linkedClients.clear();
}

void Supervisor::start()
{
    if (options.networkEnabled) {
        if (const std::optional<quint16> valid = portFromSetting(port))
            startLink(*valid);
        else
            sayServerProblem(
                QStringLiteral("Network/Port %1 is not a port number from 1 to 65535; the client link stays off")
                    .arg(port),
                options.logEnabled);
    }

    readPidList();
    readChildList();

    timer = new QTimer(this);
    timer->setInterval(500);
    timer->setSingleShot(false);
    connect(timer, &QTimer::timeout, this, &Supervisor::checkStateProcess);
    timer->start();

    if (options.httpServer)
        new HttpServer(this);

    logLine(tr("Tendwell started"));
}

void Supervisor::logLine(const QString& text)
{
    if (options.logEnabled)
        CLoger::instance()->addMessage(text, 0);
}

int Supervisor::rowCount() const
{
    return linkedClients.size() + pidApps.size() + childApps.size();
}

QStringList Supervisor::rowTexts(int row) const
{
    if (row < 0)
        return {};
    const auto pidText = [](qint64 pid) { return pid ? QString::number(pid) : QString(); };
    if (row < linkedClients.size()) {
        const LinkedClient& client = linkedClients.at(row);
        return {client.name, pidText(client.pid), link ? link->lastHeartbeatText(client.connection) : QString()};
    }
    row -= linkedClients.size();
    if (row < pidApps.size())
        return {pidApps.at(row).processName, pidText(pidApps.at(row).run.pid), QString()};
    row -= pidApps.size();
    if (row < childApps.size())
        return {watchlist::fileName(childApps.at(row).path), pidText(childApps.at(row).run.pid), QString()};
    return {};
}

appstate::Kind Supervisor::rowKind(int row) const
{
    if (row < linkedClients.size())
        return appstate::Kind::Linked;
    if (row < linkedClients.size() + pidApps.size())
        return appstate::Kind::Tracked;
    return appstate::Kind::Child;
}

namespace {

appstate::AppState stateOf(appstate::Kind kind, const QString& name, const QString& path, const RunRecord& run)
{
    appstate::AppState state;
    state.kind = kind;
    state.name = name;
    state.path = path;
    state.state = run.state;
    state.pid = run.pid;
    state.restarts = qMax(0, run.starts - 1);
    state.upSince = run.upSince;
    state.lastStart = run.lastStart;
    state.nextStart = run.nextStart;
    state.failure = run.failure;
    state.lastEnd = run.lastEnd;
    return state;
}

} // namespace

appstate::AppState Supervisor::rowState(int row) const
{
    if (row < 0 || row >= rowCount())
        return {};
    if (row < linkedClients.size()) {
        const LinkedClient& client = linkedClients.at(row);
        RunRecord run = clientRuns.value(client.path.isEmpty() ? QString() : QFileInfo(client.path).absoluteFilePath());
        run.pid = client.pid;
        run.state = client.pid ? appstate::RunState::Running : appstate::RunState::Starting;
        if (!run.upSince.isValid() || !client.pid)
            run.upSince = client.connectedUtc;
        appstate::AppState state = stateOf(appstate::Kind::Linked, client.name, client.path, run);
        state.restarts = run.starts; // its first run was not Tendwell's
        return state;
    }
    row -= linkedClients.size();
    if (row < pidApps.size()) {
        const PidApp& app = pidApps.at(row);
        return stateOf(appstate::Kind::Tracked, app.processName, app.path, app.run);
    }
    row -= pidApps.size();
    const ChildApp& app = childApps.at(row);
    return stateOf(appstate::Kind::Child, watchlist::fileName(app.path), app.path, app.run);
}

appstate::Snapshot Supervisor::snapshot() const
{
    appstate::Snapshot picture;
    for (int row = 0; row < rowCount(); ++row)
        picture.apps.append(rowState(row));
    picture.counters = counters;
    picture.linkedClients = linkedClients.size();
    picture.started = startedUtc;
    return picture;
}

void Supervisor::noteStart(RunRecord& run)
{
    ++run.starts;
    run.state = appstate::RunState::Starting;
    run.pid = 0;
    run.startTime = 0;
    run.startedAtMs = nowMs();
    run.nextStartMs = -1;
    run.nextStart = QDateTime();
    run.upSince = QDateTime();
    run.lastStart = QDateTime::currentDateTimeUtc();
}

void Supervisor::noteRunning(RunRecord& run, qint64 pid)
{
    run.state = appstate::RunState::Running;
    run.pid = pid;
    run.startTime = platform::processStartTime(pid).value_or(0);
    run.failure.clear();
    if (!run.upSince.isValid())
        run.upSince = QDateTime::currentDateTimeUtc();
}

void Supervisor::noteFailedStart(RunRecord& run, const QString& reason)
{
    run.state = appstate::RunState::Failed;
    run.startedAtMs = -1;
    run.pid = 0;
    run.startTime = 0;
    run.upSince = QDateTime();
    run.failure = reason;
}

qint64 Supervisor::noteEnd(RunRecord& run, appstate::LastEnd::Way way, int code)
{
    const qint64 upMs = run.startedAtMs < 0 ? options.restartRules.forgetAfterMs : nowMs() - run.startedAtMs;
    run.lastEnd.way = way;
    run.lastEnd.code = code;
    run.lastEnd.when = QDateTime::currentDateTimeUtc();
    run.state = appstate::RunState::Starting;
    run.pid = 0;
    run.startTime = 0;
    run.upSince = QDateTime();
    run.startedAtMs = -1;
    return upMs;
}

void Supervisor::noteWaiting(RunRecord& run, qint64 delayMs, const QString& path)
{
    if (run.state != appstate::RunState::Failed)
        run.state = appstate::RunState::Waiting;
    run.nextStartMs = nowMs() + delayMs;
    run.nextStart = QDateTime::currentDateTimeUtc().addMSecs(delayMs);
    logLine(tr("%1 keeps ending; next start in %2 s").arg(path, QString::number((delayMs + 999) / 1000)));
}

void Supervisor::checkStateProcess()
{
    if (closing)
        return;
    QStringList clientPaths;
    checkFrozenClients(clientPaths);
    checkTrackedApps();
    publishStatus(clientPaths);
}
