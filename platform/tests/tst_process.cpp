// The process facilities on real processes: copies of the helper program under
// names unique to this run, started with chosen argv[0] values, through links
// and as scripts (through their "#!" line, through env, and handed to a shell
// by a relative path).
#include "platform/process.h"
#include "platform/processwatch.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Exercises process listing, start times, watching, killing, user checks and TCP connection
// ownership against live Linux processes. initTestCase starts long-lived fixtures in a temporary
// folder, each built so that its possible names and paths differ in a telling way. Table rows
// refer to a fixture by a symbol that pidOf turns into a pid, while tests that kill or wait for a
// process start their own. Child owns a process from its start until it is killed and reaped. The
// fixtures are shared, so a test must not end one; cleanupTestCase checks that they are still
// running before it releases them.
extern char** environ;

namespace {

// Both paths are set by the build. The helper is run only as copies under names of this run, so
// one already running on the machine can't be mistaken for a fixture.
const QString helperBinary = QStringLiteral(TW_HELPER_BINARY);
const QString probeBinary = QStringLiteral(PROCESS_PROBE_BINARY);

// The calls fill this by position, as in {scriptStdin[0], false, dir.path()}, so the order of the
// fields matters.
struct ChildOptions
{
    int stdinFd = -1;
    // The child leads a new group whose number is its own pid, which makes the negated pid address
    // a live group.
    bool ownProcessGroup = false;
    QString folder; // its working directory; ours when empty
};

// A child process started with posix_spawn, so that the file it runs and its
// argv[0] can differ. Killed and reaped when it goes out of scope.
class Child
{
public:
    // The argv list is complete, argv[0] included, and that first word need not match program.
    // Returns null if the spawn fails; otherwise the returned object owns the process.
    static std::unique_ptr<Child> start(const QString& program, const QStringList& argv, ChildOptions options = {})
    {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        // The pipe is opened close-on-exec, but the copy that dup2 makes in the child lacks that
        // flag, so standard input survives the exec.
        if (options.stdinFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, options.stdinFd, STDIN_FILENO);
        const QByteArray folder = options.folder.toLocal8Bit();
        // The change of folder happens in the child alone, so relative arguments resolve there
        // while the test keeps its own working directory.
        if (!folder.isEmpty())
            posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
        if (options.ownProcessGroup) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        // Owns the bytes that pointers refers to, so it must live until posix_spawn returns. It is
        // filled completely before the first address is taken, so no later growth can disturb
        // them.
        std::vector<QByteArray> words;
        for (const auto& word : argv)
            words.push_back(word.toLocal8Bit());
        std::vector<char*> pointers;
        for (auto& word : words)
            pointers.push_back(word.data());
        pointers.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn returns the error number itself instead of -1 with errno; 0 means success.
        const int failed =
            posix_spawn(&pid, program.toLocal8Bit().constData(), &actions, &attributes, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (failed)
            return nullptr;
        return std::unique_ptr<Child>(new Child(pid));
    }

    // Started by the caller (for example after fork()).
    static std::unique_ptr<Child> adopt(pid_t pid) { return std::unique_ptr<Child>(new Child(pid)); }

    // A reaped pid may already belong to another process, so it is neither signalled nor waited
    // for again. Otherwise SIGKILL can't be caught or ignored, which keeps the blocking waitpid
    // short.
    ~Child()
    {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
    }
    // A copy would kill and reap the same pid a second time, when the number may belong to a
    // stranger.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    long long pid() const { return pid_; }

    // Polls every 5 ms and reaps the child as soon as it has ended, keeping the status for
    // killedBySigkill and exitedWith. The child is checked before the deadline, so a timeout of 0
    // is one look without waiting. Once reaped, later calls return true at once.
    bool waitForExit(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            if (reaped_ || ::waitpid(pid_, &status_, WNOHANG) == pid_) {
                reaped_ = true;
                return true;
            }
            if (deadline.hasExpired())
                return false;
            QThread::msleep(5);
        }
    }

    // Waits until the child has ended without reaping it: it stays a zombie.
    bool waitUntilZombie(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            siginfo_t info = {};
            // With WNOHANG, waitid also returns 0 when the child is still running and leaves
            // si_pid at zero, so the pid has to be compared too. WNOWAIT is what leaves the zombie
            // in place.
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_)
                return true;
            if (deadline.hasExpired())
                return false;
            QThread::msleep(5);
        }
    }

    // This and exitedWith stay false until waitForExit has returned true, because status_ means
    // nothing before that.
    bool killedBySigkill() const { return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL; }
    bool exitedWith(int code) const { return reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code; }

private:
    explicit Child(pid_t pid) : pid_(pid) {}

    pid_t pid_;
    bool reaped_ = false;
    int status_ = 0;
};

std::string str(const QString& text)
{
    return text.toStdString();
}

