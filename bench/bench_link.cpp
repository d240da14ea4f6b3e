// Tendwell under client-link load, measured on the real program:
//
//   1. the time of one peer check (does the announced process own this
//      connection?) while many other loopback connections are open;
//   2. the time until N linked clients (default 1000) that all connect at
//      once are accepted and announced;
//   3. its CPU use while those clients each send a heartbeat every 100 ms,
//      read from /proc/PID/stat (utime + stime) over a fixed window, next to
//      its CPU use with no client at all;
//   4. for a tendwell-link peer that stops its heartbeats while the load goes
//      on (time-out 5 s): the time from its last heartbeat until it is killed
//      and until its replacement starts, next to the same for a reference
//      watcher in the same run (a plain poll() loop that kills the silent
//      client at its deadline and starts it again with fork and exec), and
//      the ratio of the two.
//
//   bench_link [--clients N] [--interval MS] [--window S] [--samples K]
//              [--workers W] [--others C] [--checks K] [--timeout MS]
//
// The clients live in W worker processes (default 20) forked at start, as
// linked programs are separate processes: each worker opens its share of the
// connections at once (non-blocking), announces itself on each with a time-out
// far beyond the run, then sends 8-byte heartbeats spread evenly over each
// interval until told to stop.
#include "net/linkmessage.h"
#include "platform/process.h"
#include "sandbox.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options
{
    int clients = 1000;
    int intervalMs = 100;
    int windowS = 10;
    int samples = 5;
    int workers = 20;
    int others = 4000;
    int checks = 500;
    int timeoutMs = 5000;
};

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--clients")
            options.clients = value;
        else if (name == "--interval")
            options.intervalMs = value;
        else if (name == "--window")
            options.windowS = value;
        else if (name == "--samples")
            options.samples = value;
        else if (name == "--workers")
            options.workers = std::max(1, value);
        else if (name == "--others")
            options.others = value;
        else if (name == "--checks")
            options.checks = std::max(1, value);
        else if (name == "--timeout")
            options.timeoutMs = std::max(100, value);
    }
    return options;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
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
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double after = cpuSeconds(pid);
    return 100.0 * (after - before) / secondsSince(start);
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

quint16 localPortOf(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

int blockingConnect(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

int listenOnLoopback()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4096) != 0) {
        ::close(fd);
        return -1;
    }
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

// ---- the forked processes; plain system calls only ----

bool readLine(int fd, std::string& line)
{
    line.clear();
    char c;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n')
            return true;
        line += c;
    }
    return false;
}

void writeLine(int fd, const std::string& line)
{
    const std::string text = line + '\n';
    (void)!::write(fd, text.data(), text.size());
}

// A process that owns one connection to the port it is sent, for the peer check.
[[noreturn]] void runSubject(int control)
{
    std::string line;
    if (!readLine(control, line))
        ::_exit(0);
    const int fd = blockingConnect(quint16(std::stoi(line)));
    writeLine(control, fd >= 0 ? "connected" : "failed");
    readLine(control, line); // until told to go, or the bench ends
    ::_exit(0);
}

