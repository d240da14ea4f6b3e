#pragma once

#include "supervision/appstate.h"
#include "supervision/records.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

// The second log line of a child's end: its exit code, or what ended it.
QString childEndDetail(const QString& path, int exitCode, QProcess::ExitStatus exitStatus);

class LinkServer;
class QTimer;
struct LinkDecodeResult;

// The supervision engine: it reads the watch lists, owns the records and the
// child processes, runs the 500 ms tick with the freeze test and the tracked
// programs, the client link and the restart queue, and publishes the status.
// It is the only writer of supervision state and logs through the log writer
// itself. Its operations are kept in topic files: supervision/ (watch lists,
// children, tracking, restart queue, tick and freeze test) and net/ (link).
//
// What a view shows comes out as rows: linked clients on top (newest first),
// then the tracked programs, then the children, in the order of their lists.
class Supervisor : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString dataFolder;          // where the two watch lists are
        bool logEnabled = false;     // hand lines to the event log
        bool networkEnabled = false; // start the client link in start()
        int port = 0;                // port of the client link
        bool httpServer = true;      // make the HTTP status page in start()
        restartpolicy::Rules restartRules;
    };
    // The options of the current settings store.
    static Options optionsFromSettings();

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
    bool isLinkRunning() const { return linkRunning; }
    quint16 linkPort() const { return quint16(port); }

    // The rows of a view: three texts ("Process", "Pid", "Last Time") and the
    // kind of program each one stands for.
    int rowCount() const;
    QStringList rowTexts(int row) const;
    appstate::Kind rowKind(int row) const;
    // What is known of the program of a row.
    appstate::AppState rowState(int row) const;
    // Every row's state and the counters, at this moment.
    appstate::Snapshot snapshot() const;

    // The records, for tests and views.
    const QList<LinkedClient>& clients() const { return linkedClients; }
    const QList<LinkedClient>& pendingClients() const { return pendingRestart; }
    const QList<PidApp>& trackedApps() const { return pidApps; }
    const QList<ChildApp>& children() const { return childApps; }
    // When linked client `i` was last heard, in ms of linkClockMs(); -1 when unknown.
    qint64 clientLastHeardMs(int i) const;
    qint64 linkClockMs() const;

signals:
    // Rows [first, first + count) were inserted or removed.
    void rowsInserted(int first, int count);
    void rowsRemoved(int first, int count);
    // Texts of existing rows changed; a view may take them when it likes.
    void rowsChanged();
    void linkRunningChanged(bool running);

public slots:
    // One tick: the freeze test, the tracked programs, the status.
    void checkStateProcess();

private slots:
    void app_started();
    void app_finished(int exitCode, QProcess::ExitStatus exitStatus);
    void app_error(QProcess::ProcessError error);
    void checkPendingList();

private:
    // Hands a line to the event log when logging is on.
    void logLine(const QString& text);

    // Row numbers of the three groups.
    int trackedRow(int index) const { return linkedClients.size() + index; }
    int childRow(int index) const { return linkedClients.size() + pidApps.size() + index; }

    // --- the runs of a program (supervisor.cpp) ---
    qint64 nowMs() const { return clock.elapsed(); }
    void noteStart(RunRecord& run);
    void noteRunning(RunRecord& run, qint64 pid);
    void noteFailedStart(RunRecord& run, const QString& reason);
    // Gives how long the run lasted, in ms (the forget-after time when unknown).
    qint64 noteEnd(RunRecord& run, appstate::LastEnd::Way way, int code);
    // Holds the program back for `delayMs` and says so once.
    void noteWaiting(RunRecord& run, qint64 delayMs, const QString& path);

    // --- listed applications (watch lists, children, tracking) ---
    void readPidList();                      // supervisor_watchlists.cpp
    void readChildList();                    // supervisor_watchlists.cpp
    void launchChildApps();                  // supervisor_children.cpp
    void startChild(ChildApp& app);          // supervisor_children.cpp
    // Starts the child again after `delayMs` (at once for 0, inside the slot
    // of its end unless it failed to start).
    void scheduleChildStart(ChildApp& app, qint64 delayMs, bool afterFailure); // supervisor_children.cpp
    void restartChild(ChildApp& app);        // supervisor_children.cpp: "Restart %1", start, show
    void stopChildApps();                    // supervisor_children.cpp
    void checkTrackedApps();                 // supervisor_tracking.cpp: one tick's tracked step
    void restartPidApp(PidApp& app);         // supervisor_tracking.cpp

    // --- linked clients (freeze test, restart queue, link) ---
    // One tick's freeze test; appends each visited client's path to `clientPaths`.
    void checkFrozenClients(QStringList& clientPaths);                       // supervisor_freeze.cpp
    void publishStatus(const QStringList& clientPaths);                      // supervisor_freeze.cpp
    // Queues a client that went down (frozen or dropped) to be started again.
    void queueRestart(LinkedClient client, appstate::LastEnd::Way way); // supervisor_restartqueue.cpp
    // The index in `linkedClients` of the record of this connection; -1 when none has it.
    int linkedClientIndex(qintptr connection) const; // net/supervisor_link.cpp
    // A new connection, a valid Parameters or Disconnect of one, and its end.
    void addLinkedClient(qintptr connection);                                    // net/supervisor_link.cpp
    void handleLinkMessage(qintptr connection, const LinkDecodeResult& message); // net/supervisor_link.cpp
    void closeLinkedClient(qintptr connection);                                  // net/supervisor_link.cpp
    // Removes client `i`'s record and row and closes its connection.
    void dropLinkedClient(int i); // net/supervisor_link.cpp

    Options options;
    QElapsedTimer clock; // monotonic: a changed wall clock moves no deadline
    QDateTime startedUtc;
    appstate::Counters counters;
    // Restart policy of linked clients, by the absolute path they are started from.
    QHash<QString, RunRecord> clientRuns;
    bool processListUnreadable = false; // said once until it can be read again
    LinkServer* link = nullptr;
    QList<LinkedClient> linkedClients;
    int port = 0;
    bool linkRunning = false;
    QList<LinkedClient> pendingRestart;
    QTimer* timer = nullptr;
    QList<PidApp> pidApps;
    QList<ChildApp> childApps;
    // Set while the engine is being destroyed: no slot may touch records then.
    bool closing = false;
    bool launching = false; // inside launchChildApps()
};