// A started process becomes visible by its names only when its exec has gone
// far enough to set up its command line, a moment after the start returns.
bool waitUntilListed(const QString& name, long long pid)
{
    QDeadlineTimer deadline(5000);
    for (;;) {
        // Looks for the pid among all holders of the name, since the name alone may be shared:
        // other shells can run as "sh", and some tests start two processes under one name.
        const auto pids = platform::ProcessSnapshot::take().pidsNamed(name.toStdString());
        if (std::find(pids.begin(), pids.end(), pid) != pids.end())
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
}

// Ticks since boot now, in the unit of the start time.
unsigned long long ticksSinceBoot()
{
    QFile uptime("/proc/uptime");
    if (!uptime.open(QIODevice::ReadOnly))
        return 0;
    // The first number in the file is the uptime in seconds. At 100 ticks per second, 12.34
    // becomes 1234.
    const double seconds = uptime.readAll().split(' ').value(0).toDouble();
    return static_cast<unsigned long long>(seconds * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

// Nobody marks rows whose lookup must find no process at all.
enum class Who
{
    Nobody,
    Main,
    DeletedExe,
    Script,
    LongScript,
    ShellRunScript,
    EnvScript,
    Viewer,
};

enum class Family
{
    Ipv4,
    // The probe gets the extra argument "v6", while the server listens on the IPv4 loopback
    // address in both cases.
    MappedIpv6,
};

enum class Owner
{
    Client,
    Server,
    Bystander,
};

// Symbols stand in for numbers because each row opens a new connection, whose ports aren't known
// when the table is built.
enum class Port
{
    Client,
    Server,
    Other,
    Zero,
};

} // namespace

// QTest::addColumn and QFETCH need these enums as meta-types, and the macro has to stand outside
// any namespace.
Q_DECLARE_METATYPE(Who)
Q_DECLARE_METATYPE(Family)
Q_DECLARE_METATYPE(Owner)
Q_DECLARE_METATYPE(Port)

class TestProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void snapshotFindsProcessesByEachOfTheirNames_data();
    void snapshotFindsProcessesByEachOfTheirNames();
    void processInfoCarriesTheThreeNames();
    void processInfoCarriesTheProgramPaths();
    void snapshotFindsProcessesByTheProgramTheyRun_data();
    void snapshotFindsProcessesByTheProgramTheyRun();
    void zombieIsNeverListed();
    void kernelThreadIsNeverListed();
    void snapshotStaysValidWhileProcessesComeAndGo();

    void startTimeIsStableAndPlausible_data();
    void startTimeIsStableAndPlausible();
    void startTimeIsGoneWithTheProcess();
    void watchTellsTheEndOfThatProcessOnly();

    void terminateEndsExactlyThatProcess();
    void pidsThatNameNoSingleProcessAreRefused_data();
    void pidsThatNameNoSingleProcessAreRefused();

    void killByImageEndsEveryProcessOfThatNameOnly_data();
    void killByImageEndsEveryProcessOfThatNameOnly();
    void killByImageSparesTheCaller();

    void sameUserProcess();
    void anotherUsersProcessesAreNotOurs();
    void snapshotWithoutDescriptorsIsNotValid();

    void tcpConnectionOwner_data();
    void tcpConnectionOwner();
    void tcpConnectionUserIsKnownWhileTheEndIsHeld();

private:
    QString copyHelper(const QString& fileName, const QString& from = helperBinary);
    QString writeScript(const QString& fileName, const QByteArray& text = "#!/bin/sh\nread line\n");
    long long pidOf(Who who) const;
    std::unique_ptr<Child> startSleeper(const QString& argv0);

    // Declared before the Child members and so destroyed after them: the folder goes only when the
    // processes running from it are dead.
    QTemporaryDir dir;
    QString tag;
    QString exeName;
    QString linkName;
    QString argv0Name;
    QString deletedExeName;
    QString scriptName;
    QString longScriptName;
    QString shellRunScriptName;
    QString envScriptName;
    // The script fixtures share the read end [0] as standard input. Nothing is written to [1], so
    // they block in their read for as long as the test holds it open. -1 marks an end that isn't
    // open.
    int scriptStdin[2] = {-1, -1};
    std::unique_ptr<Child> main;
    std::unique_ptr<Child> deletedExe;
    std::unique_ptr<Child> script;
    std::unique_ptr<Child> longScript;
    std::unique_ptr<Child> shellRunScript;
    std::unique_ptr<Child> envScript; // none without python3
    std::unique_ptr<Child> viewer;
};

// Returns an empty string on failure. QFile::copy doesn't overwrite, so each fileName must be new
// within the run.
QString TestProcess::copyHelper(const QString& fileName, const QString& from)
{
    const QString path = dir.filePath(fileName);
    if (!QFile::copy(from, path))
        return {};
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// A script that stays one process (no child) until its standard input
// closes; by default a shell script.
QString TestProcess::writeScript(const QString& fileName, const QByteArray& text)
{
    const QString path = dir.filePath(fileName);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(text);
    // Linux refuses to execute a file that is still open for writing, so it is closed before the
    // path is handed out.
    file.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Returns once the process is listed under argv0, or null after killing it. The executable is the
// one main runs, so a sleeper also answers to exeName; it must be gone when its test ends, or the
// lookups that expect main alone would find two pids.
std::unique_ptr<Child> TestProcess::startSleeper(const QString& argv0)
{
    auto child = Child::start(dir.filePath(exeName), {argv0, "--sleep", "60000"});
    if (!child || !waitUntilListed(argv0, child->pid()))
        return nullptr;
    return child;
}

// Returns 0 for Nobody and for a missing python3 fixture. That is no usable pid, so callers sort
// out both cases first.
long long TestProcess::pidOf(Who who) const
{
    switch (who) {
    case Who::Main:
        return main->pid();
    case Who::DeletedExe:
        return deletedExe->pid();
    case Who::Script:
        return script->pid();
    case Who::LongScript:
        return longScript->pid();
    case Who::ShellRunScript:
        return shellRunScript->pid();
    case Who::EnvScript:
        return envScript ? envScript->pid() : 0;
    case Who::Viewer:
        return viewer->pid();
    case Who::Nobody:
        break;
    }
    return 0;
}

void TestProcess::initTestCase()
{
    QVERIFY(dir.isValid());
    // Unique on this machine while we run, and short enough that the kernel's
    // command name (15 characters) holds it whole.
    tag = QString::number(::getpid()) + QString::number(QRandomGenerator::global()->bounded(10, 100));
    // Five letters, a pid of at most seven digits and two random digits make 14 characters, which
    // fits into the 15.
    exeName = "twexe" + tag;
    linkName = "twlnk" + tag;
    argv0Name = "twarg" + tag;
    deletedExeName = "twdel" + tag;
    scriptName = "tw) (" + tag; // ") (" defeats a parser that stops at the first ')'
    // Too long on purpose. With the tag 432157, the first 15 characters are "twlongscript432", so
    // the command name loses the rest of the tag and "_tail".
    longScriptName = "twlongscript" + tag + "_tail";

    // The main process answers to three different names: its file, the link it
    // was started through, and its argv[0] (given with a directory).
    QVERIFY(!copyHelper(exeName).isEmpty());
    // The kernel takes the command name from the path that is executed, but the executable link in
    // /proc leads to the resolved file. Starting through a link therefore makes the two differ.
    QVERIFY(QFile::link(dir.filePath(exeName), dir.filePath(linkName)));
    main = Child::start(dir.filePath(linkName), {"/no/such/folder/" + argv0Name, "--sleep", "60000"});
    QVERIFY(main);
    QVERIFY(waitUntilListed(argv0Name, main->pid()));

    // One whose executable file is removed while it runs.
    QVERIFY(!copyHelper(deletedExeName).isEmpty());
    // The link and argv[0] carry other names, so deletedExeName can be learned from the executable
    // alone.
    QVERIFY(QFile::link(dir.filePath(deletedExeName), dir.filePath("twdlk" + tag)));
    deletedExe = Child::start(dir.filePath("twdlk" + tag), {"twdarg" + tag, "--sleep", "60000"});
    QVERIFY(deletedExe);
    QVERIFY(waitUntilListed("twdarg" + tag, deletedExe->pid()));
    // From now on Linux adds " (deleted)" to the target of the executable link in /proc, which
    // must not end up in the name or the path.
    QVERIFY(QFile::remove(dir.filePath(deletedExeName)));

    // Close-on-exec keeps the write end out of the children. The test is then its only holder, and
    // if it dies without cleanup the scripts read end of file and exit by themselves.
    QVERIFY(::pipe2(scriptStdin, O_CLOEXEC) == 0);
    QVERIFY(!writeScript(scriptName).isEmpty());
    QVERIFY(!writeScript(longScriptName).isEmpty());
    script = Child::start(dir.filePath(scriptName), {dir.filePath(scriptName)}, {scriptStdin[0], false, {}});
    longScript =
        Child::start(dir.filePath(longScriptName), {dir.filePath(longScriptName)}, {scriptStdin[0], false, {}});
    QVERIFY(script && longScript);
    QVERIFY(waitUntilListed(scriptName, script->pid()));
    QVERIFY(waitUntilListed(longScriptName.left(15), longScript->pid()));

    // A script handed to a shell with options and a path relative to the
    // shell's working directory, which is the script's folder.
    shellRunScriptName = "twshellrun" + tag + "_script";
    QVERIFY(!writeScript(shellRunScriptName).isEmpty());
    // Executable, argv[0] and command name all belong to the shell here. The script is found only
    // by stepping over "-e" and resolving "./" against the working directory of that process.
    shellRunScript =
        Child::start("/bin/sh", {"sh", "-e", "./" + shellRunScriptName}, {scriptStdin[0], false, dir.path()});
    QVERIFY(shellRunScript);
    QVERIFY(waitUntilListed("sh", shellRunScript->pid()));

    // The same program file under other paths, and a copy that is another file.
    QVERIFY(QFile::link(dir.filePath(longScriptName), dir.filePath("twslk" + tag)));
    QVERIFY(QDir(dir.path()).mkdir("elsewhere"));
    // Has the file name of main's executable but is never started, so a lookup by its path must
    // find nothing.
    QVERIFY(!copyHelper("elsewhere/" + exeName).isEmpty());

    // A binary that gets a script's path as an argument does not run it.
    QVERIFY(!copyHelper("twview" + tag).isEmpty());
    // Its argument is the very path that longScript runs, so a lookup that accepted any argument
    // would report two pids for that script.
    viewer =
        Child::start(dir.filePath("twview" + tag), {"twview" + tag, dir.filePath(longScriptName), "--sleep", "60000"});
    QVERIFY(viewer);
    QVERIFY(waitUntilListed("twview" + tag, viewer->pid()));

    // A script whose "#!" line runs python3 through env: its process shows
    // python3 for the executable, argv[0] and command name.
    envScriptName = "twenvscript" + tag + ".py";
    // Without python3 envScript stays null and the rows that need it are skipped.
    if (!QStandardPaths::findExecutable("python3").isEmpty()) {
        QVERIFY(!writeScript(envScriptName, "#!/usr/bin/env python3\nimport sys\nsys.stdin.read()\n").isEmpty());
        envScript =
            Child::start(dir.filePath(envScriptName), {dir.filePath(envScriptName)}, {scriptStdin[0], false, {}});
        QVERIFY(envScript);
        // Through whatever launchers the search path holds, to python itself.
        const QString exe = QString("/proc/%1/exe").arg(envScript->pid());
        // env replaces itself by exec and keeps the pid, as a launcher may do again. A snapshot
        // taken too early would see one of these in place of python.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(exe).symLinkTarget().section('/', -1).startsWith("python"), 10000);
    }
}

// A waitForExit(0) that returns true means some test has ended a fixture it should have spared.
// The check then leaves the method early, and the destructors of the members kill what is left.
void TestProcess::cleanupTestCase()
{
    // Every fixture process must have outlived the kill tests.
    for (auto* child : {&main, &deletedExe, &script, &longScript, &shellRunScript, &envScript, &viewer})
        if (*child)
            QVERIFY(!(*child)->waitForExit(0));
    main.reset();
    deletedExe.reset();
    script.reset();
    longScript.reset();
    shellRunScript.reset();
    envScript.reset();
    viewer.reset();
    for (int fd : scriptStdin)
        if (fd >= 0)
            ::close(fd);
}

// The fixtures are already running when the rows are made. A name must match whole and in the same
// letter case, and text with a directory matches nothing.
void TestProcess::snapshotFindsProcessesByEachOfTheirNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Who>("who");

    QTest::newRow("executable file name") << exeName << Who::Main;
    QTest::newRow("file name of argv[0]") << argv0Name << Who::Main;
    QTest::newRow("name of the link it was started through") << linkName << Who::Main;
    QTest::newRow("executable removed while running") << deletedExeName << Who::DeletedExe;
    QTest::newRow("script name with spaces and parentheses") << scriptName << Who::Script;
    QTest::newRow("script name cut to 15 characters") << longScriptName.left(15) << Who::LongScript;
    QTest::newRow("script name longer than 15 characters") << longScriptName << Who::LongScript;
    QTest::newRow("script handed to a shell by a relative path") << shellRunScriptName << Who::ShellRunScript;
    QTest::newRow("script run by python3 through env") << envScriptName << Who::EnvScript;

    QTest::newRow("name in other letter case") << exeName.toUpper() << Who::Nobody;
    QTest::newRow("name with a directory") << dir.filePath(exeName) << Who::Nobody;
    QTest::newRow("argv[0] as given, with its directory") << "/no/such/folder/" + argv0Name << Who::Nobody;
    QTest::newRow("Windows-style path") << "C:\\bin\\" + exeName << Who::Nobody;
    // Drops the last digit of the tag, so a search by prefix or substring would wrongly find main.
    QTest::newRow("part of a name") << exeName.left(exeName.size() - 1) << Who::Nobody;
    QTest::newRow("empty name") << QString() << Who::Nobody;
}

void TestProcess::snapshotFindsProcessesByEachOfTheirNames()
{
    QFETCH(QString, name);
    QFETCH(Who, who);

    if (who == Who::EnvScript && !envScript)
        QSKIP("needs python3 on the search path");
    const auto snapshot = platform::ProcessSnapshot::take();
    QVERIFY(snapshot.valid());
    if (who == Who::Nobody) {
        QVERIFY(!snapshot.contains(str(name)));
        QVERIFY(snapshot.pidsNamed(str(name)).empty());
        QVERIFY(!platform::isProcessRunning(str(name)));
        return;
    }
    QVERIFY(snapshot.contains(str(name)));
    // Compares the whole list, so a process that carries a name in two roles must still appear
    // once, and a second process under that name fails the row.
    QCOMPARE(snapshot.pidsNamed(str(name)), std::vector<long long>{pidOf(who)});
    QVERIFY(platform::isProcessRunning(str(name)));
}

void TestProcess::processInfoCarriesTheThreeNames()
{
    const auto snapshot = platform::ProcessSnapshot::take();
    const auto& processes = snapshot.processes();
    const auto entry = std::find_if(processes.begin(), processes.end(),
                                    [&](const platform::ProcessInfo& p) { return p.pid == main->pid(); });
    QVERIFY(entry != processes.end());
    QCOMPARE(QString::fromStdString(entry->exeName), exeName);
    QCOMPARE(QString::fromStdString(entry->argv0Name), argv0Name);
    QCOMPARE(QString::fromStdString(entry->commName), linkName);
}

void TestProcess::processInfoCarriesTheProgramPaths()
{
    const auto snapshot = platform::ProcessSnapshot::takeOwn();
    // A pid that isn't listed yields an empty ProcessInfo, which then fails the comparisons with a
    // known path.
    const auto find = [&](long long pid) {
        for (const auto& process : snapshot.processes())
            if (process.pid == pid)
                return process;
        return platform::ProcessInfo();
    };
    const auto canonical = [](const std::string& path) {
        return QFileInfo(QString::fromStdString(path)).canonicalFilePath();
    };
    // The temporary folder may itself be reached through a link, while /proc shows resolved paths,
    // so the expected paths start from the canonical folder.
    const QString folder = QDir(dir.path()).canonicalPath();

    const platform::ProcessInfo binary = find(main->pid());
    QCOMPARE(QString::fromStdString(binary.exePath), folder + "/" + exeName);
    QVERIFY(binary.scriptName.empty() && binary.scriptPath.empty());

    const platform::ProcessInfo shell = find(shellRunScript->pid());
    // /bin/sh is often a link to the real shell, so both sides are resolved before they are
    // compared.
    QCOMPARE(canonical(shell.exePath), QFileInfo("/bin/sh").canonicalFilePath());
    QCOMPARE(QString::fromStdString(shell.scriptName), shellRunScriptName);
    // Only an absolute path is required: it may still contain the "./" of the argument, which
    // canonical() removes for the next comparison.
    QVERIFY(QFileInfo(QString::fromStdString(shell.scriptPath)).isAbsolute());
    QCOMPARE(canonical(shell.scriptPath), folder + "/" + shellRunScriptName);

    const platform::ProcessInfo deleted = find(deletedExe->pid());
    // Compared as plain text, because canonicalFilePath gives an empty string for a file that no
    // longer exists.
    QCOMPARE(QString::fromStdString(deleted.exePath), folder + "/" + deletedExeName);

    const platform::ProcessInfo withArgument = find(viewer->pid());
    QVERIFY(withArgument.scriptName.empty() && withArgument.scriptPath.empty());
}

// What counts is the file a path leads to: links and unusual spellings find the process, an equal
// copy elsewhere does not. Bare names and relative paths match nothing.
void TestProcess::snapshotFindsProcessesByTheProgramTheyRun_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<Who>("who");

    QTest::newRow("the executable") << dir.filePath(exeName) << Who::Main;
    QTest::newRow("the link it was started through") << dir.filePath(linkName) << Who::Main;
    QTest::newRow("the executable, written with ./ and a double slash") << dir.path() + "/.//" + exeName << Who::Main;
    QTest::newRow("an executable removed while running") << dir.filePath(deletedExeName) << Who::DeletedExe;
    QTest::newRow("a script started through its #! line") << dir.filePath(scriptName) << Who::Script;
    QTest::newRow("a script of a long name, not the binary that gets it as an argument")
        << dir.filePath(longScriptName) << Who::LongScript;
    QTest::newRow("a link to that script") << dir.filePath("twslk" + tag) << Who::LongScript;
    QTest::newRow("a script handed to a shell by a relative path")
        << dir.filePath(shellRunScriptName) << Who::ShellRunScript;
    QTest::newRow("a python3 script started through env") << dir.filePath(envScriptName) << Who::EnvScript;

    QTest::newRow("a copy of the executable in another folder") << dir.filePath("elsewhere/" + exeName) << Who::Nobody;
    QTest::newRow("a bare name") << exeName << Who::Nobody;
    QTest::newRow("a relative path") << "./" + exeName << Who::Nobody;
    QTest::newRow("the folder of the programs") << dir.path() << Who::Nobody;
    QTest::newRow("a file that does not exist") << dir.filePath("twnothing" + tag) << Who::Nobody;
    QTest::newRow("empty") << QString() << Who::Nobody;
}

void TestProcess::snapshotFindsProcessesByTheProgramTheyRun()
{
    QFETCH(QString, path);
    QFETCH(Who, who);
    if (who == Who::EnvScript && !envScript)
        QSKIP("needs python3 on the search path");

    const auto snapshot = platform::ProcessSnapshot::takeOwn();
    QVERIFY(snapshot.valid());
    const std::vector<long long> expected =
        who == Who::Nobody ? std::vector<long long>() : std::vector<long long>{pidOf(who)};
    QCOMPARE(snapshot.pidsRunning(str(path)), expected);
    // A second question is answered from the same index.
    QCOMPARE(snapshot.pidsRunning(str(path)), expected);
}

void TestProcess::zombieIsNeverListed()
{
    const QString name = "twzom" + tag;
    QVERIFY(!copyHelper(name).isEmpty());
    auto zombie = Child::start(dir.filePath(name), {name, "--exit", "0"});
    QVERIFY(zombie);
    QVERIFY(zombie->waitUntilZombie(5000));
    // The zombie still has its folder in /proc, so a listing does come across it and has to leave
    // it out deliberately.
    QVERIFY(QFile::exists(QString("/proc/%1").arg(zombie->pid())));

    const auto snapshot = platform::ProcessSnapshot::take();
    QVERIFY(snapshot.valid());
    QVERIFY(!snapshot.contains(str(name)));
    QVERIFY(!platform::isProcessRunning(str(name)));
    QVERIFY(!platform::processStartTime(zombie->pid()));
}

void TestProcess::kernelThreadIsNeverListed()
{
    // Pid 2 is kthreadd unless the test runs in a pid namespace of its own, as in a container.
    QFile comm("/proc/2/comm");
    if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "kthreadd")
        QSKIP("the kernel's threads are not visible here");
    const auto snapshot = platform::ProcessSnapshot::take();
    QVERIFY(!snapshot.contains("kthreadd"));
    for (const auto& process : snapshot.processes())
        QVERIFY(process.pid != 2);
}

