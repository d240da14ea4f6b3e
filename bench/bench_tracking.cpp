// Costs of supervising listed applications, measured on a real supervisor.
// Run: <build>/bench/bench_tracking   (built by the `benchmarks` target)
//
//   BM_TrackedTick/N        one supervision tick with N tracked applications,
//                           all running (nothing is started); the machine is
//                           given a few hundred more processes first
//   BM_CrashToRestart/L     a child application that crashes again and again,
//                           every restart made at once (the restart policy's
//                           delays off): time from its death to the start of the next run
//                           (median, p90, max over the runs); L = 1 with the
//                           event log written (to <build>/bench/logs), 0 without.
//                           In turn with Tendwell, a minimal C supervisor (fork,
//                           exec, waitpid) restarts the same child: ref_median_ms,
//                           and ratio = median_ms / ref_median_ms
#include "app/instconf.h"
#include "platform/process.h"
#include "supervision/supervisor.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <csignal>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

constexpr int extraProcesses = 300;
std::vector<pid_t> sleepers;

// Each sleeper carries a name of its own in argv[0], so that tracked
// applications can look for a hundred different running processes.
QString sleeperName(int index)
{
    return QString("tw-bench-%1-%2").arg(QCoreApplication::applicationPid()).arg(index);
}

void startSleepers()
{
    for (int i = 0; i < extraProcesses; ++i) {
        const QByteArray name = sleeperName(i).toUtf8();
        char seconds[] = "3600";
        char* argv[] = {const_cast<char*>(name.constData()), seconds, nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0)
            sleepers.push_back(pid);
    }
}

void stopSleepers()
{
    for (pid_t pid : sleepers)
        ::kill(pid, SIGKILL);
    for (pid_t pid : sleepers)
        ::waitpid(pid, nullptr, 0);
}

void writeDataFile(const QString& name, const QByteArray& content)
{
    QDir().mkpath(InstConf::dataFolder());
    QFile file(InstConf::dataFolder() + "/" + name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(content);
}

// `atOnce`: every restart is made at once, as the first one of a program is,
// so that a crash loop measures that path alone.
std::unique_ptr<Supervisor> makeSupervisor(const QByteArray& pidList, const QByteArray& childList, bool logging,
                                           bool atOnce = false)
{
    QDir().mkpath(InstConf::dataFolder());
    {
        QSettings settings(InstConf::dataFolder() + "/Tendwell.ini", QSettings::IniFormat);
        settings.setValue("Network/Enabled", false);
        settings.setValue("HTTP/Enabled", false);
        settings.setValue("APP/LogViewEnabled", logging);
        settings.setValue("APP/LogWriteEnabled", logging);
    }
    writeDataFile("extern(pid).txt", pidList);
    writeDataFile("extern(child).txt", childList);
    Supervisor::Options options;
    options.dataFolder = InstConf::dataFolder();
    options.logEnabled = logging;
    options.httpServer = false;
    if (atOnce)
        options.restartRules.quickEndMs = 0;
    auto supervisor = std::make_unique<Supervisor>(options);
    supervisor->start();
    return supervisor;
}

void BM_TrackedTick(benchmark::State& state)
{
    const int count = int(state.range(0));
    QByteArray pidList;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        pidList += "/nonexistent/" + sleeperName(i).toUtf8() + "\n";
        names.push_back(sleeperName(i).toStdString());
    }
    const auto before = platform::ProcessSnapshot::take();
    for (const auto& name : names)
        if (!before.contains(name)) {
            state.SkipWithError("a tracked name is not running; the tick would start it");
            return;
        }
    auto supervisor = makeSupervisor(pidList, QByteArray(), false);

    for (auto _ : state)
        supervisor->checkStateProcess();
    state.counters["processes"] = double(before.processes().size());
}
BENCHMARK(BM_TrackedTick)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// One run's start and death, from the crasher's record.
struct Run
{
    long long startNs = 0;
    long long crashNs = 0;
};

