#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QStringList>

// The rules of the supervision tick that need no window: the freeze test and
// the status object served by the HTTP status page.
namespace status {

// The file-name part of `path` (after the last '/' or '\\') up to, not
// including, its first dot: "C:/bin/app.v2.exe" gives "app".
QString baseName(const QString& path);

// Milliseconds from `lastTime` to `now`, compared as points in time (time
// zones and daylight-saving changes do not count, a changed system clock
// does); negative when `now` is earlier; 0 when either time is invalid.
qint64 silenceMs(const QDateTime& lastTime, const QDateTime& now);

// True when a client last heard at `lastTime` has been silent for longer than
// `timeout` ms at `now`. Exactly `timeout` is not enough; a time-out of 0 or
// below makes any later moment frozen.
bool isFrozen(const QDateTime& lastTime, const QDateTime& now, qint32 timeout);

// {"connected": [...]}: the base names of the linked clients' paths, then of
// the tracked applications' process names, then of the child applications'
// paths, each in the order given. Duplicates and empty names stay.
QJsonObject buildStatus(const QStringList& clientPaths, const QStringList& trackedNames, const QStringList& childPaths);

} // namespace status