void TestProcess::snapshotStaysValidWhileProcessesComeAndGo()
{
    // Processes that end while the list is read are left out without spoiling
    // the rest of it.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; i < 200 && !stop; ++i) {
            auto child = Child::start(dir.filePath(exeName), {"twchurn", "--exit", "0"});
            if (child)
                child->waitForExit(5000);
        }
    });
    // The results are collected and checked after join(). A failing QVERIFY returns at once, and
    // destroying a thread that hasn't been joined ends the whole program.
    bool allValid = true;
    bool mainAlwaysSeen = true;
    for (int i = 0; i < 100; ++i) {
        const auto snapshot = platform::ProcessSnapshot::take();
        allValid = allValid && snapshot.valid();
        mainAlwaysSeen = mainAlwaysSeen && snapshot.contains(str(exeName));
    }
    stop = true;
    churn.join();
    QVERIFY(allValid);
    QVERIFY(mainAlwaysSeen);
}

void TestProcess::startTimeIsStableAndPlausible_data()
{
    QTest::addColumn<Who>("who");
    QTest::newRow("plain helper") << Who::Main;
    QTest::newRow("command name with spaces and parentheses") << Who::Script;
}

void TestProcess::startTimeIsStableAndPlausible()
{
    QFETCH(Who, who);
    const auto first = platform::processStartTime(pidOf(who));
    QVERIFY(first);
    QCOMPARE(platform::processStartTime(pidOf(who)), first);
    // Started by this test run: within the last two minutes since boot.
    const unsigned long long now = ticksSinceBoot();
    const auto ticksPerSecond = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    // One second of slack covers the rounding of the uptime. The lower bound is written as a sum
    // because the values are unsigned: at 100 ticks per second and an uptime of 5000 ticks, now -
    // 12000 would wrap to a huge number.
    QVERIFY2(*first <= now + ticksPerSecond && *first + 120 * ticksPerSecond >= now,
             qPrintable(QString("start %1, now %2").arg(*first).arg(now)));
}

