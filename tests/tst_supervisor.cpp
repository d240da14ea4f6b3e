// The listed applications in a real supervisor, without a supervisor: their rows,
// the records, and what the child applications' process objects do.
#include "app/instconf.h"
#include "enginerows.h"
#include "sandbox.h"
#include "supervision/supervisor.h"
#include "testmain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

void writeDataFile(const QString& name, const QByteArray& content)
{
    QDir().mkpath(InstConf::dataFolder());
    QFile file(InstConf::dataFolder() + "/" + name);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A started supervisor over these watch lists; no status page, no logging
// (the log would go beside the test program); the link only on `linkPort`.
std::unique_ptr<Supervisor> makeSupervisor(const QByteArray& pidList, const QByteArray& childList, quint16 linkPort = 0,
                                           const QByteArray& definitions = QByteArray())
{
    QDir().mkpath(InstConf::dataFolder());
    QFile::remove(InstConf::dataFolder() + "/extern(pid).txt");
    QFile::remove(InstConf::dataFolder() + "/extern(child).txt");
    QFile::remove(InstConf::dataFolder() + "/programs.ini");
    if (!pidList.isNull())
        writeDataFile("extern(pid).txt", pidList);
    if (!childList.isNull())
        writeDataFile("extern(child).txt", childList);
    if (!definitions.isNull())
        writeDataFile("programs.ini", definitions);
    Supervisor::Options options;
    options.dataFolder = InstConf::dataFolder();
    options.networkEnabled = linkPort != 0;
    options.port = linkPort;
    options.httpServer = false;
    auto supervisor = std::make_unique<Supervisor>(options);
    supervisor->start();
    return supervisor;
}

// A copy of the test helper at `path` that, started without arguments, uses `args`.
QString makeHelper(const QString& path, const QStringList& args)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::remove(path);
    QFile::copy(Sandbox::helperBinary(), path);
    QFile::setPermissions(path, QFile::permissions(Sandbox::helperBinary()) | QFile::ExeOwner);
    QFile argsFile(path + ".args");
    if (argsFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        argsFile.write(args.join(' ').toUtf8());
    return path;
}

QStringList fileLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

QByteArray dataFileBytes(const QString& name)
{
    QFile file(InstConf::dataFolder() + "/" + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList recordedPids(const QString& recordFile)
{
    QFile file(recordFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

bool processExists(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// What a /proc link names, as the kernel writes it ("pipe:[...]" for a pipe).
QString linkTarget(const QString& path)
{
    char target[4096];
    const ssize_t size = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return size < 0 ? QString() : QString::fromLocal8Bit(target, int(size));
}

// True when `owner` is `object`'s parent or an ancestor of that.
bool isOwnedBy(const QObject* object, const QObject* owner)
{
    for (const QObject* up = object ? object->parent() : nullptr; up; up = up->parent())
        if (up == owner)
            return true;
    return false;
}

} // namespace

Q_DECLARE_METATYPE(appstate::RunState)

class TestSupervisor : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void listedApplicationsGetTheirRows();
    void withoutWatchListsNothingIsListed();
    void childEnd_data();
    void childEnd();
    void childThatCannotStartIsRetriedUntilItsFileIsThere();
    void unreadableProcessListStartsNothing();
    void childRunsInItsFolderWithoutOutputPipes();
    void closingEndsChildrenUnsupervised();
    void trackedLinesOfOneProgramStartItOnce_data();
    void trackedLinesOfOneProgramStartItOnce();
    void actionsOnOneChild_data();
    void actionsOnOneChild();
    void stoppedTrackedProgramIsNotStartedByTheTick();
    void unknownProgramsAreNotActedOn();
    void engineWithoutStatusPageWritesNoSettings();
    void definedProgramGetsItsArgumentsFolderAndEnvironment_data();
    void definedProgramGetsItsArgumentsFolderAndEnvironment();
    void restartRules_data();
    void restartRules();
    void editsOfTheFilesApplyWhileRunning();
    void removedWatchListLineLeavesEveryOtherByte();
    void programsAreAddedAndRedefined();
    void stoppedChildStaysStoppedAcrossReload();
    void childThatEndedForGoodIsNotStartedByAReload();
    void childThatExitedInErrorStaysUntilStartedOrRemoved();
    void namesAreUniqueAndFollowEveryChange();

private:
    std::unique_ptr<QTemporaryDir> folder;
    QString unique(const QString& name) const
    {
        return QString("%1-%2").arg(name).arg(QCoreApplication::applicationPid());
    }
};

void TestSupervisor::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
}

void TestSupervisor::cleanup()
{
    folder.reset();
}

void TestSupervisor::listedApplicationsGetTheirRows()
{
    // Tracked applications named after this running test, so that a tick
    // finds them and starts nothing.
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString sleeper = makeHelper(folder->filePath("bin/sleeper"), {});
    const QByteArray pidList = "# tracked\r\n"
                               "/nowhere/first " +
                               self.toUtf8() +
                               "\r\n"
                               "\"/nowhere/with blank/" +
                               self.toUtf8() + "\"\r\n";
    const QByteArray childList = "\xEF\xBB\xBF" + sleeper.toUtf8() + " true\n" + sleeper.toUtf8() + "\n";
    auto supervisor = makeSupervisor(pidList, childList);
    const EngineRows table(*supervisor);

    QCOMPARE(supervisor->trackedApps().size(), 2);
    QCOMPARE(supervisor->trackedApps().at(0).path, QString("/nowhere/first"));
    QCOMPARE(supervisor->trackedApps().at(1).path, "/nowhere/with blank/" + self);
    QCOMPARE(supervisor->children().size(), 2);
    QCOMPARE(supervisor->children().at(0).path, sleeper);
    QVERIFY(supervisor->children().at(0).restartOnExit);
    QVERIFY(!supervisor->children().at(1).restartOnExit);

    // Tracked rows first, then the children, each in file order.
    QCOMPARE(table.count(), 4);
    QCOMPARE(table.texts(0), (QStringList{self, "", ""}));
    QCOMPARE(table.texts(1), (QStringList{self, "", ""}));
    QCOMPARE(table.texts(2), (QStringList{"sleeper", "", ""}));
    QCOMPARE(table.texts(3), (QStringList{"sleeper", "", ""}));
    // The kinds decide the rows' colours in a view.
    QCOMPARE(table.kindAt(0), appstate::Kind::Tracked);
    QCOMPARE(table.kindAt(1), appstate::Kind::Tracked);
    QCOMPARE(table.kindAt(2), appstate::Kind::Child);
    QCOMPARE(table.kindAt(3), appstate::Kind::Child);

    // Both children run, each with a process object of its own.
    for (const ChildApp& child : supervisor->children()) {
        QVERIFY(child.process);
        // Owned by the engine: it goes with the engine.
        QVERIFY(isOwnedBy(child.process, supervisor.get()));
        QTRY_COMPARE(child.process->state(), QProcess::Running);
    }
    QVERIFY(supervisor->children().at(0).process != supervisor->children().at(1).process);
    // The rows stay as they are over a tick.
    supervisor->checkStateProcess();
    QCOMPARE(table.count(), 4);
}

void TestSupervisor::withoutWatchListsNothingIsListed()
{
    for (const QString& name : {QString("extern(child).txt"), QString("extern(pid).txt")}) {
        QFile source(QStringLiteral(TENDWELL_TEMPLATE_DIR) + "/" + name);
        QVERIFY(source.open(QIODevice::ReadOnly));
        writeDataFile(name, source.readAll());
    }
    {
        QFile pidTemplate(QStringLiteral(TENDWELL_TEMPLATE_DIR) + "/extern(pid).txt");
        QFile childTemplate(QStringLiteral(TENDWELL_TEMPLATE_DIR) + "/extern(child).txt");
        QVERIFY(pidTemplate.open(QIODevice::ReadOnly) && childTemplate.open(QIODevice::ReadOnly));
        auto supervisor = makeSupervisor(pidTemplate.readAll(), childTemplate.readAll());
        QVERIFY(supervisor->programs().isEmpty());
        QVERIFY(supervisor->trackedApps().isEmpty());
        QVERIFY(supervisor->children().isEmpty());
    }
    auto supervisor = makeSupervisor(QByteArray(), QByteArray());
    QVERIFY(supervisor->programs().isEmpty());
    QVERIFY(supervisor->trackedApps().isEmpty());
    QVERIFY(supervisor->children().isEmpty());
    // A start creates no watch list.
    QVERIFY(!QFile::exists(InstConf::dataFolder() + "/extern(pid).txt"));
    QVERIFY(!QFile::exists(InstConf::dataFolder() + "/extern(child).txt"));
}

void TestSupervisor::childEnd_data()
{
    QTest::addColumn<QString>("helperArgs");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<bool>("restarted");

    QTest::newRow("exit 0 without key leaves") << "--sleep 200 --exit 0"
                                               << "" << false << false;
    QTest::newRow("exit 3 without key stays, exited") << "--sleep 200 --exit 3"
                                                      << "" << true << false;
    QTest::newRow("True is not the key") << "--sleep 200 --exit 0"
                                         << "True" << false << false;
    QTest::newRow("exit 0 with true restarts") << "--sleep 200 --exit 0"
                                               << "true" << true << true;
    QTest::newRow("a crash restarts without key") << "--sleep 200 --crash"
                                                  << "" << true << true;
    QTest::newRow("a kill from outside is a crash") << "--sleep 200000"
                                                    << "" << true << true;
}

void TestSupervisor::childEnd()
{
    QFETCH(QString, helperArgs);
    QFETCH(QString, key);
    QFETCH(bool, kept);
    QFETCH(bool, restarted);

    const QString record = folder->filePath("ending.pids");
    const QString ending =
        makeHelper(folder->filePath("bin/ending"), helperArgs.split(' ') + QStringList{"--record", record});
    const QString stayingRecord = folder->filePath("staying.pids");
    const QString staying = makeHelper(folder->filePath("bin/staying"), {"--record", stayingRecord});
    const quint16 linkPort = Sandbox::freePort();
    auto supervisor = makeSupervisor(QByteArray(), (ending + " " + key + "\n" + staying + "\n").toUtf8(), linkPort);
    const EngineRows table(*supervisor);
    // A linked client's row above the children moves them down.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, linkPort);
    QTRY_COMPARE(table.count(), 3);

    QTRY_COMPARE(recordedPids(record).size(), 1);
    if (helperArgs.startsWith("--sleep 200000")) {
        // Killed from outside, twice in a row.
        for (int start = 1; start <= 2; ++start) {
            QTRY_COMPARE(recordedPids(record).size(), start);
            ::kill(pid_t(recordedPids(record).at(start - 1).toLongLong()), SIGKILL);
        }
    }

    if (restarted) {
        QTRY_VERIFY(recordedPids(record).size() >= 3);
        const QStringList pids = recordedPids(record);
        QCOMPARE(QSet<QString>(pids.begin(), pids.end()).size(), pids.size());
        QCOMPARE(supervisor->children().size(), 2);
        QCOMPARE(table.count(), 3);
        // The Pid column shows the child's process while one runs.
        const qint64 pid = supervisor->children().at(0).run.pid;
        QCOMPARE(table.texts(1), (QStringList{"ending", pid ? QString::number(pid) : QString(), ""}));
        QCOMPARE(table.kindAt(1), appstate::Kind::Child);
    } else if (kept) {
        // An end in error stays in the table, as how it ended, and is not started again.
        const appstate::ProgramId id = supervisor->children().at(0).id;
        QTRY_COMPARE(supervisor->state(id).state, appstate::RunState::Exited);
        QCOMPARE(supervisor->state(id).lastEnd.way, appstate::LastEnd::Way::Exit);
        QCOMPARE(supervisor->state(id).lastEnd.code, 3);
        QCOMPARE(supervisor->children().size(), 2);
        QCOMPARE(table.count(), 3);
        QCOMPARE(table.texts(1), (QStringList{"ending", "", ""}));
        QTest::qWait(700);
        QCOMPARE(recordedPids(record).size(), 1);
    } else {
        QTRY_COMPARE(supervisor->children().size(), 1);
        QCOMPARE(supervisor->children().at(0).path, staying);
        QCOMPARE(table.count(), 2);
        QCOMPARE(table.texts(0), (QStringList{"NoName", "", ""}));
        QCOMPARE(table.texts(1),
                 (QStringList{"staying", QString::number(supervisor->children().at(0).process->processId()), ""}));
        QCOMPARE(table.kindAt(1), appstate::Kind::Child);
        // Never started again.
        QTest::qWait(700);
        QCOMPARE(recordedPids(record).size(), 1);
    }
    // The other child is not touched by any of this.
    QCOMPARE(recordedPids(stayingRecord).size(), 1);
}

void TestSupervisor::childThatCannotStartIsRetriedUntilItsFileIsThere()
{
    const QString missing = folder->filePath("later/" + unique("missing"));
    const QString record = folder->filePath("later.pids");
    auto supervisor = makeSupervisor(QByteArray(), (missing + " true\n").toUtf8());
    const EngineRows table(*supervisor);
    QCOMPARE(supervisor->children().size(), 1);
    QProcess* process = supervisor->children().at(0).process;
    QVERIFY(process);
    QTRY_COMPARE(process->error(), QProcess::FailedToStart);
    QTRY_COMPARE(table.state(0).state, appstate::RunState::Failed);
    QVERIFY(!table.state(0).failure.isEmpty());
    // Tried again, each time later: a few tries in a second and a half, not hundreds.
    QTest::qWait(1500);
    const int tries = supervisor->children().at(0).run.starts;
    QVERIFY2(tries >= 2 && tries <= 4, qPrintable(QString::number(tries)));
    QCOMPARE(table.count(), 1);
    QCOMPARE(table.texts(0).value(0), unique("missing"));

    // Once the file is there, it comes back by itself.
    makeHelper(missing, {"--record", record});
    QTRY_VERIFY_WITH_TIMEOUT(recordedPids(record).size() == 1, 20000);
    QTRY_COMPARE(table.state(0).state, appstate::RunState::Running);
    QCOMPARE(table.texts(0).value(1), recordedPids(record).at(0));
}

// While the process list cannot be read (no descriptor left), no tracked
// program is taken for missing and nothing is started.
void TestSupervisor::unreadableProcessListStartsNothing()
{
    const QString record = folder->filePath("tracked.pids");
    const QString tracked = makeHelper(folder->filePath("bin/" + unique("twunread")), {"--record", record});
    auto supervisor = makeSupervisor((tracked + "\n").toUtf8(), QByteArray());
    const EngineRows table(*supervisor);
    {
        std::vector<int> held;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held.push_back(fd);
        QCOMPARE(errno, EMFILE);
        supervisor->checkStateProcess();
        supervisor->checkStateProcess();
        for (int fd : held)
            ::close(fd);
    }
    QCOMPARE(supervisor->trackedApps().at(0).run.starts, 0);
    QVERIFY(!QFile::exists(record));
    // Readable again: the missing program is started.
    supervisor->checkStateProcess();
    QTRY_COMPARE(recordedPids(record).size(), 1);
    QTRY_COMPARE(table.texts(0).value(1), recordedPids(record).at(0));
    ::kill(pid_t(recordedPids(record).at(0).toLongLong()), SIGKILL);
}

void TestSupervisor::childRunsInItsFolderWithoutOutputPipes()
{
    // A relative path is meant from the current folder, also when the child
    // starts in its own folder.
    const QString record = folder->filePath("crasher.pids");
    makeHelper(folder->filePath("tools/crasher"), {"--record", record, "--sleep", "500", "--crash"});
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(folder->path()));
    auto supervisor = makeSupervisor(QByteArray(), "tools/crasher\n");
    QVERIFY(QDir::setCurrent(before));

    for (int start = 0; start < 2; ++start) {
        QTRY_COMPARE(recordedPids(record).size(), start + 1);
        const QString proc = "/proc/" + recordedPids(record).at(start);
        QCOMPARE(linkTarget(proc + "/cwd"), QDir(folder->filePath("tools")).canonicalPath());
        // Output goes nowhere (nobody would read it); input is still a pipe.
        QCOMPARE(linkTarget(proc + "/fd/1"), QString("/dev/null"));
        QCOMPARE(linkTarget(proc + "/fd/2"), QString("/dev/null"));
        QVERIFY(linkTarget(proc + "/fd/0").startsWith("pipe:"));
    }
}

void TestSupervisor::closingEndsChildrenUnsupervised()
{
    const QString record = folder->filePath("children.pids");
    const QString sleeper = makeHelper(folder->filePath("bin/sleeper"), {"--record", record});
    const QString crasherRecord = folder->filePath("crasher.pids");
    const QString crasher = makeHelper(folder->filePath("bin/crasher"), {"--record", crasherRecord, "--crash"});
    auto supervisor = makeSupervisor(QByteArray(), (sleeper + " true\n" + sleeper + "\n" + crasher + "\n").toUtf8());
    QTRY_COMPARE(recordedPids(record).size(), 2);
    QTRY_VERIFY(recordedPids(crasherRecord).size() >= 2);

    QList<qint64> pids;
    for (const QString& pid : recordedPids(record))
        pids << pid.toLongLong();
    QElapsedTimer clock;
    clock.start();
    supervisor.reset();
    QVERIFY(clock.elapsed() < 10000);

    // Ended and reaped: no process of that pid is left.
    for (qint64 pid : pids)
        QVERIFY2(!processExists(pid), qPrintable(QString::number(pid)));
    // The crashing one is not started again once the supervisor is gone.
    const int crasherStarts = recordedPids(crasherRecord).size();
    QTest::qWait(300);
    QCOMPARE(recordedPids(crasherRecord).size(), crasherStarts);
}

void TestSupervisor::trackedLinesOfOneProgramStartItOnce_data()
{
    QTest::addColumn<bool>("sameFolder");
    QTest::addColumn<bool>("byName"); // the lines give the process name after the path
    QTest::addColumn<int>("copies");
    QTest::newRow("the same line twice") << true << false << 1;
    QTest::newRow("one process name given for two files") << false << true << 1;
    QTest::newRow("two files of one file name are two programs") << false << false << 2;
}

void TestSupervisor::trackedLinesOfOneProgramStartItOnce()
{
    // Each line asks the process list in turn, so the process that the first
    // line started is running when the second line asks.
    QFETCH(bool, sameFolder);
    QFETCH(bool, byName);
    QFETCH(int, copies);
    const QString record = folder->filePath("tracked.pids");
    struct KillRecorded
    {
        QString record;
        ~KillRecorded()
        {
            for (const QString& pid : recordedPids(record))
                ::kill(pid_t(pid.toLongLong()), SIGKILL);
        }
    } reaper{record};
    const QStringList args{"--record", record, "--sleep", "30000"};
    const QString name = unique("twtracked");
    const QString first = makeHelper(folder->filePath("one/" + name), args);
    const QString second = sameFolder ? first : makeHelper(folder->filePath("two/" + name), args);
    const QString processName = byName ? " " + name : QString();
    auto supervisor = makeSupervisor((first + processName + "\n" + second + processName + "\n").toUtf8(), QByteArray());
    QCOMPARE(supervisor->trackedApps().size(), 2);

    supervisor->checkStateProcess();
    QTRY_COMPARE(recordedPids(record).size(), copies);
    QTest::qWait(700); // the later ticks find them as well
    QCOMPARE(recordedPids(record).size(), copies);
    for (const QString& pid : recordedPids(record))
        QVERIFY(processExists(pid.toLongLong()));
}

void TestSupervisor::actionsOnOneChild_data()
{
    QTest::addColumn<QString>("actions"); // what the user asks, in order; "wait" lets it settle
    QTest::addColumn<appstate::RunState>("finalState");
    QTest::addColumn<int>("starts");
    QTest::addColumn<bool>("running");

    using RS = appstate::RunState;
    QTest::newRow("a stopped child stays stopped") << "stop wait" << RS::Stopped << 1 << false;
    QTest::newRow("a stopped child starts again when asked") << "stop wait start" << RS::Running << 2 << true;
    QTest::newRow("a restart ends the child and starts it at once") << "restart" << RS::Running << 2 << true;
    QTest::newRow("a restart of a stopped child starts it") << "stop wait restart" << RS::Running << 2 << true;
    QTest::newRow("a start of a running child changes nothing") << "start" << RS::Running << 1 << true;
}

// One child is stopped, started or restarted; the other child is untouched,
// and no restart policy undoes what the user asked.
void TestSupervisor::actionsOnOneChild()
{
    QFETCH(QString, actions);
    QFETCH(appstate::RunState, finalState);
    QFETCH(int, starts);
    QFETCH(bool, running);

    const QString record = folder->filePath("acted.pids");
    const QString acted = makeHelper(folder->filePath("bin/acted"), {"--record", record});
    const QString otherRecord = folder->filePath("other.pids");
    const QString other = makeHelper(folder->filePath("bin/other"), {"--record", otherRecord});
    // "true": even a normal end of it would be restarted, unless the user stopped it.
    auto supervisor = makeSupervisor(QByteArray(), (acted + " true\n" + other + " true\n").toUtf8());
    QCOMPARE(supervisor->children().size(), 2);
    const appstate::ProgramId id = supervisor->children().at(0).id;
    QTRY_COMPARE(supervisor->state(id).state, appstate::RunState::Running);
    QTRY_COMPARE(recordedPids(record).size(), 1);
    QTRY_COMPARE(recordedPids(otherRecord).size(), 1);
    const qint64 firstPid = supervisor->state(id).pid;

    for (const QString& action : actions.split(' ')) {
        if (action == "wait") {
            QTRY_COMPARE(supervisor->state(id).state, appstate::RunState::Stopped);
            QVERIFY(!processExists(firstPid));
        } else if (action == "stop") {
            QVERIFY(supervisor->act(id, appstate::Action::Stop));
        } else if (action == "start") {
            supervisor->act(id, appstate::Action::Start);
        } else if (action == "restart") {
            QVERIFY(supervisor->act(id, appstate::Action::Restart));
        }
    }
    QTRY_COMPARE(supervisor->state(id).state, finalState);
    QTRY_COMPARE(recordedPids(record).size(), starts);
    // Ticks and the restart rule leave it as it is.
    for (int tick = 0; tick < 3; ++tick) {
        supervisor->checkStateProcess();
        QTest::qWait(250);
    }
    QCOMPARE(supervisor->state(id).state, finalState);
    QCOMPARE(recordedPids(record).size(), starts);
    const qint64 pid = supervisor->state(id).pid;
    QCOMPARE(pid != 0, running);
    if (running)
        QCOMPARE(QString::number(pid), recordedPids(record).last());
    else
        QVERIFY(!processExists(firstPid));
    // The other child was never touched.
    QCOMPARE(recordedPids(otherRecord).size(), 1);
    QCOMPARE(supervisor->state(supervisor->children().at(1).id).state, appstate::RunState::Running);
}

void TestSupervisor::stoppedTrackedProgramIsNotStartedByTheTick()
{
    const QString record = folder->filePath("tracked.pids");
    struct KillRecorded
    {
        QString record;
        ~KillRecorded()
        {
            for (const QString& pid : recordedPids(record))
                ::kill(pid_t(pid.toLongLong()), SIGKILL);
        }
    } reaper{record};
    const QString tracked = makeHelper(folder->filePath("bin/" + unique("twheld")), {"--record", record});
    auto supervisor = makeSupervisor((tracked + "\n").toUtf8(), QByteArray());
    const appstate::ProgramId id = supervisor->trackedApps().at(0).id;
    supervisor->checkStateProcess();
    QTRY_COMPARE(recordedPids(record).size(), 1);
    const qint64 pid = recordedPids(record).at(0).toLongLong();
    QTRY_COMPARE(supervisor->state(id).pid, pid);

    // Its own process is ended, and the tick leaves it down.
    QVERIFY(supervisor->act(id, appstate::Action::Stop));
    QTRY_VERIFY(!processExists(pid));
    for (int tick = 0; tick < 4; ++tick) {
        supervisor->checkStateProcess();
        QTest::qWait(100);
    }
    QCOMPARE(supervisor->state(id).state, appstate::RunState::Stopped);
    QCOMPARE(recordedPids(record).size(), 1);

    // Until it is started again.
    QVERIFY(supervisor->act(id, appstate::Action::Start));
    QTRY_COMPARE(recordedPids(record).size(), 2);
    supervisor->checkStateProcess();
    QTRY_COMPARE(supervisor->state(id).pid, recordedPids(record).at(1).toLongLong());
}

void TestSupervisor::unknownProgramsAreNotActedOn()
{
    const QString record = folder->filePath("child.pids");
    const QString child = makeHelper(folder->filePath("bin/child"), {"--record", record});
    auto supervisor = makeSupervisor(QByteArray(), (child + "\n").toUtf8());
    QTRY_COMPARE(recordedPids(record).size(), 1);
    const appstate::ProgramId id = supervisor->children().at(0).id;
    for (appstate::ProgramId unknown : {appstate::ProgramId(0), id + 1000})
        for (appstate::Action action : {appstate::Action::Start, appstate::Action::Stop, appstate::Action::Restart})
            QVERIFY(!supervisor->act(unknown, action));
    QCOMPARE(supervisor->state(id + 1000).id, appstate::ProgramId(0));
    QCOMPARE(supervisor->programs(), QVector<appstate::ProgramId>{id});
    QTest::qWait(200);
    QCOMPARE(recordedPids(record).size(), 1);
}

// An engine made without a status page makes none over its ticks and leaves
// the user's settings file as it was.
void TestSupervisor::engineWithoutStatusPageWritesNoSettings()
{
    const QString settingsFile = InstConf::dataFolder() + "/Tendwell.ini";
    QFile::remove(settingsFile);
    writeDataFile("Tendwell.ini", "[APP]\nWinTitle=Mine\n");
    {
        auto supervisor = makeSupervisor(QByteArray(), QByteArray());
        supervisor->checkStateProcess();
        supervisor->checkStateProcess();
    }
    QFile file(settingsFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("[APP]\nWinTitle=Mine\n"));
}

void TestSupervisor::definedProgramGetsItsArgumentsFolderAndEnvironment_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a child") << "child";
    QTest::newRow("a tracked program") << "tracked";
}

// What programs.ini says reaches the started process: each argument whole,
// the folder, and the environment on top of Tendwell's own.
void TestSupervisor::definedProgramGetsItsArgumentsFolderAndEnvironment()
{
    QFETCH(QString, kind);
    const QString program = makeHelper(folder->filePath("bin/" + unique("twdefined")), {});
    const QString argsFile = folder->filePath("args.txt");
    const QString envFile = folder->filePath("env.txt");
    const QString record = folder->filePath("defined.pids");
    struct KillRecorded
    {
        QString record;
        ~KillRecorded()
        {
            for (const QString& pid : recordedPids(record))
                ::kill(pid_t(pid.toLongLong()), SIGKILL);
        }
    } reaper{record};
    QVERIFY(QDir().mkpath(folder->filePath("work place")));
    const QByteArray definitions =
        "[worker]\nkind=" + kind.toUtf8() + "\nprogram=" + program.toUtf8() + "\narguments=--record " +
        record.toUtf8() + " --args " + argsFile.toUtf8() + " \"two words\" --env TW_GREETING " + envFile.toUtf8() +
        "\nfolder=" + folder->filePath("work place").toUtf8() + "\nenvironment=TW_GREETING=hello, world\n";
    auto supervisor = makeSupervisor(QByteArray(), QByteArray(), 0, definitions);
    QCOMPARE(supervisor->programNames(), QStringList{"worker"});
    supervisor->checkStateProcess();
    QTRY_COMPARE(recordedPids(record).size(), 1);
    QTRY_COMPARE(fileLines(envFile).size(), 2);
    QCOMPARE(fileLines(argsFile),
             (QStringList{"--record", record, "--args", argsFile, "two words", "--env", "TW_GREETING", envFile}));
    QCOMPARE(fileLines(envFile).at(0), QString("hello, world"));
    QCOMPARE(QDir(fileLines(envFile).at(1)).canonicalPath(), QDir(folder->filePath("work place")).canonicalPath());
    // Only the program's environment has it, not Tendwell's.
    QVERIFY(qEnvironmentVariableIsEmpty("TW_GREETING"));
}

void TestSupervisor::restartRules_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("end"); // helper arguments that end it
    QTest::addColumn<bool>("restarted");

    QTest::newRow("always: after exit 0") << "always"
                                          << "--exit 0" << true;
    QTest::newRow("on-failure: not after exit 0") << "on-failure"
                                                  << "--exit 0" << false;
    QTest::newRow("on-failure: after exit 3") << "on-failure"
                                              << "--exit 3" << true;
    QTest::newRow("on-failure: after a crash") << "on-failure"
                                               << "--crash" << true;
    QTest::newRow("on-crash: not after exit 3") << "on-crash"
                                                << "--exit 3" << false;
    QTest::newRow("on-crash: after a crash") << "on-crash"
                                             << "--crash" << true;
    QTest::newRow("never: not after a crash") << "never"
                                              << "--crash" << false;
}

