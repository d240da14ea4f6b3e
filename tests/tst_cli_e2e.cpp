// The command line (`tendwell status`, `stop NAME`, ...) end to end: the real
// binary runs in a sandbox with its own runtime folder and supervises copies
// of tw-helper; every command is a second run of the same binary, without a
// display (a platform that does not exist: making a GUI application object
// would end it). Also the socket's own rules: a private folder, a stale
// socket that does not block, bounded requests, and other users refused.
#include "app/cli.h"
#include "app/controlserver.h"
#include "e2etools.h"
#include "sandbox.h"
#include "supervision/definitions.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The number serves as both user and group id, for setpriv and for the forked client below. The
// runuser fallback goes by the name "nobody" instead, so the two ways give the same user where
// that name has this number.
const uid_t otherUser = 65534; // nobody
// Anchored at the end alone, so a log line may carry a time or other text before these words. It
// is for the test that cannot use World::start(), because there the command line may stay without
// an answer.
const QRegularExpression started("Tendwell started$");

struct CliRun
{
    // A command that crashed or could not be started leaves -1 as well, so EXPECT_EXIT fails for
    // those too, and describe() then shows what was printed.
    int exitCode = -1; // -1: it did not end within its bound
    QString out;
    QString err;
    qint64 elapsedMs = 0;
};

QString describe(const CliRun& run)
{
    // The two texts go into one arg() call on purpose. Chained, a "%4" inside the command's
    // standard output would be taken for the next placeholder and replaced by its standard error.
    return QString("exit %1 after %2 ms\nstdout: %3\nstderr: %4")
        .arg(run.exitCode)
        .arg(run.elapsedMs)
        .arg(run.out, run.err);
}

// A macro and not a function, because QVERIFY2 returns from the function it stands in: from a
// helper, the failed test would simply run on. `run` is written out twice, so pass a variable; a
// cli() call here could run the command a second time.
#define EXPECT_EXIT(run, code) QVERIFY2((run).exitCode == (code), qPrintable(describe(run)))

// One Tendwell in a sandbox, the helpers it supervises (each records its pids
// in <sandbox>/<name>.pids) and its command line. `runtime` is the
// XDG_RUNTIME_DIR of both; empty gives none (the socket goes to the data folder).
class World
{
public:
    // A runtime folder of its own in the sandbox.
    World() : World(QString(), true) {}
    // An empty string is a meaningful value here: it means a Tendwell without a runtime folder,
    // which is not what the constructor without arguments gives.
    explicit World(const QString& runtimeFolder) : World(runtimeFolder, false) {}

private:
    // The flag is needed because an empty `runtimeFolder` already means "none", and the sandbox's
    // path is not known before `box` exists. Both initialisers read `box`, so it has to stay
    // declared ahead of `runtime` and `binary`: members are built in the order of their
    // declaration.
    World(const QString& runtimeFolder, bool inSandbox)
        : runtime(inSandbox ? box.path() + "/run" : runtimeFolder), binary(box.binary())
    {
        // The folder is set to 0700 whatever the umask made of it, and also when the caller's
        // folder was there before. A test that wants it open to others must therefore change the
        // mode after the World is built, as anotherUserIsRefused does.
        if (!runtime.isEmpty()) {
            QDir().mkpath(runtime);
            QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }

public:
    // One file per name: two helpers of the same name would write into the same record, and the
    // tests that count pids to count starts would count both.
    QString records(const QString& name) const { return box.path() + "/" + name + ".pids"; }

    // A child that sleeps until it is ended.
    QString child(const QString& name)
    {
        // Nothing runs yet. The path only joins the list that start() writes out, so a child made
        // after start() is unknown to Tendwell until the test rewrites the list file itself, as
        // reloadAppliesTheFiles does.
        const QString path = box.makeHelper("bin/" + name, {"--record", records(name)});
        reaper.recordFiles << records(name);
        children << path;
        return path;
    }

    // A tracked program: its name must be unique on the machine.
    QString tracked(const QString& name)
    {
        // Made in a folder apart from the children and listed in extern(pid).txt rather than
        // extern(child).txt. Callers take the name from unique(), since a fixed one could meet a
        // process of another test run.
        const QString path = box.makeHelper("tracked/" + name, {"--record", records(name)});
        reaper.recordFiles << records(name);
        trackedPrograms << path;
        return path;
    }

    // Starts Tendwell and waits until the command line sees every program running.
    bool start(QMap<QString, QString> settings = loggingOn())
    {
        // Settings and lists are written before the process is started, so that its first reading
        // already finds them.
        box.writeSettings(settings);
        // The list ends with a line break even when it is empty: children a and b give "a\nb\n",
        // no children give "\n".
        box.writeDataFile("extern(child).txt", (children.join('\n') + '\n').toUtf8());
        box.writeDataFile("extern(pid).txt", (trackedPrograms.join('\n') + '\n').toUtf8());
        QProcessEnvironment extra;
        // With an empty `runtime` the variable is handed over as an empty string and not left out,
        // and environment() does the same for the commands, so both ends settle on the same
        // socket.
        extra.insert("XDG_RUNTIME_DIR", runtime);
        tendwell = box.start({}, extra);
        // A null process ends this at once instead of polling for 20 seconds. The number expected
        // covers the two lists only; a test with a linked client calls waitRunning() again with
        // its own number.
        return tendwell && waitRunning(children.size() + trackedPrograms.size());
    }

    // Both the number of programs and their states must match, so an unexpected extra program
    // fails the wait just as a missing one does. While Tendwell does not answer, status() is empty
    // and counts as 0 programs; waiting for 0 would therefore succeed without any Tendwell.
    bool waitRunning(int programs, int timeoutMs = 20000) const
    {
        return Sandbox::waitFor(
            [&] {
                // Each poll is a full run of the command line, so a success here also proves that
                // the socket answers.
                const QJsonArray all = status();
                int running = 0;
                for (const QJsonValue& program : all)
                    running += program.toObject().value("state").toString() == QLatin1String("running") ? 1 : 0;
                return all.size() == programs && running == programs;
            },
            timeoutMs);
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = box.environment();
        // It has to be the folder start() gave to Tendwell: the command finds the socket through
        // this variable, and with another value it would report that nothing is running.
        env.insert("XDG_RUNTIME_DIR", runtime);
        // No display, and a platform that does not exist: a GUI application
        // object would end the command with Qt's complaint.
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("QT_QPA_PLATFORM", "no-such-platform");
        return env;
    }

    // Runs the command line (behind `prefix`, when given) in `folder`, by default the sandbox.
    CliRun cli(const QStringList& arguments, const QString& folder = {}, const QStringList& prefix = {},
               const QProcessEnvironment& extra = {}) const
    {
        QProcess run;
        // The caller's variables are put in last, so they win over the sandbox's own. The PATH row
        // of addSavesAndStarts relies on that.
        QProcessEnvironment env = environment();
        for (const QString& key : extra.keys())
            env.insert(key, extra.value(key));
        run.setProcessEnvironment(env);
        // The folder counts for `add`, which takes relative paths from where the command runs: in
        // the sandbox, "--dir added" means <sandbox>/added.
        run.setWorkingDirectory(folder.isEmpty() ? box.path() : folder);
        QElapsedTimer clock;
        clock.start();
        // A prefix is a program with its own arguments, and the command follows as further
        // arguments: {setpriv, --clear-groups} with {stop, alpha} runs "setpriv --clear-groups
        // <binary> stop alpha".
        if (prefix.isEmpty())
            run.start(binary, arguments);
        else
            run.start(prefix.first(), prefix.mid(1) + QStringList{binary} + arguments);
        CliRun result;
        // Both halves are needed. The wait fails on a timeout and on a command that did not start;
        // a crash ends the wait normally, but its exit code means nothing, so the exit status is
        // asked as well.
        if (run.waitForFinished(60000) && run.exitStatus() == QProcess::NormalExit) {
            result.exitCode = run.exitCode();
        } else {
            run.kill();
            run.waitForFinished(5000);
        }
        // The time includes starting the process, so tests compare it with generous bounds.
        result.elapsedMs = clock.elapsed();
        result.out = QString::fromLocal8Bit(run.readAllStandardOutput());
        result.err = QString::fromLocal8Bit(run.readAllStandardError());
        return result;
    }

    // `status --json`; empty when it fails.
    QJsonArray status() const
    {
        // A failure and a Tendwell without programs look the same here. Tests that need to tell
        // them apart check the size first or call cli() and look at the exit code.
        const CliRun run = cli({"status", "--json"});
        return run.exitCode == 0 ? QJsonDocument::fromJson(run.out.toUtf8()).array() : QJsonArray();
    }

    QJsonObject program(const QString& handle) const
    {
        // Every call asks Tendwell afresh, so two calls can show two different moments. Keep one
        // returned object when several members have to belong together. An unknown handle gives an
        // empty object, whose members read as 0 or empty text.
        for (const QJsonValue& program : status())
            if (program.toObject().value("handle").toString() == handle)
                return program.toObject();
        return {};
    }

    // JSON numbers are doubles, which hold a pid exactly. A program that is stopped (its pid is
    // null) and one that is unknown both give 0, which is why the tests check for more than 0
    // before they use the value.
    qint64 pidOf(const QString& handle) const { return qint64(program(handle).value("pid").toDouble()); }

    // Worked out here, not asked of Tendwell: a runtime folder /r gives /r/tendwell/control, none
    // gives <data folder>/run/control. If Tendwell chose another place, the tests that look for
    // the file or connect to it directly would fail.
    QString socketPath() const
    {
        return (runtime.isEmpty() ? box.dataFolder() + "/run" : runtime + "/tendwell") + "/control";
    }

    Sandbox box;
    // It is given the address of `box`, so it must be declared after it. Members are destroyed in
    // reverse order, and `box` is then still there while the reaper is taken down.
    Reaper reaper{&box};
    QString runtime;
    // A test may point this at a copy, as anotherUserIsRefused does. start() does not use it, so
    // the supervising process is not changed by that.
    QString binary; // the tendwell the command line runs
    QStringList children;
    QStringList trackedPrograms;
    // The pointer that box.start() returned; World does not delete it. It stays null in tests that
    // call box.start() without storing the result, and it is not moved on when a second Tendwell
    // is started.
    QProcess* tendwell = nullptr;
};

QStringList handles(const QJsonArray& programs)
{
    // The order of the answer is kept, so comparing this list checks the order of the programs
    // too. A program without a handle shows up as an empty text instead of being left out.
    QStringList list;
    for (const QJsonValue& program : programs)
        list << program.toObject().value("handle").toString();
    return list;
}

// A raw connection to the socket, as a client of the protocol would make it.
struct RawClient
{
    // A failed connection is not reported here: the caller looks at socket.state(), or gets an
    // empty answer() later. On a local socket the connection is complete once the system has
    // queued it, so "connected" does not yet mean that the server accepted it.
    explicit RawClient(const QString& path)
    {
        socket.connectToServer(path);
        socket.waitForConnected(5000);
    }