void TestProcess::startTimeIsGoneWithTheProcess()
{
    auto child = startSleeper("twgone" + tag);
    QVERIFY(child);
    QVERIFY(platform::processStartTime(child->pid()));
    ::kill(static_cast<pid_t>(child->pid()), SIGKILL);
    // Reaps the child too, so its pid is really gone and not just a zombie.
    QVERIFY(child->waitForExit(5000));
    QVERIFY(!platform::processStartTime(child->pid()));
}

void TestProcess::watchTellsTheEndOfThatProcessOnly()
{
    auto child = startSleeper("twwatch" + tag);
    QVERIFY(child);
    const auto startTime = platform::processStartTime(child->pid());
    QVERIFY(startTime);
    // Another start time is another process that had the pid: not watched.
    QVERIFY(!platform::ProcessWatch::open(child->pid(), *startTime + 1).valid());
    QVERIFY(!platform::ProcessWatch::open(0, *startTime).valid());
    QVERIFY(!platform::ProcessWatch::open(-child->pid(), *startTime).valid());

    platform::ProcessWatch opened = platform::ProcessWatch::open(child->pid(), *startTime);
    QVERIFY2(opened.valid(), "pidfd_open is there since Linux 5.3");
    platform::ProcessWatch watch = std::move(opened);
    QVERIFY(!opened.valid());
    QCOMPARE(watch.pid(), child->pid());
    QVERIFY(!watch.hasEnded());

    // The descriptor becomes readable when the process ends, not before.
    pollfd entry{int(watch.nativeHandle()), POLLIN, 0};
    // poll returns 0 on a timeout and otherwise the number of ready entries, so 0 after 50 ms
    // means the descriptor is quiet while the process lives.
    QCOMPARE(::poll(&entry, 1, 50), 0);
    ::kill(static_cast<pid_t>(child->pid()), SIGKILL);
    QCOMPARE(::poll(&entry, 1, 10000), 1);
    // Asked before the child is reaped: the watch must report the end while the process is still a
    // zombie.
    QVERIFY(watch.hasEnded());
    QVERIFY(child->waitForExit(5000));
    // An ended process cannot be watched any more.
    QVERIFY(!platform::ProcessWatch::open(child->pid(), *startTime).valid());
}