std::vector<Run> readRuns(const QString& path)
{
    std::vector<Run> runs;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return runs;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.size() < 3)
            continue;
        const long long ns = line.mid(2).toLongLong();
        if (line.at(0) == 'S')
            runs.push_back({ns, 0});
        else if (line.at(0) == 'C' && !runs.empty())
            runs.back().crashNs = ns;
    }
    return runs;
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values.at(size_t(fraction * double(values.size() - 1)));
}

// The gaps between one run's death and the next run's start in the record.
std::vector<double> restartGapsMs(const QString& record)
{
    std::vector<double> gaps;
    const std::vector<Run> runs = readRuns(record);
    for (size_t i = 0; i + 1 < runs.size(); ++i)
        if (runs[i].crashNs)
            gaps.push_back(double(runs[i + 1].startNs - runs[i].crashNs) / 1e6);
    return gaps;
}

// The reference: the minimal C supervisor restarts the crasher `runs` times.
std::vector<double> referenceGapsMs(const QString& record, int runs)
{
    QFile::remove(record);
    const QByteArray count = QByteArray::number(runs);
    char* argv[] = {const_cast<char*>(TW_BENCH_REFERENCE), const_cast<char*>(TW_BENCH_CRASHER),
                    const_cast<char*>(count.constData()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, TW_BENCH_REFERENCE, nullptr, nullptr, argv, environ) != 0)
        return {};
    ::waitpid(pid, nullptr, 0);
    return restartGapsMs(record);
}

// Tendwell restarts the crasher until it has run `runs` times.
std::vector<double> tendwellGapsMs(const QString& record, int runs, bool logging)
{
    QFile::remove(record);
    auto supervisor = makeSupervisor(QByteArray(), QByteArray(TW_BENCH_CRASHER) + "\n", logging, true);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (int(readRuns(record).size()) >= runs)
            loop.quit();
    });
    poll.start(100);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    supervisor.reset();
    return restartGapsMs(record);
}

void BM_CrashToRestart(benchmark::State& state)
{
    // Rounds of the reference and of Tendwell in turn, so that both meet the
    // same load of the machine.
    constexpr int rounds = 4;
    constexpr int runsPerRound = 51;
    QTemporaryDir folder;
    const QString record = folder.filePath("crasher.record");
    qputenv("TW_CRASH_RECORD", QFile::encodeName(record));
    std::vector<double> latenciesMs;
    std::vector<double> referenceMs;

    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const std::vector<double> reference = referenceGapsMs(record, runsPerRound);
            referenceMs.insert(referenceMs.end(), reference.begin(), reference.end());
            const std::vector<double> tendwell = tendwellGapsMs(record, runsPerRound, state.range(0) != 0);
            latenciesMs.insert(latenciesMs.end(), tendwell.begin(), tendwell.end());
        }
        if (latenciesMs.size() < size_t(rounds * (runsPerRound - 2)) || referenceMs.empty()) {
            state.SkipWithError("the child was not restarted often enough");
            return;
        }
        state.SetIterationTime(percentile(latenciesMs, 0.5) / 1e3);
    }
    state.counters["restarts"] = double(latenciesMs.size());
    state.counters["median_ms"] = percentile(latenciesMs, 0.5);
    state.counters["p90_ms"] = percentile(latenciesMs, 0.9);
    state.counters["min_ms"] = percentile(latenciesMs, 0.0);
    state.counters["max_ms"] = percentile(latenciesMs, 1.0);
    state.counters["ref_median_ms"] = percentile(referenceMs, 0.5);
    state.counters["ref_p90_ms"] = percentile(referenceMs, 0.9);
    state.counters["ratio"] = percentile(latenciesMs, 0.5) / percentile(referenceMs, 0.5);
}
BENCHMARK(BM_CrashToRestart)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir world;
    qputenv("XDG_DATA_HOME", QFile::encodeName(world.filePath("data")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(world.filePath("config")));
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Vesmark");

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    startSleepers();
    benchmark::RunSpecifiedBenchmarks();
    stopSleepers();
    return 0;
}
