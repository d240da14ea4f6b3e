#pragma once

#include <QColor>
#include <QStringList>

class QTableWidget;
class QTableWidgetItem;

// The process table's row operations. Rows have one plain text cell per
// column: "Process", "Pid", "Last Time", "State", "Restarts".
namespace processtable {

enum Column
{
    ProcessColumn,
    PidColumn,
    LastTimeColumn,
    StateColumn,
    RestartsColumn,
};

// Process takes the width the others leave; each of the others starts wide
// enough for its usual texts in the table's font (the user can widen them).
void setUpColumns(QTableWidget* table);
// Appends a row with these texts (missing ones empty); returns its index.
int appendRow(QTableWidget* table, const QStringList& texts);
// Inserts a row with these texts before row `row` (at the end when past it).
void insertRow(QTableWidget* table, int row, const QStringList& texts);
// Inserts a row with these texts at the top.
void insertTopRow(QTableWidget* table, const QStringList& texts);
// Changes one cell's text; a cell outside the table changes nothing.
void setCellText(QTableWidget* table, int row, int column, const QString& text);
// Gives every cell of the row this background.
void setRowBackground(QTableWidget* table, int row, const QColor& colour);
// The row of a kept item; -1 when it is in no table.
int rowOf(const QTableWidgetItem* item);
// Removes a row with its items; a row outside the table, -1 included, changes nothing.
void removeRow(QTableWidget* table, int row);

} // namespace processtable