// Both processes have the same executable and argv[0], so only the pid tells them apart.
void TestProcess::terminateEndsExactlyThatProcess()
{
    auto target = startSleeper("twtgt" + tag);
    auto sibling = startSleeper("twtgt" + tag);
    QVERIFY(target && sibling);

    QVERIFY(platform::terminateProcess(target->pid()));
    QVERIFY(target->waitForExit(5000));
    QVERIFY(target->killedBySigkill());
    QVERIFY(!sibling->waitForExit(100));
    QVERIFY(platform::isProcessRunning(str("twtgt" + tag)));
}

void TestProcess::pidsThatNameNoSingleProcessAreRefused_data()
{
    QTest::addColumn<long long>("sign");
    QTest::addColumn<long long>("offset");

    // Each value (sign * victim's pid + offset) would reach a live process, the
    // victim, if it were passed on to the system unchecked.
    QTest::newRow("negative: the victim's process group") << -1LL << 0LL;
    // Cut to 32 bits, the sum is the victim's pid again: for pid 1234, 4294968530 becomes 1234.
    // The next row does the same from below, where -4294966062 becomes 1234.
    QTest::newRow("beyond 32 bits, wrapping to the victim") << 1LL << (1LL << 32);
    QTest::newRow("below -2^32, wrapping to the victim") << 1LL << -(1LL << 32);
}

