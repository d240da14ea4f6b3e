#pragma once

#include <QDir>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>
#include <vector>

// A private world for end-to-end runs of the real tendwell binary: its own
// XDG_DATA_HOME, XDG_CONFIG_HOME, TMPDIR (which also separates the
// single-instance key of parallel tests) and executable folder (where the
// logs go). Every wait is bounded.
class Sandbox
{
public:
    Sandbox();
    ~Sandbox();

    bool isValid() const { return root.isValid(); }
    QString path() const { return root.path(); }
    QString binFolder() const;  // holds the copy of tendwell
    QString binary() const;     // the copy that runs
    QString dataFolder() const; // where Tendwell.ini and the watch lists live
    QString configHome() const; // XDG_CONFIG_HOME
    QString settingsFile() const { return dataFolder() + "/Tendwell.ini"; }
    QString logsFolder() const { return binFolder() + "/logs"; }

    // Writes Tendwell.ini with these "Group/Key" values before a start.
    void writeSettings(const QMap<QString, QString>& values);
    // Writes a file into the data folder (a watch list, say).
    void writeDataFile(const QString& name, const QByteArray& content);

    // A program for the supervision tests: a copy of tw-helper named `name`
    // in the sandbox that, started without arguments, uses `args`.
    QString makeHelper(const QString& name, const QStringList& args);
    static QString helperBinary();
    // A loopback port that was free a moment ago.
    static quint16 freePort();

    QProcessEnvironment environment() const;

    // Starts tendwell (another instance each call); false when it does not start.
    QProcess* start(const QStringList& args = {}, const QProcessEnvironment& extra = {});
    QProcess* process(int index = 0) const { return index < int(runs.size()) ? runs[index].get() : nullptr; }

    // Sends SIGTERM and waits (bounded) for the end; kills after the bound.
    // Returns true when it ended by itself with exit code 0.
    bool stop(QProcess* run = nullptr, int timeoutMs = 10000);
    // SIGKILL and wait.
    void kill(QProcess* run = nullptr);

    // The log files written so far, oldest name first.
    QStringList logFiles(const QString& folder = {}) const;
    QString readLog(const QString& folder = {}) const; // all log files joined
    // Waits until some log file holds a line matching `pattern`.
    bool waitForLogLine(const QRegularExpression& pattern, int timeoutMs = 10000, const QString& folder = {}) const;
    static bool waitForFile(const QString& path, int timeoutMs = 10000);
    // Waits (bounded) until `condition` holds, letting events run meanwhile.
    template <typename F> static bool waitFor(F condition, int timeoutMs = 10000)
    {
        return waitForCondition([&] { return bool(condition()); }, timeoutMs);
    }

private:
    static bool waitForCondition(const std::function<bool()>& condition, int timeoutMs);
    QTemporaryDir root;
    std::vector<std::unique_ptr<QProcess>> runs;
};
