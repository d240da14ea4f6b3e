/*
 * Turns the states of supervised programs into what the user is shown: a tooltip, an icon badge
 * and notifications. trayLook() counts the programs by group and lists the failing ones.
 * Notifier::look() compares each program with what was last told about it and returns the changes
 * now due, which messageOf() joins into one message. Both trayLook() and look() take the words for
 * a failure from troubleText(). Only the Notifier carries state between calls: a watch per
 * program, the time of the last notification and the time at which another look is needed.
 */
#include "ui/attention.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPixmap>
#include <QStringList>

namespace attention {
namespace {

QString tr(const char* text)
{
    return QCoreApplication::translate("attention", text);
}

// A longer text is cut to length - 1 characters plus the one-character ellipsis, so it ends up
// exactly as long as allowed: 32 gives 31 characters and the ellipsis. The length must be at least
// 1.
QString elided(const QString& text, int length)
{
    return text.size() > length ? text.left(length - 1) + QChar(0x2026) : text;
}

// The name a user acts on it by (unique in the run), else the shown one.
QString nameOf(const appstate::AppState& app)
{
    return app.handle.isEmpty() ? app.name : app.handle;
}

QString restartsText(int restarts)
{
    return restarts == 1 ? tr("1 restart") : tr("%1 restarts").arg(restarts);
}

// A program that nobody wants running now: stopped by the user, or ended
// cleanly for good.
bool isHeldOnPurpose(const appstate::AppState& app)
{
    using appstate::RunState;
    return app.state == RunState::Stopped || app.state == RunState::Stopping ||
           (app.state == RunState::Exited && appstate::isCleanEnd(app.lastEnd));
}

// The tooltip's groups, in the order they are counted.
enum Group
{
    // The values start at 0 and run without gaps, since trayLook() uses them as indexes into its
    // counts and GroupCount as the array's size.
    Running,
    Starting,
    Restarting,
    FailedStart,
    ExitedInError,
    Stopped,
    ExitedCleanly,
    GroupCount
};

Group groupOf(const appstate::AppState& app)
{
    using appstate::RunState;
    switch (app.state) {
    case RunState::Running:
        return Running;
    case RunState::Starting:
        return Starting;
    case RunState::Waiting:
        return Restarting;
    case RunState::Failed:
        return FailedStart;
    case RunState::Stopping:
    case RunState::Stopped:
        return Stopped;
    case RunState::Exited:
        return appstate::isCleanEnd(app.lastEnd) ? ExitedCleanly : ExitedInError;
    }
    // Reached only by a value outside the cases above; with no default in the switch, a compiler
    // can warn about a state added later.
    return Starting;
}

QString groupText(Group group, int count)
{
    switch (group) {
    case Running:
        return tr("%1 running").arg(count);
    case Starting:
        return tr("%1 starting").arg(count);
    case Restarting:
        return tr("%1 restarting").arg(count);
    case FailedStart:
        return tr("%1 failed to start").arg(count);
    case ExitedInError:
        return tr("%1 exited with an error").arg(count);
    case Stopped:
        return tr("%1 stopped").arg(count);
    case ExitedCleanly:
        return tr("%1 exited").arg(count);
    case GroupCount:
        break;
    }
    return QString();
}

QString moreText(int count)
{
    return tr("and %1 more").arg(count);
}

// A program's name in a tooltip or a notification: long paths are cut.
constexpr int maxNameLength = 32;
// One line of a failing program in the tooltip.
constexpr int maxLineLength = 60;
// Programs named in one notification about several.
constexpr int maxMessageLines = 5;

} // namespace

// Empty for a program that is not failing. Waiting and Failed are worded from the state itself;
// for the others the way the last run ended decides.
QString troubleText(const appstate::AppState& app)
{
    if (!appstate::isFailing(app))
        return QString();
    using Way = appstate::LastEnd::Way;
    switch (app.state) {
    case appstate::RunState::Waiting:
        return tr("restarting, %1").arg(restartsText(app.restarts));
    case appstate::RunState::Failed:
        return app.failure.isEmpty() ? tr("failed to start") : tr("failed to start: %1").arg(app.failure);
    default:
        break;
    }
    switch (app.lastEnd.way) {
    case Way::Exit:
        return tr("exited with code %1").arg(appstate::codeText(app.lastEnd));
    case Way::Signal:
        return tr("ended by signal %1").arg(appstate::codeText(app.lastEnd));
    case Way::Exception:
        return tr("crashed with code %1").arg(appstate::codeText(app.lastEnd));
    case Way::Frozen:
        return tr("froze and was ended");
    case Way::Unresponsive:
        return tr("window not responding, ended");
    default:
        return tr("ended");
    }
}

TrayLook trayLook(const QVector<appstate::AppState>& apps, int maxLength)
{
    TrayLook look;
    int counts[GroupCount] = {};
    QVector<const appstate::AppState*> failing;
    for (const appstate::AppState& app : apps) {
        ++counts[groupOf(app)];
        if (appstate::isFailing(app))
            failing << &app;
    }
    look.failing = !failing.isEmpty();

    QString header;
    if (apps.isEmpty()) {
        header = tr("Tendwell: no programs");
    } else {
        QStringList groups;
        for (int group = 0; group < GroupCount; ++group)
            if (counts[group] > 0)
                groups << groupText(Group(group), counts[group]);
        const QString counted = apps.size() == 1 ? tr("1 program") : tr("%1 programs").arg(apps.size());
        header = tr("Tendwell: %1: %2").arg(counted, groups.join(QStringLiteral(", ")));
    }

    // Each failing program on a line of its own while they fit, then how many more.
    QString text = header;
    int shown = 0;
    for (const appstate::AppState* app : qAsConst(failing)) {
        // The name is cut before the whole line is, so a long path cannot push the reason out: 32
        // characters of name and 2 of separator leave 26 of the 60.
        const QString line =
            elided(elided(nameOf(*app), maxNameLength) + QStringLiteral(": ") + troubleText(*app), maxLineLength);
        const int left = failing.size() - shown - 1;
        // While others would remain, space for the "and N more" line and its line break is kept
        // free. With 3 failing and 1 shown, left is 1; for the last program nothing needs to be
        // reserved.
        const int room = left > 0 ? moreText(left).size() + 1 : 0;
        if (shown == maxToolTipPrograms || text.size() + 1 + line.size() + room > maxLength)
            break;
        text += '\n' + line;
        ++shown;
    }
    if (shown < failing.size())
        text += '\n' + moreText(failing.size() - shown);
    // Needed when the header, alone or with the closing count, is already longer than maxLength:
    // the loop checks only the program lines.
    look.toolTip = elided(text, maxLength);
    return look;
}

QIcon withFailureBadge(const QIcon& icon)
{
    QIcon badged;
    for (const int size : {16, 22, 24, 32, 48, 64, 128}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        icon.paint(&painter, QRect(0, 0, size, size));
        // A red disc with a white rim and a white "!", a little over half the icon wide.
        const qreal diameter = size * 0.58;
        // The disc sits in the bottom right corner: at size 16 its diameter is 9.28, so it starts
        // 6.72 from the left and the top.
        const QRectF disc(size - diameter, size - diameter, diameter, diameter);
        painter.setPen(QPen(Qt::white, qMax<qreal>(1.0, size / 16.0)));
        painter.setBrush(QColor(0xd3, 0x2f, 0x2f));
        painter.drawEllipse(disc.adjusted(0.5, 0.5, -0.5, -0.5));
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        const qreal barWidth = qMax<qreal>(1.5, diameter * 0.16);
        const qreal centreX = disc.center().x();
        painter.drawRect(QRectF(centreX - barWidth / 2, disc.top() + diameter * 0.2, barWidth, diameter * 0.4));
        painter.drawEllipse(QPointF(centreX, disc.top() + diameter * 0.76), barWidth * 0.6, barWidth * 0.6);
        painter.end();
        badged.addPixmap(pixmap);
    }
    return badged;
}

// A notice is due when a program's failing flag differs from what was last told. A failure counts
// at once, a recovery only after the program has run for recoveredAfterMs. The two minimum
// intervals can hold a change back, and a later look finds it again if it still stands. nextLook
// is -1 or the earliest time at which waiting alone can change the answer.
QVector<Notice> Notifier::look(const QVector<appstate::AppState>& apps, qint64 nowMs)
{
    nextLook = -1;
    const auto lookAgainAt = [this](qint64 atMs) { nextLook = nextLook < 0 ? atMs : qMin(nextLook, atMs); };

    QHash<appstate::ProgramId, Watch> seen;
    QVector<Notice> due;
    for (const appstate::AppState& app : apps) {
        // Starts from the program's previous watch, or a default one for a new id, and works on
        // the copy in seen.
        Watch& watch = seen[app.id] = watches.value(app.id);
        if (app.state == appstate::RunState::Running) {
            // A changed upSince means another run even if no look saw the program down, so the
            // time towards recovery starts again.
            if (watch.runningSinceMs < 0 || watch.runUpSince != app.upSince) {
                watch.runUpSince = app.upSince;
                watch.runningSinceMs = nowMs;
            }
        } else {
            watch.runningSinceMs = -1;
            watch.runUpSince = QDateTime();
        }

        // A state that matches none of these branches leaves the flag as it was, so a failure
        // lasts until the program has run long enough.
        if (appstate::isFailing(app)) {
            watch.failing = true;
        } else if (isHeldOnPurpose(app)) {
            // The user's stop, or a clean end: nothing to tell, nothing left to tell.
            watch.failing = false;
            watch.toldFailing = false;
        } else if (watch.failing && watch.runningSinceMs >= 0) {
            if (nowMs - watch.runningSinceMs >= rules.recoveredAfterMs)
                watch.failing = false;
            else
                lookAgainAt(watch.runningSinceMs + rules.recoveredAfterMs);
        }

        // Also true when a failure ended before it was told: both flags are false again and no
        // notice is made.
        if (watch.failing == watch.toldFailing)
            continue;
        if (watch.lastNoticeMs != never && nowMs - watch.lastNoticeMs < rules.perProgramMs) {
            lookAgainAt(watch.lastNoticeMs + rules.perProgramMs);
            continue;
        }
        Notice notice;
        notice.id = app.id;
        notice.name = elided(nameOf(app), maxNameLength);
        notice.failing = watch.failing;
        notice.detail = watch.failing ? troubleText(app) : tr("running again, %1").arg(restartsText(app.restarts));
        due << notice;
    }

    // Programs that are gone are forgotten with their watches.
    watches.swap(seen);
    if (due.isEmpty())
        return due;
    // What was told stays unchanged here, so the next look builds these notices again from the
    // states of that moment.
    if (lastNotificationMs != never && nowMs - lastNotificationMs < rules.betweenNotificationsMs) {
        lookAgainAt(lastNotificationMs + rules.betweenNotificationsMs);
        return {};
    }
    for (const Notice& notice : qAsConst(due)) {
        Watch& watch = watches[notice.id];
        watch.toldFailing = notice.failing;
        watch.lastNoticeMs = nowMs;
    }
    lastNotificationMs = nowMs;
    return due;
}

Message messageOf(const QVector<Notice>& notices)
{
    Message message;
    if (notices.isEmpty())
        return message;
    if (notices.size() == 1) {
        const Notice& notice = notices.first();
        message.title = notice.failing ? tr("%1 is failing").arg(notice.name) : tr("%1 recovered").arg(notice.name);
        message.text = notice.detail;
        return message;
    }
    int failing = 0;
    for (const Notice& notice : notices)
        failing += notice.failing ? 1 : 0;
    const int recovered = notices.size() - failing;
    // One failing and two recovered give "1 program is failing, 2 recovered".
    QStringList title;
    if (failing > 0)
        title << (failing == 1 ? tr("1 program is failing") : tr("%1 programs are failing").arg(failing));
    if (recovered > 0)
        title << (failing > 0 ? tr("%1 recovered").arg(recovered)
                              : tr("%1 programs recovered").arg(recovered)); // several: recovered > 1
    message.title = title.join(QStringLiteral(", "));
    QStringList lines;
    // Seven notices give five lines and "and 2 more".
    for (int i = 0; i < notices.size() && i < maxMessageLines; ++i)
        lines << notices.at(i).name + QStringLiteral(": ") + notices.at(i).detail;
    if (notices.size() > maxMessageLines)
        lines << moreText(notices.size() - maxMessageLines);
    message.text = lines.join('\n');
    return message;
}

} // namespace attention
