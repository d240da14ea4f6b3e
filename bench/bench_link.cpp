// Tendwell under client-link load, measured on the real program:
//
//   1. its CPU use while N linked clients (default 1000) each send a heartbeat
//      every 100 ms, read from /proc/PID/stat (utime + stime) over a fixed
//      window, next to its CPU use with no client at all;
//   2. the latency from a client's last heartbeat past its time-out to the
//      start of its replacement, for a tendwell-link peer that stops its
//      heartbeats while the load goes on.
//
//   bench_link [--clients N] [--interval MS] [--window S] [--samples K]
//
// The load comes from this process: N non-blocking sockets on 127.0.0.1 that
// announce this process (so the peer check holds) with a time-out far beyond
// the run, then send 8-byte heartbeats spread evenly over each interval.
#include "net/linkmessage.h"
#include "sandbox.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTcpServer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Options
{
    int clients = 1000;
    int intervalMs = 100;
    int windowS = 10;
    int samples = 5;
};

Options parseOptions(const QStringList& args)
{
    Options options;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const int value = args.at(i + 1).toInt();
        if (args.at(i) == "--clients")
            options.clients = value;
        else if (args.at(i) == "--interval")
            options.intervalMs = value;
        else if (args.at(i) == "--window")
            options.windowS = value;
        else if (args.at(i) == "--samples")
            options.samples = value;
    }
    return options;
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// utime + stime of a process, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which may hold blanks, start behind ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// Tendwell's CPU use over `seconds`, in percent of one core.
double measureCpu(qint64 pid, int seconds)
{
    const double before = cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double after = cpuSeconds(pid);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 100.0 * (after - before) / elapsed;
}

