/*
 * Keeps a table in step with a supervisor's programs. Added and removed programs change the table
 * at once, at the row that ProcessRows gives, so the table and ProcessRows must change together.
 * Changed programs are only collected as ids; a single-shot timer later redraws their rows along
 * with the waiting ones, whose countdown depends on the clock. The free functions turn a state
 * into text, tooltip and colour, and showState writes these into the cells.
 */
#include "ui/processtableview.h"

#include "supervision/supervisor.h"
#include "ui/processtable.h"

#include <QColor>
#include <QDateTime>
#include <QEvent>
#include <QHash>
#include <QLocale>
#include <QTableWidget>
#include <QTimer>

namespace {

const QColor trackedRowColour("#cdffcc");
const QColor childRowColour("#ccf1ff");
const QColor failingRowColour("#ffc2c2");
const QColor stoppedRowColour("#dadada");

// Each conversion to local time asks the system for its time zone (a file
// status call): with a thousand linked clients, refreshing their tooltips a
// few times a second spent most of the program's time there. A moment reads
// the same every time, so its text is kept.
QString clockText(const QDateTime& utc)
{
    // Shared by all calls and without a lock, so this function has to stay on one thread.
    static QHash<qint64, QString> texts;
    const qint64 key = utc.toMSecsSinceEpoch();
    const auto known = texts.constFind(key);
    if (known != texts.constEnd())
        return *known;
    // Bounds the memory: once 8192 moments are kept, all are dropped and the texts still asked for
    // are made again.
    if (texts.size() >= 8192)
        texts.clear();
    return *texts.insert(key, QLocale::c().toString(utc.toLocalTime(), QStringLiteral("yyyy-MM-dd hh:mm:ss")));
}

QString endText(const appstate::LastEnd& end)
{
    using Way = appstate::LastEnd::Way;
    switch (end.way) {
    case Way::Exit:
        return ProcessTableView::tr("exit code %1").arg(appstate::codeText(end));
    case Way::Signal:
        return ProcessTableView::tr("signal %1").arg(appstate::codeText(end));
    case Way::Exception:
        return ProcessTableView::tr("crashed with code %1").arg(appstate::codeText(end));
    case Way::Frozen:
        return ProcessTableView::tr("frozen, ended by Tendwell");
    case Way::Dropped:
        return ProcessTableView::tr("link dropped without a goodbye");
    case Way::Gone:
        return ProcessTableView::tr("ended");
    case Way::Unresponsive:
        return ProcessTableView::tr("window not responding for %1 s, ended by Tendwell").arg(end.code);
    case Way::None:
        break;
    }
    return QString();
}

// Failed counts as well, since its tooltip can count down to a next try.
bool isWaiting(const appstate::AppState& state)
{
    return state.state == appstate::RunState::Waiting || state.state == appstate::RunState::Failed;
}

// Whole seconds until the next start, rounded up; 0 when none is due.
qint64 secondsToNextStart(const appstate::AppState& state, const QDateTime& nowUtc)
{
    // Adding 999 before the division rounds up: 7001 ms gives 8, 7000 ms gives 7 and 1 ms still
    // gives 1. A start time already past is held at 0.
    return state.nextStart.isValid() ? qMax<qint64>(0, (nowUtc.msecsTo(state.nextStart) + 999) / 1000) : 0;
}

// An empty variant takes a colour away again. It also equals what a cell without a background
// returns, so showState writes nothing for such a cell.
QVariant shownBackground(const QColor& colour)
{
    return colour.isValid() ? QVariant(colour) : QVariant();
}

} // namespace

