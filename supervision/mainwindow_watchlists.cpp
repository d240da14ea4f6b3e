// Reading the two watch lists into records and table rows.
#include "app/instconf.h"
#include "supervision/watchlist.h"
#include "ui/mainwindow.h"
#include "ui/processtable.h"
#include "ui_mainwindow.h"

#include <QColor>

namespace {

const QColor trackedRowColour("#cdffcc");
const QColor childRowColour("#ccf1ff");

QString watchListPath(const char* format)
{
    return QString::fromLatin1(format).arg(InstConf::dataFolder());
}

} // namespace

// Appends to pidApps, then adds a row for every entry it holds, so a second call would repeat the
// earlier rows.
void MainWindow::readPidList()
{
    const QStringList lines = watchlist::readEntryLines(watchListPath("%1/extern(pid).txt"));
    for (const QString& line : lines)
        pidApps.append(watchlist::pidAppFromLine(line));

    QTableWidget* table = ui->processTableWidget;
    for (const PidApp& app : qAsConst(pidApps)) {
        const int row = processtable::appendRow(table, {app.processName});
        processtable::setRowBackground(table, row, trackedRowColour);
    }
}

void MainWindow::readChildList()
{
    const QStringList lines = watchlist::readEntryLines(watchListPath("%1/extern(child).txt"));
    for (const QString& line : lines)
        childApps.append(watchlist::childAppFromLine(line));

    QTableWidget* table = ui->processTableWidget;
    // By reference, not const, because nameItem is stored in the record itself.
    for (ChildApp& app : childApps) {
        const int row = processtable::appendRow(table, {watchlist::fileName(app.path)});
        processtable::setRowBackground(table, row, childRowColour);
        // The item just created in column 0 is kept, so the child's name cell can be reached
        // without searching the table; the pointer holds only while that row's item exists.
        app.nameItem = table->item(row, 0);
    }

    // Comes last, when each child already has its row and nameItem.
    launchChildApps();
}
