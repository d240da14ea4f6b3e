// Tendwell's watch over tracked programs, next to the plainest process-table
// watcher (watch_reference: a look at /proc every 0.5 s), both measured in the
// same run on the real programs:
//
//   1. idle: Tendwell with 20 children, 5 tracked programs and the client link
//      on, nothing happening, and the reference with its own 5 programs: the
//      CPU time each uses over the same window (default 30 s, summed over the
//      threads' /proc/PID/task/TID/schedstat);
//   2. memory: the PSS, the private pages (USS) and the RSS of each
//      (/proc/PID/smaps_rollup) at the end of it, Tendwell with its window
//      shown (ShowMode 0, the default); then, once the kills are done,
//      Tendwell is started again with ShowMode 3 (started minimised: to the
//      tray where there is one, here on the offscreen platform minimised,
//      its window's form not built) and measured after the same idle time;
//   3. restart: each tracked program is killed at a random moment once it has
//      run 10 s or more (so that the restart policy starts it again at once),
//      and the time from the kill to its next start is noted (the program
//      notes its own start). Tendwell's first kill of each program is of a
//      process it found running (this benchmark started it before Tendwell),
//      the later ones of processes it started itself.
//
//   bench_watch [--idle S] [--kills S] [--binary TENDWELL]
//
// --binary runs another build of tendwell (an older one, to compare).
#include "sandbox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int trackedCount = 5;
constexpr int childCount = 20;
// A program up this long ends as a long run: the restart policy starts it again at once.
constexpr qint64 longRunNs = 10'500'000'000LL;

long long nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// CPU time of every thread of `pid` so far, in ns.
long long cpuNs(qint64 pid)
{
    long long total = 0;
    const QDir tasks(QString("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(task + "/schedstat"));
        if (file.open(QIODevice::ReadOnly))
            total += file.readAll().split(' ').value(0).toLongLong();
    }
    return total;
}

// The sum of the /proc/PID/smaps_rollup fields named, in MiB. PSS shares the
// libraries' pages among the processes that map them, so it moves with what
// else runs; the private pages (USS) do not.
double memoryMiB(qint64 pid, const QList<QByteArray>& fields)
{
    QFile file(QString("/proc/%1/smaps_rollup").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    double kiB = 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && fields.contains(line.left(colon)))
            kiB += line.mid(colon + 1).trimmed().split(' ').value(0).toDouble();
    }
    return kiB / 1024.0;
}

double pssMiB(qint64 pid)
{
    return memoryMiB(pid, {"Pss"});
}

double ussMiB(qint64 pid)
{
    return memoryMiB(pid, {"Private_Clean", "Private_Dirty"});
}

// PSS, USS and RSS of one process, in MiB.
struct Memory
{
    double pss = 0;
    double uss = 0;
    double rss = 0;
};

Memory memoryOf(qint64 pid)
{
    return {pssMiB(pid), ussMiB(pid), memoryMiB(pid, {"Rss"})};
}

// The lines of a program's record so far: one per start.
int startsIn(const QString& record)
{
    QFile file(record);
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

// Starts `program` detached (not our child), as a user would have.
void startDetached(const QString& program)
{
    const QByteArray path = QFile::encodeName(program);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        if (fork() == 0) {
            execl(path.constData(), path.constData(), static_cast<char*>(nullptr));
            _exit(127);
        }
        _exit(0);
    }
    if (pid > 0)
        waitpid(pid, nullptr, 0);
}

// One watched program: its record of starts, its process now, its kills.
struct Program
{
    QString path;
    QString record;
    qint64 readUpTo = 0;
    long long pid = 0;
    long long startNs = 0;
    long long killNs = 0; // of a kill whose restart is awaited
    long long nextKillNs = 0;
    int kills = 0;

    // The starts noted since the last look: the newest one counts.
    bool readStarts()
    {
        QFile file(record);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(readUpTo))
            return false;
        const QByteArray added = file.readAll();
        const int end = added.lastIndexOf('\n');
        if (end < 0)
            return false;
        readUpTo += end + 1;
        const QList<QByteArray> lines = added.left(end).split('\n');
        const QList<QByteArray> words = lines.last().split(' ');
        startNs = words.value(1).toLongLong();
        pid = words.value(2).toLongLong();
        return true;
    }
};

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(size_t(fraction * double(values.size() - 1)));
}

