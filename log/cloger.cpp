#include "log/cloger.h"

#include "app/instconf.h"
#include "log/logformat.h"
#include "log/logretention.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <cstdio>

namespace {

CLoger* loger = nullptr;

// The writer outlives the application object; its thread stops with it.
void stopLogerThread()
{
    if (loger)
        loger->stopThread();
}

} // namespace

CLoger::CLoger(QObject* parent) : QThread(parent)
{
    const QString baseFolder = QFileInfo(QCoreApplication::applicationFilePath()).path();
    const QDateTime started = QDateTime::currentDateTime();

    viewEnabled = InstConf::instance()->logViewEnabled;
    writeEnabled = InstConf::instance()->logWriteEnabled;
    keepDays = InstConf::instance()->logKeepDays;
    enabled = viewEnabled || writeEnabled;

    if (enabled && writeEnabled && isSystemProgramFolder(baseFolder)) {
        // Installed: the data folder is the log's only place, even for root.
        const QString dataFolder = InstConf::dataFolder();
        if (!openLogFile(dataFolder, started))
            std::fprintf(stderr, "Tendwell: cannot write the event log in %s\n",
                         qUtf8Printable(QDir::toNativeSeparators(dataFolder + "/logs")));
    } else if (enabled && writeEnabled && !openLogFile(baseFolder, started)) {
        // An unpacked program may not be allowed to write beside itself: use the data folder.
        const QString fallback = InstConf::dataFolder();
        if (openLogFile(fallback, started))
            std::fprintf(stderr, "Tendwell: cannot write logs in %s; logging to %s\n",
                         qUtf8Printable(QDir::toNativeSeparators(baseFolder + "/logs")),
                         qUtf8Printable(QDir::toNativeSeparators(file.fileName())));
        else
            std::fprintf(stderr, "Tendwell: cannot write the event log in %s or %s\n",
                         qUtf8Printable(QDir::toNativeSeparators(baseFolder + "/logs")),
                         qUtf8Printable(QDir::toNativeSeparators(fallback + "/logs")));
    }
    if (file.isOpen()) {
        const QFileInfo day(QFileInfo(file.fileName()).path());
        logsFolder = day.path();
        ownDay = day.fileName();
    }
    start();
}

CLoger::~CLoger()
{
    stopThread();
    file.close();
    queue.clear();
    if (loger == this)
        loger = nullptr;
}

CLoger* CLoger::instance()
{
    if (!loger) {
        loger = new CLoger();
        qAddPostRoutine(stopLogerThread);
    }
    return loger;
}

bool openLogForAppend(QFile& file, const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    file.setFileName(path);
    return file.open(QIODevice::ReadWrite | QIODevice::Append);
}

bool CLoger::openLogFile(const QString& baseFolder, const QDateTime& started)
{
    return openLogForAppend(file, logFilePath(baseFolder, started));
}

void CLoger::addMessage(QString text, int type)
{
    if (!enabled)
        return;
    // Every line may carry text from outside (paths, names, requests): none
    // may break it or write a line that passes for one of ours.
    const QString line = formatLogLine(QDateTime::currentDateTime(), escapeLogText(text));

    if (writeEnabled) {
        const QByteArray bytes = (line + QLatin1Char('\n')).toLocal8Bit();
        QMutexLocker locker(&fileMutex);
        // A file that could not be opened was reported once, at construction.
        if (file.isOpen()) {
            file.write(bytes);
            file.flush();
        }
    }
    if (type != 0 && viewEnabled) {
        QMutexLocker locker(&queueMutex);
        queue.append(LogMessage{line, type});
    }
}

void CLoger::removeExpiredDays()
{
    const QDate today = QDate::currentDate();
    if (logsFolder.isEmpty() || keepDays <= 0 || today == lastRemoval)
        return;
    lastRemoval = today;
    const LogDaysRemoved done = removeExpiredLogDays(logsFolder, today, keepDays, ownDay);
    if (!done.removed.isEmpty()) {
        // Day names sort as their dates do.
        const QString span = done.removed.size() == 1
                                 ? done.removed.first()
                                 : QStringLiteral("%1 to %2").arg(done.removed.first(), done.removed.last());
        const int count = done.removed.size();
        addMessage(QStringLiteral("Removed %1 day %2 of the event log (%3; APP/LogKeepDays=%4)")
                       .arg(QString::number(count), count == 1 ? QStringLiteral("folder") : QStringLiteral("folders"),
                            span, QString::number(keepDays)),
                   0);
    }
    for (const QString& name : done.left)
        addMessage(QStringLiteral("Kept the old event log folder %1: it holds something that is not the log's, "
                                  "or that cannot be deleted")
                       .arg(QDir::toNativeSeparators(QDir(logsFolder).filePath(name))),
                   0);
}

void CLoger::run()
{
    stop = false;
    // At start even when asked to stop at once, so a short run also keeps the folder in bounds.
    removeExpiredDays();
    while (!stop && !isInterruptionRequested()) {
        removeExpiredDays();
        {
            QMutexLocker locker(&queueMutex);
            if (!queue.isEmpty()) {
                for (const LogMessage& entry : qAsConst(queue))
                    emit sigAddMessage(entry.msg, entry.type);
                queue.clear();
                QCoreApplication::processEvents();
            }
        }
        QMutexLocker sleepLocker(&sleepMutex);
        if (!stop && !isInterruptionRequested())
            wake.wait(&sleepMutex, 100);
    }
}

void CLoger::stopThread()
{
    {
        QMutexLocker sleepLocker(&sleepMutex);
        stop = true;
        requestInterruption(); // also holds when run() has not begun yet
        wake.wakeAll();
    }
    wait();
}