// One worker's share of the linked clients. Told "port count first interval",
// it connects every client at once, announces each as it is connected, then
// sends heartbeats until told "stop", and answers with its failed sends.
[[noreturn]] void runWorker(int control)
{
    std::string line;
    if (!readLine(control, line))
        ::_exit(0);
    int port = 0, count = 0, first = 0, intervalMs = 100;
    std::sscanf(line.c_str(), "%d %d %d %d", &port, &count, &first, &intervalMs);

    const sockaddr_in address = loopback(quint16(port));
    std::vector<int> fds(size_t(count), -1);
    std::vector<bool> announced(size_t(count), false);
    for (int& fd : fds) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    long failures = 0;
    int pending = count;
    const auto giveUp = Clock::now() + std::chrono::seconds(120);
    while (pending > 0 && Clock::now() < giveUp) {
        std::vector<pollfd> waits;
        for (int i = 0; i < count; ++i)
            if (!announced[size_t(i)])
                waits.push_back({fds[size_t(i)], POLLOUT, 0});
        ::poll(waits.data(), waits.size(), 100);
        for (const pollfd& wait : waits) {
            if (!(wait.revents & (POLLOUT | POLLERR | POLLHUP)))
                continue;
            const int i = int(std::find(fds.begin(), fds.end(), wait.fd) - fds.begin());
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(wait.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) { // refused: try again with a new socket
                ::close(wait.fd);
                fds[size_t(i)] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                ::connect(fds[size_t(i)], reinterpret_cast<const sockaddr*>(&address), sizeof address);
                continue;
            }
            const QByteArray parameters = encodeLinkMessage(
                LinkCommand::Parameters, ("/nonexistent/bench-client-" + std::to_string(first + i)).c_str(), ::getpid(),
                3600000);
            if (::send(wait.fd, parameters.constData(), size_t(parameters.size()), MSG_NOSIGNAL) != parameters.size())
                ++failures;
            announced[size_t(i)] = true;
            --pending;
        }
    }
    writeLine(control, "announced " + std::to_string(count - pending));

    // Heartbeats spread evenly over each interval, one slice per millisecond.
    const QByteArray heartbeat = encodeLinkMessage(LinkCommand::Heartbeat).left(LinkMessage::HeadSize);
    const int slices = std::max(1, intervalMs);
    auto next = Clock::now();
    size_t cursor = 0;
    pollfd controlWait{control, POLLIN, 0};
    for (;;) {
        for (int slice = 0; slice < slices; ++slice) {
            const size_t end = fds.size() * size_t(slice + 1) / size_t(slices);
            for (; cursor < end; ++cursor)
                if (::send(fds[cursor], heartbeat.constData(), size_t(heartbeat.size()), MSG_NOSIGNAL) !=
                    heartbeat.size())
                    ++failures;
            next += std::chrono::microseconds(intervalMs * 1000 / slices);
            std::this_thread::sleep_until(next);
        }
        cursor = 0;
        if (::poll(&controlWait, 1, 0) > 0) {
            readLine(control, line);
            writeLine(control, "failures " + std::to_string(failures));
            ::_exit(0); // the sockets close with the process
        }
    }
}

long long monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The reference watcher: listens on a loopback port of its own (told back
// first), and for each client in turn reads whatever it sends; the client
// announced in its Parameters is killed once it has been silent longer than
// its time-out, and its program started again at once, without arguments.
[[noreturn]] void runReferenceWatcher(int control)
{
    ::signal(SIGCHLD, SIG_IGN); // the programs it starts are reaped by the system
    const int listener = listenOnLoopback();
    writeLine(control, std::to_string(listener >= 0 ? localPortOf(listener) : 0));
    for (;;) {
        pollfd waits[2] = {{listener, POLLIN, 0}, {control, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 || waits[1].revents)
            ::_exit(0);
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        QByteArray received;
        pid_t pid = 0;
        std::string path;
        long long timeoutMs = 0;
        long long lastHeardMs = monotonicMs();
        for (;;) {
            const long long leftMs = pid ? lastHeardMs + timeoutMs + 1 - monotonicMs() : -1;
            if (pid && leftMs <= 0) {
                ::kill(pid, SIGKILL);
                if (::fork() == 0) {
                    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
                    ::execv(path.c_str(), argv);
                    ::_exit(127);
                }
                break;
            }
            pollfd wait{client, POLLIN, 0};
            if (::poll(&wait, 1, int(leftMs)) <= 0)
                continue;
            char bytes[4096];
            const ssize_t got = ::read(client, bytes, sizeof bytes);
            if (got <= 0)
                break;
            lastHeardMs = monotonicMs();
            if (!pid) {
                received.append(bytes, int(got));
                for (const LinkDecodeResult& message : decodeLinkMessages(received))
                    if (message.ok() && message.command() == LinkCommand::Parameters) {
                        pid = pid_t(message.pid);
                        path = message.path.toStdString();
                        timeoutMs = message.timeout;
                    }
            }
        }
        ::close(client);
    }
}

struct Forked
{
    pid_t pid = -1;
    int control = -1;
};

// The bench's ends of every control connection: a forked process closes those
// it inherits, so that each sees the end of the bench.
std::vector<int> controlEnds;

Forked forkProcess(void (*body)(int))
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const int end : controlEnds)
            ::close(end);
        ::close(pair[0]);
        body(pair[1]);
    }
    ::close(pair[1]);
    controlEnds.push_back(pair[0]);
    return {pid, pair[0]};
}

void endProcess(Forked& forked)
{
    if (forked.pid <= 0)
        return;
    ::close(forked.control);
    ::kill(forked.pid, SIGKILL);
    ::waitpid(forked.pid, nullptr, 0);
    forked.pid = -1;
}

// ---- the measurements ----

