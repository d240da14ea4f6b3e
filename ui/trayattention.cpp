/*
 * Turns the supervisor's program states into the tray's icon, tooltip and notifications. A change
 * signal only arms a short timer, so a burst ends in one refresh, which reads a full snapshot
 * instead of tracking single changes. That refresh also asks the notifier when to look again and
 * arms a second timer, so a notice can come without a further change.
 */
#include "ui/trayattention.h"

#include "supervision/supervisor.h"

#include <QSystemTrayIcon>
#include <QTimer>

namespace {

// How long a notification stays, where the desktop lets the program say.
constexpr int messageShownMs = 10000;

} // namespace

// The icon must already have its normal image here: it is copied now and put back when failures
// end.
TrayAttention::TrayAttention(const Supervisor* supervisor, QSystemTrayIcon* icon, bool notify, QObject* parent)
    : QObject(parent), supervisor(supervisor), icon(icon), notify(notify), normalIcon(icon->icon()),
      refreshTimer(new QTimer(this)), lookTimer(new QTimer(this))
{
    clock.start();
    refreshTimer->setSingleShot(true);
    refreshTimer->setInterval(refreshMs);
    lookTimer->setSingleShot(true);
    lookTimer->setTimerType(Qt::PreciseTimer);
    connect(refreshTimer, &QTimer::timeout, this, &TrayAttention::refresh);
    connect(lookTimer, &QTimer::timeout, this, &TrayAttention::refresh);
    connect(supervisor, &Supervisor::programAdded, this, &TrayAttention::markChanged);
    connect(supervisor, &Supervisor::programRemoved, this, &TrayAttention::markChanged);
    connect(supervisor, &Supervisor::programsChanged, this, &TrayAttention::markChanged);
    refresh();
}

// A running timer is not restarted, since steady changes would then postpone the refresh forever:
// changes at 0, 100 and 200 ms give one refresh at about 250 ms.
void TrayAttention::markChanged()
{
    // However often programs change, the tray follows at most every refreshMs.
    if (!refreshTimer->isActive())
        refreshTimer->start();
}

void TrayAttention::refresh()
{
    const QVector<appstate::AppState> apps = supervisor->snapshot().apps;
    const attention::TrayLook look = attention::trayLook(apps);
    if (look.failing != failing) {
        failing = look.failing;
        // The badged icon is drawn at the first failure: most runs never need it.
        if (failing && failingIcon.isNull())
            failingIcon = attention::withFailureBadge(normalIcon);
        icon->setIcon(failing ? failingIcon : normalIcon);
    }
    if (icon->toolTip() != look.toolTip)
        icon->setToolTip(look.toolTip);
    if (!notify)
        return;

    const qint64 now = clock.elapsed();
    const QVector<attention::Notice> notices = notifier.look(apps, now);
    if (!notices.isEmpty()) {
        const attention::Message message = attention::messageOf(notices);
        bool anyFailing = false;
        for (const attention::Notice& notice : notices)
            anyFailing = anyFailing || notice.failing;
        icon->showMessage(message.title, message.text,
                          anyFailing ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information, messageShownMs);
        emit notified(message.title, message.text);
    }
    const qint64 next = notifier.nextLookAtMs();
    // A negative time means no look is due. An overdue one, say next 5000 at now 5200, gives -200
    // and is raised to 0; the one-day cap keeps the wait within int, and a longer wait is simply
    // armed again by the refresh it ends in.
    if (next >= 0)
        lookTimer->start(int(qBound(qint64(0), next - now, qint64(24) * 3600 * 1000)));
    else
        lookTimer->stop();
}