void TestProcess::pidsThatNameNoSingleProcessAreRefused()
{
    QFETCH(long long, sign);
    QFETCH(long long, offset);

    // The victim gets its own process group so that the negated pid has a real target. Without
    // one, the system would reject the number by itself and the row would prove nothing.
    auto victim = Child::start(dir.filePath(exeName), {"twvic" + tag, "--sleep", "60000"}, {-1, true, {}});
    QVERIFY(victim);
    const long long pid = sign * victim->pid() + offset;

    QVERIFY(!platform::terminateProcess(pid));
    QVERIFY(!platform::processStartTime(pid));
    QVERIFY(!platform::isSameUserProcess(pid));
    QVERIFY(!victim->waitForExit(100));
}

// The folder goes only into the argument of the kill; the processes run from the temporary folder
// in each row. The directory part, in either style, must therefore play no role.
void TestProcess::killByImageEndsEveryProcessOfThatNameOnly_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("Unix path") << dir.path() + "/";
    QTest::newRow("Windows path") << "C:\\Windows\\System32\\";
    QTest::newRow("bare file name") << QString();
}

void TestProcess::killByImageEndsEveryProcessOfThatNameOnly()
{
    QFETCH(QString, folder);
    // Static so that it counts across the rows: each needs new file names, as copyHelper can't
    // replace the files of the row before.
    static int round = 0;
    ++round;
    const QString name = QString("twk%1_%2").arg(round).arg(tag);
    const QString otherName = QString("two%1_%2").arg(round).arg(tag);
    QVERIFY(!copyHelper(name).isEmpty());
    QVERIFY(!copyHelper(otherName).isEmpty());

    // Carries the name only as its executable's file name, and byArgv0 only in argv[0], so the
    // kill has to look at both.
    auto byExecutable = Child::start(dir.filePath(name), {"twx" + tag, "--sleep", "60000"});
    auto byArgv0 = startSleeper(name);
    auto other = Child::start(dir.filePath(otherName), {otherName, "--sleep", "60000"});
    QVERIFY(byExecutable && byArgv0 && other);
    // byExecutable was started without waiting for it to be listed, so the kill must not begin
    // before both are visible.
    QTRY_VERIFY_WITH_TIMEOUT(platform::ProcessSnapshot::take().pidsNamed(str(name)).size() == 2, 5000);

    platform::killProcessesByImage(str(folder + name));

    QVERIFY(byExecutable->waitForExit(5000));
    QVERIFY(byArgv0->waitForExit(5000));
    QVERIFY(byExecutable->killedBySigkill());
    QVERIFY(byArgv0->killedBySigkill());
    QVERIFY(!other->waitForExit(100));
    // main runs the same executable as byArgv0, so a kill that went by that file would have hit it
    // too.
    QVERIFY(!main->waitForExit(0));
}

