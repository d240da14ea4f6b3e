// tw-link-swarm: many linked clients in one process, for the load tests of the
// client link. Every client announces this process's pid (which owns all the
// connections) and sends each message as a whole 280-byte record.
//
//   tw-link-swarm --port P --mode MODE [--count N] [--path PREFIX]
//                 [--timeout MS] [--interval MS] [--seconds S]
//
// Modes:
//   steady  N clients connect at once and announce PREFIX-<i>; prints
//           "announced N", then each sends a heartbeat every MS until a line
//           "bye" (or the end of standard input): then each says goodbye, and
//           the program prints "goodbyes N lost L" and exits.
//   churn   for S seconds, N clients at a time each connect, announce
//           PREFIX-<k> (k counting up), beat every MS for a random life of
//           1-3 s, then send a heartbeat and the goodbye in one write and
//           close; a new client takes its place. After S seconds no new one
//           comes; the program prints "goodbyes G lost L" when the last has
//           ended.
//   idle    N connections at once that never announce and send one byte
//           every MS; prints "connected C failed F", then "closed K" whenever
//           the number the other side has closed grows, until "bye".
//
// "lost" counts clients whose connection the other side ended first.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Record = std::array<char, 280>;

enum Command : int32_t
{
    Parameters = 0,
    Heartbeat = 1,
    Disconnect = 2,
};

void put(Record& record, size_t offset, uint64_t value, size_t size)
{
    for (size_t i = 0; i < size; ++i, value >>= 8)
        record[offset + i] = static_cast<char>(value & 0xff);
}

Record message(Command command, const std::string& path = {}, int timeout = 0)
{
    Record record{};
    put(record, 0, 0x07E007E0u, 4);
    put(record, 4, static_cast<uint32_t>(command), 4);
    if (command == Parameters) {
        const size_t length = std::min<size_t>(path.size(), 256);
        put(record, 8, length, 4);
        std::memcpy(record.data() + 12, path.data(), length);
        put(record, 268, static_cast<uint32_t>(timeout), 4);
        put(record, 272, static_cast<uint64_t>(::getpid()), 8);
    }
    return record;
}

struct Options
{
    int port = 0;
    std::string mode = "steady";
    int count = 10;
    std::string path = "/nonexistent/swarm-client";
    int timeout = 5000;
    int interval = 500;
    int seconds = 10;
};

enum class State
{
    Connecting,
    Open,
    Done, // said goodbye, closed by the other side, or failed
};

struct Client
{
    int fd = -1;
    State state = State::Connecting;
    int index = 0;
    Clock::time_point nextBeat;
    Clock::time_point end; // churn: when to say goodbye
    bool ready = false;    // something happened on the socket
};

int startConnect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return fd;
}