    bool send(const QByteArray& bytes)
    {
        socket.write(bytes);
        // The wait also returns false when there is nothing left to write, hence the second
        // question. True means the system took the bytes, not that the server has read them.
        return socket.waitForBytesWritten(5000) || socket.bytesToWrite() == 0;
    }

    // The next answer line, parsed; empty when none comes within the bound.
    QJsonObject answer(int timeoutMs = 10000)
    {
        // One deadline covers all the waits, so a server that sends in small pieces cannot stretch
        // it. A line that is already buffered is returned without waiting, which is how the second
        // of two answers is read. The wait is kept at 1 ms or more, as the time may run out
        // between the check and the call.
        QDeadlineTimer deadline(timeoutMs);
        while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired())
            socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        // The buffer is asked again after the loop, because a server may answer and close at once;
        // the line is still readable then, although the state is no longer connected.
        return socket.canReadLine() ? QJsonDocument::fromJson(socket.readLine()).object() : QJsonObject();
    }

    // What arrives meanwhile is thrown away, so read an expected answer() before calling this. The
    // waiting itself is needed: the socket notices the other side's closing while it waits, not
    // from a look at its state.
    bool waitClosed(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired()) {
            socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            socket.readAll();
        }
        return socket.state() != QLocalSocket::ConnectedState;
    }

    QLocalSocket socket;
};

// The body of the HTTP status page's `path` on 127.0.0.1:`port`; empty when it does not answer.
QByteArray statusPageBody(quint16 port, const QByteArray& path)
{
    QTcpSocket page;
    page.connectToHost(QHostAddress::LocalHost, port);
    if (!page.waitForConnected(5000))
        return {};
    // HTTP/1.0 without keep-alive lets the server's closing mark the end of the reply, so the loop
    // below needs no Content-Length. A server that kept the connection open would cost the full 10
    // seconds, after which whatever has arrived is used.
    page.write("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QDeadlineTimer deadline(10000);
    while (page.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired())
        page.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    const QByteArray reply = page.readAll();
    // The body starts behind the first blank line, 4 bytes after its index: "HTTP/1.0 200
    // OK\r\n\r\nhi" gives "hi". The status line is not looked at, so an error page's text would be
    // returned as well.
    const int body = reply.indexOf("\r\n\r\n");
    return body < 0 ? QByteArray() : reply.mid(body + 4);
}

// The "apps" of the HTTP status page on 127.0.0.1:`port`; empty when it does not answer.
QJsonArray statusPageApps(quint16 port)
{
    return QJsonDocument::fromJson(statusPageBody(port, "/")).object().value("apps").toArray();
}

// The handles of the programs the status page lists.
QStringList statusPageNames(quint16 port)
{
    // The member read is "name", as the page's objects carry no "handle". The callers compare it
    // with handles, which works because their helpers have a name and handle that are the same
    // word.
    QStringList names;
    for (const QJsonValue& app : statusPageApps(port))
        names << app.toObject().value("name").toString();
    return names;
}

bool isRoot()
{
    // The effective user is what counts, for changing to another user and for the owner of files
    // that are made.
    return ::geteuid() == 0;
}

// How to run a program as user `otherUser`: setpriv, else runuser; empty when neither is there.
QStringList asOtherUser()
{
    // setpriv comes first because it takes the bare numbers and clears the supplementary groups;
    // with root's groups kept, a file open to one of them could be reached after all. The list
    // ends exactly where the command to run has to follow, as cli() puts it together.
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (!setpriv.isEmpty())
        return {setpriv, QString("--reuid=%1").arg(otherUser), QString("--regid=%1").arg(otherUser), "--clear-groups"};
    const QString runuser = QStandardPaths::findExecutable("runuser");
    if (!runuser.isEmpty())
        return {runuser, "-u", "nobody", "--"};
    return {};
}

// A connection made from a copy of this process that has become `otherUser`:
// it sends `request` to the socket at `path` and hands back what it reads
// until the server closes (or 10 s pass). The first byte says how far it got:
// 'u' could not change its user, 'c' could not connect, 'k' connected.
QByteArray exchangeAsOtherUser(const QString& path, const QByteArray& request)
{
    // Encoded before the fork because it allocates memory. Another thread could hold the
    // allocator's lock at the moment of the fork, and the copy would then wait for it for ever.
    const QByteArray socketPath = QFile::encodeName(path);
    int channel[2];
    if (::pipe(channel) != 0)
        return {};
    // When the fork fails, neither side's work is done: the parent closes its only write end,
    // reads the end of the pipe at once and returns an empty result, which the caller's check for
    // 'k' refuses.
    const pid_t child = ::fork();
    if (child == 0) {
        // System calls only: the copy has none of the test's other threads.
        ::close(channel[0]);
        // The order matters: groups first, then the group id, the user id last, since a process
        // that has given up root may not change its groups any more. Real, effective and saved ids
        // are all set, so there is no way back to root from the copy.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(otherUser, otherUser, otherUser) != 0 ||
            ::setresuid(otherUser, otherUser, otherUser) != 0) {
            (void)!::write(channel[1], "u", 1);
            ::_exit(2);
        }
        // Created after the change of user, so that both the right to reach the socket and the
        // identity the server sees are those of the other user.
        const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure starts zeroed and its last byte is never copied over, so the path stays
        // terminated. A path longer than sun_path (108 bytes on Linux) would be cut short and the
        // connection would most likely end as 'c'.
        std::memcpy(address.sun_path, socketPath.constData(),
                    std::min(size_t(socketPath.size()), sizeof(address.sun_path) - 1));
        // Connecting needs write permission on the socket file and search permission on every
        // folder above it. That is why the calling test opens up all of them first.
        if (connection < 0 || ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            (void)!::write(channel[1], "c", 1);
            ::_exit(3);
        }
        (void)!::write(channel[1], "k", 1);
        (void)!::write(connection, request.constData(), size_t(request.size()));
        char buffer[4096];
        for (;;) {
            // These 10 seconds apply to each wait for data, so they start again with every piece
            // that arrives; the parent's 20 seconds bound the whole exchange.
            pollfd readable{connection, POLLIN, 0};
            if (::poll(&readable, 1, 10000) <= 0)
                break;
            const ssize_t got = ::read(connection, buffer, sizeof(buffer));
            if (got <= 0)
                break;
            (void)!::write(channel[1], buffer, size_t(got));
        }
        ::_exit(0);
    }
    ::close(channel[1]);
    QByteArray received;
    // The end of the pipe is seen below only because this process has just closed its own write
    // end. With that still open, the reads would wait on after the copy has ended, until the
    // deadline.
    QDeadlineTimer deadline(20000);
    for (;;) {
        pollfd readable{channel[0], POLLIN, 0};
        // Kept from going below 0 because poll takes a negative time as "no limit".
        if (::poll(&readable, 1, int(qMax<qint64>(0, deadline.remainingTime()))) <= 0)
            break;
        char buffer[4096];
        const ssize_t got = ::read(channel[0], buffer, sizeof(buffer));
        if (got <= 0)
            break;
        received.append(buffer, int(got));
    }
    ::close(channel[0]);
    // The check is vital: after a failed fork `child` is -1, and kill(-1) signals every process
    // the caller may reach, which for root is nearly the whole machine. Until waitpid collects it,
    // the copy's pid cannot be given to another process, so the signal cannot hit a stranger.
    if (child > 0) {
        ::kill(child, SIGKILL); // a no-op once it has ended
        ::waitpid(child, nullptr, 0);
    }
    return received;
}

mode_t modeOf(const QString& path)
{
    struct stat info = {};
    // lstat does not follow links, so a link in place of a folder is seen as a link and fails
    // S_ISDIR. A missing file gives 0, which also passes a check for "no rights for others"; check
    // the file's type first, as socketLivesInAPrivateFolder does.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

} // namespace

// Qt Test runs the slots in the order they are declared, and a slot with a partner named _data
// once for each of its rows. Most tests build a World of their own, because they stop, add or
// break things. The few that use quietWorld() share one Tendwell and must leave its two programs
// exactly as they found them, as the later ones compare the status with {alpha, beta}.
class TestCliE2e : public QObject
{
    Q_OBJECT

private slots:
    // The command line itself, by value.
    void recognisesCommands_data();
    void recognisesCommands();
    void parsesCommandLines_data();
    void parsesCommandLines();
    void statusTextKeepsNamesAsTheyAre();

    // Without a running Tendwell.
    void helpAndUsageErrorsNeedNoTendwell_data();
    void helpAndUsageErrorsNeedNoTendwell();
    void withoutTendwellEveryCommandSaysSo_data();
    void withoutTendwellEveryCommandSaysSo();
    void aKilledTendwellsSocketDoesNotBlockTheNext();

