#pragma once

#include "supervision/appstate.h"

#include <QHash>
#include <QIcon>
#include <QString>
#include <QVector>
#include <limits>

// What asks for the user's attention in the notification area: the tray
// icon's look and tooltip, and the desktop notifications of a program that
// starts failing or recovers. Everything but the icon's drawing is pure: the
// programs' states and the time come in as arguments.
namespace attention {

// The longest tooltip of the tray icon: Windows shows no more than 127
// characters; elsewhere a few lines are enough.
#ifdef Q_OS_WIN
constexpr int maxToolTipLength = 127;
#else
constexpr int maxToolTipLength = 400;
#endif
// Failing programs named in the tooltip, at most.
constexpr int maxToolTipPrograms = 8;

// What the tray icon shows.
struct TrayLook
{
    bool failing = false; // some program fails now: the icon carries its badge
    QString toolTip;
};

// The tray icon's look for these programs (in the window's order). The
// tooltip's first line counts them by state, "Tendwell: 5 programs: 4
// running, 1 restarting"; each failing program follows on a line of its own,
// "kiosk-display: restarting, 6 restarts", as many as fit in `maxLength`
// characters (and maxToolTipPrograms), then "and 3 more".
TrayLook trayLook(const QVector<appstate::AppState>& apps, int maxLength = maxToolTipLength);

// How a failing program fails, in a few words: "restarting, 6 restarts",
// "failed to start, 2 restarts", "exited with code 3"; empty for one that
// does not fail.
QString troubleText(const appstate::AppState& app);

// The normal icon with a red badge in its lower right corner, at the usual
// tray sizes.
QIcon withFailureBadge(const QIcon& icon);

// One notification to give: a program started failing, or it recovered.
struct Notice
{
    appstate::ProgramId id = 0;
    QString name;
    bool failing = false; // true: it started failing; false: it recovered
    QString detail;       // troubleText() when failing, else "running again, 6 restarts"
};

struct Rules
{
    // A program is told about at most once in this long; what changes
    // meanwhile is told when the time has passed, if it still holds.
    qint64 perProgramMs = 60000;
    // At most one notification in this long, whatever the number of programs:
    // what becomes due meanwhile is said together in the next one.
    qint64 betweenNotificationsMs = 5000;
    // A failing program has recovered once it has run this long without an end.
    qint64 recoveredAfterMs = 30000;
};

// Decides when to notify. look() is given every program's state and the
// moment (monotonic ms) and answers the notices due then; a program the user
// stops or that ends cleanly leaves its trouble without a word, and one that
// is gone is forgotten.
class Notifier
{
public:
    explicit Notifier(const Rules& rules = {}) : rules(rules) {}
    void setRules(const Rules& newRules) { rules = newRules; }

    // The notices due at `nowMs`, in the programs' order.
    QVector<Notice> look(const QVector<appstate::AppState>& apps, qint64 nowMs);
    // The moment (ms, same clock) of the next look that may give a notice
    // although nothing changes before it (a recovery, a notice held back);
    // -1 when none.
    qint64 nextLookAtMs() const { return nextLook; }

private:
    static constexpr qint64 never = std::numeric_limits<qint64>::min();
    struct Watch
    {
        bool failing = false;     // in trouble now (until it has recovered)
        bool toldFailing = false; // what the user was last told
        qint64 lastNoticeMs = never;
        QDateTime runUpSince;       // the run it is in, while running
        qint64 runningSinceMs = -1; // when that run was first seen
    };

    Rules rules;
    QHash<appstate::ProgramId, Watch> watches;
    qint64 lastNotificationMs = never;
    qint64 nextLook = -1;
};

// The one notification for the notices of one look.
struct Message
{
    QString title; // "kiosk-display is failing", "2 programs are failing, 1 recovered"
    QString text;  // the detail, or one line per program (at most five, then "and 3 more")
};
Message messageOf(const QVector<Notice>& notices);

} // namespace attention
