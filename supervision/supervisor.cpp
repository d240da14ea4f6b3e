/*
 * Supervises linked clients, tracked programs and child programs by handing each kind to its own
 * object and joining their answers under shared ids and unique handles. start() reads the watch
 * lists and definitions, launches what they name and starts a tick, which checks states, publishes
 * the status and stops itself when nothing needs it until wakeTick starts it again. Signals from
 * the three kinds mark the names as out of date and gather changed ids, which are published
 * together from the event loop. Adding, removing and editing a program write the files first and
 * then call reload, which compares the files with the running records and applies the difference.
 */
#include "supervision/supervisor.h"

#include "net/httpserver.h"
#include "net/portcheck.h"
#include "supervision/children.h"
#include "supervision/hangwatch.h"
#include "supervision/linked.h"
#include "supervision/status.h"
#include "supervision/tracked.h"
#include "supervision/watchlist.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QMetaMethod>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QSet>
#include <QTimer>

Supervisor::Supervisor(const Options& options, QObject* parent)
    : QObject(parent), options(options), context(options.logEnabled, options.restartRules),
      startedUtc(QDateTime::currentDateTimeUtc())
{
    // A program that a watch list names is brought back by its own kind (on
    // Windows whatever the case of its path's letters).
    const auto isListed = [this](const QString& absolutePath) {
        // Both sides are compared as absolute paths, so a relative path in a list still matches.
        // Entries without a path are passed over, as an empty one would otherwise become the
        // working folder.
        for (const ChildApp& app : childKind->list())
            if (!app.path.isEmpty() && watchlist::isSamePath(QFileInfo(app.path).absoluteFilePath(), absolutePath))
                return true;
        for (const PidApp& app : tracked->list())
            if (!app.path.isEmpty() && watchlist::isSamePath(QFileInfo(app.path).absoluteFilePath(), absolutePath))
                return true;
        return false;
    };
    // Without an output folder both functions stay unset, and start() takes an unset outputFileOf
    // as the sign that no output needs trimming.
    if (!options.outputFolder.isEmpty()) {
        context.outputLimits = programoutput::limitsFor(options.outputBytes);
        // The handle is looked up when the file is asked for, so it is the program's name at that
        // moment. The member is written as this->options because the plain name means the
        // constructor's parameter, which the lambda does not capture.
        context.outputFileOf = [this](ProgramId id) {
            return programoutput::filePath(this->options.outputFolder, handles().value(id));
        };
        context.outputFileNamed = [this](const QString& name) {
            return programoutput::filePath(this->options.outputFolder, name);
        };
    }
    // isListed reaches childKind and tracked through this when it is called, so it can be handed
    // over before they exist, but linked must not call it until both are set below.
    linked = new LinkedClients(context, isListed, this);
    tracked = new TrackedApps(context, this);
    childKind = new ChildApps(context, this);
    // The hang watch is given the child and tracked objects, so it is made after them and deleted
    // before the children are stopped.
    hangWatch = new HangWatch(context, childKind, tracked, options.hangDumpFolder, this);
    linked->setPort(options.port);

    // Names are given anew whenever a program comes, goes or is renamed.
    const auto announce = [this](appstate::Kind kind) {
        // The added signals carry just an id, so the kind is bound here, one slot for each kind.
        // The names are marked before the emit: a receiver that asks for the new program's handle
        // must not get the old cache.
        return [this, kind](ProgramId id) {
            handlesDirty = true;
            emit programAdded(id, kind);
        };
    };
    connect(linked, &LinkedClients::added, this, announce(appstate::Kind::Linked));
    connect(tracked, &TrackedApps::added, this, announce(appstate::Kind::Tracked));
    connect(childKind, &ChildApps::added, this, announce(appstate::Kind::Child));
    connect(linked, &LinkedClients::renamed, this, [this] { handlesDirty = true; });
    connect(linked, &LinkedClients::changed, this, &Supervisor::noteChanged);
    connect(tracked, &TrackedApps::changed, this, &Supervisor::noteChanged);
    connect(childKind, &ChildApps::changed, this, &Supervisor::noteChanged);
    connect(linked, &LinkedClients::removed, this, &Supervisor::noteRemoved);
    connect(tracked, &TrackedApps::removed, this, &Supervisor::noteRemoved);
    connect(childKind, &ChildApps::removed, this, &Supervisor::noteRemoved);
    connect(linked, &LinkedClients::linkRunningChanged, this, &Supervisor::linkRunningChanged);
    // Whatever comes, goes or changes may give the tick something to do.
    connect(this, &Supervisor::programAdded, this, &Supervisor::wakeTick);
}

