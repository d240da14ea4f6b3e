#pragma once

// Small tools of the supervision end-to-end suites: settings, names that
// differ per test process, the pids a helper recorded, processes in /proc,
// lines of the log. Linux only (/proc and signals).
#include "sandbox.h"

#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <csignal>
#include <sys/types.h>

inline QMap<QString, QString> loggingOn()
{
    return {{"APP/LogViewEnabled", "true"},
            {"APP/LogWriteEnabled", "true"},
            {"Network/Enabled", "false"},
            {"HTTP/Enabled", "false"}};
}

// Names differ per test process: tracked applications are looked up among
// every process of the machine, and tests run side by side.
inline QString unique(const QString& name)
{
    return QString("%1-%2").arg(name).arg(QCoreApplication::applicationPid());
}

inline QList<qint64> recordedPids(const QString& recordFile)
{
    QList<qint64> pids;
    QFile file(recordFile);
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.isEmpty())
                pids << line.toLongLong();
    return pids;
}

// The state letter of /proc/PID/stat; 0 when there is no such process.
inline char processState(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close < 0 || close + 2 >= text.size() ? 0 : text.at(close + 2);
}

inline bool isAlive(qint64 pid)
{
    const char state = processState(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

// Every line of the log that is exactly `text` after its time stamp.
inline int logCount(const Sandbox& box, const QString& text)
{
    const QRegularExpression line("\\]: " + QRegularExpression::escape(text) + "$",
                                  QRegularExpression::MultilineOption);
    int count = 0;
    for (auto it = line.globalMatch(box.readLog()); it.hasNext(); it.next())
        ++count;
    return count;
}

inline bool waitForLogCount(const Sandbox& box, const QString& text, int atLeast, int timeoutMs = 10000)
{
    return Sandbox::waitFor([&] { return logCount(box, text) >= atLeast; }, timeoutMs);
}

// Processes started for a test and killed at its end, whatever its outcome.
// Tendwell itself goes first, so that it starts nothing after the reaping.
struct Reaper
{
    explicit Reaper(Sandbox* box = nullptr) : box(box) {}
    ~Reaper()
    {
        for (int i = 0; box && box->process(i); ++i)
            box->kill(box->process(i));
        for (const QString& file : recordFiles)
            pids << recordedPids(file);
        for (qint64 pid : pids)
            if (isAlive(pid))
                ::kill(pid_t(pid), SIGKILL);
    }
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    Sandbox* box;
    QList<qint64> pids;
    QList<QString> recordFiles;
};