    // Against a running Tendwell.
    void statusListsEveryProgram();
    void startedMinimisedSupervises();
    void stopStartRestart_data();
    void stopStartRestart();
    void unknownNameListsTheKnownNames_data();
    void unknownNameListsTheKnownNames();
    void removingALinkedClientIsRefused();
    void addSavesAndStarts_data();
    void addSavesAndStarts();
    void removeTakesAProgramOut_data();
    void removeTakesAProgramOut();
    void reloadAppliesTheFiles_data();
    void reloadAppliesTheFiles();
    void logsPrintsAndFollowsTheOutput();
    void childThatEndsForGoodStaysOnlyAfterAnError_data();
    void childThatEndsForGoodStaysOnlyAfterAnError();

    // The socket.
    void socketLivesInAPrivateFolder_data();
    void socketLivesInAPrivateFolder();
    void aFolderOpenedUpOrPlantedIsNotUsed_data();
    void aFolderOpenedUpOrPlantedIsNotUsed();
    void badRequestsAreAnsweredAndTheConnectionLives_data();
    void badRequestsAreAnsweredAndTheConnectionLives();
    void requestsAreBounded();
    void anotherUserIsRefused_data();
    void anotherUserIsRefused();
    void serverChecksThePeersUser();

    // The shared Tendwell is ended here, while the test run is still going, and not left to the
    // destruction of the test object. When no test asked for it, `shared` is null and nothing
    // happens.
    void cleanupTestCase() { shared.reset(); }

private:
    // A Tendwell with two children for the tests that change nothing in it.
    World& quietWorld();
    // Null until the first call of quietWorld(), which fills it; it then lives on across tests.
    std::unique_ptr<World> shared;
};

// `logs NAME`: the last lines of the program's output file; `-f` then each
// new line as it comes; an unknown name is said as for every command.
void TestCliE2e::logsPrintsAndFollowsTheOutput()
{
    World world;
    const QString script = world.box.path() + "/talker.sh";
    {
        // The block closes the file, and so writes out its buffer, before Tendwell runs the
        // script; a file still open for writing cannot be executed on Linux.
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The script prints six lines and then waits for a file beside itself: $0 is its own path,
        // so the signal is talker.sh.go. The test thus decides when the seventh line comes. The
        // final exec keeps the shell's pid, so the supervised process goes on as the sleep and
        // leaves no second one behind.
        file.write("#!/bin/sh\nfor i in 1 2 3 4 5; do echo line $i; done\necho oops >&2\n"
                   "while [ ! -e \"$0.go\" ]; do sleep 0.05; done\necho after go\nexec sleep 1000\n");
    }
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Put into the list by hand, since child() makes copies of the helper. The script keeps no pid
    // record.
    world.children << script;
    QVERIFY(world.start());
    const QString output = world.program("talker.sh").value("output").toString();
    QCOMPARE(output, world.box.dataFolder() + "/output/talker.sh.log");
    // "oops" is the last line before the script pauses. Once it is in the file the output stands
    // still, and the exact line counts below can be relied on.
    QVERIFY(Sandbox::waitFor([&] {
        QFile file(output);
        return file.open(QIODevice::ReadOnly) && file.readAll().contains("err: oops");
    }));

    const CliRun last = world.cli({"logs", "-n", "2", "talker.sh"});
    EXPECT_EXIT(last, 0);
    const QStringList lines = last.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    // Only the end of a line is compared: what stands before the "]" differs from run to run.
    QVERIFY(lines.at(0).endsWith("] out: line 5"));
    QVERIFY(lines.at(1).endsWith("] err: oops"));
    // By its full path as well, ten lines by default (the start line and six of its own).
    const CliRun byPath = world.cli({"logs", script});
    EXPECT_EXIT(byPath, 0);
    QCOMPARE(byPath.out.count('\n'), 7);

    const CliRun unknown = world.cli({"logs", "nobody-here"});
    // The code 2 stands for an unknown name in every command; a command that is refused for a
    // known program gives 1.
    EXPECT_EXIT(unknown, 2);
    QVERIFY(unknown.err.contains("talker.sh"));

    // Run directly and not through cli(), which waits for the command to end and would kill a
    // following one after its minute.
    QProcess follow;
    follow.setProcessEnvironment(world.environment());
    follow.start(world.binary, {"logs", "-n", "1", "-f", "talker.sh"});
    QVERIFY(follow.waitForStarted(10000));
    // Its last line printed: it follows from here on.
    QByteArray followed;
    QVERIFY(Sandbox::waitFor(
        [&] {
            // The pieces are joined before the search, since a line can arrive split over two
            // reads.
            followed += follow.readAllStandardOutput();
            return followed.contains("] err: oops");
        },
        10000));
    // Creating the empty file is enough, and the temporary object closes it at the end of the
    // statement. As "-n 1" has printed just the "oops" line, "after go" can reach the command only
    // by following.
    QFile(script + ".go").open(QIODevice::WriteOnly);
    QVERIFY(Sandbox::waitFor(
        [&] {
            followed += follow.readAllStandardOutput();
            return followed.contains("] out: after go");
        },
        10000));
    follow.kill();
    follow.waitForFinished(5000);
}

World& TestCliE2e::quietWorld()
{
    // A World that failed to start is kept all the same, so the start is not tried again for each
    // test; the tests that use it then fail at their own check for two programs. A warning is
    // given here because QVERIFY belongs in test functions that return nothing.
    if (!shared) {
        shared = std::make_unique<World>();
        shared->child("alpha");
        shared->child("beta");
        if (!shared->start())
            qWarning("the shared Tendwell did not come up");
    }
    return *shared;
}

void TestCliE2e::recognisesCommands_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("command");
    QTest::newRow("no arguments") << QStringList{"tendwell"} << false;
    QTest::newRow("version") << QStringList{"tendwell", "--version"} << false;
    QTest::newRow("Qt's options") << QStringList{"tendwell", "-platform", "offscreen"} << false;
    // The first word behind the program's name decides: here that is "-platform", so a "status"
    // further on does not make it a command.
    QTest::newRow("Qt's options before a command word")
        << QStringList{"tendwell", "-platform", "offscreen", "status"} << false;
    QTest::newRow("status") << QStringList{"tendwell", "status"} << true;
    QTest::newRow("stop with a name") << QStringList{"tendwell", "stop", "player"} << true;
    QTest::newRow("add") << QStringList{"tendwell", "add", "--", "/bin/true"} << true;
    QTest::newRow("reload") << QStringList{"tendwell", "reload"} << true;
    QTest::newRow("help") << QStringList{"tendwell", "--help"} << true;
    QTest::newRow("help, short") << QStringList{"tendwell", "-h"} << true;
    // Command words match whole and in their exact case: neither "statuses" nor "Status" counts.
    QTest::newRow("a word that is no command") << QStringList{"tendwell", "statuses"} << false;
    QTest::newRow("a command word in another case") << QStringList{"tendwell", "Status"} << false;
}

void TestCliE2e::recognisesCommands()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, command);
    // `bytes` owns the text that `argv` points to. It is filled completely before the pointers are
    // taken, and both have to live until the call is over.
    std::vector<QByteArray> bytes;
    for (const QString& argument : arguments)
        bytes.push_back(argument.toUtf8());
    std::vector<const char*> argv;
    for (const QByteArray& argument : bytes)
        argv.push_back(argument.constData());
    QCOMPARE(cli::asksForCommand(int(argv.size()), argv.data()), command);
}

void TestCliE2e::parsesCommandLines_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The request as compact JSON; empty for a usage error or help.
    QTest::addColumn<QString>("request");
    // For a row with an empty request, `json` is not looked at; `help` alone then tells a request
    // for help from a usage error.
    QTest::addColumn<bool>("json");
    QTest::addColumn<bool>("help");

    QTest::newRow("status") << QStringList{"status"} << R"({"command":"status"})" << false << false;
    QTest::newRow("status --json") << QStringList{"status", "--json"} << R"({"command":"status"})" << true << false;
    QTest::newRow("stop by name") << QStringList{"stop", "player"} << R"({"command":"stop","name":"player"})" << false
                                  << false;
    QTest::newRow("restart by a path with a blank")
        << QStringList{"restart", "/opt/my tools/agent"} << R"({"command":"restart","name":"/opt/my tools/agent"})"
        << false << false;
    // After "--" nothing is taken as an option, so even a name that starts with a dash can be
    // given.
    QTest::newRow("a name with a dash after --")
        << QStringList{"remove", "--", "-odd"} << R"({"command":"remove","name":"-odd"})" << false << false;
    QTest::newRow("reload") << QStringList{"reload"} << R"({"command":"reload"})" << false << false;
    // QJsonObject keeps its members sorted, so the expected text lists them alphabetically
    // whatever the order of the options. The row also shows that a variable is split at its first
    // "=" ("B=x=y" is allowed) and that the timeout becomes a number.
    QTest::newRow("add, every option")
        << QStringList{"add",  "--tracked",  "--name", "agent",    "--restart", "never",          "--dir",
                       "/srv", "--env",      "A=1",    "--env",    "B=x=y",     "--hang-timeout", "30",
                       "--",   "/opt/agent", "-v",     "two words"}
        << R"({"command":"add","program":{"arguments":["-v","two words"],"environment":["A=1","B=x=y"],)"
           R"("folder":"/srv","hangTimeout":30,"kind":"tracked","name":"agent","program":"/opt/agent",)"
           R"("restart":"never"}})"
        << false << false;
    // Options that were not given are left out of the request, while "arguments" is there even
    // when empty. The path is still relative at this stage; it has to be absolute before it is
    // sent, because the server refuses a relative one.
    QTest::newRow("add, options with =")
        << QStringList{"add", "--name=agent", "--env=A=1", "--restart=always", "bin/agent"}
        << R"({"command":"add","program":{"arguments":[],"environment":["A=1"],"name":"agent",)"
           R"("program":"bin/agent","restart":"always"}})"
        << false << false;
    // The first word that is no option is the program, and everything behind it belongs to that
    // program, even "--name" and "--help".
    QTest::newRow("add, the program's own options are its arguments")
        << QStringList{"add", "/opt/agent", "--name", "x", "--help"}
        << R"({"command":"add","program":{"arguments":["--name","x","--help"],"program":"/opt/agent"}})" << false
        << false;
    QTest::newRow("help of a command") << QStringList{"stop", "--help"} << QString() << false << true;
    QTest::newRow("help of add") << QStringList{"add", "--help", "--", "/bin/true"} << QString() << false << true;
    QTest::newRow("help alone") << QStringList{"--help"} << QString() << false << true;
    // The request behind `logs` is "show". Neither -n nor -f is part of it, as the next row
    // proves: how many lines are printed, and whether to follow, is the command's own business and
    // not Tendwell's.
    QTest::newRow("logs") << QStringList{"logs", "player"} << R"({"command":"show","name":"player"})" << false << false;
    QTest::newRow("logs -n -f") << QStringList{"logs", "-n", "3", "-f", "player"}
                                << R"({"command":"show","name":"player"})" << false << false;
    QTest::newRow("short help alone") << QStringList{"-h"} << QString() << false << true;
    QTest::newRow("short help of a command") << QStringList{"status", "-h"} << QString() << false << true;

    // Each list has to be refused by the parser alone, before anything is sent. With an empty
    // request and `help` false, parsesCommandLines expects an error text for all of them. The
    // arguments also make up the row's name, so two equal lists would give two rows of one name.
    const QList<QStringList> errors = {
        {},
        {"status", "extra"},
        {"status", "--yaml"},
        {"stop"},
        {"stop", "a", "b"},
        {"stop", ""},
        {"start", "--json", "player"},
        {"reload", "now"},
        {"add"},
        {"add", "--"},
        {"add", "--name"},
        {"add", "--name", "", "/bin/true"},
        {"add", "--restart", "sometimes", "/bin/true"},
        {"add", "--env", "NOEQUALS", "/bin/true"},
        {"add", "--env", "=value", "/bin/true"},
        {"add", "--hang-timeout", "soon", "/bin/true"},
        {"add", "--hang-timeout", "-5", "/bin/true"},
        {"add", "--hang-timeout", "1.5", "/bin/true"},
        {"add", "--hang-timeout"},
        {"add", "--bogus", "/bin/true"},
        {"logs"},
        {"logs", "-n", "many", "player"},
        {"logs", "-n"},
        {"logs", "--tail", "player"},
        {"frobnicate"},
    };
    for (const QStringList& arguments : errors)
        QTest::newRow(qPrintable("usage error: " + arguments.join(' '))) << arguments << QString() << false << false;
}

