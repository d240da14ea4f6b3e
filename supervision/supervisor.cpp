#include "supervision/supervisor.h"

#include "net/httpserver.h"
#include "net/portcheck.h"
#include "supervision/children.h"
#include "supervision/linked.h"
#include "supervision/status.h"
#include "supervision/tracked.h"
#include "supervision/watchlist.h"

#include <QFileInfo>
#include <QMetaMethod>
#include <QTimer>

Supervisor::Supervisor(const Options& options, QObject* parent)
    : QObject(parent), options(options), context(options.logEnabled, options.restartRules),
      startedUtc(QDateTime::currentDateTimeUtc())
{
    // A program that a watch list names is brought back by its own kind.
    const auto isListed = [this](const QString& absolutePath) {
        for (const ChildApp& app : childKind->list())
            if (!app.path.isEmpty() && QFileInfo(app.path).absoluteFilePath() == absolutePath)
                return true;
        for (const PidApp& app : tracked->list())
            if (!app.path.isEmpty() && QFileInfo(app.path).absoluteFilePath() == absolutePath)
                return true;
        return false;
    };
    linked = new LinkedClients(context, isListed, this);
    tracked = new TrackedApps(context, this);
    childKind = new ChildApps(context, this);
    linked->setPort(options.port);

    connect(linked, &LinkedClients::added, this,
            [this](ProgramId id) { emit programAdded(id, appstate::Kind::Linked); });
    connect(tracked, &TrackedApps::added, this,
            [this](ProgramId id) { emit programAdded(id, appstate::Kind::Tracked); });
    connect(childKind, &ChildApps::added, this, [this](ProgramId id) { emit programAdded(id, appstate::Kind::Child); });
    connect(linked, &LinkedClients::changed, this, &Supervisor::noteChanged);
    connect(tracked, &TrackedApps::changed, this, &Supervisor::noteChanged);
    connect(childKind, &ChildApps::changed, this, &Supervisor::noteChanged);
    connect(linked, &LinkedClients::removed, this, &Supervisor::noteRemoved);
    connect(childKind, &ChildApps::removed, this, &Supervisor::noteRemoved);
    connect(linked, &LinkedClients::linkRunningChanged, this, &Supervisor::linkRunningChanged);
}

Supervisor::~Supervisor()
{
    if (timer) {
        context.logLine(tr("Tendwell closed"));
        timer->stop();
    }
    // The link and its sockets go first, then the children are ended without
    // supervising their ends.
    linked->close();
    childKind->stopAll();
}

void Supervisor::start()
{
    if (options.networkEnabled) {
        if (const std::optional<quint16> valid = portFromSetting(options.port))
            linked->startLink(*valid);
        else
            sayServerProblem(
                QStringLiteral("Network/Port %1 is not a port number from 1 to 65535; the client link stays off")
                    .arg(options.port),
                options.logEnabled);
    }

    tracked->read(watchlist::readEntryLines(options.dataFolder + "/extern(pid).txt"));
    childKind->launch(watchlist::readEntryLines(options.dataFolder + "/extern(child).txt"));

    timer = new QTimer(this);
    timer->setInterval(tickMs);
    timer->setSingleShot(false);
    connect(timer, &QTimer::timeout, this, &Supervisor::checkStateProcess);
    timer->start();

    if (options.httpServer) {
        auto* page = new HttpServer(this);
        connect(this, &Supervisor::statusPublished, page, &HttpServer::setStatus);
        // The picture is made only for a page that serves it.
        if (page->isEnabled())
            connect(this, &Supervisor::snapshotPublished, page, &HttpServer::setSnapshot);
    }

    context.logLine(tr("Tendwell started"));
}

bool Supervisor::startLink(quint16 port)
{
    return linked->startLink(port);
}

void Supervisor::stopLink()
{
    linked->stopLink();
}

bool Supervisor::isLinkRunning() const
{
    return linked->isLinkRunning();
}

quint16 Supervisor::linkPort() const
{
    return linked->linkPort();
}

QVector<Supervisor::ProgramId> Supervisor::programs() const
{
    QVector<ProgramId> ids;
    ids.reserve(linked->list().size() + tracked->list().size() + childKind->list().size());
    for (const LinkedClient& client : linked->list())
        ids.append(client.id);
    for (const PidApp& app : tracked->list())
        ids.append(app.id);
    for (const ChildApp& app : childKind->list())
        ids.append(app.id);
    return ids;
}

bool Supervisor::contains(ProgramId id) const
{
    return linked->find(id) || tracked->find(id) || childKind->find(id);
}

appstate::AppState Supervisor::stateWithoutHandle(ProgramId id) const
{
    if (const LinkedClient* client = linked->find(id))
        return linked->stateOf(*client);
    if (const PidApp* app = tracked->find(id))
        return stateOf(id, appstate::Kind::Tracked, app->name, app->path, app->run);
    if (const ChildApp* app = childKind->find(id))
        return stateOf(id, appstate::Kind::Child, app->name, app->path, app->run);
    return {};
}

appstate::AppState Supervisor::state(ProgramId id) const
{
    appstate::AppState state = stateWithoutHandle(id);
    if (state.id)
        state.handle = handles().value(id);
    return state;
}

