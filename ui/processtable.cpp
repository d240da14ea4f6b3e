/*
 * Builds and edits the rows of a QTableWidget through functions that keep no state of their own. A
 * new row is made empty and then gets a fresh item in every column, so later changes of text or
 * colour find a cell to work on. Those later changes skip a missing cell rather than create it.
 */
#include "ui/processtable.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QTableWidget>

namespace processtable {
namespace {

void fillRow(QTableWidget* table, int row, const QStringList& texts)
{
    // The table owns each item it is given. A list shorter than the columns yields empty texts, so
    // three texts still fill a five-column row.
    for (int column = 0; column < table->columnCount(); ++column)
        table->setItem(row, column, new QTableWidgetItem(texts.value(column)));
}

} // namespace

void setUpColumns(QTableWidget* table)
{
    QHeaderView* header = table->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(ProcessColumn, QHeaderView::Stretch);
    // Sized once rather than to their contents: that would measure every row
    // each time one changes, and a thousand linked clients change often.
    const QFontMetrics metrics(table->font());
    const int padding = metrics.averageCharWidth() + 6;
    const auto fit = [&](int column, const QString& sample) {
        // A column without a header item is sized by its sample alone, so titles count only if
        // they were set before this call.
        const QString title =
            table->horizontalHeaderItem(column) ? table->horizontalHeaderItem(column)->text() : QString();
        header->resizeSection(column,
                              qMax(metrics.horizontalAdvance(sample), metrics.horizontalAdvance(title)) + padding);
    };
    fit(PidColumn, QStringLiteral("0000000"));
    fit(LastTimeColumn, QStringLiteral("00:00:00.000"));
    fit(StateColumn, QStringLiteral("waiting 60 s"));
    fit(RestartsColumn, QStringLiteral("000"));
}

int appendRow(QTableWidget* table, const QStringList& texts)
{
    const int row = table->rowCount();
    table->insertRow(row);
    fillRow(table, row, texts);
    return row;
}

void insertRow(QTableWidget* table, int row, const QStringList& texts)
{
    // Bounded so that the row made and the row filled are the same one: in a table of 4 rows, 9
    // becomes 4 and -1 becomes 0.
    row = qBound(0, row, table->rowCount());
    table->insertRow(row);
    fillRow(table, row, texts);
}

void insertTopRow(QTableWidget* table, const QStringList& texts)
{
    insertRow(table, 0, texts);
}

void setCellText(QTableWidget* table, int row, int column, const QString& text)
{
    if (QTableWidgetItem* cell = table->item(row, column))
        cell->setText(text);
}

void setRowBackground(QTableWidget* table, int row, const QColor& colour)
{
    for (int column = 0; column < table->columnCount(); ++column)
        if (QTableWidgetItem* cell = table->item(row, column))
            cell->setData(Qt::BackgroundRole, colour);
}

int rowOf(const QTableWidgetItem* item)
{
    // The item is asked for its present row, so the answer stays right after rows above it came or
    // went.
    return item ? item->row() : -1;
}

// The row's items are deleted with it, so a pointer kept to one of them must not be used
// afterwards.
void removeRow(QTableWidget* table, int row)
{
    if (row >= 0 && row < table->rowCount())
        table->removeRow(row);
}

} // namespace processtable
