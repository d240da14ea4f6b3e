// A stand-in application for the tests.
//
//   tw-helper [--record FILE] [--stamp FILE] [--sleep MS] [--exit CODE | --crash] [--link PORT [--timeout MS]]
//
// --record FILE  append "<pid>\n" to FILE when started (one line per start)
// --stamp FILE   append "<pid> <ms>\n" to FILE when started, <ms> read from a
//                steady clock (only differences between lines mean anything)
// --sleep MS     wait MS milliseconds first (without --exit/--crash: forever)
// --exit CODE    then exit with CODE
// --crash        then die of SIGSEGV (Windows: an access violation, 0xC0000005)
// --args FILE    write each of its arguments to FILE, one a line (the file is replaced)
// --env NAME FILE  write the value of the environment variable NAME to FILE
//                ("<unset>" when there is none) and the working folder on a second line
// --spawn PROGRAM  start PROGRAM (without arguments) as a child of its own and go on
// --link PORT    link to Tendwell on 127.0.0.1:PORT: announce itself (its own
//                path and pid) and send a heartbeat every 100 ms; when the link
//                fails (Tendwell went away) it ends with code 3
// --timeout MS   the time-out it announces (default 10000)
// --window-hang-after MS  (Windows) show a top-level window, take its messages
//                for MS milliseconds, then stop taking them for good: the
//                system then calls the window hung ("not responding")
// Other arguments are ignored.
//
// Without arguments it reads them from "<argv[0]>.args" (see below).
#include "client/linkclient.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// A supervisor starts its programs without arguments: such a start reads them
// from the file "<argv[0]>.args" beside the program (a link or copy of this
// helper), so every test program can behave in its own way.
std::vector<std::string> argsFromFile(const char* argv0)
{
    std::vector<std::string> args;
    std::ifstream in(std::string(argv0) + ".args");
    std::string word;
    while (in >> word)
        args.push_back(word);
    return args;
}

int ownPid()
{
#ifdef _WIN32
    return ::_getpid();
#else
    return ::getpid();
#endif
}

[[noreturn]] void waitForever()
{
    for (;;) {
#ifdef _WIN32
        ::Sleep(INFINITE);
#else
        ::pause();
#endif
    }
}

// Starts `program` as a child of this process, not waited for.
void spawn(const char* program)
{
#ifdef _WIN32
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    std::string commandLine = std::string("\"") + program + "\"";
    if (::CreateProcessA(program, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
    }
#else
    if (::fork() == 0) {
        ::execl(program, program, static_cast<char*>(nullptr));
        ::_exit(127);
    }
#endif
}

// Links to Tendwell and keeps the link alive from a thread of its own, so that
// the rest of the program does what it was asked; ends the program when the
// link fails.
bool startLink(unsigned short port, int timeoutMs)
{
    auto link = std::make_shared<tendwell::LinkClient>();
    if (!link->connect(port).ok() || !link->announce(timeoutMs).ok())
        return false;
    std::thread([link] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!link->heartbeat().ok())
                std::_Exit(3);
        }
    }).detach();
    return true;
}

#ifdef _WIN32
// A visible window whose thread takes messages for `pumpMs`, then never again.
[[noreturn]] void showWindowThenHang(long pumpMs)
{
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = ::DefWindowProcA;
    windowClass.hInstance = ::GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "TwHelperWindow";
    ::RegisterClassA(&windowClass);
    HWND window = ::CreateWindowA("TwHelperWindow", "tw-helper", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 200, 120,
                                  nullptr, nullptr, windowClass.hInstance, nullptr);
    ::ShowWindow(window, SW_SHOWNORMAL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(pumpMs);
    while (std::chrono::steady_clock::now() < until) {
        MSG message;
        while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageA(&message);
        }
        ::Sleep(20);
    }
    waitForever();
}
#endif

[[noreturn]] void crash()
{
#ifdef _WIN32
    // An access violation; raise() would only end the program with code 3 there.
    volatile int* volatile nowhere = nullptr;
    *nowhere = 42;
#else
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
#endif
    std::abort();
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> fileArgs;
    std::vector<char*> argPointers(argv, argv + argc);
    if (argc == 1) {
        fileArgs = argsFromFile(argv[0]);
        for (auto& a : fileArgs)
            argPointers.push_back(a.data());
        argc = static_cast<int>(argPointers.size());
        argv = argPointers.data();
    }

    const char* recordFile = nullptr;
    const char* stampFile = nullptr;
    const char* spawnProgram = nullptr;
    long sleepMs = -1;
    bool exitGiven = false;
    bool crashAsked = false;
    int exitCode = 0;
    long linkPort = 0;
    int linkTimeoutMs = 10000;
    long windowHangAfterMs = -1;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--record") && hasValue)
            recordFile = argv[++i];
        else if (!std::strcmp(argv[i], "--stamp") && hasValue)
            stampFile = argv[++i];
        else if (!std::strcmp(argv[i], "--sleep") && hasValue)
            sleepMs = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--exit") && hasValue) {
            exitGiven = true;
            exitCode = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--crash"))
            crashAsked = true;
        else if (!std::strcmp(argv[i], "--args") && hasValue) {
            std::ofstream out(argv[++i], std::ios::trunc);
            for (int a = 1; a < argc; ++a)
                out << argv[a] << '\n';
        } else if (!std::strcmp(argv[i], "--env") && i + 2 < argc) {
            const char* value = std::getenv(argv[i + 1]);
            std::ofstream out(argv[i + 2], std::ios::trunc);
            out << (value ? value : "<unset>") << '\n' << std::filesystem::current_path().string() << '\n';
            i += 2;
        } else if (!std::strcmp(argv[i], "--link") && hasValue)
            linkPort = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--timeout") && hasValue)
            linkTimeoutMs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--spawn") && hasValue)
            spawnProgram = argv[++i];
        else if (!std::strcmp(argv[i], "--window-hang-after") && hasValue)
            windowHangAfterMs = std::atol(argv[++i]);
    }
    if (recordFile) {
        std::ofstream out(recordFile, std::ios::app);
        out << ownPid() << '\n';
    }
    if (stampFile) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::ofstream out(stampFile, std::ios::app);
        out << ::getpid() << ' ' << std::chrono::duration_cast<std::chrono::milliseconds>(now).count() << '\n';
    }
    if (spawnProgram)
        spawn(spawnProgram);
    if (linkPort > 0 && !startLink(static_cast<unsigned short>(linkPort), linkTimeoutMs))
        return 3;
#ifdef _WIN32
    if (windowHangAfterMs >= 0)
        showWindowThenHang(windowHangAfterMs);
#else
    (void)windowHangAfterMs;
#endif
    if (sleepMs >= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    else if (!exitGiven && !crashAsked)
        waitForever();
    if (crashAsked)
        crash();
    return exitCode;
}