Supervisor::~Supervisor()
{
    // The timer is made in start(), so a null one means supervision never began; then no closing
    // line is logged either.
    if (timer)
        timer->stop();
    // The link and its sockets go first, then the children are ended without
    // supervising their ends (each is named in the log), and the last line says so.
    linked->close();
    delete hangWatch;
    // tickNeeded tests this pointer, so it must not keep pointing at the deleted object while the
    // children are being stopped.
    hangWatch = nullptr;
    childKind->stopAll();
    if (timer)
        context.logLine(tr("Tendwell closed"));
}

void Supervisor::start()
{
    if (options.networkEnabled) {
        // A port outside the range leaves the link off and tells the problem, but the rest of the
        // start goes on: lists, children and status page do not depend on the link.
        if (const std::optional<quint16> valid = portFromSetting(options.port))
            linked->startLink(*valid);
        else
            sayServerProblem(
                QStringLiteral("Network/Port %1 is not a port number from 1 to 65535; the client link stays off")
                    .arg(options.port),
                options.logEnabled);
    }

    const Wanted wanted = readWanted();
    tracked->add(wanted.tracked);
    childKind->launch(wanted.children);
    // readWanted gathers problems without telling them; they are told here, after the usable
    // entries have been taken up.
    sayProblems(wanted.problems);

    // From here on the object counts as started: reload() does nothing while this pointer is null,
    // and the destructor decides by it as well.
    timer = new QTimer(this);
    timer->setInterval(tickMs);
    timer->setSingleShot(false);
    connect(timer, &QTimer::timeout, this, &Supervisor::checkStateProcess);
    timer->start();
    if (context.outputFileOf) {
        // Trimming has a timer of its own because the tick may stop when idle while detached
        // programs go on writing.
        auto* trim = new QTimer(this);
        connect(trim, &QTimer::timeout, this, &Supervisor::trimDetachedOutput);
        trim->start(outputTrimMs);
    }

    if (options.httpServer) {
        auto* page = new HttpServer(this);
        // Connected before control returns to the event loop, so the first tick's status already
        // reaches the page. The snapshot connection below has a cost: tickNeeded counts a listener
        // as work, and the tick then runs without pause.
        connect(this, &Supervisor::statusPublished, page, &HttpServer::setStatus);
        // The picture is made only for a page that serves it.
        if (page->isEnabled())
            connect(this, &Supervisor::snapshotPublished, page, &HttpServer::setSnapshot);
    }

    // Edits of the lists and definitions apply while Tendwell runs.
    reloadTimer = new QTimer(this);
    // The delay gathers the several events of one save into one reload. With the watcher each new
    // event starts the delay again, so the files are read after they have been quiet for
    // reloadDelayMs.
    reloadTimer->setSingleShot(true);
    reloadTimer->setInterval(reloadDelayMs);
    connect(reloadTimer, &QTimer::timeout, this, &Supervisor::reload);
#ifdef Q_OS_WIN
    // Windows keeps a watched folder from being deleted or renamed while its
    // change handle is open: there the files are looked at once a second.
    fileStamps = stampsOfFiles();
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [this] {
        const QString now = stampsOfFiles();
        // A delay already running is left alone, so here it counts from the first difference seen.
        // The new stamps are kept in either case, so one edit is not noticed again at the next
        // poll.
        if (now != fileStamps && !reloadTimer->isActive())
            reloadTimer->start();
        fileStamps = now;
    });
    poll->start(filePollMs);