QString stateText(const appstate::AppState& state, const QDateTime& nowUtc)
{
    using appstate::RunState;
    switch (state.state) {
    case RunState::Running:
        // A program with a silent window is still in the Running state, so the silence has to be
        // tested before the plain text is chosen.
        if (state.windowSilentS > 0)
            return ProcessTableView::tr("not responding %1 s").arg(state.windowSilentS);
        return ProcessTableView::tr("running");
    case RunState::Starting:
        return ProcessTableView::tr("starting");
    case RunState::Waiting:
        if (state.lastEnd.way == appstate::LastEnd::Way::Unresponsive)
            return ProcessTableView::tr("waiting %1 s (window was not responding)")
                .arg(secondsToNextStart(state, nowUtc));
        return ProcessTableView::tr("waiting %1 s").arg(secondsToNextStart(state, nowUtc));
    case RunState::Failed:
        return ProcessTableView::tr("failed to start: %1").arg(state.failure);
    case RunState::Stopping:
        return ProcessTableView::tr("stopping");
    case RunState::Stopped:
        return ProcessTableView::tr("stopped");
    case RunState::Exited:
        switch (state.lastEnd.way) {
        case appstate::LastEnd::Way::Exit:
            return ProcessTableView::tr("exited with code %1").arg(appstate::codeText(state.lastEnd));
        case appstate::LastEnd::Way::Signal:
            return ProcessTableView::tr("ended by signal %1").arg(appstate::codeText(state.lastEnd));
        case appstate::LastEnd::Way::Exception:
            return ProcessTableView::tr("crashed with code %1").arg(appstate::codeText(state.lastEnd));
        // The ways without a wording of their own here, such as Gone and None, end up with the
        // plain word.
        default:
            return ProcessTableView::tr("exited");
        }
    }
    return QString();
}

QColor rowBackground(const appstate::AppState& state)
{
    // Tested before the state, because an Exited program would otherwise turn grey even when it
    // ended with an error.
    if (appstate::isFailing(state))
        return failingRowColour;
    switch (state.state) {
    case appstate::RunState::Stopping:
    case appstate::RunState::Stopped:
    case appstate::RunState::Exited: // ended for good, without an error
        return stoppedRowColour;
    default:
        break;
    }
    switch (state.kind) {
    case appstate::Kind::Tracked:
        return trackedRowColour;
    case appstate::Kind::Child:
        return childRowColour;
    // A linked client leaves the switch and gets the invalid colour, which shownBackground turns
    // into no background.
    case appstate::Kind::Linked:
        break;
    }
    return QColor();
}

QString rowToolTip(const appstate::AppState& state, const QDateTime& nowUtc)
{
    QStringList lines;
    if (!state.path.isEmpty())
        lines << state.path;
    // This is 0 when no start is due, so Failed checks nextStart itself before it promises a next
    // try.
    const qint64 waitS = secondsToNextStart(state, nowUtc);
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
    // The state is tested too, so a start time that is set in any other state does not claim that
    // the program runs.
    if (state.upSince.isValid() && state.state == appstate::RunState::Running)
        lines << ProcessTableView::tr("running since %1").arg(clockText(state.upSince));
    if (state.lastEnd.way != appstate::LastEnd::Way::None)
        lines << ProcessTableView::tr("last end: %1 at %2").arg(endText(state.lastEnd), clockText(state.lastEnd.when));
    return lines.join('\n');
}