QString range(const std::vector<double>& values)
{
    return QString("median %1, p90 %2, max %3 (%4 kills)")
        .arg(percentile(values, 0.5), 0, 'f', 1)
        .arg(percentile(values, 0.9), 0, 'f', 1)
        .arg(percentile(values, 1.0), 0, 'f', 1)
        .arg(values.size());
}

QByteArray option(int argc, char** argv, const char* name, const QByteArray& fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (qstrcmp(argv[i], name) == 0)
            return argv[i + 1];
    return fallback;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int idleSeconds = option(argc, argv, "--idle", "30").toInt();
    const int killSeconds = option(argc, argv, "--kills", "60").toInt();
    const QString binary = QFile::decodeName(option(argc, argv, "--binary", {}));
    QCoreApplication app(argc, argv);
    Sandbox box;
    if (!binary.isEmpty() && (!QFile::remove(box.binary()) || !QFile::copy(binary, box.binary()))) {
        std::fprintf(stderr, "bench_watch: %s cannot be used\n", qPrintable(binary));
        return 1;
    }
    const QString records = box.path() + "/records";
    QDir().mkpath(records);
    qputenv("TW_WATCH_RECORDS", QFile::encodeName(records));

    const auto copy = [&](const QString& name) {
        const QString target = box.path() + "/" + name;
        QFile::copy(TW_WATCH_SLEEPER, target);
        QFile::setPermissions(target, QFile::permissions(TW_WATCH_SLEEPER));
        return target;
    };
    std::vector<Program> ours, theirs;
    QByteArray trackedList, childList;
    QStringList referenceArguments;
    for (int i = 1; i <= trackedCount; ++i) {
        ours.push_back({copy(QString("tracked-%1").arg(i)), records + QString("/tracked-%1.record").arg(i)});
        theirs.push_back({copy(QString("reference-%1").arg(i)), records + QString("/reference-%1.record").arg(i)});
        trackedList += QFile::encodeName(ours.back().path) + "\n";
        referenceArguments << theirs.back().path;
    }
    for (int i = 1; i <= childCount; ++i)
        childList += QFile::encodeName(copy(QString("child-%1").arg(i))) + " true\n";

    // Tendwell's tracked programs run before it starts: it finds them.
    for (const Program& program : ours)
        startDetached(program.path);
    QProcess reference;
    reference.start(TW_WATCH_REFERENCE, referenceArguments);
    if (!reference.waitForStarted(10000)) {
        std::fprintf(stderr, "bench_watch: the reference did not start\n");
        return 1;
    }
    box.writeDataFile("extern(pid).txt", trackedList);
    box.writeDataFile("extern(child).txt", childList);
    box.writeSettings({{"Network/Enabled", "true"},
                       {"Network/Port", QString::number(Sandbox::freePort())},
                       {"APP/SingleApp", "false"}});
    QProcess* tendwell = box.start();
    const auto allStarted = [&] {
        for (std::vector<Program>* list : {&ours, &theirs})
            for (Program& program : *list)
                if (!program.pid && !program.readStarts())
                    return false;
        return true;
    };
    if (!tendwell || !Sandbox::waitFor(allStarted, 20000)) {
        std::fprintf(stderr, "bench_watch: tendwell or the reference did not get going\n");
        return 1;
    }
    const qint64 tendwellPid = tendwell->processId();
    const qint64 referencePid = reference.processId();
    QThread::sleep(3); // the children are started, the window is drawn

    std::printf("idle: %d children, %d tracked programs, client link on; %d s\n", childCount, trackedCount,
                idleSeconds);
    const long long ourCpu = cpuNs(tendwellPid), theirCpu = cpuNs(referencePid);
    QThread::sleep(unsigned(idleSeconds));
    const double ourIdleMs = double(cpuNs(tendwellPid) - ourCpu) / 1e6;
    const double theirIdleMs = double(cpuNs(referencePid) - theirCpu) / 1e6;
    const Memory ours0 = memoryOf(tendwellPid), theirs0 = memoryOf(referencePid);

    // Kills at random moments, each program once it has run long enough.
    std::printf("restart after a kill: %d s of kills\n", killSeconds);
    std::vector<double> found, started, referenceMs;
    QRandomGenerator* random = QRandomGenerator::global();
    // Spread over a few seconds, so that kills seldom meet.
    const auto plan = [&](Program& program) {
        program.nextKillNs = std::max(program.startNs + longRunNs, nowNs()) + random->bounded(5000) * 1000000LL;
    };
    for (std::vector<Program>* list : {&ours, &theirs})
        for (Program& program : *list)
            plan(program);
    const long long end = nowNs() + killSeconds * 1000000000LL;
    while (nowNs() < end) {
        for (std::vector<Program>* list : {&ours, &theirs})
            for (Program& program : *list) {
                if (program.killNs) {
                    if (!program.readStarts())
                        continue;
                    const double ms = double(program.startNs - program.killNs) / 1e6;
                    (list == &theirs ? referenceMs : program.kills == 1 ? found : started).push_back(ms);
                    program.killNs = 0;
                    plan(program);
                } else if (nowNs() >= program.nextKillNs) {
                    program.killNs = nowNs();
                    ++program.kills;
                    ::kill(pid_t(program.pid), SIGKILL);
                }
            }
        QThread::msleep(2);
    }
    // Tendwell again, started minimised (ShowMode 3): its children start anew, the tracked programs run on.
    box.stop(tendwell);
    std::vector<int> childStarts;
    for (int i = 1; i <= childCount; ++i)
        childStarts.push_back(startsIn(records + QString("/child-%1.record").arg(i)));
    box.writeSettings({{"APP/ShowMode", "3"}});
    QProcess* minimised = box.start();
    const auto childrenStartedAgain = [&] {
        for (int i = 1; i <= childCount; ++i)
            if (startsIn(records + QString("/child-%1.record").arg(i)) <= childStarts[size_t(i - 1)])
                return false;
        return true;
    };
    if (!minimised || !Sandbox::waitFor(childrenStartedAgain, 20000)) {
        std::fprintf(stderr, "bench_watch: tendwell did not get going with ShowMode 3\n");
        return 1;
    }
    QThread::sleep(3u + unsigned(idleSeconds));
    const Memory ours3 = memoryOf(minimised->processId()), theirs3 = memoryOf(referencePid);

    std::vector<double> all = found;
    all.insert(all.end(), started.begin(), started.end());

    const double ourMedian = percentile(all, 0.5), theirMedian = percentile(referenceMs, 0.5);
    std::printf("\n%-44s %12s %12s %8s\n", "", "tendwell", "reference", "ratio");
    std::printf("%-44s %12.1f %12.1f %8.2f\n", "restart after a kill, median (ms)", ourMedian, theirMedian,
                theirMedian > 0 ? ourMedian / theirMedian : 0.0);
    std::printf("%-44s %12.1f %12.1f %8.2f\n", "idle CPU (ms per 30 s)", ourIdleMs * 30 / idleSeconds,
                theirIdleMs * 30 / idleSeconds, theirIdleMs > 0 ? ourIdleMs / theirIdleMs : 0.0);
    const auto memoryRows = [](const char* which, const Memory& ours, const Memory& theirs) {
        const auto row = [&](const char* what, double our, double their) {
            std::printf("%-44s %12.1f %12.1f %8.2f\n", qPrintable(QString("memory, %1, %2").arg(what, which)), our,
                        their, their > 0 ? our / their : 0.0);
        };
        row("PSS (MiB)", ours.pss, theirs.pss);
        row("USS (MiB)", ours.uss, theirs.uss);
        row("RSS (MiB)", ours.rss, theirs.rss);
    };
    memoryRows("shown", ours0, theirs0);
    memoryRows("ShowMode 3", ours3, theirs3);
    std::printf("\nTendwell, found running: %s\n", qPrintable(range(found)));
    std::printf("Tendwell, started by it: %s\n", qPrintable(range(started)));
    std::printf("reference:               %s\n", qPrintable(range(referenceMs)));

    box.stop(minimised);
    reference.kill();
    reference.waitForFinished(5000);
    for (std::vector<Program>* list : {&ours, &theirs})
        for (Program& program : *list) {
            program.readStarts(); // the second Tendwell may have started it again
            if (program.pid)
                ::kill(pid_t(program.pid), SIGKILL);
        }
    return 0;
}
