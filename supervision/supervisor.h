#pragma once

#include "supervision/appstate.h"
#include "supervision/definitions.h"
#include "supervision/engine.h"
#include "supervision/records.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QVector>

class ChildApps;
class HangWatch;
class QFileSystemWatcher;
class LinkedClients;
class QTimer;
class TrackedApps;

// The supervision engine: it reads the watch lists, owns the three kinds of
// programs (children, tracked programs, linked clients), runs the 500 ms tick
// (freeze test, tracked programs, status) while it has something to do and
// publishes the status. Every
// program has an id for the whole run; views follow programs by id and keep
// their own order. Actions on one program come in through act().
class Supervisor : public QObject
{
    Q_OBJECT

public:
    using ProgramId = appstate::ProgramId;

    struct Options
    {
        QString dataFolder;          // where the two watch lists are
        bool logEnabled = false;     // hand lines to the event log
        bool networkEnabled = false; // start the client link in start()
        int port = 0;                // port of the client link
        bool httpServer = true;      // make the HTTP status page in start()
        restartpolicy::Rules restartRules;
        // Where programs' output is kept (one file each); empty: not kept.
        QString outputFolder;
        qint64 outputBytes = programoutput::defaultTotalBytes; // the bound of one program's output
        // Where a dump of a program ended for a hung window goes; empty: none is written.
        QString hangDumpFolder;
    };

    explicit Supervisor(const Options& options, QObject* parent = nullptr);
    // Logs "Tendwell closed" and ends the child applications unsupervised.
    ~Supervisor() override;

    // Starts everything in its order: the client link (when enabled), the
    // tracked list, the child list with the children's launches, the tick and
    // the HTTP status page, then logs "Tendwell started".
    void start();

    // The client link: listening starts and stops; accepted clients stay
    // supervised either way. startLink() is false when nothing listens.
    bool startLink(quint16 port);
    void stopLink();
    bool isLinkRunning() const;
    quint16 linkPort() const;

    // Every program now: linked clients (newest first), tracked programs, then
    // children, in the order of their lists.
    QVector<ProgramId> programs() const;
    bool contains(ProgramId id) const;
    // What is known of a program; an unknown id gives a state with id 0.
    appstate::AppState state(ProgramId id) const;
    // Every program's state and the counters, at this moment.
    appstate::Snapshot snapshot() const;

    // Starts, stops or restarts one program. A stopped program stays stopped
    // (no restart, no tick, no queue starts it) until it is started again.
    // False for an unknown id or an action that changes nothing.
    bool act(ProgramId id, appstate::Action action);

    // The program a user names: by its name (AppState::name, unique in the
    // run: a second "player" is "player-2") or by its full path; 0 when none.
    ProgramId findProgram(const QString& nameOrPath) const;
    // Every program's name, in programs() order.
    QStringList programNames() const;

    // Reads the watch lists and the definitions file again and applies what
    // changed: new programs start, removed ones are stopped (children) or no
    // longer watched (tracked), changed ones restart; every other program
    // keeps its process. Gives the problems found (file and line or group),
    // empty when none; a bad line leaves out that line only.
    QStringList reload();
    // Saves a new program in the definitions file and starts it (the file's
    // watcher would as well; this is at once). 0, with `error`, when it cannot.
    ProgramId addProgram(const definitions::Program& program, QString* error = nullptr);
    // Takes a program out of the file that lists it and stops it (a child) or
    // stops watching it (tracked). False, with `error`, for a linked client
    // or a file that cannot be written.
    bool removeProgram(ProgramId id, QString* error = nullptr);
    // A program's definition as it can be edited (a watch-list line gives
    // one without options); nullopt for a linked client or an unknown id.
    std::optional<definitions::Program> definition(ProgramId id) const;
    // Replaces a program's definition (saved in the definitions file) and
    // restarts it with the new one.
    bool updateProgram(ProgramId id, const definitions::Program& program, QString* error = nullptr);