ProcessTableView::ProcessTableView(const Supervisor* supervisor, QTableWidget* table, QObject* parent)
    : QObject(parent), supervisor(supervisor), table(table), refreshTimer(new QTimer(this))
{
    // Single shot, so an idle table has no ticking timer: markChanged starts it for changes, and
    // refreshTexts starts it again while a row waits.
    refreshTimer->setSingleShot(true);
    refreshTimer->setInterval(refreshMs);
    connect(refreshTimer, &QTimer::timeout, this, &ProcessTableView::refreshTexts);
    connect(supervisor, &Supervisor::programAdded, this, &ProcessTableView::addProgram);
    connect(supervisor, &Supervisor::programRemoved, this, &ProcessTableView::removeProgram);
    connect(supervisor, &Supervisor::programsChanged, this, &ProcessTableView::markChanged);
    // The table gets a show event when its window is shown, which is when eventFilter draws the
    // changes kept while hidden.
    table->installEventFilter(this);
    // Programs the engine had before this view. A linked client goes on top
    // when added, so those are added oldest first.
    QVector<appstate::ProgramId> linkedNewestFirst;
    for (appstate::ProgramId id : supervisor->programs()) {
        const appstate::Kind kind = supervisor->state(id).kind;
        // Adding linked clients during this walk would turn them around: each goes to row 0, so 3,
        // 2, 1 would be shown as 1, 2, 3.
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
    // For a known id insert() answers its present row, and the table would get a second row there,
    // putting all rows below out of step with ProcessRows.
    if (rows.rowOf(id) >= 0)
        return;
    const int row = rows.insert(id, kind);
    const appstate::AppState state = supervisor->state(id);
    // This creates the cells with the first three texts; showState can only fill cells that exist,
    // and adds the State and Restarts texts.
    processtable::insertRow(table, row, rowTexts(state));
    showState(row, state, QDateTime::currentDateTimeUtc());
}

void ProcessTableView::removeProgram(appstate::ProgramId id)
{
    changed.remove(id);
    waiting.remove(id);
    // ProcessRows gives the row the program had, which is still its row in the table. An unknown
    // id gives -1, which removeRow ignores.
    processtable::removeRow(table, rows.remove(id));
}

void ProcessTableView::markChanged(const QVector<appstate::ProgramId>& ids)
{
    for (appstate::ProgramId id : ids)
        changed.insert(id);
    // A short wait already running is left alone, so a steady stream of changes cannot keep
    // putting the refresh off. Only a countdown wait with more than 200 ms left, say 700, is cut
    // down to 200.
    if (!refreshTimer->isActive() || refreshTimer->remainingTime() > refreshMs)
        refreshTimer->start(refreshMs);
}

void ProcessTableView::showState(int row, const appstate::AppState& state, const QDateTime& nowUtc)
{
    QStringList texts = rowTexts(state);
    // The column numbers serve as list positions: the three texts are at 0 to 2, State goes in at
    // 3, and only then is 4 the end of the list for Restarts.
    texts.insert(processtable::StateColumn, stateText(state, nowUtc));
    texts.insert(processtable::RestartsColumn, QString::number(state.restarts));
    const QString tip = rowToolTip(state, nowUtc);
    const QVariant background = shownBackground(rowBackground(state));
    for (int column = 0; column < table->columnCount(); ++column) {
        QTableWidgetItem* cell = table->item(row, column);
        if (!cell)
            continue;
        // Values are compared before they are written, so a countdown from 8 s to 7 s changes the
        // State text and the tooltips but leaves the background alone.
        if (cell->text() != texts.value(column))
            cell->setText(texts.value(column));
        if (cell->toolTip() != tip)
            cell->setToolTip(tip);
        if (cell->data(Qt::BackgroundRole) != background)
            cell->setData(Qt::BackgroundRole, background);
    }
    // Decided anew at each drawing. Once the last waiting row has left the set, refreshTexts stops
    // starting the countdown.
    if (isWaiting(state))
        waiting.insert(state.id);
    else
        waiting.remove(state.id);
}

bool ProcessTableView::windowHidden() const
{
    const QWidget* window = table->window();
    // isHidden() is also true before the first show. The attribute is set once show or hide was
    // called, so a window not yet shown still gets its rows refreshed.
    return window->isHidden() && window->testAttribute(Qt::WA_WState_ExplicitShowHide);
}

bool ProcessTableView::eventFilter(QObject* watched, QEvent* event)
{
    // Shown again: what changed meanwhile is brought up to date at once.
    if (watched == table && event->type() == QEvent::Show && (!changed.isEmpty() || !waiting.isEmpty()))
        refreshTexts();
    return QObject::eventFilter(watched, event);
}

void ProcessTableView::refreshTexts()
{
    // The timer is not started again from here, so a countdown rests while hidden; the show event
    // takes it up.
    if (windowHidden())
        return; // the changes are kept until the window is shown
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // A copy, because showState adds to and removes from `waiting` while the loop runs.
    QSet<appstate::ProgramId> due = changed;
    due.unite(waiting);
    changed.clear();
    for (appstate::ProgramId id : qAsConst(due)) {
        const int row = rows.rowOf(id);
        if (row < 0 || !supervisor->contains(id))
            continue;
        showState(row, supervisor->state(id), now);
    }
    // After a show event a refresh may already be pending, and starting the timer again would put
    // it off to a full second.
    if (!waiting.isEmpty() && !refreshTimer->isActive())
        refreshTimer->start(countdownMs);
}