// A defined child follows its restart rule, and one that is not started
// again stays listed as exited, with how it ended, until it is started.
void TestSupervisor::restartRules()
{
    QFETCH(QString, rule);
    QFETCH(QString, end);
    QFETCH(bool, restarted);
    const QString record = folder->filePath("ruled.pids");
    const QString program = makeHelper(folder->filePath("bin/ruled"), {});
    const QByteArray definitions = "[ruled]\nprogram=" + program.toUtf8() + "\narguments=--record " + record.toUtf8() +
                                   " --sleep 100 " + end.toUtf8() + "\nrestart=" + rule.toUtf8() + "\n";
    auto supervisor = makeSupervisor(QByteArray(), QByteArray(), 0, definitions);
    const appstate::ProgramId id = supervisor->findProgram("ruled");
    QVERIFY(id);
    if (restarted) {
        QTRY_VERIFY(recordedPids(record).size() >= 2);
        return;
    }
    QTRY_COMPARE(supervisor->state(id).state, appstate::RunState::Exited);
    QTest::qWait(700);
    QCOMPARE(recordedPids(record).size(), 1);
    QCOMPARE(supervisor->programs(), QVector<appstate::ProgramId>{id});
    const appstate::LastEnd lastEnd = supervisor->state(id).lastEnd;
    QCOMPARE(lastEnd.way, end == "--crash" ? appstate::LastEnd::Way::Signal : appstate::LastEnd::Way::Exit);
    // A start of the user's brings it back.
    QVERIFY(supervisor->act(id, appstate::Action::Start));
    QTRY_COMPARE(recordedPids(record).size(), 2);
}

