/*
 * Deletes day folders of the log that have outlived the retention period. Which names are due is
 * computed from the arguments alone; the deleting function lists the disk, hands the names over
 * and acts only on what comes back.
 */
#include "log/logretention.h"

#include "log/logformat.h"

#include <QDir>
#include <QFile>

QStringList expiredLogDays(const QStringList& folderNames, const QDate& today, int keepDays, const QString& inUse)
{
    QStringList due;
    if (keepDays <= 0)
        return due;
    // With keepDays 7 and today 2024-03-10 this is 2024-03-04, so seven days stay, today included.
    const QDate firstKept = today.addDays(-(keepDays - 1));
    for (const QString& name : folderNames) {
        const QDate day = logDayOfFolder(name);
        if (day.isValid() && day < firstKept && name != inUse)
            due << name;
    }
    return due;
}

LogDaysRemoved removeExpiredLogDays(const QString& logsFolder, const QDate& today, int keepDays, const QString& inUse)
{
    LogDaysRemoved result;
    const QDir logs(logsFolder);
    // A symbolic link named like a day is not the log's own folder: it is never followed.
    const QStringList days = logs.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    for (const QString& name : expiredLogDays(days, today, keepDays, inUse)) {
        QDir day(logs.filePath(name));
        const QStringList files = day.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        for (const QString& file : files) {
            if (isLogFileName(file))
                QFile::remove(day.filePath(file));
        }
        // rmdir() refuses a folder that is not empty, so a foreign file or a log that could not be
        // removed puts the day into `left`.
        if (logs.rmdir(name))
            result.removed << name;
        else
            result.left << name;
    }
    return result;
}