#else
    watcher = new QFileSystemWatcher(this);
    // The overload without arguments has to be named, as QTimer::start can also take an interval;
    // the path that the signal carries is dropped. Starting an active timer begins its delay anew.
    connect(watcher, &QFileSystemWatcher::directoryChanged, reloadTimer, QOverload<>::of(&QTimer::start));
    connect(watcher, &QFileSystemWatcher::fileChanged, reloadTimer, QOverload<>::of(&QTimer::start));
    watchFiles();
#endif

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

// Linked clients first, then tracked programs, then children. findProgram relies on this order
// when several programs share a path; namesNow uses another order for giving out names.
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

// The handle is left out so that callers walking through many programs can fetch the names once
// and fill them in themselves. An id that no kind knows gives a default state, and state() tests
// its id before adding a handle.
appstate::AppState Supervisor::stateWithoutHandle(ProgramId id) const
{
    if (const LinkedClient* client = linked->find(id))
        return linked->stateOf(*client);
    if (const PidApp* app = tracked->find(id)) {
        appstate::AppState state = stateOf(id, appstate::Kind::Tracked, app->name, app->path, app->run);
        state.output = app->outputPath;
        return state;
    }
    if (const ChildApp* app = childKind->find(id)) {
        appstate::AppState state = stateOf(id, appstate::Kind::Child, app->name, app->path, app->run);
        state.output = app->outputPath;
        return state;
    }
    return {};
}

appstate::AppState Supervisor::state(ProgramId id) const
{
    appstate::AppState state = stateWithoutHandle(id);
    if (state.id)
        state.handle = handles().value(id);
    return state;
}

// Names are worked out at the first call after something marked them dirty and then served from
// the cache. The result is a copy, which Qt shares until one side changes, so a caller can hold it
// while the cache is made anew.
QHash<Supervisor::ProgramId, QString> Supervisor::handles() const
{
    if (!handlesDirty)
        return handleCache;
    handleCache = namesNow();
    handlesDirty = false;
    return handleCache;
}

QHash<Supervisor::ProgramId, QString> Supervisor::namesNow() const
{
    // Children, then tracked programs, then linked clients in the order they
    // came: the first of a name keeps it, the next ones get "-2", "-3" ...
    QHash<ProgramId, QString> handles;
    QSet<QString> taken;
    // The next number to try for each name: a thousand clients named NoName
    // must not each count up from 2.
    QHash<QString, int> nextNumber;
    const auto give = [&](ProgramId id, const QString& name) {
        QString handle = name;
        // With three programs named "app" the first keeps the name. For the second n goes from 0
        // to 2, giving "app-2" and leaving 3; the third starts at 3 and gets "app-3". The loop
        // also steps over a suffixed name already taken, such as a program that is itself called
        // "app-2".
        if (taken.contains(handle)) {
            int& n = nextNumber[name];
            n = qMax(n, 2);
            do
                handle = name + "-" + QString::number(n++);
            while (taken.contains(handle));
        }
        taken.insert(handle);
        handles.insert(id, handle);
    };
    for (const ChildApp& app : childKind->list())
        give(app.id, app.name);
    for (const PidApp& app : tracked->list())
        give(app.id, app.name);
    // Walked from the back, so the client at the end of the list gets the plain name before those
    // ahead of it.
    for (auto client = linked->list().crbegin(); client != linked->list().crend(); ++client)
        give(client->id, client->name);
    return handles;
}