// Edits of the watch lists and of programs.ini apply within a second: new
// programs start, removed ones stop, a changed one restarts, and the others
// keep their processes. A bad group is said and changes nothing else.
void TestSupervisor::editsOfTheFilesApplyWhileRunning()
{
    const auto helper = [&](const QString& name) {
        return makeHelper(folder->filePath("bin/" + name), {"--record", folder->filePath(name + ".pids")});
    };
    const auto pids = [&](const QString& name) { return recordedPids(folder->filePath(name + ".pids")); };
    const QString keeper = helper("keeper");
    const QString leaver = helper("leaver");
    const QString newcomer = helper("newcomer");
    const QString changer = makeHelper(folder->filePath("bin/changer"), {});
    const QByteArray changerGroup =
        "[changer]\nprogram=" + changer.toUtf8() + "\narguments=--record " + folder->filePath("changer.pids").toUtf8();
    auto supervisor =
        makeSupervisor(QByteArray(), ("# mine\n" + keeper + "\n" + leaver + "\n").toUtf8(), 0, changerGroup + "\n");
    QSignalSpy notices(supervisor.get(), &Supervisor::noticed);
    QTRY_COMPARE(pids("keeper").size(), 1);
    QTRY_COMPARE(pids("leaver").size(), 1);
    QTRY_COMPARE(pids("changer").size(), 1);
    const qint64 leaverPid = pids("leaver").at(0).toLongLong();

    // A comment above, one program gone, one new.
    writeDataFile("extern(child).txt", ("# mine\n# more\n" + keeper + "\n" + newcomer + "\n").toUtf8());
    QTRY_COMPARE_WITH_TIMEOUT(pids("newcomer").size(), 1, 5000);
    QTRY_VERIFY(!processExists(leaverPid));
    QTRY_COMPARE(supervisor->programNames(), (QStringList{"keeper", "changer", "newcomer"}));

    // A changed definition restarts that program alone; a bad group is said.
    writeDataFile("programs.ini", changerGroup + " --sleep 60000\n\n[bad]\nprogram=/bin/true\nrestart=sometimes\n");
    QTRY_COMPARE_WITH_TIMEOUT(pids("changer").size(), 2, 5000);
    QTRY_VERIFY(!notices.isEmpty());
    QVERIFY2(notices.last().at(0).toString().contains("[bad]"), qPrintable(notices.last().at(0).toString()));
    QCOMPARE(supervisor->programNames(), (QStringList{"keeper", "changer", "newcomer"}));

    // A file that is gone takes its programs with it; the others stay.
    QVERIFY(QFile::remove(InstConf::dataFolder() + "/programs.ini"));
    QTRY_COMPARE_WITH_TIMEOUT(supervisor->programNames(), (QStringList{"keeper", "newcomer"}), 5000);

    // Through all of it, the untouched program kept its one process.
    QCOMPARE(pids("keeper").size(), 1);
    QVERIFY(processExists(pids("keeper").at(0).toLongLong()));
    QCOMPARE(pids("newcomer").size(), 1);
}

