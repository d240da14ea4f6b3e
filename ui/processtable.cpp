#include "ui/processtable.h"

#include <QTableWidget>

namespace processtable {
namespace {

void fillRow(QTableWidget* table, int row, const QStringList& texts)
{
    for (int column = 0; column < 3; ++column)
        table->setItem(row, column, new QTableWidgetItem(texts.value(column)));
}

} // namespace

int appendRow(QTableWidget* table, const QStringList& texts)
{
    const int row = table->rowCount();
    table->insertRow(row);
    fillRow(table, row, texts);
    return row;
}

void insertRow(QTableWidget* table, int row, const QStringList& texts)
{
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
    return item ? item->row() : -1;
}

void removeRow(QTableWidget* table, int row)
{
    if (row >= 0 && row < table->rowCount())
        table->removeRow(row);
}

} // namespace processtable
