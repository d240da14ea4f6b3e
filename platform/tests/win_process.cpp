// The process facilities of platform/ on real Win32: the snapshot, terminate,
// kill by image, the error reporters of a process, the identity of a process and the owner of a connection.

#include "platform/process.h"
#include "platform/processwatch.h"
#include "win_support.h"
#include "wintest.h"

// The Win32 headers depend on their order.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

using namespace wintest;

namespace {

// Added to a pid, this gives a number whose low 32 bits are that pid: 4294967296 + 1234 =
// 4294968530, which cut to a DWORD is 1234 again. Code that narrows without checking the range
// would then act on a real process.
const long long beyond32Bits = 1LL << 32;

std::string ownImageName()
{
    // 32768 characters is room for the longest path Windows supports, so the name is not cut. The
    // call returns the length without the terminator, and the resize trims the buffer to it.
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return utf8(path.substr(path.find_last_of(L"\\/") + 1));
}

// Works on its own copy, one byte at a time, which suits the ASCII names used here.
std::string withCase(std::string text, int (*change)(int))
{
    std::transform(text.begin(), text.end(), text.begin(), [change](char c) { return static_cast<char>(change(c)); });
    return text;
}

// The order in which processes are listed is not part of what is tested, so both sides of a
// comparison go through this.
std::vector<long long> sorted(std::vector<long long> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

bool runningUnderWine()
{
    // Wine's ntdll.dll exports this function and that of Windows does not. The library is loaded
    // in every process, so its module handle can be had without loading it.
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

} // namespace

TEST_CASE("the snapshot finds a process by its image name in any letter case, and by no other spelling")
{
    // Declared before the child, so destroyed after it: Windows does not delete the program file
    // of a process that still runs.
    TempFolder folder;
    const std::wstring exeName = uniqueExeName(L"TwSnap");
    const std::string name = utf8(exeName);
    Child helper(copyOfHelper(folder, exeName), L"sleep");
    REQUIRE(helper.started());
    // The snapshot below is taken once, so the helper must already be visible by then.
    REQUIRE(waitUntil([&] { return platform::isProcessRunning(name); }));

    const auto snapshot = platform::ProcessSnapshot::take();
    CHECK(snapshot.valid());
    CHECK(snapshot.contains(name));
    // Comparing with a one-element list also rules out a pid listed twice and a foreign process
    // under the same name.
    CHECK(snapshot.pidsNamed(name) == std::vector<long long>{helper.pid()});
    const auto entry = std::find_if(snapshot.processes().begin(), snapshot.processes().end(),
                                    [&](const platform::ProcessInfo& p) { return p.pid == helper.pid(); });
    // entry is dereferenced next.
    REQUIRE(entry != snapshot.processes().end());
    // Compared exactly: letter case is ignored when searching, but the listed name keeps the
    // spelling of the file.
    CHECK_EQ(entry->exeName, name);
    CHECK(snapshot.contains(ownImageName()));
    // A system process under another account, so the snapshot is not limited to the processes of
    // this user.
    CHECK(snapshot.contains("services.exe"));
    // A program's path counts by its file name, wherever the file lies.
    CHECK(snapshot.pidsRunning(utf8(folder.path()) + "\\" + name) == std::vector<long long>{helper.pid()});
    // This directory is not the helper's, yet the helper is found, because only the part after the
    // last separator counts.
    CHECK(snapshot.pidsRunning("C:/elsewhere/" + name) == std::vector<long long>{helper.pid()});
    // Windows matches file names without regard to letter case.
    CHECK(snapshot.pidsRunning("C:/elsewhere/" + withCase(name, ::toupper)) == std::vector<long long>{helper.pid()});
    // The name starts with "Tw", so both the lower-case and the upper-case form differ from the
    // real spelling.
    for (const auto& spelling : {withCase(name, ::tolower), withCase(name, ::toupper)}) {
        CHECK(snapshot.contains(spelling));
        CHECK(snapshot.pidsNamed(spelling) == std::vector<long long>{helper.pid()});
    }

    // pidsNamed takes its argument as a whole image name, unlike pidsRunning above, which drops
    // the directory first. The same full path must therefore match there and fail here.
    const std::vector<std::string> otherSpellings = {
        name.substr(0, name.size() - 4), // without ".exe"
        name + " ",
        utf8(folder.path()) + "\\" + name, // a name with a directory is never an image name
        "C:/" + name,
        "",
    };
    for (const auto& spelling : otherSpellings) {
        // CHECK yields whether it held, so the spelling is printed only on failure and the loop
        // goes on to the next one.
        if (!CHECK(!snapshot.contains(spelling)))
            std::printf("    matched: \"%s\"\n", spelling.c_str());
        CHECK(snapshot.pidsNamed(spelling).empty());
        CHECK(!platform::isProcessRunning(spelling));
    }
}

TEST_CASE("every process of one image name is listed under it")
{
    TempFolder folder;
    const std::wstring exeName = uniqueExeName(L"TwTwin");
    const std::wstring path = copyOfHelper(folder, exeName);
    Child first(path, L"sleep");
    Child second(path, L"sleep");
    REQUIRE(first.started() && second.started());
    const std::vector<long long> both = sorted({first.pid(), second.pid()});
    // Each poll takes a new snapshot, since the second process may show up later than the first.
    CHECK(waitUntil([&] { return sorted(platform::ProcessSnapshot::take().pidsNamed(utf8(exeName))) == both; }));
}

TEST_CASE("a name that no process carries is not running, also once its process ended")
{
    CHECK(!platform::isProcessRunning(utf8(uniqueExeName(L"TwNever"))));

    TempFolder folder;
    const std::wstring exeName = uniqueExeName(L"TwGone");
    Child helper(copyOfHelper(folder, exeName), L"exit 0");
    REQUIRE(helper.started());
    REQUIRE(helper.waitForEnd());
    // Polled because an ended process can stay listed for a moment after its end is signalled.
    CHECK(waitUntil([&] { return !platform::isProcessRunning(utf8(exeName)); }));
}

TEST_CASE("terminateProcess ends exactly the given process, with exit code 259")
{
    TempFolder folder;
    const std::wstring path = copyOfHelper(folder, uniqueExeName(L"TwTerm"));
    Child victim(path, L"sleep");
    // Runs the same program file as the victim, so only the pid tells the two apart; a kill by
    // image name would end both.
    Child bystander(path, L"sleep");
    REQUIRE(victim.started() && bystander.started());

    CHECK(platform::terminateProcess(victim.pid()));
    CHECK(victim.waitForEnd());
    // The exit code read just before the kill: STILL_ACTIVE.
    CHECK_EQ(victim.exitCode(), DWORD{STILL_ACTIVE});
    CHECK(bystander.running());

    // Values that cannot name one process send nothing: in particular a pid
    // beyond 32 bits must not be cut down to the bystander's.
    for (const long long pid : {0LL, -1LL, -beyond32Bits + bystander.pid(), beyond32Bits + bystander.pid()}) {
        if (!CHECK(!platform::terminateProcess(pid)))
            std::printf("    pid %lld\n", pid);
    }
    // Waits 200 ms rather than looking once, so that a kill sent by mistake above has time to take
    // effect.
    CHECK(!bystander.waitForEnd(200));
}

TEST_CASE("killProcessesByImage ends every process of the image named by a path, and no other")
{
    struct Row
    {
        const char* description;
        // Must end in a separator or be empty, as the image name is appended to it directly.
        std::string pathBefore; // put before the image name
    };
    const std::vector<Row> rows = {
        {"a relative path with '/'", "some/dir/"},
        {"an absolute path with '\\'", "C:\\Windows\\System32\\"},
        {"the bare file name", ""},
    };
    for (const auto& row : rows) {
        std::printf("  %s\n", row.description);
        TempFolder folder;
        // A new name for each row, so a process left from an earlier row cannot be counted in this
        // one.
        const std::wstring doomedName = uniqueExeName(L"TwDoomed");
        const std::wstring doomedPath = copyOfHelper(folder, doomedName);
        Child first(doomedPath, L"sleep");
        Child second(doomedPath, L"sleep");
        // Lies in the same folder under another name, so a match by folder would wrongly end it.
        Child survivor(copyOfHelper(folder, uniqueExeName(L"TwSurvivor")), L"sleep");
        REQUIRE(first.started() && second.started() && survivor.started());
        // Both must be listed before the kill; one that appeared later could be missed and would
        // fail the test for the wrong reason.
        REQUIRE(waitUntil([&] { return platform::ProcessSnapshot::take().pidsNamed(utf8(doomedName)).size() == 2; }));

        platform::killProcessesByImage(row.pathBefore + utf8(doomedName));

        CHECK(first.waitForEnd());
        CHECK(second.waitForEnd());
        // Not polled: with both ends already seen, the name must be gone at this point.
        CHECK(!platform::isProcessRunning(utf8(doomedName)));
        CHECK(survivor.running());
    }
}

TEST_CASE("killProcessesByImage of an image that no process carries returns and ends nothing")
{
    TempFolder folder;
    Child bystander(copyOfHelper(folder, uniqueExeName(L"TwBystander")), L"sleep");
    REQUIRE(bystander.started());
    platform::killProcessesByImage("C:/Windows/System32/" + utf8(uniqueExeName(L"TwAbsent")));
    // The call reports nothing the test could check, so the proof is that the bystander outlives
    // it.
    CHECK(!bystander.waitForEnd(200));
}

TEST_CASE("errorReportersOf lists the WerFault.exe of the given pids only, in any letter case")
{
    TempFolder folder;
    // File names ignore letter case, so in one folder WERFAULT.EXE and WerFault.exe would be the
    // same file. The upper-case copy needs a folder of its own.
    TempFolder otherFolder;
    Child crashed(helperProgram(), L"sleep");
    Child bystander(helperProgram(), L"sleep");
    REQUIRE(crashed.started() && bystander.started());
    const std::wstring crashedPid = std::to_wstring(crashed.pid());
    const std::wstring reporter = copyOfHelper(folder, L"WerFault.exe");
    // The helper's "hold" mode ignores whatever follows, so the process can carry the command line
    // of an error reporter and simply wait.
    Child ours(reporter, L"hold -u -p " + crashedPid + L" -s 568");
    // Differs in the case of the image name and of the option, and uses "/" in place of "-"; it
    // must still be found.
    Child upperCase(copyOfHelper(otherFolder, L"WERFAULT.EXE"), L"hold /P " + crashedPid);
    // The right image but the pid of another process.
    Child another(reporter, L"hold -u -p " + std::to_wstring(bystander.pid()));
    // Has a number but no -p option, so the value after -s must not be taken for a pid.
    Child noPid(reporter, L"hold -u -s 568");
    // The right arguments under another image name, so the command line alone is not enough.
    Child namesake(copyOfHelper(folder, uniqueExeName(L"TwNotWer")), L"hold -u -p " + crashedPid);
    REQUIRE(ours.started() && upperCase.started() && another.started() && noPid.started() && namesake.started());
    // Four, not five: namesake runs under a different image name.
    REQUIRE(waitUntil([&] { return platform::ProcessSnapshot::take().pidsNamed("WerFault.exe").size() == 4; }));

    std::vector<long long> found;
    for (const auto& reporter : platform::errorReportersOf({crashed.pid()})) {
        // The reporter's start time must belong to its pid, so that a caller can later tell it
        // from a new process with the same pid.
        CHECK(platform::processStartTime(reporter.pid) == std::optional<unsigned long long>(reporter.startTime));
        found.push_back(reporter.pid);
    }
    CHECK(sorted(found) == sorted({ours.pid(), upperCase.pid()}));
    CHECK(platform::errorReportersOf({}).empty());
    // Cut to 32 bits this value would be 0.
    CHECK(platform::errorReportersOf({beyond32Bits}).empty());
    // A wait of 0 ms only looks at the state; listing reporters must not end the processes it
    // passes over.
    CHECK(!another.waitForEnd(0) && !noPid.waitForEnd(0) && !namesake.waitForEnd(0));
}

TEST_CASE("processStartTime is stable while a process runs and nothing once it ended")
{
    Child helper(helperProgram(), L"sleep");
    REQUIRE(helper.started());
    const auto first = platform::processStartTime(helper.pid());
    REQUIRE(first.has_value());
    // GetProcessTimes needs all four pointers, though only the creation time is used.
    FILETIME creation, exit, kernel, user;
    REQUIRE(::GetProcessTimes(helper.handle(), &creation, &exit, &kernel, &user));
    // The two halves form one 64-bit count of 100 ns ticks, high part shifted up by 32. The start
    // time must equal this exactly, not just be stable.
    CHECK_EQ(*first, (static_cast<unsigned long long>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime);
    ::Sleep(50);
    CHECK(platform::processStartTime(helper.pid()) == first);
    CHECK(platform::processStartTime(::GetCurrentProcessId()).has_value());

    // Ended, while our handle still keeps the process object (and its pid) alive.
    REQUIRE(::TerminateProcess(helper.handle(), 7));
    REQUIRE(helper.waitForEnd());
    CHECK(!platform::processStartTime(helper.pid()).has_value());
    // Copied while the process object is still held, so the pid can be asked about again after
    // end().
    const DWORD pid = helper.pid();
    helper.end();
    CHECK(!platform::processStartTime(pid).has_value());

    // The last value, cut to 32 bits, would be the pid of this test program, which is running and
    // would give a start time.
    for (const long long bad : {0LL, -1LL, beyond32Bits + ::GetCurrentProcessId()}) {
        if (!CHECK(!platform::processStartTime(bad).has_value()))
            std::printf("    pid %lld\n", bad);
    }
}

TEST_CASE("a process watch is opened on that very process only and is signalled at its end")
{
    Child helper(helperProgram(), L"sleep");
    REQUIRE(helper.started());
    const auto startTime = platform::processStartTime(helper.pid());
    // The watch is opened with this value, and the checks below dereference it.
    REQUIRE(startTime.has_value());
    // Another creation time is another process that had the pid.
    CHECK(!platform::ProcessWatch::open(helper.pid(), *startTime + 1).valid());
    // The start time is a real one here, so the pid alone must cause the refusal.
    CHECK(!platform::ProcessWatch::open(0, *startTime).valid());

    platform::ProcessWatch watch = platform::ProcessWatch::open(helper.pid(), *startTime);
    REQUIRE(watch.valid());
    CHECK_EQ(watch.pid(), static_cast<long long>(helper.pid()));
    CHECK(!watch.hasEnded());
    const HANDLE handle = reinterpret_cast<HANDLE>(watch.nativeHandle());
    // Waiting on the raw handle shows that it can be used directly in a Win32 wait; a timeout
    // after 50 ms means the process has not ended.
    CHECK_EQ(::WaitForSingleObject(handle, 50), static_cast<DWORD>(WAIT_TIMEOUT));

    REQUIRE(::TerminateProcess(helper.handle(), 7));
    // A process handle becomes signalled when the process ends and stays so, which lets hasEnded()
    // be asked afterwards.
    CHECK_EQ(::WaitForSingleObject(handle, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    CHECK(watch.hasEnded());
}

TEST_CASE("isSameUserProcess is true for our own processes only while they run")
{
    Child helper(helperProgram(), L"sleep");
    REQUIRE(helper.started());
    CHECK(platform::isSameUserProcess(helper.pid()));
    CHECK(platform::isSameUserProcess(::GetCurrentProcessId()));

    REQUIRE(::TerminateProcess(helper.handle(), 7));
    REQUIRE(helper.waitForEnd());
    // The helper's handle is still open, so the process object exists; the answer must depend on
    // the process running, not on whether it can be opened.
    CHECK(!platform::isSameUserProcess(helper.pid()));

    for (const long long bad : {0LL, -1LL, beyond32Bits + ::GetCurrentProcessId()}) {
        if (!CHECK(!platform::isSameUserProcess(bad)))
            std::printf("    pid %lld\n", bad);
    }
}

namespace {

// A listening Winsock socket on 127.0.0.1 with a port of the system's choice.
class Listener
{
public:
    Listener()
    {
        WSADATA wsa;
        // Remembered because WSACleanup may only follow a WSAStartup that succeeded.
        started_ = ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The port stays 0, which tells bind to let the system pick a free one; getsockname then
        // reads back which it was.
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        // A failure at any step returns with port_ still 0, which the test checks before it goes
        // on.
        if (socket_ == INVALID_SOCKET || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(socket_, 4) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ::ntohs(address.sin_port);
    }
    ~Listener()
    {
        // Both sockets must be closed before WSACleanup shuts Winsock down.
        if (accepted_ != INVALID_SOCKET)
            ::closesocket(accepted_);
        if (socket_ != INVALID_SOCKET)
            ::closesocket(socket_);
        if (started_)
            ::WSACleanup();
    }
    // A copy would close the same sockets twice.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    unsigned short port() const { return port_; }

    /// Accepts one connection (waiting at most 10 s) and reads the byte the
    /// peer sends first; the peer's port, or 0.
    unsigned short acceptOne()
    {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket_, &readable);
        timeval timeout = {10, 0};
        // Winsock ignores the first argument. With one socket in the set the result is 1 when a
        // connection waits, 0 after the timeout and negative on an error.
        if (::select(0, &readable, nullptr, nullptr, &timeout) != 1)
            return 0;
        sockaddr_in peer = {};
        int length = sizeof(peer);
        // Kept in the member so that the connection stays open while the test asks for its owners.
        // The destructor closes one such socket, so call this once per Listener.
        accepted_ = ::accept(socket_, reinterpret_cast<sockaddr*>(&peer), &length);
        if (accepted_ == INVALID_SOCKET)
            return 0;
        // The client speaks first, as a linked client does. Wine 8 keeps
        // sockets in its server and names a process as the owner of its socket
        // only once the process has sent through it.
        const DWORD receiveTimeoutMs = 10000;
        // recv gives 0 when the peer closed and a negative value on an error or timeout; only 1
        // means that the byte arrived. Winsock takes the timeout as a DWORD in milliseconds.
        char greeting = 0;
        if (::setsockopt(accepted_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receiveTimeoutMs),
                         sizeof(receiveTimeoutMs)) != 0 ||
            ::recv(accepted_, &greeting, 1, 0) != 1)
            return 0;
        // The port arrives in network byte order and is turned into the host's, the form in which
        // the rows below use it.
        return ::ntohs(peer.sin_port);
    }

private:
    bool started_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    SOCKET accepted_ = INVALID_SOCKET;
    unsigned short port_ = 0;
};

} // namespace

TEST_CASE("processOwnsTcpConnection names the owner of each end of a loopback connection")
{
    // Must exist before the client starts, because its port goes on the client's command line.
    Listener listener;
    REQUIRE(listener.port() != 0);
    Child client(helperProgram(), L"connect " + std::to_wstring(listener.port()));
    Child stranger(helperProgram(), L"sleep");
    REQUIRE(client.started() && stranger.started());
    const unsigned short clientPort = listener.acceptOne();
    REQUIRE(clientPort != 0);

    // Held as long long so that adding beyond32Bits does not overflow.
    const long long clientPid = client.pid();
    const long long ownPid = ::GetCurrentProcessId();
    const unsigned short serverPort = listener.port();
    struct Row
    {
        const char* description;
        long long pid;
        unsigned short localPort;
        unsigned short remotePort;
        bool owns;
        // The default lets rows that are checked everywhere leave this field out.
        bool ownerUnknownUnderWine = false;
    };
    // One connection has two ends with mirrored ports: the client's is local clientPort, remote
    // serverPort, and the server's the reverse. Each false row changes the pid or the ports of a
    // true one, so an answer based on only part of the triple would fail.
    const std::vector<Row> rows = {
        {"the client's end, seen from the client", clientPid, clientPort, serverPort, true},
        // Wine 8 does all I/O of an accepted socket in its server, so no
        // process holds that socket and its owner reads as pid 0.
        {"the server's end, seen from the server", ownPid, serverPort, clientPort, true, true},
        {"the client with the ports swapped", clientPid, serverPort, clientPort, false},
        {"the server with the ports swapped", ownPid, clientPort, serverPort, false},
        {"a process that holds no such socket", stranger.pid(), clientPort, serverPort, false},
        {"the client, another local port", clientPid, static_cast<unsigned short>(clientPort + 1), serverPort, false},
        {"the client, another remote port", clientPid, clientPort, static_cast<unsigned short>(serverPort + 1), false},
        {"the listening socket itself (remote port 0)", ownPid, serverPort, 0, false},
        {"local port 0", clientPid, 0, serverPort, false},
        {"pid 0", 0, clientPort, serverPort, false},
        {"the client's pid beyond 32 bits", beyond32Bits + clientPid, clientPort, serverPort, false},
    };
    for (const auto& row : rows) {
        const bool owns = platform::processOwnsTcpConnection(row.pid, row.localPort, row.remotePort);
        // On Wine the answer for such a row is printed for information and not judged.
        if (row.ownerUnknownUnderWine && runningUnderWine()) {
            std::printf("  not checked under Wine: %s (answer: %s)\n", row.description, owns ? "true" : "false");
            continue;
        }
        if (!CHECK_EQ(owns, row.owns))
            std::printf("    %s (pid %lld, local %u, remote %u)\n", row.description, row.pid, row.localPort,
                        row.remotePort);
    }

    // Once the client has ended, nobody owns its end any more.
    client.end();
    // Polled, as the system may list the connection a little longer than the process lives.
    CHECK(waitUntil([&] { return !platform::processOwnsTcpConnection(clientPid, clientPort, serverPort); }));
}

WINTEST_MAIN
