#pragma once

#include "log/linecoalescer.h"
#include "supervision/appstate.h"
#include "supervision/records.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <array>
#include <functional>

class EngineContext;
class LinkServer;
struct LinkDecodeResult;

// The programs that link to Tendwell over the client link: their records
// while connected, the freeze test that ends the silent ones, and the restart
// queue that starts again those that went down.
class LinkedClients : public QObject
{
    Q_OBJECT

public:
    // The output files of the programs it started again (they write into them themselves).
    QList<QString> outputFiles() const { return clientOutputs.values(); }
    // `isListed(absolutePath)` tells a program that a watch list supervises:
    // it is brought back by its own kind, never by the restart queue.
    LinkedClients(EngineContext& context, std::function<bool(const QString&)> isListed, QObject* parent = nullptr);
    ~LinkedClients() override;

    // Listening starts and stops; accepted clients stay supervised either way.
    bool startLink(quint16 port);
    void stopLink();
    bool isLinkRunning() const { return linkRunning; }
    quint16 linkPort() const { return quint16(port); }
    void setPort(int newPort) { port = newPort; }

    // One tick's freeze test, `intervalMs` after the last one; appends each
    // visited client's path to `clientPaths` (one ended in this tick included).
    // Between ticks, each client is also judged at its own deadline (last
    // heard plus its time-out), by one timer for all of them.
    void checkFrozenClients(QStringList& clientPaths, qint64 intervalMs);

    const QList<LinkedClient>& list() const { return linkedClients; }
    const QList<LinkedClient>& pending() const { return pendingRestart; }
    const LinkedClient* find(appstate::ProgramId id) const;
    appstate::AppState stateOf(const LinkedClient& client) const;
    bool act(appstate::ProgramId id, appstate::Action action);
    // When linked client `i` was last heard, in ms of linkClockMs(); -1 when unknown.
    qint64 lastHeardMs(int i) const;
    qint64 linkClockMs() const;
    appstate::Counters counters() const;

    // Closes the link and forgets every client: nothing is supervised after this.
    void close();
    // Writes the counts of lines held back (see logRepeated()) now, due or not:
    // at the end of the run, so that none is lost.
    void flushLog();

signals:
    void added(appstate::ProgramId id);
    void changed(appstate::ProgramId id);
    void removed(appstate::ProgramId id);
    // It announced itself: its name is now its program's.
    void renamed(appstate::ProgramId id);
    void linkRunningChanged(bool running);

private slots:
    void checkPendingList();
    // The earliest deadline has come: the clients are judged now.
    void checkDeadlines();

private:
    int indexOf(qintptr connection) const;
    int indexOf(appstate::ProgramId id) const;
    // A new connection, a valid Parameters or Disconnect of one, and its end.
    void addLinkedClient(qintptr connection);
    void handleLinkMessage(qintptr connection, const LinkDecodeResult& message);
    void closeLinkedClient(qintptr connection);
    // Whether an announcement of `pid` that failed the peer check comes from
    // a client of ours that has ended since it sent it.
    bool endedRightAfterAnnouncing(qintptr connection, qint64 pid) const;
    // Removes client `i`'s record and row and closes its connection.
    void dropLinkedClient(int i);
    // Queues a client that went down (frozen, dropped, restarted) to be started again.
    void queueRestart(LinkedClient client, appstate::LastEnd::Way way, bool askedByUser = false);
    void heartbeatsChanged();
    // Reads what is pending and ends the frozen and the unannounced; appends
    // each visited client's path to `clientPaths` when given.
    void judgeClients(QStringList* clientPaths);
    // Arms the deadline timer for the earliest deadline of every client.
    void armEarliestDeadline();
    // Arms it for `dueMs` (of linkClockMs()) unless it is armed earlier already.
    void armDeadline(qint64 dueMs);
    // Looks at the restart queue in `delayMs`, unless it is looked at sooner already.
    void schedulePendingCheck(qint64 delayMs);

    // Lines that come once per connection, which a client can make come
    // without limit: the first few of a minute are logged, the rest counted
    // and logged as one line a minute.
    enum class Repeated
    {
        Accepted,    // a connection was accepted
        Unannounced, // one ended (closed or silent) without announcing anything
        Rejected,    // an announcement failed the peer check
    };
    void logRepeated(Repeated kind, const QStringList& lines);
    void logDueSummaries(bool all);

    EngineContext& context;
    std::array<LineCoalescer, 3> repeatedLines{{{10, 60000}, {10, 60000}, {10, 60000}}};
    QTimer summaryTimer;
    std::function<bool(const QString&)> isListed;
    LinkServer* link = nullptr;
    QList<LinkedClient> linkedClients;
    mutable QHash<appstate::ProgramId, int> indexById; // rebuilt when the list changed
    mutable bool indexDirty = true;
    QList<LinkedClient> pendingRestart;
    // Restart policy of linked clients, by the absolute path they are started from.
    QHash<QString, RunRecord> clientRuns;
    // The output file of each program Tendwell started again, by its absolute path.
    QHash<QString, QString> clientOutputs;
    appstate::Counters counts;
    // One timer for every client's deadline, armed for the earliest;
    // deadlineDueMs is that moment (of linkClockMs()) while it is armed.
    QTimer deadlineTimer;
    qint64 deadlineDueMs = -1;
    qint64 tickIntervalMs = 500; // of the tick that judges too, for catchUp()
    // One timer for the restart queue; how soon it looks again while an old
    // process of a queued program still runs (it grows up to a limit).
    QTimer pendingTimer;
    qint64 stillRunningRecheckMs = 0;
    int port = 0;
    bool linkRunning = false;
    bool closing = false;
};
