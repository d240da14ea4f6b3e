// The crash dump handler on real Win32: a crash leaves one full-memory
// minidump named by the local time of the crash, and the process still ends
// with the access violation's code.

#include "platform/crashdump.h"
#include "win_support.h"
#include "wintest.h"

// The Win32 headers depend on their order.
// clang-format off
#include <windows.h>
#include <dbghelp.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

using namespace wintest;

namespace {

const DWORD accessViolation = 0xC0000005;

std::wstring victimProgram()
{
    return programFolder() + L"\\win_crash_victim.exe";
}

// The folder as a setting would hold it: forward slashes.
std::wstring withForwardSlashes(std::wstring path)
{
    for (auto& c : path)
        if (c == L'\\')
            c = L'/';
    return path;
}

unsigned long long ticksOf(const SYSTEMTIME& time)
{
    FILETIME file;
    if (!::SystemTimeToFileTime(&time, &file))
        return 0;
    return (static_cast<unsigned long long>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
}

const unsigned long long ticksPerSecond = 10000000ULL;

SYSTEMTIME secondsAfter(const SYSTEMTIME& time, int seconds)
{
    const unsigned long long ticks = ticksOf(time) + static_cast<long long>(seconds) * ticksPerSecond;
    const FILETIME file = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME later = {};
    ::FileTimeToSystemTime(&file, &later);
    return later;
}

std::wstring dumpNameAt(const SYSTEMTIME& time)
{
    wchar_t name[64];
    std::swprintf(name, 64, L"Tendwell_%02u%02u_%02u%02u%02u.dmp", time.wMonth, time.wDay, time.wHour, time.wMinute,
                  time.wSecond);
    return name;
}

bool writeFile(const std::wstring& path, const std::string& content)
{
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                    written == content.size();
    ::CloseHandle(file);
    return ok;
}

// The local time that a name "Tendwell_MMdd_hhmmss.dmp" stands for, taken in
// the year of `before` or, for an earlier month, of `after` (a run across New
// Year); 0 when the name does not have that form.
unsigned long long ticksOfDumpName(const std::wstring& name, const SYSTEMTIME& before, const SYSTEMTIME& after)
{
    const std::wstring prefix = L"Tendwell_";
    const std::wstring suffix = L".dmp";
    if (name.size() != prefix.size() + 11 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 || name[prefix.size() + 4] != L'_')
        return 0;
    const std::wstring stamp = name.substr(prefix.size(), 11);
    for (size_t i = 0; i < stamp.size(); ++i)
        if (i != 4 && (stamp[i] < L'0' || stamp[i] > L'9'))
            return 0;
    const auto number = [&](size_t at) { return static_cast<WORD>((stamp[at] - L'0') * 10 + (stamp[at + 1] - L'0')); };
    SYSTEMTIME time = {};
    time.wMonth = number(0);
    time.wYear = time.wMonth < before.wMonth ? after.wYear : before.wYear;
    time.wDay = number(2);
    time.wHour = number(5);
    time.wMinute = number(7);
    time.wSecond = number(9);
    return ticksOf(time);
}

// The file's content, or its first `limit` bytes.
std::vector<char> readFile(const std::wstring& path, size_t limit = SIZE_MAX)
{
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    LARGE_INTEGER size;
    std::vector<char> content;
    if (::GetFileSizeEx(file, &size) && size.QuadPart > 0) {
        content.resize(std::min(static_cast<size_t>(size.QuadPart), limit));
        size_t done = 0;
        DWORD got = 0;
        while (done < content.size() &&
               ::ReadFile(file, content.data() + done,
                          static_cast<DWORD>(std::min<size_t>(content.size() - done, 1 << 26)), &got, nullptr) &&
               got > 0)
            done += got;
        content.resize(done);
    }
    ::CloseHandle(file);
    return content;
}

// The stream of the given type in a minidump held in memory, or null.
template <typename Stream>
const Stream* findStream(const std::vector<char>& dump, ULONG32 type, ULONG32* size = nullptr)
{
    if (dump.size() < sizeof(MINIDUMP_HEADER))
        return nullptr;
    const auto* header = reinterpret_cast<const MINIDUMP_HEADER*>(dump.data());
    for (ULONG32 i = 0; i < header->NumberOfStreams; ++i) {
        const size_t at = header->StreamDirectoryRva + i * sizeof(MINIDUMP_DIRECTORY);
        if (at + sizeof(MINIDUMP_DIRECTORY) > dump.size())
            return nullptr;
        const auto* entry = reinterpret_cast<const MINIDUMP_DIRECTORY*>(dump.data() + at);
        if (entry->StreamType != type)
            continue;
        if (entry->Location.Rva + sizeof(Stream) > dump.size())
            return nullptr;
        if (size)
            *size = entry->Location.DataSize;
        return reinterpret_cast<const Stream*>(dump.data() + entry->Location.Rva);
    }
    return nullptr;
}

bool holds(const std::vector<char>& content, const std::string& text)
{
    return std::search(content.begin(), content.end(), text.begin(), text.end()) != content.end();
}

} // namespace

TEST_CASE("a crash writes Tendwell_MMdd_hhmmss.dmp, a full-memory minidump of the crash, over an earlier file of "
          "that name, and ends with 0xC0000005")
{
    // Letters beyond ASCII and a space in the folder: the path reaches the
    // system in UTF-16.
    TempFolder folder(L"tw dump \u00E9");
    REQUIRE(!folder.path().empty());
    SYSTEMTIME before;
    ::GetLocalTime(&before);
    // Earlier dumps under every name the crash can get (from shortly before
    // the start to two minutes after it): the crash replaces one of them.
    const std::string stale = "stale dump";
    size_t staleFiles = 0;
    for (int second = -5; second <= 120; ++second, ++staleFiles)
        REQUIRE(writeFile(folder.path() + L"\\" + dumpNameAt(secondsAfter(before, second)), stale));

    Child victim(victimProgram(), L"\"" + withForwardSlashes(folder.path()) + L"\"");
    REQUIRE(victim.started());
    const DWORD pid = victim.pid();
    REQUIRE(victim.waitForEnd(240000));
    SYSTEMTIME after;
    ::GetLocalTime(&after);
    CHECK_EQ(victim.exitCode(), accessViolation);

    const auto entries = folder.entries();
    CHECK_EQ(entries.size(), staleFiles);
    std::vector<std::wstring> replaced;
    for (const auto& entry : entries) {
        const auto start = readFile(folder.path() + L"\\" + entry, stale.size() + 1);
        if (std::string(start.begin(), start.end()) != stale)
            replaced.push_back(entry);
    }
    REQUIRE(replaced.size() == 1);
    const std::wstring& name = replaced.front();
    std::printf("  dump: %s\n", utf8(name).c_str());
    const unsigned long long crashTime = ticksOfDumpName(name, before, after);
    REQUIRE(crashTime != 0);
    // The crash came between the two readings; a second of slack for the
    // clock's rounding on each side.
    CHECK(crashTime + ticksPerSecond >= ticksOf(before));
    CHECK(crashTime <= ticksOf(after) + ticksPerSecond);

    const std::vector<char> dump = readFile(folder.path() + L"\\" + name);
    REQUIRE(dump.size() > sizeof(MINIDUMP_HEADER));
    CHECK(std::memcmp(dump.data(), "MDMP", 4) == 0);
    const auto* header = reinterpret_cast<const MINIDUMP_HEADER*>(dump.data());
    CHECK((header->Flags & MiniDumpWithFullMemory) != 0);

    const auto* exception = findStream<MINIDUMP_EXCEPTION_STREAM>(dump, ExceptionStream);
    REQUIRE(exception != nullptr);
    CHECK_EQ(exception->ThreadId, victim.mainThreadId());
    CHECK_EQ(exception->ExceptionRecord.ExceptionCode, accessViolation);
    // A write (1) to address 0.
    CHECK_EQ(exception->ExceptionRecord.NumberParameters, 2u);
    CHECK_EQ(exception->ExceptionRecord.ExceptionInformation[0], 1ull);
    CHECK_EQ(exception->ExceptionRecord.ExceptionInformation[1], 0ull);

    // The whole memory, heap included.
    CHECK(findStream<MINIDUMP_MEMORY64_LIST>(dump, Memory64ListStream) != nullptr);
    CHECK(holds(dump, "TW-MARKER:" + std::to_string(pid) + ";"));
}

TEST_CASE("a crash with a missing dump folder writes nothing and still ends with 0xC0000005")
{
    TempFolder parent;
    const std::wstring missing = parent.path() + L"\\missing";
    Child victim(victimProgram(), L"\"" + withForwardSlashes(missing) + L"\"");
    REQUIRE(victim.started());
    REQUIRE(victim.waitForEnd(240000));
    CHECK_EQ(victim.exitCode(), accessViolation);
    // The folder is not created, and nothing lands next to it.
    CHECK(parent.entries().empty());
}

TEST_CASE("without the handler a crash ends with the same code")
{
    Child crasher(helperProgram(), L"crash");
    REQUIRE(crasher.started());
    REQUIRE(crasher.waitForEnd(60000));
    CHECK_EQ(crasher.exitCode(), accessViolation);
}

WINTEST_MAIN
