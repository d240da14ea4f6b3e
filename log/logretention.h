#pragma once

#include <QDate>
#include <QStringList>

// Of the folder names found in logs/, the day folders due for deletion on
// `today` when `keepDays` days are kept, today being the first of them: the
// days before today - (keepDays - 1). A keepDays of 0 or less keeps every day.
// Never due: `inUse` (the day folder of this run's file), a day after today
// (a clock that was set back) and any name that is not a day of the log's own
// "yyyy_MM_dd".
QStringList expiredLogDays(const QStringList& folderNames, const QDate& today, int keepDays, const QString& inUse);

struct LogDaysRemoved
{
    QStringList removed; // day folders deleted with their log files
    QStringList left;    // due, but something in them could not be deleted
};

// Deletes the day folders of `logsFolder` that expiredLogDays() gives: in
// each, the log files ("hh_mm_ss_zzz.txt"), then the folder once that left it
// empty. Anything else in a day folder stays, and the folder with it;
// symbolic links are never followed.
LogDaysRemoved removeExpiredLogDays(const QString& logsFolder, const QDate& today, int keepDays, const QString& inUse);
