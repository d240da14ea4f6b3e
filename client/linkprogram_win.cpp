#include "client/linkprogram.h"

#include <atomic>
#include <cwchar>
#include <utility>
#include <windows.h>
// shellapi.h needs windows.h before it.
#include <shellapi.h>

namespace tendwell::linkprogram {

namespace {

HANDLE eventSignal = nullptr;
std::atomic<bool> goodbyeAsked{false};

BOOL WINAPI onConsoleEvent(DWORD type)
{
    goodbyeAsked = true;
    ::SetEvent(eventSignal);
    // The system ends the process when this returns from a close, logoff or
    // shutdown event: give the main loop the time to say goodbye first.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        ::Sleep(2000);
    return TRUE;
}

} // namespace

std::vector<std::string> utf8Arguments(int, char**)
{
    // The narrow argv is in the ANSI code page and loses what it cannot hold.
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide)
        return arguments;
    for (int i = 1; i < count; ++i) {
        const int length = static_cast<int>(::wcslen(wide[i]));
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], length, nullptr, 0, nullptr, nullptr);
        std::string argument(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
        if (size > 0)
            ::WideCharToMultiByte(CP_UTF8, 0, wide[i], length, argument.data(), size, nullptr, nullptr);
        arguments.push_back(std::move(argument));
    }
    ::LocalFree(wide);
    return arguments;
}

bool catchControlEvents()
{
    eventSignal = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return eventSignal && ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

ControlEvent waitForControlEvent(int timeoutMs)
{
    const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    if (::WaitForSingleObject(eventSignal, wait) == WAIT_OBJECT_0 && goodbyeAsked.exchange(false))
        return ControlEvent::Goodbye;
    return ControlEvent::None;
}

} // namespace tendwell::linkprogram