void TestCliE2e::parsesCommandLines()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, request);
    QFETCH(bool, json);
    QFETCH(bool, help);

    const cli::Invocation invocation = cli::parse(arguments);
    QCOMPARE(invocation.help, help);
    // An empty request has two meanings in the table. For {"stop", "--help"} `help` is true, so
    // this is false and the error must be empty; for {"stop"} it is true and an error must be
    // there.
    const bool usageError = request.isEmpty() && !help;
    QVERIFY2(invocation.error.isEmpty() != usageError, qPrintable(invocation.error));
    if (request.isEmpty())
        return;
    QCOMPARE(QString::fromUtf8(QJsonDocument(invocation.request).toJson(QJsonDocument::Compact)), request);
    QCOMPARE(invocation.json, json);
}

void TestCliE2e::statusTextKeepsNamesAsTheyAre()
{
    // Names are the user's words: a "%1" in one stays as it is, and the
    // columns line up whatever the lengths.
    const QJsonArray programs = {
        QJsonObject{{"handle", "a%1b"}, {"kind", "child"}, {"state", "running"}, {"pid", 42}, {"restarts", 3}},
        QJsonObject{
            {"handle", "long-name"}, {"kind", "tracked"}, {"state", "stopped"}, {"pid", QJsonValue()}, {"restarts", 0}},
    };
    // The rows differ in length on purpose: "a%1b" has 4 characters and "long-name" 9, so the
    // columns meet only if the first is padded.
    const QStringList lines = cli::statusText(programs).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    // simplified() folds the padding into single blanks, so these two lines check the words alone;
    // the positions are compared on the raw lines afterwards. A null pid is printed as "-".
    QCOMPARE(lines[0].simplified(), QString("a%1b child running pid 42 restarts 3"));
    QCOMPARE(lines[1].simplified(), QString("long-name tracked stopped pid - restarts 0"));
    QCOMPARE(lines[0].indexOf(" pid "), lines[1].indexOf(" pid "));
    QCOMPARE(lines[0].indexOf("running"), lines[1].indexOf("stopped"));
}

void TestCliE2e::helpAndUsageErrorsNeedNoTendwell_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said"); // on standard error for a usage error

    QTest::newRow("--help") << QStringList{"--help"} << 0 << QString();
    QTest::newRow("-h") << QStringList{"-h"} << 0 << QString();
    QTest::newRow("help of a command") << QStringList{"restart", "--help"} << 0 << QString();
    // A usage error ends with 64, apart from 1 (refused or failed), 2 (unknown name) and 3 (not
    // running), so a script can tell them apart.
    QTest::newRow("status with a word") << QStringList{"status", "all"} << 64 << "Unexpected \"all\" after \"status\".";
    QTest::newRow("stop without a name") << QStringList{"stop"} << 64 << "\"stop\" takes one NAME.";
    QTest::newRow("add with a bad rule") << QStringList{"add", "--restart", "sometimes", "--", "/bin/true"} << 64
                                         << "--restart is always, on-failure, on-crash or never, not \"sometimes\".";
    QTest::newRow("add without a program") << QStringList{"add", "--tracked"} << 64 << "\"add\" needs a PROGRAM.";
}

void TestCliE2e::helpAndUsageErrorsNeedNoTendwell()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, said);

    // No Tendwell runs, and there is no display: neither is needed.
    World world;
    const CliRun run = world.cli(arguments);
    EXPECT_EXIT(run, exitCode);
    // Help that was asked for goes to standard output and leaves standard error empty. A usage
    // error does the reverse: its reason is the first line, the usage follows, and a pipe reading
    // the output gets nothing.
    if (exitCode == 0) {
        QVERIFY(run.out.startsWith("Usage: tendwell"));
        QVERIFY(run.out.contains("Exit codes:"));
        QCOMPARE(run.err, QString());
    } else {
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.startsWith(said + "\n"), qPrintable(run.err));
        QVERIFY(run.err.contains("Usage: tendwell"));
    }
    // No settings file may appear: the command has to finish before any of the code that would set
    // up a Tendwell.
    QVERIFY(!QFileInfo::exists(world.box.settingsFile()));
}

void TestCliE2e::withoutTendwellEveryCommandSaysSo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("status") << QStringList{"status"};
    QTest::newRow("status --json") << QStringList{"status", "--json"};
    QTest::newRow("start") << QStringList{"start", "player"};
    QTest::newRow("stop") << QStringList{"stop", "player"};
    QTest::newRow("restart") << QStringList{"restart", "player"};
    // The program is given by an absolute path, so the command cannot fail while looking for it
    // and has to come as far as the missing Tendwell.
    QTest::newRow("add") << QStringList{"add", "--", "/bin/sleep", "100"};
    QTest::newRow("remove") << QStringList{"remove", "player"};
    QTest::newRow("reload") << QStringList{"reload"};
}

void TestCliE2e::withoutTendwellEveryCommandSaysSo()
{
    QFETCH(QStringList, arguments);
    World world;
    const CliRun run = world.cli(arguments);
    EXPECT_EXIT(run, 3);
    QCOMPARE(run.err, QString("Tendwell is not running\n"));
    QCOMPARE(run.out, QString());
    // The command must give up soon and not wait for a Tendwell to come; cli() itself would allow
    // it a minute.
    QVERIFY2(run.elapsedMs < 10000, qPrintable(describe(run)));
    // Asking starts nothing: no settings, no window, no log.
    QVERIFY(!QFileInfo::exists(world.box.settingsFile()));
}

void TestCliE2e::aKilledTendwellsSocketDoesNotBlockTheNext()
{
    World world;
    world.child("alpha");
    QVERIFY(world.start());
    QVERIFY(QFileInfo::exists(world.socketPath()));

    // Killed, it has no chance to tidy up, and that leaves the stale socket file this test is
    // about.
    world.box.kill(world.tendwell);
    // The file stays behind; nothing answers on it.
    QVERIFY(QFileInfo::exists(world.socketPath()));
    // The file alone must not count as a running Tendwell: what decides is whether something
    // answers on it.
    const CliRun asked = world.cli({"status"});
    EXPECT_EXIT(asked, 3);
    QCOMPARE(asked.err, QString("Tendwell is not running\n"));

    // Started through the sandbox directly, since the settings and the list are already in place
    // from world.start(). This second process is number 1 in the sandbox, and world.tendwell still
    // points at the first.
    QVERIFY(world.box.start({}, [&] {
        QProcessEnvironment extra;
        extra.insert("XDG_RUNTIME_DIR", world.runtime);
        return extra;
    }()));
    QVERIFY(world.waitRunning(1));
    QVERIFY(world.box.stop(world.box.process(1)));
    // An orderly end takes its socket file along.
    QVERIFY(!QFileInfo::exists(world.socketPath()));
}

// ShowMode 3 starts Tendwell minimised (without its window's form here on
// the offscreen platform): it supervises all the same.
void TestCliE2e::startedMinimisedSupervises()
{
    World world;
    const QString trackedName = unique("cli-minimised");
    world.tracked(trackedName);
    world.child("alpha");
    QMap<QString, QString> settings = loggingOn();
    settings["APP/ShowMode"] = "3";
    QVERIFY(world.start(settings));
    const qint64 first = world.pidOf("alpha");
    QVERIFY(first > 0);

    ::kill(pid_t(first), SIGKILL);
    // Both conditions are needed: just after the kill the status may still say "running" with the
    // old pid, and that would pass as a restart that has not happened yet.
    QVERIFY(Sandbox::waitFor(
        [&] {
            const QJsonObject alpha = world.program("alpha");
            return alpha.value("state").toString() == QLatin1String("running") &&
                   qint64(alpha.value("pid").toDouble()) != first;
        },
        30000));
    QCOMPARE(world.program("alpha").value("restarts").toInt(), 1);
    // The helper's own record confirms the count: one pid from the first start and one from the
    // restart, so no further start went unreported.
    QCOMPARE(recordedPids(world.records("alpha")).size(), 2);
    QCOMPARE(world.program(trackedName).value("state").toString(), QString("running"));
}