// Removing a watch-list program takes out its line and nothing else.
void TestSupervisor::removedWatchListLineLeavesEveryOtherByte()
{
    const QString first = makeHelper(folder->filePath("bin/first"), {});
    const QString second = makeHelper(folder->filePath("bin/second"), {});
    const QByteArray list = "\xEF\xBB\xBF# children\r\n" + first.toUtf8() + " true\r\n\r\n# kept\r\n" +
                            second.toUtf8() + "\r\n# end without a line end";
    auto supervisor = makeSupervisor(QByteArray(), list);
    QCOMPARE(supervisor->programNames(), (QStringList{"first", "second"}));
    QString error;
    QVERIFY2(supervisor->removeProgram(supervisor->findProgram("first"), &error), qPrintable(error));
    QCOMPARE(dataFileBytes("extern(child).txt"),
             "\xEF\xBB\xBF# children\r\n\r\n# kept\r\n" + second.toUtf8() + "\r\n# end without a line end");
    QCOMPARE(supervisor->programNames(), QStringList{"second"});
    // A linked client or an unknown id is nowhere to remove it from.
    QVERIFY(!supervisor->removeProgram(0, &error));
    QVERIFY(!error.isEmpty());
}

void TestSupervisor::programsAreAddedAndRedefined()
{
    const QString record = folder->filePath("added.pids");
    const QString program = makeHelper(folder->filePath("bin/added"), {});
    auto supervisor = makeSupervisor(QByteArray(), QByteArray());
    definitions::Program definition;
    definition.program = program;
    definition.arguments = QStringList{"--record", record, "--sleep", "60000"};
    definition.restart = definitions::RestartRule::Always;
    QString error;
    const appstate::ProgramId id = supervisor->addProgram(definition, &error);
    QVERIFY2(id, qPrintable(error));
    QCOMPARE(supervisor->state(id).handle, QString("added"));
    QTRY_COMPARE(recordedPids(record).size(), 1);
    QVERIFY(dataFileBytes("programs.ini").contains("[added]"));
    // A second of the same name is refused, and nothing else starts.
    QCOMPARE(supervisor->addProgram(definition, &error), appstate::ProgramId(0));
    QVERIFY(error.contains("added"));

    // A new definition restarts it with the new arguments.
    const QString argsFile = folder->filePath("args.txt");
    definition.name = "added";
    definition.arguments << "--args" << argsFile;
    QVERIFY2(supervisor->updateProgram(id, definition, &error), qPrintable(error));
    QTRY_COMPARE(recordedPids(record).size(), 2);
    QTRY_COMPARE(fileLines(argsFile), (QStringList{"--record", record, "--sleep", "60000", "--args", argsFile}));
    QCOMPARE(supervisor->programNames(), QStringList{"added"});
    QVERIFY(supervisor->definition(id).has_value());
    QCOMPARE(supervisor->definition(id)->arguments, definition.arguments);
}

