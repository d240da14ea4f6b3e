#include "ui/processtableview.h"

#include "supervision/supervisor.h"
#include "ui/processtable.h"

#include <QColor>
#include <QTableWidget>
#include <QTimer>

namespace {

const QColor trackedRowColour("#cdffcc");
const QColor childRowColour("#ccf1ff");

} // namespace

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
    const int rows = qMin(table->rowCount(), supervisor->rowCount());
    for (int row = 0; row < rows; ++row) {
        const QStringList texts = supervisor->rowTexts(row);
        for (int column = 0; column < 3; ++column) {
            QTableWidgetItem* cell = table->item(row, column);
            if (cell && cell->text() != texts.value(column))
                cell->setText(texts.value(column));
        }
    }
}