// The mean time of one peer check with `others` unrelated loopback
// connections open, and that its answers are right.
void measurePeerCheck(Forked& subject, int others, int checks)
{
    const int listener = listenOnLoopback();
    const quint16 listenPort = localPortOf(listener);
    std::vector<int> fds;
    for (int i = 0; i < others; ++i) {
        const int client = blockingConnect(listenPort);
        const int server = client >= 0 ? ::accept(listener, nullptr, nullptr) : -1;
        if (client < 0 || server < 0) {
            std::printf("peer check: only %d other connections could be opened\n", i);
            break;
        }
        fds.push_back(client);
        fds.push_back(server);
    }
    writeLine(subject.control, std::to_string(listenPort));
    std::string answer;
    readLine(subject.control, answer);
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &size);
    const quint16 subjectPort = ntohs(peer.sin_port);

    const bool owner = platform::processOwnsTcpConnection(subject.pid, subjectPort, listenPort);
    const bool stranger = platform::processOwnsTcpConnection(::getpid(), subjectPort, listenPort);
    std::vector<double> times;
    for (int i = 0; i < checks; ++i) {
        const auto start = Clock::now();
        platform::processOwnsTcpConnection(subject.pid, subjectPort, listenPort);
        times.push_back(secondsSince(start) * 1e3);
    }
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (const double t : times)
        sum += t;
    std::printf("peer check with %zu other connections open: mean %.3f ms, median %.3f ms, max %.3f ms "
                "(%d checks; owner %s, stranger %s)\n",
                fds.size() / 2, sum / times.size(), times[times.size() / 2], times.back(), checks, owner ? "yes" : "NO",
                stranger ? "YES" : "no");
    writeLine(subject.control, "done");
    ::close(accepted);
    for (const int fd : fds)
        ::close(fd);
    ::close(listener);
}

// One frozen client: milliseconds from its last heartbeat until it was
// killed and until its replacement started; negative when that did not happen.
struct FrozenSample
{
    double killedMs = -1;
    double startedMs = -1;
};

FrozenSample frozenSample(Sandbox& box, quint16 port, int timeoutMs, const QString& name)
{
    FrozenSample sample;
    const QString record = box.path() + QString("/starts-%1.txt").arg(name);
    const QString app = box.makeHelper(QString("apps/frozen-%1").arg(name), {"--record", record, "--exit", "0"});
    QProcess link;
    link.start(TENDWELL_LINK_BINARY, {"--port", QString::number(port), "--timeout", QString::number(timeoutMs),
                                      "--interval", "10", "--verbose", "--path", app});
    if (!link.waitForStarted(5000))
        return sample;
    QDateTime lastBeat;
    QByteArray pending;
    QDeadlineTimer signalAt(1500);
    QDeadlineTimer deadline(timeoutMs + 30000);
    while (link.state() == QProcess::Running && !deadline.hasExpired()) {
        link.waitForReadyRead(1);
        pending += link.readAllStandardOutput();
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            if (pending.startsWith("heartbeat "))
                lastBeat = QDateTime::currentDateTime();
            pending.remove(0, end + 1);
        }
        if (signalAt.hasExpired()) {
            ::kill(pid_t(link.processId()), SIGUSR1);
            signalAt = QDeadlineTimer(QDeadlineTimer::Forever);
        }
    }
    const QDateTime killed = QDateTime::currentDateTime();
    if (link.state() == QProcess::Running || !lastBeat.isValid()) {
        link.kill();
        link.waitForFinished(5000);
        return sample;
    }
    sample.killedMs = double(lastBeat.msecsTo(killed));
    if (Sandbox::waitForFile(record, 10000))
        sample.startedMs = double(lastBeat.msecsTo(QFileInfo(record).lastModified()));
    return sample;
}

struct Summary
{
    double median = 0;
    double p95 = 0;
    double max = 0;
};

