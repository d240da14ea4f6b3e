/*
 * Keeps nothing between calls: the status object is built from names cut down by baseName, and the
 * freeze test rests on silenceMs, whose 0 for an invalid time means not frozen unless the time-out
 * is negative.
 */
#include "supervision/status.h"

#include "supervision/watchlist.h"

#include <QJsonArray>

namespace status {

QString baseName(const QString& path)
{
    const QString fileName = watchlist::fileName(path);
    // Without a dot indexOf gives -1, and left(-1) returns the whole name.
    return fileName.left(fileName.indexOf('.'));
}

qint64 silenceMs(const QDateTime& lastTime, const QDateTime& now)
{
    if (!lastTime.isValid() || !now.isValid())
        return 0;
    return lastTime.msecsTo(now);
}

bool isFrozen(const QDateTime& lastTime, const QDateTime& now, qint32 timeout)
{
    return silenceMs(lastTime, now) > qint64(timeout);
}

QJsonObject buildStatus(const QStringList& clientPaths, const QStringList& trackedNames, const QStringList& childPaths)
{
    QJsonArray connected;
    for (const QStringList* names : {&clientPaths, &trackedNames, &childPaths})
        for (const QString& name : *names)
            connected.append(baseName(name));
    return QJsonObject{{"connected", connected}};
}

} // namespace status
