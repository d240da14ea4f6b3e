/*
 * Recovers how a running Windows process was started: its program, its arguments and its working
 * folder. `readProcessLaunch` opens the process, asks the system for the image path, then uses
 * `findPeb` to locate the PEB and follows its pointer to the process parameters in the other
 * process's memory. The command line is asked of the system first and read from those parameters
 * only as a fallback; the folder comes from the parameters alone. Text stays UTF-16 until the end,
 * where `strictUtf8` converts it, and a failure at any step yields no result rather than a partial
 * one.
 */
#include "platform/processlaunch.h"

// The Win32 headers depend on their order.
// clang-format off
#include <windows.h>
#include <winternl.h>
// clang-format on

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace platform {
namespace {

void setError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

std::string systemText(DWORD code)
{
    return "system error " + std::to_string(code);
}

class Handle
{
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle()
    {
        // `OpenProcess` reports failure as null, not `INVALID_HANDLE_VALUE`, so a null test is
        // enough here.
        if (handle_)
            ::CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// UTF-8 of UTF-16 `text`; nothing when it is not valid UTF-16 (an argument
// changed on its way would start the program differently).
std::optional<std::string> strictUtf8(const std::wstring& text)
{
    // `WideCharToMultiByte` fails on a length of zero, so without this an empty string would be
    // taken for invalid text.
    if (text.empty())
        return std::string();
    const int size = static_cast<int>(text.size());
    // This first call only measures. As the size is passed explicitly, no terminator is counted
    // and `length` is the exact byte count; an unpaired surrogate makes the result 0.
    const int length =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return std::nullopt;
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

// NtQueryInformationProcess, looked up in ntdll (always loaded).
using QueryInformationProcess = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

QueryInformationProcess queryInformationProcess()
{
    // Looked up once and kept, even when the result is null, so callers test it before use.
    static const auto function = reinterpret_cast<QueryInformationProcess>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    return function;
}

constexpr ULONG processBasicInformationClass = 0;
constexpr ULONG processWow64InformationClass = 26;
constexpr ULONG processCommandLineInformationClass = 60; // Windows 8.1 and later
constexpr LONG statusInfoLengthMismatch = static_cast<LONG>(0xC0000004L);
constexpr LONG statusBufferOverflow = static_cast<LONG>(0x80000005L);
constexpr LONG statusBufferTooSmall = static_cast<LONG>(0xC0000023L);

// The command line as the system gives it; nothing where it cannot.
std::optional<std::wstring> systemCommandLine(HANDLE process)
{
    const QueryInformationProcess query = queryInformationProcess();
    if (!query)
        return std::nullopt;
    // 512 elements of 8 bytes give 4096 bytes for the first attempt.
    std::vector<std::uint64_t> buffer(512); // 8-byte aligned for the UNICODE_STRING head
    for (int attempt = 0; attempt < 3; ++attempt) {
        ULONG needed = 0;
        const ULONG size = static_cast<ULONG>(buffer.size() * sizeof(buffer[0]));
        const LONG status = query(process, processCommandLineInformationClass, buffer.data(), size, &needed);
        // Success and informational NTSTATUS values are non-negative; errors and warnings are
        // negative.
        if (status >= 0) {
            const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
            if (text->Length % 2 != 0 || (text->Length > 0 && !text->Buffer))
                return std::nullopt;
            // `Length` counts bytes, hence the division. `text->Buffer` points into `buffer`, so
            // the characters are copied out before that goes away.
            return std::wstring(text->Buffer, text->Length / 2);
        }
        // Only a "too small" status that also asks for more than was offered is worth another
        // attempt; anything else would fail the same way again.
        if ((status != statusInfoLengthMismatch && status != statusBufferOverflow && status != statusBufferTooSmall) ||
            needed <= size)
            return std::nullopt;
        // Rounds up to whole elements: 5000 bytes needed gives 5000 / 8 + 1 = 626 elements, or
        // 5008 bytes.
        buffer.resize(needed / sizeof(buffer[0]) + 1);
    }
    return std::nullopt;
}

// Where the process parameters of a process lie, for the PEB of either width.
struct PebLayout
{
    // Width of a pointer in the target's structures, which may differ from this build's own.
    std::size_t pointerSize;
    std::uint64_t parametersOffset;  // PEB.ProcessParameters
    std::uint64_t folderOffset;      // ProcessParameters.CurrentDirectory.DosPath
    std::uint64_t commandLineOffset; // ProcessParameters.CommandLine
};

// With `peb64`, the parameters' address is read at PEB + 0x20, and the command line's
// UNICODE_STRING then lies at that address + 0x70.
constexpr PebLayout peb64 = {8, 0x20, 0x38, 0x70};
constexpr PebLayout peb32 = {4, 0x10, 0x24, 0x40};

bool readMemory(HANDLE process, std::uint64_t address, void* into, std::size_t size)
{
    // In a 32-bit build an address above 0xFFFFFFFF would be cut short by the cast below and name
    // some other location.
    if (address == 0 || address > std::numeric_limits<std::uintptr_t>::max())
        return false;
    SIZE_T got = 0;
    // A partial read counts as failure, so callers never use a half-filled value.
    return ::ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<std::uintptr_t>(address)), into, size,
                               &got) &&
           got == size;
}

bool readPointer(HANDLE process, std::uint64_t address, std::size_t pointerSize, std::uint64_t& pointer)
{
    pointer = 0; // little-endian: a 4-byte pointer fills the low half
    return readMemory(process, address, &pointer, pointerSize);
}

// A UNICODE_STRING of the other process: USHORT Length, USHORT MaximumLength,
// then the buffer's address at the pointer's alignment.
std::optional<std::wstring> readUnicodeString(HANDLE process, std::uint64_t address, std::size_t pointerSize)
{
    USHORT length = 0;
    std::uint64_t buffer = 0;
    // The two USHORTs take 4 bytes. A 4-byte pointer follows directly at offset 4, an 8-byte one
    // after padding at offset 8, so the offset equals `pointerSize` in both layouts.
    if (!readMemory(process, address, &length, sizeof length) ||
        !readPointer(process, address + pointerSize, pointerSize, buffer))
        return std::nullopt;
    if (length % 2 != 0)
        return std::nullopt;
    std::wstring text(length / 2, L'\0');
    // `length` is in bytes: 10 bytes fill 5 characters. An empty string may have a null buffer, so
    // nothing is read for it.
    if (length > 0 && !readMemory(process, buffer, text.data(), length))
        return std::nullopt;
    return text;
}

// The address of the process's PEB and its layout; nothing when this build
// cannot read it (a 64-bit process seen from a 32-bit build).
std::optional<std::pair<std::uint64_t, PebLayout>> findPeb(HANDLE process)
{
    const QueryInformationProcess query = queryInformationProcess();
    if (!query)
        return std::nullopt;
    BOOL targetIs32On64 = FALSE;
    BOOL selfIs32On64 = FALSE;
    if (!::IsWow64Process(process, &targetIs32On64) || !::IsWow64Process(::GetCurrentProcess(), &selfIs32On64))
        return std::nullopt;
    constexpr bool wideBuild = sizeof(void*) == 8;
    if (wideBuild && targetIs32On64) {
        // A 32-bit process on 64-bit Windows keeps its parameters in its 32-bit PEB.
        ULONG_PTR peb = 0;
        // This information class returns the address of the 32-bit PEB itself, not a structure.
        if (query(process, processWow64InformationClass, &peb, sizeof peb, nullptr) < 0 || peb == 0)
            return std::nullopt;
        return std::make_pair(std::uint64_t(peb), peb32);
    }
    // On 32-bit Windows both flags are false, so `selfIs32On64` keeps that case from being
    // refused.
    if (!wideBuild && selfIs32On64 && !targetIs32On64)
        return std::nullopt;
    PROCESS_BASIC_INFORMATION basic = {};
    if (query(process, processBasicInformationClass, &basic, sizeof basic, nullptr) < 0 || !basic.PebBaseAddress)
        return std::nullopt;
    return std::make_pair(std::uint64_t(reinterpret_cast<std::uintptr_t>(basic.PebBaseAddress)),
                          wideBuild ? peb64 : peb32);
}

} // namespace

std::optional<ProcessLaunch> readProcessLaunch(long long pid, std::string* error)
{
    // The upper bound matters because of the cast to DWORD: 4294967300 would otherwise become
    // process 4.
    if (pid <= 0 || pid > static_cast<long long>(std::numeric_limits<DWORD>::max())) {
        setError(error, "not a process identifier");
        return std::nullopt;
    }
    Handle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
    if (!process.get()) {
        setError(error, "cannot open it: " + systemText(::GetLastError()));
        return std::nullopt;
    }
    DWORD exitCode = 0;
    // A process object outlives its process while someone holds a handle to it, so a successful
    // open does not show that it still runs.
    if (!::GetExitCodeProcess(process.get(), &exitCode) || exitCode != STILL_ACTIVE) {
        setError(error, "it has ended");
        return std::nullopt;
    }

    std::wstring image(32768, L'\0');
    // Passed in as the capacity in characters and returned as the length without the terminator,
    // which the `resize` below relies on.
    DWORD imageLength = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(process.get(), 0, image.data(), &imageLength)) {
        setError(error, "cannot read its program: " + systemText(::GetLastError()));
        return std::nullopt;
    }
    image.resize(imageLength);

    const auto peb = findPeb(process.get());
    if (!peb) {
        setError(error, "cannot find its process parameters");
        return std::nullopt;
    }
    const auto& [pebAddress, layout] = *peb;
    std::uint64_t parameters = 0;
    // The parameters pointer has the target's width, so it is read with the layout's pointer size,
    // not this build's.
    if (!readPointer(process.get(), pebAddress + layout.parametersOffset, layout.pointerSize, parameters) ||
        parameters == 0) {
        setError(error, "cannot read its process parameters: " + systemText(::GetLastError()));
        return std::nullopt;
    }
    std::optional<std::wstring> commandLine = systemCommandLine(process.get());
    if (!commandLine)
        commandLine = readUnicodeString(process.get(), parameters + layout.commandLineOffset, layout.pointerSize);
    if (!commandLine) {
        setError(error, "cannot read its command line: " + systemText(::GetLastError()));
        return std::nullopt;
    }
    std::optional<std::wstring> folder =
        readUnicodeString(process.get(), parameters + layout.folderOffset, layout.pointerSize);
    // An empty folder is treated as a failure too, so a returned launch always has a working
    // folder.
    if (!folder || folder->empty()) {
        setError(error, "cannot read its working folder: " + systemText(::GetLastError()));
        return std::nullopt;
    }
    // "C:\work\" names the folder C:\work; "C:\" stays as it is.
    if (folder->size() > 3 && (folder->back() == L'\\' || folder->back() == L'/'))
        folder->pop_back();

    const auto executable = strictUtf8(image);
    const auto commandLineText = strictUtf8(*commandLine);
    const auto folderText = strictUtf8(*folder);
    if (!executable || !commandLineText || !folderText) {
        setError(error, "its command line or folder is not valid Unicode");
        return std::nullopt;
    }
    std::vector<std::string> arguments = splitWindowsCommandLine(*commandLineText);
    ProcessLaunch launch;
    launch.executable = *executable;
    // The first element is the program as it was typed, which `executable` replaces, so only the
    // rest is kept. The test guards `begin() + 1`, which is not valid on an empty vector.
    if (!arguments.empty())
        launch.arguments.assign(arguments.begin() + 1, arguments.end());
    launch.workingFolder = *folderText;
    return launch;
}

} // namespace platform