QHash<Supervisor::ProgramId, QString> Supervisor::handles() const
{
    // Children, then tracked programs, then linked clients in the order they
    // came: the first of a name keeps it, the next ones get "-2", "-3" ...
    QHash<ProgramId, QString> handles;
    QSet<QString> taken;
    const auto give = [&](ProgramId id, const QString& name) {
        QString handle = name;
        for (int n = 2; taken.contains(handle); ++n)
            handle = name + "-" + QString::number(n);
        taken.insert(handle);
        handles.insert(id, handle);
    };
    for (const ChildApp& app : childKind->list())
        give(app.id, app.name);
    for (const PidApp& app : tracked->list())
        give(app.id, app.name);
    for (auto client = linked->list().crbegin(); client != linked->list().crend(); ++client)
        give(client->id, client->name);
    return handles;
}

Supervisor::ProgramId Supervisor::findProgram(const QString& nameOrPath) const
{
    if (nameOrPath.isEmpty())
        return 0;
    const QHash<ProgramId, QString> names = handles();
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        if (it.value() == nameOrPath)
            return it.key();
    // A full path names the program listed or announced with it, first in
    // the order of programs().
    const QString wanted = QFileInfo(nameOrPath).absoluteFilePath();
    for (ProgramId id : programs()) {
        const QString path = stateWithoutHandle(id).path;
        if (!path.isEmpty() && (path == nameOrPath || QFileInfo(path).absoluteFilePath() == wanted))
            return id;
    }
    return 0;
}

QStringList Supervisor::programNames() const
{
    const QHash<ProgramId, QString> names = handles();
    QStringList list;
    for (ProgramId id : programs())
        list << names.value(id);
    return list;
}

appstate::Snapshot Supervisor::snapshot() const
{
    appstate::Snapshot picture;
    const QHash<ProgramId, QString> names = handles();
    for (ProgramId id : programs()) {
        picture.apps.append(stateWithoutHandle(id));
        picture.apps.last().handle = names.value(id);
    }
    picture.counters = linked->counters();
    picture.linkedClients = linked->list().size();
    picture.started = startedUtc;
    return picture;
}

bool Supervisor::act(ProgramId id, appstate::Action action)
{
    if (linked->find(id))
        return linked->act(id, action);
    if (tracked->find(id))
        return tracked->act(id, action);
    if (childKind->find(id))
        return childKind->act(id, action);
    return false;
}

const QList<LinkedClient>& Supervisor::clients() const
{
    return linked->list();
}

const QList<LinkedClient>& Supervisor::pendingClients() const
{
    return linked->pending();
}

const QList<PidApp>& Supervisor::trackedApps() const
{
    return tracked->list();
}

const QList<ChildApp>& Supervisor::children() const
{
    return childKind->list();
}

qint64 Supervisor::clientLastHeardMs(int i) const
{
    return linked->lastHeardMs(i);
}

qint64 Supervisor::linkClockMs() const
{
    return linked->linkClockMs();
}

void Supervisor::noteChanged(ProgramId id)
{
    changedIds.insert(id);
    if (changesQueued)
        return;
    changesQueued = true;
    QMetaObject::invokeMethod(this, &Supervisor::publishChanges, Qt::QueuedConnection);
}

void Supervisor::noteRemoved(ProgramId id)
{
    changedIds.remove(id);
    emit programRemoved(id);
}

void Supervisor::publishChanges()
{
    changesQueued = false;
    if (changedIds.isEmpty())
        return;
    QVector<ProgramId> ids;
    ids.reserve(changedIds.size());
    for (ProgramId id : qAsConst(changedIds))
        ids.append(id);
    changedIds.clear();
    emit programsChanged(ids);
}

void Supervisor::checkStateProcess()
{
    QStringList clientPaths;
    linked->checkFrozenClients(clientPaths, timer ? timer->interval() : tickMs);
    tracked->check();

    QStringList trackedNames;
    for (const PidApp& app : tracked->list())
        trackedNames << app.processName;
    QStringList childPaths;
    for (const ChildApp& app : childKind->list())
        childPaths << app.path;
    emit statusPublished(status::buildStatus(clientPaths, trackedNames, childPaths));
    if (isSignalConnected(QMetaMethod::fromSignal(&Supervisor::snapshotPublished)))
        emit snapshotPublished(snapshot());
}

QStringList Supervisor::reload()
{
    return {QStringLiteral("reload is not built yet")};
}

Supervisor::ProgramId Supervisor::addProgram(const definitions::Program& program, QString* error)
{
    Q_UNUSED(program)
    if (error)
        *error = QStringLiteral("not built yet");
    return 0;
}

bool Supervisor::removeProgram(ProgramId id, QString* error)
{
    Q_UNUSED(id)
    if (error)
        *error = QStringLiteral("not built yet");
    return false;
}

std::optional<definitions::Program> Supervisor::definition(ProgramId id) const
{
    if (const PidApp* app = tracked->find(id))
        return app->definition;
    if (const ChildApp* app = childKind->find(id))
        return app->definition;
    return std::nullopt;
}

bool Supervisor::updateProgram(ProgramId id, const definitions::Program& program, QString* error)
{
    Q_UNUSED(id)
    Q_UNUSED(program)
    if (error)
        *error = QStringLiteral("not built yet");
    return false;
}