bool sendAll(int fd, const char* data, size_t size)
{
    return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

bool sendRecord(int fd, const Record& record)
{
    return sendAll(fd, record.data(), record.size());
}

// True once the other side has ended the connection (nothing is ever sent to us).
bool endedByPeer(int fd)
{
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool stdinSaysBye()
{
    pollfd input{0, POLLIN, 0};
    if (::poll(&input, 1, 0) <= 0)
        return false;
    char buffer[64];
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    return got <= 0 || std::string(buffer, size_t(got)).find("bye") != std::string::npos;
}

// Waits at most `ms` for the next event on the clients (a connection made or
// refused, an end) and marks those that have one.
void waitForClients(std::vector<Client>& clients, int ms)
{
    std::vector<pollfd> waits;
    std::vector<Client*> owners;
    for (Client& client : clients) {
        client.ready = false;
        if (client.state == State::Done)
            continue;
        waits.push_back({client.fd, short(client.state == State::Connecting ? POLLOUT : POLLIN), 0});
        owners.push_back(&client);
    }
    if (::poll(waits.data(), waits.size(), ms) <= 0)
        return;
    for (size_t i = 0; i < waits.size(); ++i)
        owners[i]->ready = waits[i].revents != 0;
}

// Whether a connection under way has been made; false when it was refused.
bool connectionMade(int fd)
{
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    return error == 0;
}

int runSteadyOrChurn(const Options& options, bool churn)
{
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> life(1000, 3000);
    const auto interval = std::chrono::milliseconds(options.interval);
    const auto stopAt = Clock::now() + std::chrono::seconds(options.seconds);
    std::vector<Client> clients;
    int nextIndex = 0;
    auto open = [&] {
        Client client;
        client.fd = startConnect(options.port);
        client.index = nextIndex++;
        clients.push_back(client);
    };
    for (int i = 0; i < options.count; ++i)
        open();

    long goodbyes = 0;
    long lost = 0;
    bool announcedAll = false;
    bool stopping = false;
    for (;;) {
        waitForClients(clients, 10);
        const auto now = Clock::now();
        if (!churn && announcedAll && stdinSaysBye())
            stopping = true;
        if (churn && now >= stopAt)
            stopping = true;

        for (Client& client : clients) {
            if (client.state == State::Connecting) {
                if (!client.ready)
                    continue;
                if (!connectionMade(client.fd)) { // refused: try again
                    ::close(client.fd);
                    client.fd = startConnect(options.port);
                    continue;
                }
                sendRecord(client.fd,
                           message(Parameters, options.path + "-" + std::to_string(client.index), options.timeout));
                client.state = State::Open;
                client.nextBeat = now + interval;
                client.end = now + std::chrono::milliseconds(life(random));
                continue;
            }
            if (client.state != State::Open)
                continue;
            if (client.ready && endedByPeer(client.fd)) {
                ++lost;
                ::close(client.fd);
                client.state = State::Done;
                continue;
            }
            // A churning client lives its whole life even after the end has come.
            if (churn ? now >= client.end : stopping) {
                // A heartbeat and the goodbye close together, in one write.
                Record both[2] = {message(Heartbeat), message(Disconnect)};
                if (sendAll(client.fd, both[0].data(), sizeof both))
                    ++goodbyes;
                ::close(client.fd);
                client.state = State::Done;
                continue;
            }
            if (now >= client.nextBeat) {
                sendRecord(client.fd, message(Heartbeat));
                client.nextBeat += interval;
            }
        }

        if (!announcedAll && std::none_of(clients.begin(), clients.end(),
                                          [](const Client& c) { return c.state == State::Connecting; })) {
            announcedAll = true;
            std::printf("announced %d\n", int(clients.size()));
        }
        if (churn && !stopping) {
            const int live = int(
                std::count_if(clients.begin(), clients.end(), [](const Client& c) { return c.state != State::Done; }));
            for (int i = live; i < options.count; ++i)
                open();
        }
        clients.erase(
            std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return c.state == State::Done; }),
            clients.end());
        if (stopping && clients.empty())
            break;
        if (stopping && !churn) // clients still connecting when the end came are dropped
            for (Client& client : clients)
                if (client.state == State::Connecting) {
                    ::close(client.fd);
                    client.state = State::Done;
                }
    }
    std::printf("goodbyes %ld lost %ld\n", goodbyes, lost);
    return 0;
}

int runIdle(const Options& options)
{
    std::vector<Client> clients(size_t(options.count));
    for (Client& client : clients)
        client.fd = startConnect(options.port);
    int connected = 0;
    int failed = 0;
    int closed = 0;
    int reported = -1;
    bool allResolved = false;
    const auto interval = std::chrono::milliseconds(options.interval);
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (!stdinSaysBye()) {
        waitForClients(clients, 20);
        const auto now = Clock::now();
        for (Client& client : clients) {
            if (client.state == State::Connecting) {
                if (!client.ready)
                    continue;
                if (!connectionMade(client.fd)) {
                    ++failed;
                    client.state = State::Done;
                    continue;
                }
                ++connected;
                client.state = State::Open;
                client.nextBeat = now + interval;
            } else if (client.state == State::Open) {
                if (client.ready && endedByPeer(client.fd)) {
                    ++closed;
                    client.state = State::Done;
                } else if (now >= client.nextBeat) {
                    sendAll(client.fd, "x", 1);
                    client.nextBeat += interval;
                }
            }
        }
        if (!allResolved && (connected + failed == options.count || now >= giveUp)) {
            allResolved = true;
            std::printf("connected %d failed %d\n", connected, failed);
        }
        if (allResolved && closed != reported) {
            reported = closed;
            std::printf("closed %d\n", closed);
        }
    }
    for (Client& client : clients)
        ::close(client.fd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--port")
            options.port = std::atoi(value);
        else if (name == "--mode")
            options.mode = value;
        else if (name == "--count")
            options.count = std::atoi(value);
        else if (name == "--path")
            options.path = value;
        else if (name == "--timeout")
            options.timeout = std::atoi(value);
        else if (name == "--interval")
            options.interval = std::max(1, std::atoi(value));
        else if (name == "--seconds")
            options.seconds = std::atoi(value);
    }
    if (options.port <= 0) {
        std::fprintf(stderr, "tw-link-swarm: --port is required\n");
        return 2;
    }
    if (options.mode == "idle")
        return runIdle(options);
    return runSteadyOrChurn(options, options.mode == "churn");
}