int connectClient(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void raiseFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Heartbeats for every client, spread evenly over each interval, until told to stop.
void heartbeatLoop(const std::vector<int>& fds, int intervalMs, std::atomic<bool>& stop, std::atomic<long>& failures)
{
    const QByteArray heartbeat = encodeLinkMessage(LinkCommand::Heartbeat).left(LinkMessage::HeadSize);
    const int slices = std::max(1, intervalMs); // one slice per millisecond
    auto next = std::chrono::steady_clock::now();
    size_t cursor = 0;
    while (!stop) {
        for (int slice = 0; slice < slices && !stop; ++slice) {
            const size_t end = fds.size() * size_t(slice + 1) / size_t(slices);
            for (; cursor < end; ++cursor)
                if (::send(fds[cursor], heartbeat.constData(), size_t(heartbeat.size()), MSG_NOSIGNAL) !=
                    heartbeat.size())
                    ++failures;
            next += std::chrono::microseconds(intervalMs * 1000 / slices);
            std::this_thread::sleep_until(next);
        }
        cursor = 0;
    }
}

// One frozen client: milliseconds from its last heartbeat plus its time-out to
// the start of its replacement; negative when it was not restarted in time.
double latencySample(Sandbox& box, quint16 port, int timeoutMs, int sample)
{
    const QString record = box.path() + QString("/starts-%1.txt").arg(sample);
    const QString app = box.makeHelper(QString("apps/frozen-%1").arg(sample), {"--record", record, "--exit", "0"});
    QProcess link;
    link.start(TENDWELL_LINK_BINARY, {"--port", QString::number(port), "--timeout", QString::number(timeoutMs),
                                      "--interval", "10", "--verbose", "--path", app});
    if (!link.waitForStarted(5000))
        return -1;
    QDateTime lastBeat;
    QByteArray pending;
    bool frozen = false;
    QDeadlineTimer signalAt(1500);
    QDeadlineTimer deadline(30000);
    while (!frozen && !deadline.hasExpired()) {
        link.waitForReadyRead(5);
        pending += link.readAllStandardOutput();
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line.startsWith("heartbeat "))
                lastBeat = QDateTime::currentDateTime();
            else if (line.startsWith("frozen"))
                frozen = true;
        }
        if (signalAt.hasExpired() && link.state() == QProcess::Running) {
            ::kill(pid_t(link.processId()), SIGUSR1);
            signalAt = QDeadlineTimer(QDeadlineTimer::Forever);
        }
    }
    if (!frozen || !lastBeat.isValid())
        return -1;
    if (!Sandbox::waitForFile(record, timeoutMs + 10000))
        return -1;
    link.waitForFinished(5000);
    const QDateTime started = QFileInfo(record).lastModified();
    return double(lastBeat.addMSecs(timeoutMs).msecsTo(started));
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    raiseFileLimit(); // tendwell inherits it: it holds one socket per client
    QCoreApplication app(argc, argv);
    const Options options = parseOptions(app.arguments());

    Sandbox box;
    const quint16 port = freePort();
    box.writeSettings({{"Network/Port", QString::number(port)},
                       {"APP/LogViewEnabled", "true"},
                       {"APP/LogWriteEnabled", "true"},
                       {"APP/SingleApp", "false"}});
    QProcess* tendwell = box.start();
    if (!tendwell || !box.waitForLogLine(QRegularExpression("Tendwell started$"))) {
        std::fprintf(stderr, "bench_link: tendwell did not start\n");
        return 1;
    }
    const qint64 pid = tendwell->processId();
    std::printf("tendwell pid %lld, link port %u, %d clients, heartbeat every %d ms, window %d s\n",
                static_cast<long long>(pid), port, options.clients, options.intervalMs, options.windowS);

    const double idle = measureCpu(pid, options.windowS);
    std::printf("CPU with no client:                   %6.2f %% of one core\n", idle);

    std::vector<int> fds;
    const auto connectStart = std::chrono::steady_clock::now();
    for (int i = 0; i < options.clients; ++i) {
        const int fd = connectClient(port);
        if (fd < 0) {
            std::fprintf(stderr, "bench_link: connection %d failed\n", i);
            return 1;
        }
        const QByteArray parameters = encodeLinkMessage(
            LinkCommand::Parameters, QString("/nonexistent/bench-client-%1").arg(i).toUtf8(), ::getpid(), 3600000);
        ::send(fd, parameters.constData(), size_t(parameters.size()), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    const QRegularExpression announced("Receive parametrs: App\\. /nonexistent/bench-client-\\d+, pid");
    if (!Sandbox::waitFor([&] { return box.readLog().count(announced) >= options.clients; }, 120000)) {
        std::fprintf(stderr, "bench_link: not every client was accepted\n");
        return 1;
    }
    std::printf("%d clients connected and announced in  %.2f s\n", options.clients,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - connectStart).count());

    std::atomic<bool> stop{false};
    std::atomic<long> failures{0};
    std::thread beats(heartbeatLoop, std::cref(fds), options.intervalMs, std::ref(stop), std::ref(failures));
    std::this_thread::sleep_for(std::chrono::seconds(1)); // settle
    const double loaded = measureCpu(pid, options.windowS);
    std::printf("CPU with %d clients beating:        %6.2f %% of one core\n", options.clients, loaded);

    std::vector<double> latencies;
    for (int sample = 0; sample < options.samples; ++sample) {
        const double latency = latencySample(box, port, 1000, sample);
        if (latency < 0)
            std::printf("latency sample %d: the client was not restarted\n", sample);
        else
            latencies.push_back(latency);
    }
    stop = true;
    beats.join();
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        std::printf("restart latency past the time-out (%zu samples, under load): min %.0f ms, median %.0f ms, "
                    "max %.0f ms\n",
                    latencies.size(), latencies.front(), latencies[latencies.size() / 2], latencies.back());
    }
    std::printf("heartbeats that could not be sent: %ld\n", failures.load());
    const int stillLinked = options.clients - int(box.readLog().count(QRegularExpression("\\]: Restart /nonexistent")));
    std::printf("load clients still linked at the end: %d of %d\n", stillLinked, options.clients);

    const bool stopped = box.stop(tendwell);
    for (const int fd : fds)
        ::close(fd);
    return stopped ? 0 : 1;
}