    // The records, for tests.
    const QList<LinkedClient>& clients() const;
    const QList<LinkedClient>& pendingClients() const;
    const QList<PidApp>& trackedApps() const;
    const QList<ChildApp>& children() const;
    // When linked client `i` was last heard, in ms of linkClockMs(); -1 when unknown.
    qint64 clientLastHeardMs(int i) const;
    qint64 linkClockMs() const;

signals:
    void programAdded(appstate::ProgramId id, appstate::Kind kind);
    // Programs whose state changed, gathered and said once per turn of the event loop.
    void programsChanged(const QVector<appstate::ProgramId>& ids);
    void programRemoved(appstate::ProgramId id);
    void linkRunningChanged(bool running);
    // Each tick: the status object of the status page.
    void statusPublished(const QJsonObject& status);
    // A problem of a watch list or of the definitions file, said once (the
    // log and standard error have it too).
    void noticed(const QString& text);
    // Each tick, only while something is connected to it: every program's state.
    void snapshotPublished(const appstate::Snapshot& picture);

public slots:
    // One tick: the freeze test, the tracked programs, the status.
    void checkStateProcess();

private:
    static constexpr int tickMs = 500;
    // An edit of a watch list or of the definitions file is applied this long
    // after the last change seen (an editor may write a file in several steps).
    static constexpr int reloadDelayMs = 300;
    static constexpr int filePollMs = 1000; // where the files are polled (Windows)
    // Detached programs' output files are trimmed this often.
    static constexpr int outputTrimMs = 10000;
    // Keeps the output files of detached programs within their bound.
    void trimDetachedOutput();
    // The tick runs while it has something to do (a linked client to test, a
    // tracked program to look for, a status page to feed) and pauses once a
    // tick has found nothing to do; any change starts it again.
    bool tickNeeded() const;
    void wakeTick();
    bool tickWanted = false; // something changed since this tick began

    // The programs the files ask for now.
    struct Wanted
    {
        QVector<ChildApp> children;
        QVector<PidApp> tracked;
        QStringList problems;
    };
    Wanted readWanted() const;
    QString listPath(appstate::Kind kind) const;
    QString definitionsPath() const;
    // Says each problem not said before (log, standard error, window).
    void sayProblems(const QStringList& problems);
    void watchFiles();
    // Size and time of each of the three files, to tell a change where they are polled.
    QString stampsOfFiles() const;
    // Where a listed program is written: its group in programs.ini, or its
    // watch-list line.
    struct Listing
    {
        appstate::Kind kind = appstate::Kind::Child;
        QString name;
        bool defined = false;
        int listLine = 0;
        definitions::Program definition;
    };
    std::optional<Listing> listingOf(ProgramId id) const;
    // Takes the program out of the file it is written in.
    bool unlist(const Listing& listing, QString* error);
    // Takes a watch-list program out of its list, every other byte kept.
    bool removeListLine(appstate::Kind kind, int line, QString* error);

    appstate::AppState stateWithoutHandle(ProgramId id) const;
    // Every program's handle (kept until a program comes, goes or is renamed).
    QHash<ProgramId, QString> handles() const;
    QHash<ProgramId, QString> namesNow() const;
    void noteChanged(ProgramId id);
    void noteRemoved(ProgramId id);
    void publishChanges();

    Options options;
    EngineContext context;
    QDateTime startedUtc;
    LinkedClients* linked = nullptr;
    TrackedApps* tracked = nullptr;
    ChildApps* childKind = nullptr;
    HangWatch* hangWatch = nullptr;
    QTimer* timer = nullptr;
    // The names of the status object: this tick's and the published ones.
    struct StatusNames
    {
        QStringList clientPaths;
        QStringList trackedNames;
        QStringList childPaths;
    };
    StatusNames statusNames[2];
    bool statusSent = false;
    QSet<ProgramId> changedIds;
    QSet<QString> saidProblems;
    mutable QHash<ProgramId, QString> handleCache;
    mutable bool handlesDirty = true;
    QFileSystemWatcher* watcher = nullptr;
    QString fileStamps;
    QTimer* reloadTimer = nullptr;
    bool changesQueued = false;
};