void TestCliE2e::statusListsEveryProgram()
{
    World world;
    const QString trackedName = unique("cli-tracked");
    world.tracked(trackedName);
    const QString alpha = world.child("alpha");
    world.child("beta");
    // The port is picked before Tendwell starts, because it has to be written into the settings.
    const quint16 port = Sandbox::freePort();
    QMap<QString, QString> settings = loggingOn();
    settings["HTTP/Enabled"] = "true";
    settings["HTTP/Port"] = QString::number(port);
    QVERIFY(world.start(settings));

    // --json: the status page's objects with "handle", in the engine's order.
    const CliRun json = world.cli({"status", "--json"});
    EXPECT_EXIT(json, 0);
    QCOMPARE(json.err, QString());
    QJsonParseError error{};
    const QJsonArray programs = QJsonDocument::fromJson(json.out.toUtf8(), &error).array();
    QCOMPARE(error.error, QJsonParseError::NoError);
    // Tracked programs come before children here. `kinds` below is matched by position and depends
    // on that order.
    QCOMPARE(handles(programs), (QStringList{trackedName, "alpha", "beta"}));
    const QStringList kinds = {"tracked", "child", "child"};
    for (int i = 0; i < programs.size(); ++i) {
        const QJsonObject program = programs[i].toObject();
        const QString handle = program.value("handle").toString();
        // contains() is asked and not the value, because a member may well be null, as "lastEnd"
        // of a program that has not ended; it has to be present all the same.
        for (const char* member : {"id", "kind", "name", "path", "state", "pid", "restarts", "upSince", "lastEnd"})
            QVERIFY2(program.contains(member), member);
        QCOMPARE(program.value("kind").toString(), kinds[i]);
        QCOMPARE(program.value("state").toString(), QString("running"));
        QCOMPARE(program.value("restarts").toInt(), 0);
        // The pid is checked against what the helper wrote about itself, so the status is not
        // merely compared with its own word.
        const QList<qint64> recorded = recordedPids(world.records(handle));
        QCOMPARE(recorded.size(), 1);
        QCOMPARE(qint64(program.value("pid").toDouble()), recorded.first());
    }
    QCOMPARE(programs[1].toObject().value("path").toString(), alpha);
    // The very objects of the status page (which follows the engine each 500 ms tick).
    QJsonArray page;
    QVERIFY(Sandbox::waitFor([&] {
        page = statusPageApps(port);
        return page.size() == programs.size() && page.last().toObject().value("state") == "running";
    }));
    for (int i = 0; i < programs.size(); ++i) {
        // "handle" is the one member the page does not have. With it copied in, the whole objects
        // can be compared, and a member added to one of the two sides alone would fail here.
        QJsonObject withHandle = page[i].toObject();
        withHandle.insert("handle", programs[i].toObject().value("handle"));
        QCOMPARE(withHandle, programs[i].toObject());
    }

    // The text: one line per program, in the same order, the same facts.
    const CliRun text = world.cli({"status"});
    EXPECT_EXIT(text, 0);
    QCOMPARE(text.err, QString());
    const QStringList lines = text.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    for (int i = 0; i < lines.size(); ++i) {
        const QJsonObject program = programs[i].toObject();
        QCOMPARE(lines[i].simplified(), QString("%1 %2 running pid %3 restarts 0")
                                            .arg(program.value("handle").toString(), kinds[i])
                                            .arg(qint64(program.value("pid").toDouble())));
    }
}

void TestCliE2e::stopStartRestart_data()
{
    QTest::addColumn<bool>("byPath");
    QTest::newRow("named by its handle") << false;
    QTest::newRow("named by its path") << true;
}

void TestCliE2e::stopStartRestart()
{
    QFETCH(bool, byPath);
    World world;
    const QString alphaPath = world.child("alpha");
    world.child("beta");
    QVERIFY(world.start());
    // The path is used for asking only. The answers, the messages and the log lines below name the
    // program by its handle in both rows.
    const QString alpha = byPath ? alphaPath : QString("alpha");
    const qint64 first = world.pidOf("alpha");
    const qint64 beta = world.pidOf("beta");
    QVERIFY(first > 0 && beta > 0);

    // stop answers once the program has ended: status says so at once.
    const CliRun stopped = world.cli({"stop", alpha});
    EXPECT_EXIT(stopped, 0);
    QCOMPARE(stopped.out, QString("alpha: stopped\n"));
    QVERIFY2(stopped.elapsedMs < 15000, qPrintable(describe(stopped)));
    const QJsonObject afterStop = world.program("alpha");
    QCOMPARE(afterStop.value("state").toString(), QString("stopped"));
    QVERIFY(afterStop.value("pid").isNull());
    // Tendwell's word has been checked already; this asks the system about the process itself,
    // with some time for it to vanish.
    QVERIFY(Sandbox::waitFor([&] { return !isAlive(first); }, 5000));

    // A stopped program stays stopped, and stopping it again is refused with the reason.
    const CliRun again = world.cli({"stop", alpha});
    EXPECT_EXIT(again, 1);
    QCOMPARE(again.out, QString());
    QCOMPARE(again.err, QString("Cannot stop alpha: it is stopped.\n"));
    // Still one pid: the end by `stop` did not set off a restart.
    QCOMPARE(recordedPids(world.records("alpha")).size(), 1);

    const CliRun startedRun = world.cli({"start", alpha});
    EXPECT_EXIT(startedRun, 0);
    const qint64 second = world.pidOf("alpha");
    QVERIFY(second > 0 && second != first);
    QCOMPARE(startedRun.out, QString("alpha: running (pid %1)\n").arg(second));
    QCOMPARE(recordedPids(world.records("alpha")).last(), second);

    const CliRun restarted = world.cli({"restart", alpha});
    EXPECT_EXIT(restarted, 0);
    const qint64 third = world.pidOf("alpha");
    QVERIFY(third > 0 && third != second);
    QCOMPARE(restarted.out, QString("alpha: running (pid %1)\n").arg(third));
    QVERIFY(Sandbox::waitFor([&] { return !isAlive(second); }, 5000));
    // The complete list in order proves that the three commands caused exactly two more starts and
    // that nothing was started in between.
    QCOMPARE(recordedPids(world.records("alpha")), (QList<qint64>{first, second, third}));

    // The other program was never touched.
    QCOMPARE(world.pidOf("beta"), beta);
    QCOMPARE(recordedPids(world.records("beta")).size(), 1);
    // Each command is in the event log.
    for (const char* command : {"stop", "start", "restart"})
        QVERIFY(logCount(world.box, QString("Command line: %1 alpha").arg(command)) >= 1);
}

void TestCliE2e::unknownNameListsTheKnownNames_data()
{
    QTest::addColumn<QString>("command");
    for (const char* command : {"start", "stop", "restart", "remove"})
        QTest::newRow(command) << command;
}

void TestCliE2e::unknownNameListsTheKnownNames()
{
    QFETCH(QString, command);
    World& world = quietWorld();
    const QJsonArray before = world.status();
    QCOMPARE(handles(before), (QStringList{"alpha", "beta"}));

    const CliRun run = world.cli({command, "gamma"});
    EXPECT_EXIT(run, 2);
    QCOMPARE(run.out, QString());
    QCOMPARE(run.err, QString("Tendwell has no program named \"gamma\".\nKnown names: alpha, beta\n"));
    // The whole status is compared, pids included, so a command that restarted a known program by
    // mistake would show.
    QCOMPARE(world.status(), before);
}

void TestCliE2e::removingALinkedClientIsRefused()
{
    World world;
    world.child("alpha");
    const quint16 port = Sandbox::freePort();
    QMap<QString, QString> settings = loggingOn();
    settings["Network/Enabled"] = "true";
    settings["Network/Port"] = QString::number(port);
    QVERIFY(world.start(settings));

    QProcess link;
    link.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    link.start(TENDWELL_LINK_BINARY, {"--port", QString::number(port), "--timeout", "60000", "--interval", "200"});
    QVERIFY(link.waitForStarted(5000));
    // The link is started by the test and not by the sandbox, and it writes no record file, so its
    // pid is handed to the reaper directly.
    world.reaper.pids << link.processId();
    // Two: the child from the list and the client that has linked itself. The client comes first
    // in the status, which the next line relies on.
    QVERIFY(world.waitRunning(2));
    const QJsonObject client = world.status().first().toObject();
    QCOMPARE(client.value("kind").toString(), QString("linked"));
    const QString handle = client.value("handle").toString();

    // A linked client is in no file: there is nothing to take it out of.
    const CliRun run = world.cli({"remove", handle});
    EXPECT_EXIT(run, 1);
    QCOMPARE(run.out, QString());
    QVERIFY2(run.err.startsWith(QString("Cannot remove %1: ").arg(handle)), qPrintable(run.err));
    QCOMPARE(handles(world.status()), (QStringList{handle, "alpha"}));
    // The refusal must not cut the client off either.
    QCOMPARE(link.state(), QProcess::Running);
}

void TestCliE2e::addSavesAndStarts_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("a child, every option") << "child";
    QTest::newRow("a tracked program") << "tracked";
    QTest::newRow("a path in the command's folder") << "relative";
    QTest::newRow("a bare name found in PATH") << "PATH";
}

