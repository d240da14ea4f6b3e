#pragma once

// Real processes and real folders for the Windows tests: everything a test
// starts or creates is ended or removed by the object that owns it.

#include "wintest.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

namespace wintest {

inline std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

/// The folder that holds the running test program (and the helpers built with it).
inline std::wstring programFolder()
{
    std::wstring path(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return path.substr(0, path.find_last_of(L"\\/"));
}

/// The stand-in program built with the tests (see win_helper.cpp).
inline std::wstring helperProgram()
{
    return programFolder() + L"\\win_helper.exe";
}

/// Waits until `condition` holds, polling; false when `timeout` passed first.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/// A fresh folder in the temporary folder, removed with its content at the end.
class TempFolder
{
public:
    explicit TempFolder(const std::wstring& label = L"tw")
    {
        wchar_t temp[MAX_PATH + 1];
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
        std::wstring base(temp, length);
        if (!base.empty() && base.back() == L'\\')
            base.pop_back();
        static unsigned counter = 0;
        for (;;) {
            path_ = base + L"\\" + label + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                    std::to_wstring(++counter);
            if (::CreateDirectoryW(path_.c_str(), nullptr))
                break;
            if (::GetLastError() != ERROR_ALREADY_EXISTS) {
                std::printf("cannot create a temporary folder (error %lu)\n", ::GetLastError());
                path_.clear();
                break;
            }
        }
    }
    ~TempFolder()
    {
        if (!path_.empty())
            removeTree(path_);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    /// The folder with backslashes.
    const std::wstring& path() const { return path_; }

    /// The names of the files and folders in it.
    std::vector<std::wstring> entries() const { return entriesOf(path_); }

    static std::vector<std::wstring> entriesOf(const std::wstring& folder)
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found;
        const HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return names;
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                names.push_back(name);
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
        return names;
    }

private:
    static void removeTree(const std::wstring& folder)
    {
        for (const auto& name : entriesOf(folder)) {
            const std::wstring path = folder + L"\\" + name;
            if (::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(path);
            else
                ::DeleteFileW(path.c_str());
        }
        ::RemoveDirectoryW(folder.c_str());
    }

    std::wstring path_;
};

/// A started program. Ends it (if it still runs) when destroyed.
class Child
{
public:
    /// Starts `program` with the command-line arguments `arguments` (plain
    /// words, joined by spaces); `program` is also the first word of the
    /// command line. Check started() afterwards.
    Child(const std::wstring& program, const std::wstring& arguments)
    {
        std::wstring commandLine = L"\"" + program + L"\" " + arguments;
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info_)) {
            std::printf("cannot start %s (error %lu)\n", wintest::utf8(program).c_str(), ::GetLastError());
            info_ = {};
        }
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return info_.hProcess != nullptr; }
    DWORD pid() const { return info_.dwProcessId; }
    DWORD mainThreadId() const { return info_.dwThreadId; }
    HANDLE handle() const { return info_.hProcess; }

    /// True when the process has ended (at the latest after `timeout`).
    bool waitForEnd(DWORD timeoutMs = 10000) const
    {
        return started() && ::WaitForSingleObject(info_.hProcess, timeoutMs) == WAIT_OBJECT_0;
    }
    bool running() const { return started() && ::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }

    /// The exit code as the system reports it (259 while it runs).
    DWORD exitCode() const
    {
        DWORD code = 0;
        ::GetExitCodeProcess(info_.hProcess, &code);
        return code;
    }

    /// Ends the process if it runs, waits for it and lets go of it; its pid
    /// may then be given to another process.
    void end()
    {
        if (!started())
            return;
        if (running()) {
            ::TerminateProcess(info_.hProcess, 1);
            ::WaitForSingleObject(info_.hProcess, 10000);
        }
        ::CloseHandle(info_.hThread);
        ::CloseHandle(info_.hProcess);
        info_ = {};
    }

private:
    PROCESS_INFORMATION info_ = {};
};

/// A copy of the helper under `fileName` in `folder`; its full path, or empty
/// when it could not be made.
inline std::wstring copyOfHelper(const TempFolder& folder, const std::wstring& fileName)
{
    const std::wstring path = folder.path() + L"\\" + fileName;
    if (!::CopyFileW(helperProgram().c_str(), path.c_str(), TRUE)) {
        std::printf("cannot copy the helper to %s (error %lu)\n", wintest::utf8(path).c_str(), ::GetLastError());
        return {};
    }
    return path;
}

/// A name that no other process of this run carries: `stem`, our pid, ".exe".
inline std::wstring uniqueExeName(const std::wstring& stem)
{
    return stem + std::to_wstring(::GetCurrentProcessId()) + L".exe";
}

} // namespace wintest