// A reload, a changed definition included, does not start what the user stopped.
void TestSupervisor::stoppedChildStaysStoppedAcrossReload()
{
    const QString record = folder->filePath("held.pids");
    const QString program = makeHelper(folder->filePath("bin/held"), {});
    const QByteArray group = "[held]\nprogram=" + program.toUtf8() + "\narguments=--record " + record.toUtf8();
    auto supervisor = makeSupervisor(QByteArray(), QByteArray(), 0, group + "\n");
    const appstate::ProgramId id = supervisor->findProgram("held");
    QTRY_COMPARE(recordedPids(record).size(), 1);
    QVERIFY(supervisor->act(id, appstate::Action::Stop));
    QTRY_COMPARE(supervisor->state(id).state, appstate::RunState::Stopped);

    supervisor->reload();
    writeDataFile("programs.ini", group + " --sleep 60000\n");
    QVERIFY(supervisor->reload().isEmpty());
    QTest::qWait(600); // the file watcher's reload as well
    QCOMPARE(supervisor->state(id).state, appstate::RunState::Stopped);
    QCOMPARE(recordedPids(record).size(), 1);
    // Started by the user, it runs with the new definition.
    QVERIFY(supervisor->act(id, appstate::Action::Start));
    QTRY_COMPARE(recordedPids(record).size(), 2);
    QTRY_COMPARE(supervisor->state(id).state, appstate::RunState::Running);
}