void TestCliE2e::addSavesAndStarts()
{
    QFETCH(QString, how);
    World world;
    world.child("alpha");
    QVERIFY(world.start());
    const qint64 alpha = world.pidOf("alpha");

    // A tracked program needs a name that is unique on the machine; a child can have a fixed one.
    const QString name = how == "tracked" ? unique("cli-added") : QString("gamma");
    const QString program = world.box.makeHelper("added/" + name, {});
    const QString record = world.records(name);
    world.reaper.recordFiles << record;

    // Built up in step with `arguments`: each option that a branch adds to the command line is
    // also noted here as the value the saved file should have.
    definitions::Program expected;
    expected.name = name;
    expected.program = program;
    expected.arguments = QStringList{"--record", record};
    QStringList arguments = {"add", "--name", name};
    QString folder;
    if (how == "child") {
        arguments << "--restart"
                  << "always"
                  << "--dir"
                  << "added"
                  << "--env"
                  << "TW_ONE=1"
                  << "--env"
                  << "TW_TWO=a b"
                  << "--hang-timeout"
                  << "20";
        expected.restart = definitions::RestartRule::Always;
        expected.hangTimeoutS = 20;
        // Given as the relative "added" and expected as an absolute path: this command runs in the
        // sandbox, so that is the folder it starts from.
        expected.folder = world.box.path() + "/added";
        expected.environment = QStringList{"TW_ONE=1", "TW_TWO=a b"};
    } else if (how == "tracked") {
        arguments << "--tracked";
        expected.kind = appstate::Kind::Tracked;
    }
    arguments << "--";
    if (how == "relative") {
        arguments << "./" + name;
        folder = world.box.path() + "/added";
    } else if (how == "PATH") {
        arguments << name;
    } else {
        arguments << program;
    }
    arguments << expected.arguments;

    // A bare name is looked for in the command line's own PATH; Tendwell is given the path.
    QProcessEnvironment path;
    // The folder is put in front for this one command only. The running Tendwell was started
    // without it and could not find the bare name itself.
    if (how == "PATH")
        path.insert("PATH", world.box.path() + "/added:" + qEnvironmentVariable("PATH"));
    const CliRun run = world.cli(arguments, folder, {}, path);
    EXPECT_EXIT(run, 0);
    QCOMPARE(run.err, QString());

    // It runs at once, with its arguments, and the answer says so.
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(record).size() == 1; }));
    QVERIFY2(run.out.startsWith(name + ": running (pid "), qPrintable(run.out));
    const QJsonObject added = world.program(name);
    QCOMPARE(added.value("kind").toString(), how == "tracked" ? QString("tracked") : QString("child"));
    QCOMPARE(added.value("state").toString(), QString("running"));
    // Canonical paths are compared on both sides, since a "./" or a link somewhere in the
    // temporary folder would make two spellings of one file differ.
    QCOMPARE(QFileInfo(added.value("path").toString()).canonicalFilePath(), QFileInfo(program).canonicalFilePath());

    // It is saved, with every option as given and absolute paths.
    const definitions::ReadResult saved = definitions::read(world.box.dataFolder() + "/" + definitions::fileName());
    QCOMPARE(saved.problems, QStringList());
    // One, not two: alpha comes from the child list and has no group in this file.
    QCOMPARE(saved.programs.size(), 1);
    definitions::Program found = saved.programs.first();
    found.origin.clear();
    QCOMPARE(found.name, expected.name);
    QCOMPARE(found.kind, expected.kind);
    QCOMPARE(QFileInfo(found.program).canonicalFilePath(), QFileInfo(expected.program).canonicalFilePath());
    QVERIFY(QDir::isAbsolutePath(found.program));
    QCOMPARE(found.arguments, expected.arguments);
    // Without a folder both sides are empty, and the canonical path of an empty name is empty too,
    // so the comparison holds for the rows that give none.
    QCOMPARE(QFileInfo(found.folder).canonicalFilePath(), QFileInfo(expected.folder).canonicalFilePath());
    QVERIFY(found.folder.isEmpty() || QDir::isAbsolutePath(found.folder));
    QCOMPARE(found.environment, expected.environment);
    QCOMPARE(found.restart, expected.restart);
    QCOMPARE(world.pidOf("alpha"), alpha);
}

void TestCliE2e::removeTakesAProgramOut_data()
{
    QTest::addColumn<bool>("added");
    QTest::newRow("a line of the child list") << false;
    QTest::newRow("a program added by the command line") << true;
}

void TestCliE2e::removeTakesAProgramOut()
{
    QFETCH(bool, added);
    World world;
    const QString alpha = world.child("alpha");
    QString beta;
    // The two rows reach the same state, alpha and beta running, with beta written down in
    // different files: programs.ini when added by the command, extern(child).txt otherwise.
    if (added) {
        QVERIFY(world.start());
        beta = world.box.makeHelper("added/beta", {});
        world.reaper.recordFiles << world.records("beta");
        // No --name is given, so the program goes by its file name, beta, as the commands below
        // do.
        const CliRun add = world.cli({"add", "--", beta, "--record", world.records("beta")});
        EXPECT_EXIT(add, 0);
    } else {
        beta = world.child("beta");
        QVERIFY(world.start());
    }
    QVERIFY(world.waitRunning(2));
    const qint64 betaPid = world.pidOf("beta");
    const qint64 alphaPid = world.pidOf("alpha");

    const CliRun run = world.cli({"remove", "beta"});
    EXPECT_EXIT(run, 0);
    QCOMPARE(run.out, QString("beta: removed\n"));
    // Gone when the command returns: from the table, from its file, and its process ended.
    QCOMPARE(handles(world.status()), QStringList{"alpha"});
    QVERIFY(Sandbox::waitFor([&] { return !isAlive(betaPid); }, 5000));
    // Both files are checked in both rows. For a line of the list this first check is the telling
    // one, for an added program the one on programs.ini; alpha's line must have survived the
    // rewriting.
    QFile list(world.box.dataFolder() + "/extern(child).txt");
    QVERIFY(list.open(QIODevice::ReadOnly));
    const QString lines = QString::fromUtf8(list.readAll());
    QVERIFY(lines.contains(alpha));
    QVERIFY(!lines.contains(beta));
    for (const definitions::Program& program :
         definitions::read(world.box.dataFolder() + "/" + definitions::fileName()).programs)
        QVERIFY(program.program != beta);

    const CliRun gone = world.cli({"stop", "beta"});
    EXPECT_EXIT(gone, 2);
    QCOMPARE(world.pidOf("alpha"), alphaPid);
    // One recorded start: its end was not taken for a crash and answered with a restart.
    QCOMPARE(recordedPids(world.records("beta")).size(), 1);
}

void TestCliE2e::reloadAppliesTheFiles_data()
{
    QTest::addColumn<bool>("broken");
    QTest::newRow("a new line in the child list") << false;
    QTest::newRow("and a broken group in programs.ini") << true;
}

void TestCliE2e::reloadAppliesTheFiles()
{
    QFETCH(bool, broken);
    World world;
    const QString alpha = world.child("alpha");
    QVERIFY(world.start());
    const qint64 alphaPid = world.pidOf("alpha");

    // Tendwell is running already, so this only makes the helper; the rewritten list on the next
    // line is what announces it.
    const QString gamma = world.child("gamma");
    world.box.writeDataFile("extern(child).txt", (alpha + "\n" + gamma + "\n").toUtf8());
    if (broken)
        world.box.writeDataFile(definitions::fileName(), "[broken]\nkind=sideways\nprogram=/bin/true\n");

    const CliRun run = world.cli({"reload"});
    if (broken) {
        // Exit code 1 although part of the files was applied: a script must notice the problem,
        // while the good lines take effect, as checked further down.
        EXPECT_EXIT(run, 1);
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.startsWith("Reloaded with problems:\n"), qPrintable(run.err));
        // The engine's words for the problem, with the file and group it is in.
        QVERIFY2(QRegularExpression("\n  programs\\.ini \\[broken\\].*sideways").match(run.err).hasMatch(),
                 qPrintable(run.err));
    } else {
        EXPECT_EXIT(run, 0);
        QCOMPARE(run.out, QString("Reloaded.\n"));
        QCOMPARE(run.err, QString());
    }
    // What could be read is in force either way when the command returns (the
    // watch on the files would apply it too, but only some 300 ms after the
    // edit); the old program keeps its process.
    QCOMPARE(handles(world.status()), (QStringList{"alpha", "gamma"}));
    QVERIFY(world.waitRunning(2));
    QCOMPARE(world.pidOf("alpha"), alphaPid);
    QCOMPARE(recordedPids(world.records("gamma")).size(), 1);
}

void TestCliE2e::childThatEndsForGoodStaysOnlyAfterAnError_data()
{
    QTest::addColumn<int>("code");
    QTest::newRow("exit 3: stays, exited, down in the metrics") << 3;
    QTest::newRow("exit 0: leaves") << 0;
}