void TestProcess::killByImageSparesTheCaller()
{
    // The probe runs under the very name it is asked to kill.
    const QString name = "twslf" + tag;
    QVERIFY(!copyHelper(name, probeBinary).isEmpty());
    auto namesake = startSleeper(name);
    QVERIFY(namesake);

    auto caller = Child::start(dir.filePath(name), {name, "kill-image", dir.filePath(name)});
    QVERIFY(caller);
    QVERIFY(caller->waitForExit(10000));
    // A process ended by a signal has no exit code, so 0 shows that the caller survived its own
    // request.
    QVERIFY(caller->exitedWith(0));
    QVERIFY(namesake->waitForExit(5000));
    QVERIFY(namesake->killedBySigkill());
}

void TestProcess::sameUserProcess()
{
    QVERIFY(platform::isSameUserProcess(::getpid()));
    QVERIFY(platform::isSameUserProcess(main->pid()));

    std::unique_ptr<Child> gone = startSleeper("twgon" + tag);
    QVERIFY(gone);
    const long long gonePid = gone->pid();
    gone.reset();
    QVERIFY(!platform::isSameUserProcess(gonePid));

    // Pid 1 normally belongs to root, which gives an ordinary user a foreign process without any
    // setup.
    if (::getuid() != 0) {
        QVERIFY(!platform::isSameUserProcess(1));
        return;
    }
    // As root: a child that gives up root for "nobody".
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group has to go first: after setuid the process may no longer change it. If either
        // step or the exec fails, the child leaves through _exit and never returns into the test.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0)
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    QVERIFY(pid > 0);
    // Adopted at once, so the process is killed and reaped even if a later check fails.
    auto stranger = Child::adopt(pid);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(QString("/proc/%1").arg(pid)).ownerId() == 65534, 5000);
    QVERIFY(!platform::isSameUserProcess(pid));
}

void TestProcess::anotherUsersProcessesAreNotOurs()
{
    const QString name = "twfor" + tag;
    auto own = startSleeper("twown" + tag);
    QVERIFY(own);
    QTRY_VERIFY_WITH_TIMEOUT(platform::ProcessSnapshot::takeOwn().contains(str("twown" + tag)), 5000);
    if (::getuid() != 0)
        QSKIP("needs root to run a process as another user");

    // "nobody" runs a sleep under our helper's kind of name.
    const QByteArray argv0 = name.toLocal8Bit();
    // The child may make only async-signal-safe calls before its exec, so the name was converted
    // to bytes before the fork.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) == 0 && ::setuid(65534) == 0)
            ::execl("/bin/sleep", argv0.constData(), "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    QVERIFY(pid > 0);
    auto stranger = Child::adopt(pid);
    // The owner changes before the exec does, when the process still shows the test's own names,
    // so both conditions are awaited.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(QString("/proc/%1").arg(pid)).ownerId() == 65534 &&
                                 platform::ProcessSnapshot::take().contains(str(name)),
                             5000);
    QVERIFY(!platform::ProcessSnapshot::takeOwn().contains(str(name)));
    QVERIFY(platform::ProcessSnapshot::takeOwn().valid());

    // Killing by name spares it.
    platform::killProcessesByImage(str(name));
    // As root the test would be allowed to kill this process, so permissions don't protect it; the
    // kill itself must leave out other users.
    QVERIFY(!stranger->waitForExit(300));
}

