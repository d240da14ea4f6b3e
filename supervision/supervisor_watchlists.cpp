// Reading the two watch lists into records and rows.
#include "supervision/supervisor.h"
#include "supervision/watchlist.h"

// Each entry line becomes one record, and a list's new rows are announced together, counted from
// the row total taken before appending.
void Supervisor::readPidList()
{
    const int first = rowCount();
    const QStringList lines = watchlist::readEntryLines(options.dataFolder + "/extern(pid).txt");
    for (const QString& line : lines)
        pidApps.append(watchlist::pidAppFromLine(line));
    if (!pidApps.isEmpty())
        emit rowsInserted(first, pidApps.size());
}

void Supervisor::readChildList()
{
    const int first = rowCount();
    const QStringList lines = watchlist::readEntryLines(options.dataFolder + "/extern(child).txt");
    for (const QString& line : lines)
        childApps.append(watchlist::childAppFromLine(line));
    if (!childApps.isEmpty())
        emit rowsInserted(first, childApps.size());

    // Comes after the rows are announced, because a start reported inside start() already emits
    // rowsChanged for them.
    launchChildApps();
}