// A watch-list child without "true" that ends by itself: with an error it
// stays in the status, the status page and the metrics (down) until it is
// started or removed, and a reload does not start it; a clean end takes it
// away from all of them.
void TestCliE2e::childThatEndsForGoodStaysOnlyAfterAnError()
{
    QFETCH(int, code);
    World world;
    const QString alpha = world.child("alpha");
    // The helper runs for 200 ms and then ends with the code of the row. World::start() is not
    // used, since it waits until every listed program runs at the same moment, which may not be
    // seen with one that ends so soon.
    const QString quitter = world.box.makeHelper(
        "bin/quitter", {"--record", world.records("quitter"), "--sleep", "200", "--exit", QString::number(code)});
    world.reaper.recordFiles << world.records("quitter");
    const quint16 port = Sandbox::freePort();
    QMap<QString, QString> settings = loggingOn();
    settings["HTTP/Enabled"] = "true";
    settings["HTTP/Port"] = QString::number(port);
    world.box.writeSettings(settings);
    world.box.writeDataFile("extern(child).txt", (alpha + "\n" + quitter + "\n").toUtf8());
    QProcessEnvironment extra;
    extra.insert("XDG_RUNTIME_DIR", world.runtime);
    world.tendwell = world.box.start({}, extra);
    QVERIFY(world.tendwell);
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(world.records("quitter")).size() == 1; }));
    QVERIFY(waitForLogCount(world.box, quitter + " exited with code " + QString::number(code), 1));

    // The blank at the end belongs to it: the value follows, so appending "0\n" asks for exactly
    // that sample. Alpha's line has its value built in, as it has to be up in both rows.
    const QByteArray quitterUp = "tendwell_app_up{kind=\"child\",name=\"quitter\",path=\"" + quitter.toUtf8() + "\"} ";
    const QByteArray alphaUp = "tendwell_app_up{kind=\"child\",name=\"alpha\",path=\"" + alpha.toUtf8() + "\"} 1\n";
    if (code == 0) {
        // Polled, because the log line may come before the table and the status page have
        // followed.
        QVERIFY(Sandbox::waitFor([&] { return handles(world.status()) == QStringList{"alpha"}; }));
        QVERIFY(Sandbox::waitFor([&] { return statusPageNames(port) == QStringList{"alpha"}; }));
        const QByteArray metrics = statusPageBody(port, "/metrics");
        QVERIFY2(metrics.contains(alphaUp), metrics.constData());
        QVERIFY2(!metrics.contains("name=\"quitter\""), metrics.constData());
        QCOMPARE(recordedPids(world.records("quitter")).size(), 1);
        return;
    }

    // It stays, as it ended.
    QVERIFY(Sandbox::waitFor([&] { return world.program("quitter").value("state") == "exited"; }));
    const QJsonObject exited = world.program("quitter");
    QVERIFY(exited.value("pid").isNull());
    QCOMPARE(exited.value("lastEnd").toObject().value("how").toString(), QString("exit"));
    // Only the row with code 3 gets this far, hence the fixed number.
    QCOMPARE(exited.value("lastEnd").toObject().value("code").toInt(), 3);
    QCOMPARE(handles(world.status()), (QStringList{"alpha", "quitter"}));
    const CliRun text = world.cli({"status"});
    EXPECT_EXIT(text, 0);
    // Multiline mode lets ^ and $ match at each line, so the pattern has to fit one whole line of
    // the text; the number of blanks between the columns is left open.
    QVERIFY2(QRegularExpression("^quitter +child +exited +pid - +restarts 0$", QRegularExpression::MultilineOption)
                 .match(text.out)
                 .hasMatch(),
             qPrintable(text.out));
    QVERIFY(Sandbox::waitFor([&] { return statusPageNames(port) == QStringList{"alpha", "quitter"}; }));
    QByteArray metrics;
    QVERIFY(Sandbox::waitFor([&] {
        metrics = statusPageBody(port, "/metrics");
        return metrics.contains(quitterUp + "0\n");
    }));
    QVERIFY2(metrics.contains(alphaUp), metrics.constData());

    // A reload does not start it: it is the same line.
    const CliRun reload = world.cli({"reload"});
    EXPECT_EXIT(reload, 0);
    // A start that must not happen cannot be waited for, so the test gives it time: 600 ms is
    // about twice what the watch on the files takes.
    QTest::qWait(600); // the file watcher's reload as well
    QCOMPARE(world.program("quitter").value("state").toString(), QString("exited"));
    QCOMPARE(recordedPids(world.records("quitter")).size(), 1);

    // Started by hand it runs once more, and stays as it ended again.
    const CliRun start = world.cli({"start", "quitter"});
    EXPECT_EXIT(start, 0);
    QVERIFY(Sandbox::waitFor([&] { return recordedPids(world.records("quitter")).size() == 2; }));
    QVERIFY(Sandbox::waitFor([&] {
        const QJsonObject again = world.program("quitter");
        // A start by hand counts as a restart. Asking for "exited" alone could match the state
        // left from the first run, and the count rules that out.
        return again.value("state") == "exited" && again.value("restarts").toInt() == 1;
    }));

    // Removed, it is gone from everything.
    const CliRun remove = world.cli({"remove", "quitter"});
    EXPECT_EXIT(remove, 0);
    QCOMPARE(handles(world.status()), QStringList{"alpha"});
    QVERIFY(Sandbox::waitFor([&] { return !statusPageBody(port, "/metrics").contains("name=\"quitter\""); }));
    QCOMPARE(statusPageNames(port), QStringList{"alpha"});
    QCOMPARE(recordedPids(world.records("quitter")).size(), 2);
}

void TestCliE2e::socketLivesInAPrivateFolder_data()
{
    QTest::addColumn<bool>("runtimeFolder");
    QTest::newRow("in $XDG_RUNTIME_DIR") << true;
    QTest::newRow("in the data folder without it") << false;
}

void TestCliE2e::socketLivesInAPrivateFolder()
{
    QFETCH(bool, runtimeFolder);
    // The two constructors are not interchangeable: the one without arguments makes a runtime
    // folder in the sandbox, the one with an empty text gives Tendwell none.
    std::unique_ptr<World> made = runtimeFolder ? std::make_unique<World>() : std::make_unique<World>(QString());
    World& world = *made;
    world.child("alpha");
    QVERIFY(world.start());

    const QString socket = world.socketPath();
    const QString folder = QFileInfo(socket).absolutePath();
    QCOMPARE(folder, runtimeFolder ? world.runtime + "/tendwell" : world.box.dataFolder() + "/run");
    QVERIFY(S_ISDIR(modeOf(folder)));
    QCOMPARE(modeOf(folder) & 0777, mode_t(0700));
    QVERIFY(S_ISSOCK(modeOf(socket)));
    // Masked with 077 because only the rights of group and others are at stake; the owner's bits
    // may be what they like. For the folder all nine bits are compared.
    QCOMPARE(modeOf(socket) & 077, mode_t(0));
    QCOMPARE(QFileInfo(socket).ownerId(), uint(::geteuid()));
    const CliRun status = world.cli({"status"});
    EXPECT_EXIT(status, 0);
}

void TestCliE2e::aFolderOpenedUpOrPlantedIsNotUsed_data()
{
    QTest::addColumn<bool>("planted");
    QTest::newRow("a folder open to others is closed") << false;
    QTest::newRow("a link in its place is not followed") << true;
}

void TestCliE2e::aFolderOpenedUpOrPlantedIsNotUsed()
{
    QFETCH(bool, planted);
    World world;
    world.child("alpha");
    // Prepared before Tendwell starts, at the very place where it would make its own folder.
    const QString folder = world.runtime + "/tendwell";
    const QString elsewhere = world.box.path() + "/elsewhere";
    QVERIFY(QDir().mkpath(elsewhere));
    if (planted) {
        QVERIFY(QFile::link(elsewhere, folder));
    } else {
        QVERIFY(QDir().mkpath(folder));
        // Qt writes permissions as one hexadecimal digit each for owner, current user, group and
        // others, so 0x7755 is mode 0755. The check on the next line makes sure that the folder
        // really starts out open.
        QVERIFY(QFile::setPermissions(folder, QFileDevice::Permissions(0x7755)));
        QCOMPARE(modeOf(folder) & 0777, mode_t(0755));
    }
    // The steps of World::start() are done by hand, because that function waits for answers of the
    // command line, and in the planted case none will come. The log tells instead when Tendwell is
    // up.
    world.box.writeSettings(loggingOn());
    world.box.writeDataFile("extern(child).txt", (world.children.first() + "\n").toUtf8());
    QProcessEnvironment extra;
    extra.insert("XDG_RUNTIME_DIR", world.runtime);
    QVERIFY(world.box.start({}, extra));
    QVERIFY(world.box.waitForLogLine(started));

    if (!planted) {
        QVERIFY(world.waitRunning(1));
        QCOMPARE(modeOf(folder) & 0777, mode_t(0700));
        return;
    }
    // Tendwell runs on without its command line, and makes nothing through the link.
    QVERIFY(Sandbox::waitFor([&] { return !recordedPids(world.records("alpha")).isEmpty(); }));
    // Gives a late attempt to write through the link time to show before the folder is found
    // empty.
    QTest::qWait(1000);
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    const CliRun status = world.cli({"status"});
    EXPECT_EXIT(status, 3);
    QCOMPARE(world.box.process()->state(), QProcess::Running);
}

void TestCliE2e::badRequestsAreAnsweredAndTheConnectionLives_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("not JSON") << QByteArray("status\n");
    QTest::newRow("not an object") << QByteArray("[\"status\"]\n");
    QTest::newRow("no command") << QByteArray("{}\n");
    QTest::newRow("an unknown command") << QByteArray("{\"command\":\"format\"}\n");
    QTest::newRow("a command that is no string") << QByteArray("{\"command\":7}\n");
    QTest::newRow("stop without a name") << QByteArray("{\"command\":\"stop\"}\n");
    QTest::newRow("a name that is no string") << QByteArray("{\"command\":\"stop\",\"name\":5}\n");
    // A member that is not known is refused and not skipped: the sender learns that its wish was
    // not understood, where a plain stop would have gone through.
    QTest::newRow("a member the command does not know")
        << QByteArray("{\"command\":\"stop\",\"name\":\"alpha\",\"signal\":9}\n");
    // The server cannot know the folder a client was in, so relative paths are turned down here;
    // the command line has to resolve them before it sends.
    QTest::newRow("add with a relative path")
        << QByteArray("{\"command\":\"add\",\"program\":{\"program\":\"bin/alpha\"}}\n");
    QTest::newRow("add with a relative folder")
        << QByteArray("{\"command\":\"add\",\"program\":{\"program\":\"/bin/sleep\",\"folder\":\"tmp\"}}\n");
    QTest::newRow("add with an unknown rule")
        << QByteArray("{\"command\":\"add\",\"program\":{\"program\":\"/bin/sleep\",\"restart\":\"sometimes\"}}\n");
    QTest::newRow("add with a bad variable")
        << QByteArray("{\"command\":\"add\",\"program\":{\"program\":\"/bin/sleep\",\"environment\":[\"X\"]}}\n");
    QTest::newRow("add with arguments that are no list")
        << QByteArray("{\"command\":\"add\",\"program\":{\"program\":\"/bin/sleep\",\"arguments\":\"9\"}}\n");
    QTest::newRow("add with a member a program does not have")
        << QByteArray("{\"command\":\"add\",\"program\":{\"program\":\"/bin/sleep\",\"user\":\"root\"}}\n");
}

