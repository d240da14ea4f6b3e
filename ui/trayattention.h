#pragma once

#include "ui/attention.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QObject>

class QSystemTrayIcon;
class QTimer;
class Supervisor;

// Keeps the tray icon telling how the supervised programs are doing: the
// normal icon, or the icon with a red badge while any program fails; a
// tooltip that sums them up; and, when notifications are on, a desktop
// notification when a program starts failing and when it recovers (see
// attention::Notifier for how often).
class TrayAttention : public QObject
{
    Q_OBJECT

public:
    // Changes of the programs are shown at most this often.
    static constexpr int refreshMs = 250;

    TrayAttention(const Supervisor* supervisor, QSystemTrayIcon* icon, bool notify, QObject* parent = nullptr);

    // For tests: shorter waits.
    void setRules(const attention::Rules& rules) { notifier.setRules(rules); }
    bool showsFailure() const { return failing; }

signals:
    // A notification was given (also where the desktop cannot show it).
    void notified(const QString& title, const QString& text);

private:
    void markChanged();
    void refresh();

    const Supervisor* supervisor;
    QSystemTrayIcon* icon;
    const bool notify;
    QIcon normalIcon;
    QIcon failingIcon; // drawn at the first failure
    bool failing = false;
    QTimer* refreshTimer;
    QTimer* lookTimer; // a recovery or a notice held back is due without a change
    QElapsedTimer clock;
    attention::Notifier notifier;
};