Supervisor::ProgramId Supervisor::findProgram(const QString& nameOrPath) const
{
    // 0 stands for no program. The test also keeps an empty text from matching a program whose own
    // name is empty.
    if (nameOrPath.isEmpty())
        return 0;
    const QHash<ProgramId, QString> names = handles();
    // Handles are unique, so at most one matches and the hash's lack of order does no harm. A
    // handle wins over a path.
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        if (it.value() == nameOrPath)
            return it.key();
    // A full path names the program listed or announced with it, first in
    // the order of programs().
    const QString wanted = QFileInfo(nameOrPath).absoluteFilePath();
    for (ProgramId id : programs()) {
        // The path is compared as written and then as an absolute one, so a relative path given
        // here, taken from the working folder, also finds a program listed by its full path.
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

// The handles are fetched once for the whole picture, and each state is filled in from that copy,
// so the names in one picture belong together.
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
    // Woken before the action, since its effect may need following. If nothing comes of it, as
    // with an unknown id, the tick stops again by itself.
    wakeTick();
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

// The mark asks for one more tick even when the timer is already running: checkStateProcess clears
// it at its start and does not stop the timer if it was set again meanwhile. Before start() there
// is no timer and just the mark is set.
void Supervisor::wakeTick()
{
    tickWanted = true;
    if (timer && !timer->isActive())
        timer->start();
}

// These are the things that call for regular looks and not just for one after a change: the
// silence of linked clients, tracked programs, watched hangs and a listener that expects a picture
// each tick. A new kind of timed work must be added here, or the timer stops under it.
bool Supervisor::tickNeeded() const
{
    return !linked->list().isEmpty() || tracked->needsTick() || (hangWatch && hangWatch->watching()) ||
           isSignalConnected(QMetaMethod::fromSignal(&Supervisor::snapshotPublished));
}

// Changes are gathered in a set and told once from the event loop. Three changes of program 7 and
// one of program 9 within one event give a single programsChanged with 7 and 9, in no fixed order.
void Supervisor::noteChanged(ProgramId id)
{
    wakeTick();
    changedIds.insert(id);
    if (changesQueued)
        return;
    changesQueued = true;
    // The queued call belongs to this object, so Qt drops it if the object is destroyed first.
    QMetaObject::invokeMethod(this, &Supervisor::publishChanges, Qt::QueuedConnection);
}

void Supervisor::noteRemoved(ProgramId id)
{
    wakeTick();
    handlesDirty = true;
    // A gathered change of this program is forgotten, so that programsChanged does not name it
    // after programRemoved. If that empties the set, the call already queued finds nothing and
    // returns.
    changedIds.remove(id);
    emit programRemoved(id);
}

void Supervisor::publishChanges()
{
    // Cleared first, and the set is emptied before the emit below: a change caused by a receiver
    // then queues a round of its own and is neither lost nor wiped.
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

// The wish for a further tick is cleared before the checks, so a wakeTick that comes while they
// run still counts at the end, where the timer may be stopped.
void Supervisor::checkStateProcess()
{
    // The names are gathered into the lists of the last tick, filled again in
    // place: while the programs stay the same nothing is allocated, and the
    // status is made and published only when it changes.
    tickWanted = false;
    StatusNames& now = statusNames[0];
    for (QStringList* names : {&now.clientPaths, &now.trackedNames, &now.childPaths})
        names->erase(names->begin(), names->end());
    linked->checkFrozenClients(now.clientPaths, timer ? timer->interval() : tickMs);
    tracked->check();
    hangWatch->tick();

    // Gathered after the checks above, so that programs they add or drop already show in this
    // tick's status.
    for (const PidApp& app : tracked->list())
        now.trackedNames << app.processName;
    for (const ChildApp& app : childKind->list())
        now.childPaths << app.path;
    StatusNames& published = statusNames[1];
    // statusSent lets the first status go out even when nothing is listed, as empty lists would
    // otherwise equal the empty ones held as published.
    if (!statusSent || now.clientPaths != published.clientPaths || now.trackedNames != published.trackedNames ||
        now.childPaths != published.childPaths) {
        emit statusPublished(status::buildStatus(now.clientPaths, now.trackedNames, now.childPaths));
        statusSent = true;
        // The names just published become the ones to compare with, and the older lists are reused
        // as working space. now and published refer to the two slots, so after the swap each names
        // the other's content.
        std::swap(statusNames[0], statusNames[1]);
        tickWanted = true; // the next tick sees it settled
    }
    if (isSignalConnected(QMetaMethod::fromSignal(&Supervisor::snapshotPublished)))
        emit snapshotPublished(snapshot());
    // When the last linked client goes and nothing else needs the tick, one tick publishes the
    // shorter list and sets the mark; the next finds the lists equal and stops the timer.
    if (timer && !tickWanted && !tickNeeded())
        timer->stop();
}

void Supervisor::trimDetachedOutput()
{
    // Programs that run detached write into their files themselves: their
    // sizes are looked at every few seconds.
    QSet<QString> files;
    // The paths go into a set, so a file that several programs share is looked at once in each
    // round.
    for (const PidApp& app : tracked->list())
        if (!app.outputPath.isEmpty())
            files.insert(app.outputPath);
    for (const QString& file : linked->outputFiles())
        if (!file.isEmpty())
            files.insert(file);
    for (const QString& file : qAsConst(files))
        programoutput::rotateIfFull(file, context.outputLimits);
}

QString Supervisor::listPath(appstate::Kind kind) const
{
    // Kinds other than Tracked get the child list, so a caller must not ask for the list of a
    // linked client.
    return options.dataFolder + (kind == appstate::Kind::Tracked ? "/extern(pid).txt" : "/extern(child).txt");
}

QString Supervisor::definitionsPath() const
{
    return options.dataFolder + "/" + definitions::fileName();
}

namespace {

// The words of a watch-list line. On Windows the program's path has its
// %VARIABLES% put in; a line that names a variable without a value is not
// used (its path as written could start some other program) and `problems`
// says why.
std::optional<watchlist::WatchLine> listedWords(const QString& file, const watchlist::Entry& entry,
                                                QStringList& problems)
{
    watchlist::WatchLine words = watchlist::parseWatchLine(entry.text);
#ifdef Q_OS_WIN
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The lookup tells a variable that is not set from one with an empty value: the first makes
    // the line unusable, the second is put in as it is.
    const watchlist::Expansion expansion =
        watchlist::expandVariables(words.first, [&environment](const QString& name) -> std::optional<QString> {
            if (!environment.contains(name))
                return std::nullopt;
            return environment.value(name);
        });
    if (!expansion.undefined.isEmpty()) {
        // The joined names get their percent signs back: A and B without a value read "%A%, %B%".
        problems << QStringLiteral("%1 line %2: %3 is not set, so \"%4\" names no program; the line is not used")
                        .arg(file, QString::number(entry.line), "%" + expansion.undefined.join("%, %") + "%",
                             words.first);
        return std::nullopt;
    }
    words.first = expansion.text;
#else
    Q_UNUSED(file)
    Q_UNUSED(problems)
#endif
    return words;
}

} // namespace

// Reads the three files and changes nothing that runs, so start() can launch the result and
// reload() can compare it first. An entry that cannot be used is left out and leaves a text in
// problems; the others are still taken.
Supervisor::Wanted Supervisor::readWanted() const
{
    Wanted wanted;
    for (const watchlist::Entry& entry : watchlist::readEntries(listPath(appstate::Kind::Tracked))) {
        const std::optional<watchlist::WatchLine> words = listedWords("extern(pid).txt", entry, wanted.problems);
        if (!words)
            continue;
        PidApp app = watchlist::pidAppFromWords(*words);
        // The line number lets unlist find the entry in its file later and lets reload notice that
        // it has moved.
        app.listLine = entry.line;
        app.definition.origin = QStringLiteral("extern(pid).txt line %1").arg(entry.line);
        wanted.tracked << app;
    }
    for (const watchlist::Entry& entry : watchlist::readEntries(listPath(appstate::Kind::Child))) {
        const std::optional<watchlist::WatchLine> words = listedWords("extern(child).txt", entry, wanted.problems);
        if (!words)
            continue;
        ChildApp app = watchlist::childAppFromWords(*words);
        app.listLine = entry.line;
        app.definition.origin = QStringLiteral("extern(child).txt line %1").arg(entry.line);
        // A notice does not drop the line: the child is still added below.
        const QString notice = watchlist::secondWordNotice("extern(child).txt", entry.line, entry.text);
        if (!notice.isEmpty())
            wanted.problems << notice;
        wanted.children << app;
    }
    const definitions::ReadResult defined = definitions::read(definitionsPath());
    wanted.problems << defined.problems;
    for (const definitions::Program& program : defined.programs) {
        if (program.kind == appstate::Kind::Tracked) {
            PidApp app;
            app.name = program.name;
            app.path = program.program;
            // A definition may leave out the process name; the program's file name then stands in,
            // so "/opt/bin/app" is tracked as "app".
            app.processName =
                program.processName.isEmpty() ? watchlist::fileName(program.program) : program.processName;
            app.definition = program;
            app.defined = true;
            wanted.tracked << app;
        } else {
            ChildApp app;
            app.name = program.name;
            app.path = program.program;
            // The flag tells just Always from the rest; the rule itself stays available in the
            // definition copied below.
            app.restartOnExit = program.restart == definitions::RestartRule::Always;
            app.definition = program;
            app.defined = true;
            wanted.children << app;
        }
    }
    return wanted;
}

// reload reads the files whole, so a mistake left in them turns up each time. Each text is told
// once in this object's lifetime; the same mistake on another line has another text and is told
// again.
void Supervisor::sayProblems(const QStringList& problems)
{
    for (const QString& problem : problems) {
        if (saidProblems.contains(problem))
            continue;
        saidProblems.insert(problem);
        sayServerProblem(problem, options.logEnabled);
        emit noticed(problem);
    }
}

// Each file has its own place in the text, so one that appears, vanishes or changes in size or
// time makes it differ. A child list of 120 bytes with the other two files absent gives "120
// 5000;-;-;" for a time of 5000.
QString Supervisor::stampsOfFiles() const
{
    QString stamps;
    for (const QString& file :
         {listPath(appstate::Kind::Child), listPath(appstate::Kind::Tracked), definitionsPath()}) {
        const QFileInfo info(file);
        stamps += info.exists() ? QStringLiteral("%1 %2;").arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch())
                                : QStringLiteral("-;");
    }
    return stamps;
}

void Supervisor::watchFiles()
{
    // Null where the files are polled instead, and before start().
    if (!watcher)
        return;
    // Editors often write a new file and rename it over the old one: the
    // folder is watched for that, the files for edits in place.
    QStringList paths{options.dataFolder};
    for (const QString& file : {listPath(appstate::Kind::Child), listPath(appstate::Kind::Tracked), definitionsPath()})
        if (QFileInfo::exists(file))
            paths << file;
    // Called again after each reload, because QFileSystemWatcher stops watching a file that was
    // deleted or replaced, and a list may have been created since. Paths still watched are not
    // added twice.
    const QStringList watched = watcher->files() + watcher->directories();
    for (const QString& path : paths)
        if (!watched.contains(path))
            watcher->addPath(path);
}

namespace {

// The same program of the same source: a watch-list line by its meaning, a
// defined program by its name.
template <typename App> bool sameEntry(const App& a, const App& b)
{
    // A watch-list line and a defined program do not match even if they start the same thing. A
    // defined program whose settings changed still matches by name and can be redefined; a
    // watch-list line with another meaning counts as one entry gone and another come.
    return a.defined == b.defined && (a.defined ? a.name == b.name : a.definition == b.definition);
}

// Which existing records stay (and which of them change), which go, which come.
template <typename App> struct Difference
{
    QVector<QPair<appstate::ProgramId, App>> kept; // with what the files say now
    QVector<appstate::ProgramId> removed;
    QVector<App> added;
};

// Each existing record can be matched once, so equal lines are counted and not merged. Existing A,
// A against wanted A keeps the first and removes the second; existing A against wanted A, A keeps
// one and adds one.
template <typename App> Difference<App> difference(const QList<App>& existing, const QVector<App>& wanted)
{
    Difference<App> result;
    QVector<bool> used(existing.size(), false);
    for (const App& app : wanted) {
        int match = -1;
        for (int i = 0; i < existing.size() && match < 0; ++i)
            if (!used.at(i) && sameEntry(existing.at(i), app))
                match = i;
        if (match < 0) {
            result.added << app;
            continue;
        }
        used[match] = true;
        result.kept << qMakePair(existing.at(match).id, app);
    }
    for (int i = 0; i < existing.size(); ++i)
        if (!used.at(i))
            result.removed << existing.at(i).id;
    return result;
}

} // namespace

QStringList Supervisor::reload()
{
    if (!timer)
        return {};       // not started
    handlesDirty = true; // a redefined program may have a new name
    wakeTick();
    const Wanted wanted = readWanted();

    // The difference holds ids and copies of records, not pointers into the list, so the list may
    // change while it is applied. That is why each kept record is looked up by its id again below.
    const Difference<PidApp> trackedChange = difference(tracked->list(), wanted.tracked);
    for (appstate::ProgramId id : trackedChange.removed)
        tracked->remove(id);
    for (const auto& kept : trackedChange.kept) {
        const PidApp* app = tracked->find(kept.first);
        // A changed definition replaces the record's settings. When just the place differs, as
        // when a line put in above moves an entry from 3 to 4, the number is corrected and the
        // program is otherwise left alone.
        if (app->definition != kept.second.definition)
            tracked->redefine(kept.first, kept.second);
        else if (app->listLine != kept.second.listLine)
            tracked->relocate(kept.first, kept.second.listLine);
    }
    tracked->add(trackedChange.added);

    // Children go through the same steps, except that entries without a record are first held
    // against the finished ones before being launched.
    const Difference<ChildApp> childChange = difference(childKind->list(), wanted.children);
    for (appstate::ProgramId id : childChange.removed)
        childKind->remove(id);
    for (const auto& kept : childChange.kept) {
        const ChildApp* app = childKind->find(kept.first);
        if (app->definition != kept.second.definition)
            childKind->redefine(kept.first, kept.second);
        else if (app->listLine != kept.second.listLine)
            childKind->relocate(kept.first, kept.second.listLine);
    }
    // A line whose child ended for good stays done while the line is there.
    QList<ChildApp>& finished = childKind->finished();
    QVector<bool> stillListed(finished.size(), false);
    QVector<ChildApp> added;
    // A line that matches a finished child is not launched again, and its record takes over the
    // current line number. stillListed keeps two equal lines from claiming the same finished
    // record.
    for (const ChildApp& app : childChange.added) {
        int match = -1;
        for (int i = 0; i < finished.size() && match < 0; ++i)
            if (!stillListed.at(i) && sameEntry(finished.at(i), app))
                match = i;
        if (match < 0) {
            added << app;
            continue;
        }
        stillListed[match] = true;
        finished[match].listLine = app.listLine;
    }
    // A finished child whose line is gone is forgotten, so putting the line back later launches it
    // again. Going from the end keeps the indexes still to come in step with stillListed while
    // records are removed.
    for (int i = finished.size() - 1; i >= 0; --i)
        if (!stillListed.at(i))
            finished.removeAt(i);
    childKind->launch(added);

    sayProblems(wanted.problems);
    watchFiles();
    // Returned in full, including problems told earlier, because addProgram searches them for the
    // reason its program was not taken.
    return wanted.problems;
}

// Saves the definition and lets reload start the program, so that what runs comes from the file.
// Returns the new id, or 0 with the reason in error, which may be null.
Supervisor::ProgramId Supervisor::addProgram(const definitions::Program& program, QString* error)
{
    definitions::Program named = program;
    named.name = program.name.trimmed().isEmpty() ? watchlist::fileName(program.program) : program.name.trimmed();
    const auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return ProgramId(0);
    };
    if (program.program.trimmed().isEmpty())
        return fail(tr("no program given"));
    // The name is held against handles and paths, so a numbered handle such as "app-2" counts as
    // taken too.
    if (findProgram(named.name))
        return fail(tr("a program named %1 exists").arg(named.name));
    if (!definitions::save(definitionsPath(), named, error))
        return 0;
    const QStringList problems = reload();
    const ProgramId id = findProgram(named.name);
    // The group was written, but reading it back gave no program. A problem that mentions the
    // group's name in brackets is the best explanation to hand on.
    if (!id) {
        for (const QString& problem : problems)
            if (problem.contains("[" + named.name + "]"))
                return fail(problem);
        return fail(tr("%1 was saved but is not listed").arg(named.name));
    }
    return id;
}

bool Supervisor::removeListLine(appstate::Kind kind, int line, QString* error)
{
    QFile file(listPath(kind));
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = tr("%1 cannot be read").arg(file.fileName());
        return false;
    }
    const QByteArray content = file.readAll();
    // Closed before the new content replaces it, as Windows can refuse to replace a file that is
    // still open.
    file.close();
    QSaveFile out(listPath(kind));
    // QSaveFile writes to a temporary file and puts it in place at commit. If opening or writing
    // fails, commit is not reached and the old list stays as it was.
    if (!out.open(QIODevice::WriteOnly) || out.write(watchlist::withoutLine(content, line)) < 0 || !out.commit()) {
        if (error)
            *error = tr("%1 cannot be written").arg(out.fileName());
        return false;
    }
    return true;
}