void TestProcess::snapshotWithoutDescriptorsIsNotValid()
{
    // No descriptor left: the list is unknown, never empty.
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);
    QCOMPARE(errno, EMFILE);
    // The snapshots are only stored here and judged once the descriptors are free again. A failing
    // check would return with all of them still taken and upset the tests that follow.
    const platform::ProcessSnapshot all = platform::ProcessSnapshot::take();
    const platform::ProcessSnapshot own = platform::ProcessSnapshot::takeOwn();
    // Room for the directory itself but not for a process's files.
    ::close(held.back());
    held.pop_back();
    const platform::ProcessSnapshot ownWithOneSpare = platform::ProcessSnapshot::takeOwn();
    for (int fd : held)
        ::close(fd);
    QVERIFY(!all.valid());
    QVERIFY(!own.valid());
    QVERIFY(!ownWithOneSpare.valid());
    QVERIFY(platform::ProcessSnapshot::takeOwn().valid());
}

void TestProcess::tcpConnectionOwner_data()
{
    QTest::addColumn<Family>("family");
    QTest::addColumn<Owner>("owner");
    // The order of the ports names the end: client port then server port is the client's end, the
    // reverse is the server's.
    QTest::addColumn<Port>("local");
    QTest::addColumn<Port>("remote");
    QTest::addColumn<bool>("owns");

    for (const auto family : {Family::Ipv4, Family::MappedIpv6}) {
        const char* prefix = family == Family::Ipv4 ? "IPv4 client: " : "IPv6 client, mapped address: ";
        auto row = [&](const char* text) -> QTestData& {
            return QTest::newRow(qPrintable(prefix + QString(text))) << family;
        };
        row("client, its own end") << Owner::Client << Port::Client << Port::Server << true;
        row("client, ports the other way round") << Owner::Client << Port::Server << Port::Client << false;
        row("client, wrong remote port") << Owner::Client << Port::Client << Port::Other << false;
        row("client, remote port zero") << Owner::Client << Port::Client << Port::Zero << false;
        row("server, client's end") << Owner::Server << Port::Client << Port::Server << false;
        row("server, its own end") << Owner::Server << Port::Server << Port::Client << true;
        row("process with no connection") << Owner::Bystander << Port::Client << Port::Server << false;
    }
}

void TestProcess::tcpConnectionOwner()
{
    QFETCH(Family, family);
    QFETCH(Owner, owner);
    QFETCH(Port, local);
    QFETCH(Port, remote);
    QFETCH(bool, owns);

    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QStringList arguments{"tw-process-probe", "connect", QString::number(server.serverPort())};
    if (family == Family::MappedIpv6)
        arguments << "v6";
    auto client = Child::start(probeBinary, arguments);
    QVERIFY(client);
    QVERIFY(server.waitForNewConnection(10000));
    std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
    QVERIFY(accepted);

    auto portOf = [&](Port port) -> unsigned short {
        switch (port) {
        case Port::Client:
            return accepted->peerPort();
        case Port::Server:
            return server.serverPort();
        case Port::Other:
            // One above the server's port is a port of no end here. 65535 + 1 would wrap to 0,
            // which is a case of its own, so 1 is used then.
            return static_cast<unsigned short>(server.serverPort() == 65535 ? 1 : server.serverPort() + 1);
        case Port::Zero:
            break;
        }
        return 0;
    };
    // The test process is the server itself, and main serves as the bystander because it takes no
    // part in the connection.
    const long long pid = owner == Owner::Client ? client->pid() : owner == Owner::Server ? ::getpid() : main->pid();

    QCOMPARE(platform::processOwnsTcpConnection(pid, portOf(local), portOf(remote)), owns);

    // Closed only after the question has been asked, since the client ends when this side does and
    // would give up its end.
    accepted->close();
    QVERIFY(client->waitForExit(5000));
    QVERIFY(client->exitedWith(0));
}

// What tells a client that has ended from a stranger: whose its end was,
// asked while it still held it; once it is closed, nothing.
void TestProcess::tcpConnectionUserIsKnownWhileTheEndIsHeld()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    auto client = Child::start(probeBinary, {"tw-process-probe", "connect", QString::number(server.serverPort())});
    QVERIFY(client);
    QVERIFY(server.waitForNewConnection(10000));
    std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
    QVERIFY(accepted);
    // Kept in variables because the ports are needed again after the client has gone.
    const unsigned short clientPort = accepted->peerPort();
    const unsigned short serverPort = server.serverPort();

    QVERIFY(platform::connectionHeldBySameUser(clientPort, serverPort));
    QVERIFY(!platform::connectionHeldBySameUser(serverPort == 65535 ? 1 : serverPort + 1, clientPort));
    QVERIFY(!platform::connectionHeldBySameUser(clientPort, 0));

    // The client ends on our end of writing; our end stays open, its end is closed.
    QCOMPARE(::shutdown(int(accepted->socketDescriptor()), SHUT_WR), 0);
    // Once the client is reaped its descriptors are closed, so the last check asks about an end
    // that it no longer holds.
    QVERIFY(client->waitForExit(5000));
    QVERIFY(client->exitedWith(0));
    QVERIFY(!platform::connectionHeldBySameUser(clientPort, serverPort));
}

// Sets up a QCoreApplication, which the sockets need, and no display.
QTEST_GUILESS_MAIN(TestProcess)
#include "tst_process.moc"
