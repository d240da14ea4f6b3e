/*
 * Gives a test its own folder tree holding a copy of the program, runs that copy there and waits
 * for what it writes. The path methods and environment() must agree, since the program finds the
 * tree only through the XDG variables set for it. start() keeps each started process in runs,
 * which owns it; stop() asks for an orderly end, kill() forces one, and the destructor kills what
 * still runs. Waits for files and log lines both poll through waitForCondition().
 */
#include "sandbox.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QSettings>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <functional>
#ifdef Q_OS_UNIX
#include <signal.h>
#endif

Sandbox::Sandbox()
{
    QDir dir(root.path());
    // QFile::copy creates no folders, so bin has to exist before the program is copied into it.
    for (const char* sub : {"bin", "data", "config", "tmp"})
        dir.mkpath(sub);
    QFile::copy(TENDWELL_BINARY, binary());
    QFile::setPermissions(binary(), QFile::permissions(TENDWELL_BINARY) | QFile::ExeOwner);
}

Sandbox::~Sandbox()
{
    // Ends the processes before the members are destroyed, so none still works under root when
    // root goes.
    for (auto& run : runs)
        kill(run.get());
}

QString Sandbox::binFolder() const
{
    return root.path() + "/bin";
}

QString Sandbox::binary() const
{
    return binFolder() + "/tendwell";
}

QString Sandbox::dataFolder() const
{
    return root.path() + "/data/Vesmark/tendwell";
}

QString Sandbox::configHome() const
{
    return root.path() + "/config";
}

void Sandbox::writeSettings(const QMap<QString, QString>& values)
{
    QDir().mkpath(dataFolder());
    QSettings settings(settingsFile(), QSettings::IniFormat);
    // A key such as APP/LogViewEnabled lands in the ini group APP; keys already in the file but
    // not in values stay.
    for (auto it = values.begin(); it != values.end(); ++it)
        settings.setValue(it.key(), it.value());
    settings.sync();
}

void Sandbox::writeDataFile(const QString& name, const QByteArray& content)
{
    QDir().mkpath(dataFolder());
    QFile file(dataFolder() + "/" + name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}

QString Sandbox::helperBinary()
{
    return TW_HELPER_BINARY;
}

quint16 Sandbox::freePort()
{
    QTcpServer probe;
    // Port 0 lets the system pick an unused port; the probe stops listening on return, leaving it
    // for the program to bind.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString Sandbox::makeHelper(const QString& name, const QStringList& args)
{
    const QString target = root.path() + "/" + name;
    QDir().mkpath(QFileInfo(target).absolutePath());
    // QFile::copy refuses to overwrite, so an earlier helper of the same name goes first.
    QFile::remove(target);
    QFile::copy(helperBinary(), target);
    QFile::setPermissions(target, QFile::permissions(helperBinary()) | QFile::ExeOwner);
    // With name a/one and arguments --count and 3, a/one.args holds "--count 3".
    QFile argsFile(target + ".args");
    if (argsFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        argsFile.write(args.join(' ').toUtf8());
    return target;
}

QProcessEnvironment Sandbox::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", root.path() + "/data");
    env.insert("XDG_CONFIG_HOME", configHome());
    env.insert("TMPDIR", root.path() + "/tmp");
    // A runtime folder of its own: the command line's socket of one run never
    // meets another's, nor the user's own Tendwell.
    const QString runtime = root.path() + "/runtime";
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("XDG_RUNTIME_DIR", runtime);
    // A platform set by the caller stays; offscreen is only the default.
    env.insert("QT_QPA_PLATFORM", env.value("QT_QPA_PLATFORM", "offscreen"));
    return env;
}

QProcess* Sandbox::start(const QStringList& args, const QProcessEnvironment& extra)
{
    auto run = std::make_unique<QProcess>();
    QProcessEnvironment env = environment();
    // Applied last, so extra overrides even the sandbox's own values.
    for (const QString& key : extra.keys())
        env.insert(key, extra.value(key));
    run->setProcessEnvironment(env);
    run->setWorkingDirectory(root.path());
    run->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run->start(binary(), args);
    if (!run->waitForStarted(10000))
        return nullptr;
    // The process lives on the heap, so the returned pointer stays valid as runs grows.
    runs.push_back(std::move(run));
    return runs.back().get();
}

// True only for a normal exit with code 0. QProcess counts death by a signal as a crash, so the
// program must handle SIGTERM and return 0 itself.
bool Sandbox::stop(QProcess* run, int timeoutMs)
{
    if (!run)
        run = process();
    if (!run || run->state() == QProcess::NotRunning)
        return run && run->exitStatus() == QProcess::NormalExit && run->exitCode() == 0;
#ifdef Q_OS_UNIX
    ::kill(pid_t(run->processId()), SIGTERM);
#else
    // A program without windows has nothing to ask to close.
    run->kill();
#endif
    if (!run->waitForFinished(timeoutMs)) {
        kill(run);
        return false;
    }
    return run->exitStatus() == QProcess::NormalExit && run->exitCode() == 0;
}

void Sandbox::kill(QProcess* run)
{
    if (!run)
        run = process();
    if (!run || run->state() == QProcess::NotRunning)
        return;
    run->kill();
    run->waitForFinished(10000);
}

QStringList Sandbox::logFiles(const QString& folder) const
{
    QStringList files;
    QDirIterator it(folder.isEmpty() ? logsFolder() : folder, {"*.txt"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    // The iterator promises no order; sorting makes readLog() join the files by path.
    files.sort();
    return files;
}

QString Sandbox::readLog(const QString& folder) const
{
    QString text;
    for (const QString& name : logFiles(folder)) {
        QFile file(name);
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromLocal8Bit(file.readAll());
    }
    return text;
}

bool Sandbox::waitForLogLine(const QRegularExpression& pattern, int timeoutMs, const QString& folder) const
{
    // Lets ^ and $ match at every line of the joined log.
    QRegularExpression multiline(pattern.pattern(), pattern.patternOptions() | QRegularExpression::MultilineOption);
    return waitForCondition([&] { return multiline.match(readLog(folder)).hasMatch(); }, timeoutMs);
}

bool Sandbox::waitForFile(const QString& path, int timeoutMs)
{
    return waitForCondition([&] { return QFileInfo::exists(path); }, timeoutMs);
}

bool Sandbox::waitForCondition(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        // A last check counts a condition met during the final sleep.
        if (deadline.hasExpired())
            return condition();
        // Keeps signals and timers of this thread running while it waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
    return true;
}