// Gives a copy, so it stays valid after reload has removed the record. Linked clients have no
// entry in a file and give nothing, which callers take as a program that cannot be edited or
// unlisted.
std::optional<Supervisor::Listing> Supervisor::listingOf(ProgramId id) const
{
    const auto listing = [](appstate::Kind kind, const auto& app) {
        return Listing{kind, app.name, app.defined, app.listLine, app.definition};
    };
    if (const ChildApp* app = childKind->find(id))
        return listing(appstate::Kind::Child, *app);
    if (const PidApp* app = tracked->find(id))
        return listing(appstate::Kind::Tracked, *app);
    return std::nullopt;
}

// Changes just the file. The program itself goes on until a reload finds that its entry is
// missing.
bool Supervisor::unlist(const Listing& listing, QString* error)
{
    return listing.defined ? definitions::remove(definitionsPath(), listing.name, error)
                           : removeListLine(listing.kind, listing.listLine, error);
}

bool Supervisor::removeProgram(ProgramId id, QString* error)
{
    const auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    const std::optional<Listing> listing = listingOf(id);
    if (!listing)
        return fail(linked->find(id) ? tr("a linked client is not listed anywhere; stop it instead")
                                     : tr("no such program"));
    if (!unlist(*listing, error))
        return false;
    // Removes the program's record, now that no entry matches it, and corrects the line numbers of
    // entries that have moved, which the next removal by line depends on.
    reload();
    return true;
}

