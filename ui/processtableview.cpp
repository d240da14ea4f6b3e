#include "ui/processtableview.h"

#include "supervision/supervisor.h"
#include "ui/processtable.h"

#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QTableWidget>
#include <QTimer>

namespace {

const QColor trackedRowColour("#cdffcc");
const QColor childRowColour("#ccf1ff");

// Each conversion to local time asks the system for its time zone (a file
// status call): with a thousand linked clients, refreshing their tooltips a
// few times a second spent most of the program's time there. A moment reads
// the same every time, so its text is kept.
QString clockText(const QDateTime& utc)
{
    static QHash<qint64, QString> texts;
    const qint64 key = utc.toMSecsSinceEpoch();
    const auto known = texts.constFind(key);
    if (known != texts.constEnd())
        return *known;
    if (texts.size() >= 8192)
        texts.clear();
    return *texts.insert(key, QLocale::c().toString(utc.toLocalTime(), QStringLiteral("yyyy-MM-dd hh:mm:ss")));
}

QString endText(const appstate::LastEnd& end)
{
    using Way = appstate::LastEnd::Way;
    switch (end.way) {
    case Way::Exit:
        return ProcessTableView::tr("exit code %1").arg(end.code);
    case Way::Signal:
        return ProcessTableView::tr("signal %1").arg(end.code);
    case Way::Frozen:
        return ProcessTableView::tr("frozen, ended by Tendwell");
    case Way::Dropped:
        return ProcessTableView::tr("link dropped without a goodbye");
    case Way::Gone:
        return ProcessTableView::tr("ended");
    case Way::None:
        break;
    }
    return QString();
}

bool isWaiting(const appstate::AppState& state)
{
    return state.state == appstate::RunState::Waiting || state.state == appstate::RunState::Failed;
}

} // namespace

QString rowToolTip(const appstate::AppState& state, const QDateTime& nowUtc)
{
    QStringList lines;
    const qint64 waitS =
        state.nextStart.isValid() ? qMax<qint64>(0, (nowUtc.msecsTo(state.nextStart) + 999) / 1000) : 0;
    switch (state.state) {
    case appstate::RunState::Running:
        lines << ProcessTableView::tr("running");
        break;
    case appstate::RunState::Starting:
        lines << ProcessTableView::tr("starting");
        break;
    case appstate::RunState::Waiting:
        lines << ProcessTableView::tr("waiting %1 s").arg(waitS);
        break;
    case appstate::RunState::Failed:
        lines << ProcessTableView::tr("failed to start: %1").arg(state.failure);
        if (state.nextStart.isValid())
            lines << ProcessTableView::tr("next try in %1 s").arg(waitS);
        break;
    case appstate::RunState::Stopping:
        lines << ProcessTableView::tr("stopping");
        break;
    case appstate::RunState::Stopped:
        lines << ProcessTableView::tr("stopped by the user");
        break;
    case appstate::RunState::Exited:
        lines << ProcessTableView::tr("exited");
        break;
    }
    lines << (state.restarts == 1 ? ProcessTableView::tr("restarted once")
                                  : ProcessTableView::tr("restarted %1 times").arg(state.restarts));
    if (state.upSince.isValid() && state.state == appstate::RunState::Running)
        lines << ProcessTableView::tr("running since %1").arg(clockText(state.upSince));
    if (state.lastEnd.way != appstate::LastEnd::Way::None)
        lines << ProcessTableView::tr("last end: %1 at %2").arg(endText(state.lastEnd), clockText(state.lastEnd.when));
    return lines.join('\n');
}

ProcessTableView::ProcessTableView(const Supervisor* supervisor, QTableWidget* table, QObject* parent)
    : QObject(parent), supervisor(supervisor), table(table), refreshTimer(new QTimer(this))
{
    refreshTimer->setSingleShot(true);
    refreshTimer->setInterval(refreshMs);
    connect(refreshTimer, &QTimer::timeout, this, &ProcessTableView::refreshTexts);
    connect(supervisor, &Supervisor::programAdded, this, &ProcessTableView::addProgram);
    connect(supervisor, &Supervisor::programRemoved, this, &ProcessTableView::removeProgram);
    connect(supervisor, &Supervisor::programsChanged, this, &ProcessTableView::markChanged);
    // Programs the engine had before this view. A linked client goes on top
    // when added, so those are added oldest first.
    QVector<appstate::ProgramId> linkedNewestFirst;
    for (appstate::ProgramId id : supervisor->programs()) {
        const appstate::Kind kind = supervisor->state(id).kind;
        if (kind == appstate::Kind::Linked)
            linkedNewestFirst.append(id);
        else
            addProgram(id, kind);
    }
    for (auto id = linkedNewestFirst.crbegin(); id != linkedNewestFirst.crend(); ++id)
        addProgram(*id, appstate::Kind::Linked);
}

void ProcessTableView::addProgram(appstate::ProgramId id, appstate::Kind kind)
{
    if (rows.rowOf(id) >= 0)
        return;
    const int row = rows.insert(id, kind);
    const appstate::AppState state = supervisor->state(id);
    processtable::insertRow(table, row, rowTexts(state));
    showState(row, state, QDateTime::currentDateTimeUtc());
    switch (kind) {
    case appstate::Kind::Tracked:
        processtable::setRowBackground(table, row, trackedRowColour);
        break;
    case appstate::Kind::Child:
        processtable::setRowBackground(table, row, childRowColour);
        break;
    case appstate::Kind::Linked:
        break;
    }
}

void ProcessTableView::removeProgram(appstate::ProgramId id)
{
    changed.remove(id);
    waiting.remove(id);
    processtable::removeRow(table, rows.remove(id));
}

void ProcessTableView::markChanged(const QVector<appstate::ProgramId>& ids)
{
    for (appstate::ProgramId id : ids)
        changed.insert(id);
    if (!refreshTimer->isActive() || refreshTimer->remainingTime() > refreshMs)
        refreshTimer->start(refreshMs);
}

void ProcessTableView::showState(int row, const appstate::AppState& state, const QDateTime& nowUtc)
{
    const QStringList texts = rowTexts(state);
    const QString tip = rowToolTip(state, nowUtc);
    for (int column = 0; column < 3; ++column) {
        QTableWidgetItem* cell = table->item(row, column);
        if (!cell)
            continue;
        if (cell->text() != texts.value(column))
            cell->setText(texts.value(column));
        if (cell->toolTip() != tip)
            cell->setToolTip(tip);
    }
    if (isWaiting(state))
        waiting.insert(state.id);
    else
        waiting.remove(state.id);
}

void ProcessTableView::refreshTexts()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QSet<appstate::ProgramId> due = changed;
    due.unite(waiting);
    changed.clear();
    for (appstate::ProgramId id : qAsConst(due)) {
        const int row = rows.rowOf(id);
        if (row < 0 || !supervisor->contains(id))
            continue;
        showState(row, supervisor->state(id), now);
    }
    if (!waiting.isEmpty() && !refreshTimer->isActive())
        refreshTimer->start(countdownMs);
}