// A watch-list child that ended normally without "true" has left the table;
// a reload (any change in the data folder) does not start it again, while a
// line written anew does.
void TestSupervisor::childThatEndedForGoodIsNotStartedByAReload()
{
    const QString record = folder->filePath("once.pids");
    const QString once = makeHelper(folder->filePath("bin/once"), {"--record", record, "--exit", "0"});
    auto supervisor = makeSupervisor(QByteArray(), (once + "\n").toUtf8());
    QTRY_COMPARE(recordedPids(record).size(), 1);
    QTRY_VERIFY(supervisor->programs().isEmpty());

    writeDataFile("notes.txt", "anything\n");
    supervisor->reload();
    QTest::qWait(600); // the file watcher's reload as well
    QCOMPARE(recordedPids(record).size(), 1);
    QVERIFY(supervisor->programs().isEmpty());

    writeDataFile("extern(child).txt", "# gone\n");
    supervisor->reload();
    writeDataFile("extern(child).txt", (once + "\n").toUtf8());
    supervisor->reload();
    QTRY_COMPARE(recordedPids(record).size(), 2);
}

// A watch-list child that exited with an error (without "true") keeps its
// record: a reload, also one that moves its line, neither starts it nor takes
// it away; the user's start does, and so does taking its line out.
void TestSupervisor::childThatExitedInErrorStaysUntilStartedOrRemoved()
{
    const QString record = folder->filePath("failing.pids");
    const QString failing = makeHelper(folder->filePath("bin/failing"), {"--record", record, "--exit", "3"});
    const QString staying = makeHelper(folder->filePath("bin/staying"), {"--sleep", "60000"});
    auto supervisor = makeSupervisor(QByteArray(), (failing + "\n" + staying + "\n").toUtf8());
    QVector<appstate::ProgramId> removed;
    connect(supervisor.get(), &Supervisor::programRemoved, this, [&](appstate::ProgramId gone) { removed << gone; });
    const appstate::ProgramId id = supervisor->findProgram("failing");
    QVERIFY(id);
    QTRY_COMPARE(supervisor->state(id).state, appstate::RunState::Exited);
    QCOMPARE(supervisor->state(id).lastEnd.code, 3);

    writeDataFile("notes.txt", "anything\n");
    QVERIFY(supervisor->reload().isEmpty());
    writeDataFile("extern(child).txt", ("# moved down a line\n" + failing + "\n" + staying + "\n").toUtf8());
    QVERIFY(supervisor->reload().isEmpty());
    QTest::qWait(600); // the file watcher's reload as well
    QCOMPARE(recordedPids(record).size(), 1);
    QCOMPARE(supervisor->programNames(), (QStringList{"failing", "staying"}));
    QCOMPARE(supervisor->state(id).state, appstate::RunState::Exited);
    QVERIFY(removed.isEmpty());

    // Started by the user, it runs and ends again, and stays as it ended.
    QVERIFY(supervisor->act(id, appstate::Action::Start));
    QTRY_COMPARE(recordedPids(record).size(), 2);
    QTRY_COMPARE(supervisor->state(id).state, appstate::RunState::Exited);
    QCOMPARE(supervisor->state(id).restarts, 1);
    QCOMPARE(supervisor->findProgram("failing"), id);

    // Its line taken out: its record goes.
    writeDataFile("extern(child).txt", (staying + "\n").toUtf8());
    QVERIFY(supervisor->reload().isEmpty());
    QCOMPARE(supervisor->programNames(), QStringList{"staying"});
    QCOMPARE(removed, QVector<appstate::ProgramId>{id});
    QCOMPARE(recordedPids(record).size(), 2);
}

