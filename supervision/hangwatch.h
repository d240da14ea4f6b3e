#pragma once

#include "supervision/appstate.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <memory>

class ChildApps;
class QThread;
class EngineContext;
class TrackedApps;
namespace platform {
class WindowPinger;
}

// The file a dump of hung program `name` goes to in `folder`, at local time
// `when`: "<name>_hung_yyyyMMdd_hhmmss.dmp", the name's characters other
// than letters, digits, '.', '-' and '_' written as '_'.
QString hangDumpPath(const QString& folder, const QString& name, const QDateTime& when);

// Watches the windows of the children and tracked programs that have a hang
// time-out (hang-timeout= of programs.ini): every few seconds each one's
// top-level windows are asked whether they answer (platform/hungwindow.h);
// one whose window has not answered for its time-out is ended and started
// again, after a dump of it into `dumpFolder` (empty: no dump). Programs
// without a time-out cost nothing: the window system is not even opened.
class HangWatch : public QObject
{
    Q_OBJECT

public:
    HangWatch(EngineContext& context, ChildApps* children, TrackedApps* tracked, const QString& dumpFolder,
              QObject* parent = nullptr);
    // Waits for a dump still being written.
    ~HangWatch() override;

    // One engine tick; looks at the windows every lookEveryMs.
    void tick();
    // Whether any program asks for its windows to be watched, which keeps the
    // engine's tick going.
    bool watching() const;

    static constexpr int lookEveryMs = 2000;

private:
    void look();
    // Dumps it first when dumps are on, then ends it.
    void onHung(appstate::Kind kind, appstate::ProgramId id, const QString& name, qint64 pid, int silentS);
    void end(appstate::Kind kind, appstate::ProgramId id, qint64 pid, int silentS);

    EngineContext& context;
    ChildApps* children;
    TrackedApps* tracked;
    const QString dumpFolder;
    std::unique_ptr<platform::WindowPinger> pinger;
    qint64 lastLookMs = -1;
    QHash<appstate::ProgramId, QThread*> dumping; // programs whose dump is being written
    bool unavailableSaid = false;
};
