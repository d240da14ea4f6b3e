#pragma once

#include <QDate>
#include <QFile>
#include <QList>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <atomic>

// Opens (creating its folder) the log file at `path` for appending: a second
// run that starts in the same millisecond adds to the file, never truncates it.
bool openLogForAppend(QFile& file, const QString& path);

// A line waiting for display.
struct LogMessage
{
    QString msg;
    int type = 0;
};

// The event log. One line per message: control characters in it are
// escaped (escapeLogText()). Every line is stamped and, when writing is on, appended to
// this run's file and flushed before addMessage() returns. Lines of a
// non-zero type are also queued for display; the writer's own thread hands
// them out through sigAddMessage about every 100 ms. That thread also deletes
// the day folders older than the days kept (APP/LogKeepDays), when it starts
// and again whenever the date changes.
class CLoger : public QThread
{
    Q_OBJECT

public:
    explicit CLoger(QObject* parent = nullptr);
    ~CLoger() override;

    static CLoger* instance();

    // Type 0 records only; any other type also queues the line for display.
    void addMessage(QString text, int type);

    // The file this run writes to (empty while writing is off).
    QString fileName() const { return file.fileName(); }

    // Ends the display thread; lines are still written to the file afterwards.
    void stopThread();

signals:
    void sigAddMessage(const QString& msg, int type);

protected:
    void run() override;

private:
    bool openLogFile(const QString& baseFolder, const QDateTime& started);
    // Once a day: the day folders past the days kept go (writer's thread).
    void removeExpiredDays();

    std::atomic<bool> stop{true};
    QMutex queueMutex;
    QMutex fileMutex;
    QFile file;
    QList<LogMessage> queue;
    bool enabled = false;
    bool viewEnabled = false;
    bool writeEnabled = false;
    int keepDays = 0;
    // Where the day folders are, and this run's own (set before the thread starts).
    QString logsFolder;
    QString ownDay;
    QDate lastRemoval; // the date of the last look for expired days

    // Lets the destructor end the 100 ms pause at once.
    QMutex sleepMutex;
    QWaitCondition wake;
};