std::optional<definitions::Program> Supervisor::definition(ProgramId id) const
{
    std::optional<Listing> listing = listingOf(id);
    if (!listing)
        return std::nullopt;
    // A watch-list entry is handed out without a name. If it comes back to updateProgram that way,
    // the program's file name becomes its name.
    listing->definition.name = listing->defined ? listing->name : QString();
    return listing->definition;
}

bool Supervisor::updateProgram(ProgramId id, const definitions::Program& program, QString* error)
{
    const auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (program.program.trimmed().isEmpty())
        return fail(tr("no program given"));
    definitions::Program named = program;
    named.name = program.name.trimmed().isEmpty() ? watchlist::fileName(program.program) : program.name.trimmed();
    const ProgramId holder = findProgram(named.name);
    // The program being edited may hold the name itself, so saving it under its present name is
    // allowed. The checks on program, name and listing all come before a file is touched.
    if (holder && holder != id)
        return fail(tr("a program named %1 exists").arg(named.name));
    // The old entry goes where it was (its group, or its watch-list line),
    // the new one is a defined program; a group of the same name is saved over.
    const std::optional<Listing> listing = listingOf(id);
    if (!listing)
        return fail(tr("only listed programs can be edited"));
    // A defined program that keeps its name is saved over its group. One renamed from "a" to "b"
    // loses group "a" first, and a watch-list entry loses its line and becomes a defined program.
    if ((!listing->defined || listing->name != named.name) && !unlist(*listing, error))
        return false;
    if (!definitions::save(definitionsPath(), named, error))
        return false;
    // With the name unchanged, reload matches the existing record and redefines it under the same
    // id. A renamed program or a former watch-list line matches nothing, so the old record is
    // removed and a new one added.
    reload();
    return true;
}
