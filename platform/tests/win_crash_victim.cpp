// Installs the crash dump handler for the folder given as its one argument,
// then crashes by writing through a null pointer.
//
//   win_crash_victim FOLDER
//
// Before crashing it puts the text "TW-MARKER:<its pid>;" into a block of heap
// memory, which only a dump of the whole memory holds. Exit code 2: bad
// command line; 4: the handler could not be installed.

#include "platform/crashdump.h"

// The Win32 headers depend on their order.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text)
{
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string out(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();
    return out;
}

} // namespace

int main()
{
    // The folder may hold letters beyond the ANSI code page: take the wide
    // command line.
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 2)
        return 2;
    const std::string folder = utf8(argv[1]);

    const size_t blockSize = 1 << 20;
    char* block = new char[blockSize];
    std::snprintf(block, blockSize, "TW-MARKER:%lu;", ::GetCurrentProcessId());

    if (!platform::installCrashDumpHandler(folder))
        return 4;
    // Volatile on both levels, so the optimiser keeps the write.
    volatile int* volatile target = nullptr;
    *target = 42;
    delete[] block;
    return 0;
}