void TestCliE2e::badRequestsAreAnsweredAndTheConnectionLives()
{
    QFETCH(QByteArray, request);
    World& world = quietWorld();
    const QJsonArray before = world.status();
    QCOMPARE(before.size(), 2);

    RawClient client(world.socketPath());
    QCOMPARE(client.socket.state(), QLocalSocket::ConnectedState);
    QVERIFY(client.send(request));
    const QJsonObject answer = client.answer();
    // Compared as a JSON value, so that a missing "ok" does not pass for false, as it would with
    // toBool().
    QCOMPARE(answer.value("ok"), QJsonValue(false));
    QCOMPARE(answer.value("code").toInt(), 64);
    QVERIFY(!answer.value("error").toString().isEmpty());

    // The same connection takes the next request, and nothing changed.
    QVERIFY(client.send("{\"command\":\"status\"}\n"));
    const QJsonObject status = client.answer();
    QCOMPARE(status.value("ok"), QJsonValue(true));
    QCOMPARE(status.value("apps").toArray(), before);
}

void TestCliE2e::requestsAreBounded()
{
    World& world = quietWorld();
    const QJsonArray before = world.status();
    QCOMPARE(before.size(), 2);

    // Two requests in one write: two answers, in order.
    {
        RawClient client(world.socketPath());
        // The server has to split what it reads at the line breaks and keep the rest for the next
        // round; taking one read for one request would lose the second.
        QVERIFY(client.send("{\"command\":\"status\"}\n{\"command\":\"stop\",\"name\":\"nobody\"}\n"));
        QCOMPARE(client.answer().value("apps").toArray(), before);
        const QJsonObject second = client.answer();
        QCOMPARE(second.value("code").toInt(), 2);
        QCOMPARE(second.value("names").toArray(), QJsonArray({"alpha", "beta"}));
    }
    // A line longer than the bound is answered once and the connection closed.
    {
        RawClient client(world.socketPath());
        // There is no line break in it, so the server must act on the length alone and cannot wait
        // for the line to end. The result of send() is left out because the server may close
        // before it has taken everything.
        client.send(QByteArray(control::maxRequestBytes + 4096, 'x'));
        const QJsonObject answer = client.answer();
        QCOMPARE(answer.value("code").toInt(), 64);
        QVERIFY(client.waitClosed(10000));
    }
    // A client that says nothing is closed after a few seconds, not at once.
    {
        RawClient client(world.socketPath());
        QElapsedTimer clock;
        clock.start();
        // Two bounds enclose the moment of closing: at the latest 10 seconds after the idle time,
        // and at the earliest one second before it, which allows for a clock that starts only
        // after the connection was made.
        QVERIFY(client.waitClosed(control::idleTimeoutMs + 10000));
        QVERIFY2(clock.elapsed() >= control::idleTimeoutMs - 1000, qPrintable(QString::number(clock.elapsed())));
    }
    // More connections than allowed at once: the extra ones are closed at once,
    // and once the flood is gone, the command line is served again.
    {
        // Held by pointer because a socket object can be neither copied nor moved when the vector
        // grows. They all stay connected until the block ends, and their destruction there is the
        // end of the flood.
        std::vector<std::unique_ptr<RawClient>> flood;
        for (int i = 0; i < control::maxConnections + 4; ++i)
            flood.push_back(std::make_unique<RawClient>(world.socketPath()));
        const auto open = [&](int i) { return flood[size_t(i)]->socket.state() == QLocalSocket::ConnectedState; };
        // Accepted in the order they came: the last four are the extra ones.
        QVERIFY(Sandbox::waitFor(
            [&] {
                // With n connections allowed, indexes n to n + 3 are the surplus; the wait
                // succeeds once none of them is connected any more.
                for (int i = control::maxConnections; i < int(flood.size()); ++i)
                    if (open(i))
                        return false;
                return true;
            },
            3000));
        // Checked right after the wait: the connections that were let in say nothing, so the idle
        // time would close them in the end too.
        for (int i = 0; i < control::maxConnections; ++i)
            QVERIFY2(open(i), qPrintable(QString::number(i)));
    }
    // Polled, because the server needs a moment to notice that the connections are gone. Until
    // then a command may be turned away, and status() gives an empty list that does not match.
    QVERIFY(Sandbox::waitFor([&] { return world.status() == before; }, 15000));
}

void TestCliE2e::anotherUserIsRefused_data()
{
    QTest::addColumn<bool>("openedUp");
    QTest::addColumn<QString>("said");
    // The rows cover two separate barriers. In the first the modes of folder and socket stop the
    // other user from connecting; in the second these are opened and the command itself stops,
    // because the socket does not belong to the user who runs it.
    QTest::newRow("folder and socket as Tendwell made them") << false << "cannot be opened";
    QTest::newRow("folder and socket opened to everyone") << true << "is another user's; nothing was sent.";
}

void TestCliE2e::anotherUserIsRefused()
{
    QFETCH(bool, openedUp);
    QFETCH(QString, said);
    if (!isRoot())
        QSKIP("only root can run the command line as another user");
    const QStringList asOther = asOtherUser();
    if (asOther.isEmpty())
        QSKIP("neither setpriv nor runuser is installed");

    // A place the other user can reach: the runtime folder's parent and a copy
    // of the program are open to all, so the only locks are Tendwell's own.
    QTemporaryDir open;
    // QTemporaryDir makes its folder for the owner alone, so it has to be opened first. It is
    // declared before `world` and is therefore removed only after that World is gone.
    QVERIFY(QFile::setPermissions(open.path(), QFileDevice::Permissions(0x7755)));
    World world(open.path() + "/run");
    // The World's constructor has just set this folder to 0700, so it is opened again here;
    // otherwise the other user would be stopped before reaching Tendwell's own folder.
    QVERIFY(QFile::setPermissions(world.runtime, QFileDevice::Permissions(0x7755)));
    world.binary = open.path() + "/tendwell";
    // Only the command line uses the copy, which lies where the other user may read and run it;
    // the supervising Tendwell is still started by the sandbox.
    QVERIFY(QFile::copy(world.box.binary(), world.binary));
    QVERIFY(QFile::setPermissions(world.binary, QFileDevice::Permissions(0x7755)));
    const QString alpha = world.child("alpha");
    QVERIFY(world.start());
    const qint64 pid = world.pidOf("alpha");
    if (openedUp) {
        QVERIFY(QFile::setPermissions(world.runtime + "/tendwell", QFileDevice::Permissions(0x7755)));
        QCOMPARE(::chmod(QFile::encodeName(world.socketPath()).constData(), 0777), 0);
    }

    // Run in the opened folder, because the default working folder is the sandbox, which the other
    // user may not be able to enter.
    const CliRun run = world.cli({"stop", "alpha"}, open.path(), asOther);
    EXPECT_EXIT(run, 1);
    QCOMPARE(run.out, QString());
    QVERIFY2(run.err.contains(said), qPrintable(run.err));

    // Untouched: the same process runs, and no stop was logged.
    const QJsonObject after = world.program("alpha");
    QCOMPARE(after.value("state").toString(), QString("running"));
    QCOMPARE(qint64(after.value("pid").toDouble()), pid);
    QCOMPARE(logCount(world.box, "Command line: stop alpha"), 0);
    QCOMPARE(logCount(world.box, "Stop " + alpha), 0);
}

void TestCliE2e::serverChecksThePeersUser()
{
    if (!isRoot())
        QSKIP("only root can connect as another user");

    // Folder and socket opened to everyone: the check of the peer's user is the last lock.
    World world;
    // Here the runtime folder lies inside the sandbox, so the sandbox has to be opened as well for
    // the other user to get through.
    QVERIFY(QFile::setPermissions(world.box.path(), QFileDevice::Permissions(0x7755)));
    QVERIFY(QFile::setPermissions(world.runtime, QFileDevice::Permissions(0x7755)));
    const QString alpha = world.child("alpha");
    QVERIFY(world.start());
    const qint64 pid = world.pidOf("alpha");
    QVERIFY(QFile::setPermissions(world.runtime + "/tendwell", QFileDevice::Permissions(0x7755)));
    QCOMPARE(::chmod(QFile::encodeName(world.socketPath()).constData(), 0777), 0);

    // A raw connection is used because the command line refuses by itself to talk to another
    // user's socket, and the server's check would then not be reached.
    const QByteArray received = exchangeAsOtherUser(world.socketPath(), "{\"command\":\"stop\",\"name\":\"alpha\"}\n");
    // Without the 'k' the copy did not get as far as the server, and a missing stop would prove
    // nothing.
    QVERIFY2(received.startsWith('k'), received.constData());
    // The first byte is the copy's own mark of progress and not part of the server's line, so it
    // is cut off before parsing.
    const QJsonObject answer = QJsonDocument::fromJson(received.mid(1).trimmed()).object();
    QCOMPARE(answer.value("ok"), QJsonValue(false));
    QCOMPARE(answer.value("code").toInt(), 1);
    QCOMPARE(answer.value("error").toString(), QString("Tendwell takes commands from its own user only."));

    const QJsonObject after = world.program("alpha");
    QCOMPARE(after.value("state").toString(), QString("running"));
    QCOMPARE(qint64(after.value("pid").toDouble()), pid);
    QCOMPARE(logCount(world.box, "Stop " + alpha), 0);
    // The refusal must leave a trace in the log; it is waited for, since the line may be written
    // later than the answer.
    QVERIFY(waitForLogCount(world.box, "Command line: refused a connection of another user", 1));
}

// Makes an application object without a user interface, so the tests themselves need no display.
// The included moc file has to come after the class, because its Q_OBJECT stands in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestCliE2e)
#include "tst_cli_e2e.moc"
