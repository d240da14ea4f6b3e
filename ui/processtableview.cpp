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
    const qint64 waitS = state.nextStart.isValid() ? qMax<qint64>(0, (nowUtc.msecsTo(state.nextStart) + 999) / 1000) : 0;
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
    connect(supervisor, &Supervisor::rowsInserted, this, &ProcessTableView::insertRows);
    connect(supervisor, &Supervisor::rowsRemoved, this, &ProcessTableView::removeRows);
    connect(supervisor, &Supervisor::rowsChanged, refreshTimer, [this] {
        if (!refreshTimer->isActive())
            refreshTimer->start();
    });
    insertRows(0, supervisor->rowCount());
}

void ProcessTableView::insertRows(int first, int count)
{
    for (int row = first; row < first + count; ++row) {
        processtable::insertRow(table, row, supervisor->rowTexts(row));
        const QString tip = rowToolTip(supervisor->rowState(row), QDateTime::currentDateTimeUtc());
        for (int column = 0; column < 3; ++column)
            table->item(row, column)->setToolTip(tip);
        switch (supervisor->rowKind(row)) {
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
}

void ProcessTableView::removeRows(int first, int count)
{
    for (int i = 0; i < count; ++i)
        processtable::removeRow(table, first);
}

void ProcessTableView::refreshTexts()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    bool anyWaiting = false;
    const int rows = qMin(table->rowCount(), supervisor->rowCount());
    for (int row = 0; row < rows; ++row) {
        const QStringList texts = supervisor->rowTexts(row);
        const appstate::AppState state = supervisor->rowState(row);
        anyWaiting |= isWaiting(state);
        const QString tip = rowToolTip(state, now);
        for (int column = 0; column < 3; ++column) {
            QTableWidgetItem* cell = table->item(row, column);
            if (!cell)
                continue;
            if (cell->text() != texts.value(column))
                cell->setText(texts.value(column));
            if (cell->toolTip() != tip)
                cell->setToolTip(tip);
        }
    }
    if (anyWaiting && !refreshTimer->isActive())
        refreshTimer->start(countdownMs);
    else if (!anyWaiting)
        refreshTimer->setInterval(refreshMs);
}