// Each program has a name of its own to be acted on by; names follow programs
// that come and go, also when somebody asked for names in between (as the
// window does at each new program).
void TestSupervisor::namesAreUniqueAndFollowEveryChange()
{
    const QString one = makeHelper(folder->filePath("a/player"), {"--sleep", "60000"});
    const QString two = makeHelper(folder->filePath("b/player"), {"--sleep", "60000"});
    const QString other = makeHelper(folder->filePath("c/other"), {"--sleep", "60000"});
    QDir().mkpath(InstConf::dataFolder());
    writeDataFile("extern(child).txt", (one + "\n" + two + "\n").toUtf8());
    QFile::remove(InstConf::dataFolder() + "/extern(pid).txt");
    writeDataFile("programs.ini", "[player-2]\nprogram=" + other.toUtf8() + "\n");
    Supervisor::Options options;
    options.dataFolder = InstConf::dataFolder();
    options.httpServer = false;
    Supervisor supervisor(options);
    QStringList namesWhenAdded;
    connect(&supervisor, &Supervisor::programAdded, this,
            [&](appstate::ProgramId id) { namesWhenAdded << supervisor.state(id).handle; });
    supervisor.start();
    // The given name "player-2" is taken first by the second file named player.
    QCOMPARE(supervisor.programNames(), (QStringList{"player", "player-2", "player-2-2"}));
    QCOMPARE(namesWhenAdded, supervisor.programNames());
    QCOMPARE(supervisor.findProgram("player-2"), supervisor.children().at(1).id);
    QCOMPARE(supervisor.findProgram(two), supervisor.children().at(1).id); // by its full path
    QCOMPARE(supervisor.findProgram("nobody"), appstate::ProgramId(0));

    // The first goes: the names of the others stay as they are given.
    writeDataFile("extern(child).txt", (two + "\n").toUtf8());
    supervisor.reload();
    QCOMPARE(supervisor.programNames(), (QStringList{"player", "player-2"}));
    QCOMPARE(supervisor.state(supervisor.findProgram("player")).path, two);
}

TENDWELL_CORE_TEST_MAIN(TestSupervisor)
#include "tst_supervisor.moc"