Summary summarize(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 95 / 100)], values.back()};
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    raiseFileLimit(); // tendwell inherits it: it holds one socket per client
    const Options options = parseOptions(argc, argv);

    // Forked before anything else runs, while this process is small and has one thread.
    Forked subject = forkProcess(runSubject);
    Forked watcher = forkProcess(runReferenceWatcher);
    std::vector<Forked> workers;
    for (int i = 0; i < options.workers; ++i)
        workers.push_back(forkProcess(runWorker));

    QCoreApplication app(argc, argv);
    std::string watcherPort;
    readLine(watcher.control, watcherPort);
    measurePeerCheck(subject, options.others, options.checks);
    endProcess(subject);

    Sandbox box;
    const quint16 port = Sandbox::freePort();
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
    std::printf("tendwell pid %lld, link port %u, %d clients in %d processes, heartbeat every %d ms, window %d s\n",
                static_cast<long long>(pid), port, options.clients, options.workers, options.intervalMs,
                options.windowS);

    const double idle = measureCpu(pid, options.windowS);
    std::printf("CPU with no client:                   %6.2f %% of one core\n", idle);

    // Every client connects at once; done when Tendwell has logged every announcement.
    const auto connectStart = Clock::now();
    for (int i = 0; i < options.workers; ++i) {
        const int first = options.clients * i / options.workers;
        const int count = options.clients * (i + 1) / options.workers - first;
        writeLine(workers[size_t(i)].control, std::to_string(port) + ' ' + std::to_string(count) + ' ' +
                                                  std::to_string(first) + ' ' + std::to_string(options.intervalMs));
    }
    const QRegularExpression announced("Receive parametrs: App\\. /nonexistent/bench-client-\\d+, pid");
    int seen = 0;
    Sandbox::waitFor([&] { return (seen = int(box.readLog().count(announced))) >= options.clients; }, 60000);
    const double connectSeconds = secondsSince(connectStart);
    if (seen < options.clients)
        std::printf("%d clients connecting at once: only %d announced within %.0f s (%d rejected as not the "
                    "peer)\n",
                    options.clients, seen, connectSeconds,
                    int(box.readLog().count(QRegularExpression("Rejected parameters: pid \\d+ is not the peer"))));
    else
        std::printf("%d clients connecting at once: all accepted and announced in %.2f s\n", options.clients,
                    connectSeconds);

    std::this_thread::sleep_for(std::chrono::seconds(1)); // settle
    const double loaded = measureCpu(pid, options.windowS);
    std::printf("CPU with %d clients beating:        %6.2f %% of one core\n", options.clients, loaded);

    // Tendwell and the reference watcher in turn, each sample under the same load.
    std::vector<double> killed, started, referenceKilled, referenceStarted;
    for (int sample = 0; sample < options.samples; ++sample) {
        const FrozenSample reference =
            frozenSample(box, quint16(std::stoi(watcherPort)), options.timeoutMs, QString("reference-%1").arg(sample));
        const FrozenSample tendwell = frozenSample(box, port, options.timeoutMs, QString("tendwell-%1").arg(sample));
        if (reference.killedMs >= 0 && reference.startedMs >= 0) {
            referenceKilled.push_back(reference.killedMs);
            referenceStarted.push_back(reference.startedMs);
        } else {
            std::printf("reference sample %d: the client was not killed and started again\n", sample);
        }
        if (tendwell.killedMs >= 0 && tendwell.startedMs >= 0) {
            killed.push_back(tendwell.killedMs);
            started.push_back(tendwell.startedMs);
        } else {
            std::printf("sample %d: the client was not killed and started again\n", sample);
        }
    }
    if (!killed.empty() && !referenceKilled.empty()) {
        const Summary k = summarize(killed), rk = summarize(referenceKilled);
        const Summary st = summarize(started), rs = summarize(referenceStarted);
        std::printf("frozen client, time-out %d ms, under load (%zu samples), from its last heartbeat:\n",
                    options.timeoutMs, killed.size());
        std::printf("  killed:           median %.3f s, p95 %.3f s, max %.3f s; reference median %.3f s; ratio %.3f\n",
                    k.median / 1e3, k.p95 / 1e3, k.max / 1e3, rk.median / 1e3, k.median / rk.median);
        std::printf("  started again:    median %.3f s, p95 %.3f s, max %.3f s; reference median %.3f s; ratio %.3f\n",
                    st.median / 1e3, st.p95 / 1e3, st.max / 1e3, rs.median / 1e3, st.median / rs.median);
    }
    long failures = 0;
    for (Forked& worker : workers) {
        writeLine(worker.control, "stop");
        std::string answer;
        if (readLine(worker.control, answer) && answer.rfind("failures ", 0) == 0)
            failures += std::stol(answer.substr(9));
    }
    std::printf("heartbeats that could not be sent: %ld\n", failures);
    const int stillLinked = options.clients - int(box.readLog().count(QRegularExpression("\\]: Restart /nonexistent")));
    std::printf("load clients still linked at the end: %d of %d\n", stillLinked, options.clients);

    // TW_BENCH_SHOW_LOG=1: Tendwell's lines about the frozen clients, to see where their time went.
    if (qEnvironmentVariableIsSet("TW_BENCH_SHOW_LOG"))
        for (const QString& line : box.readLog().split('\n'))
            if (line.contains("frozen-tendwell"))
                std::printf("%s\n", qPrintable(line));
    const bool stopped = box.stop(tendwell);
    endProcess(watcher);
    for (Forked& worker : workers)
        endProcess(worker);
    return stopped ? 0 : 1;
}
