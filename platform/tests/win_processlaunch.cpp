// How a process was started, read on real Win32: the command line split as
// the system splits it, and the program, arguments and folder of a running
// process.

#include "commandlinecases.h"
#include "platform/processlaunch.h"
#include "win_support.h"
#include "wintest.h"

// The Win32 headers depend on their order.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <optional>
#include <string>
#include <vector>

using namespace wintest;

namespace {

// "[a][b c]": a list that a failed check can show.
std::string listed(const std::vector<std::string>& arguments)
{
    // The brackets keep an empty argument visible: {"a", ""} gives "[a][]", while {"a"} gives
    // "[a]".
    std::string text;
    for (const auto& argument : arguments)
        text += "[" + argument + "]";
    return text;
}

// The system returns the pointers and their strings as one block, so a single LocalFree releases
// everything once the words are copied out. If the split fails, argv is null, the loop is skipped
// and the list is empty.
std::vector<std::string> systemSplit(const std::wstring& commandLine)
{
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(commandLine.c_str(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; argv && i < count; ++i)
        arguments.push_back(utf8(argv[i]));
    ::LocalFree(argv);
    return arguments;
}

// A program started with exactly `commandLine` in `folder`; ended when destroyed.
class Started
{
public:
    Started(const std::wstring& program, std::wstring commandLine, const std::wstring& folder)
    {
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        // CreateProcessW may write into the command line, so it gets the constructor's own copy
        // through data(). The program is passed separately, so the system need not find it by
        // parsing that line.
        if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                              &startup, &info_)) {
            std::printf("cannot start %s (error %lu)\n", utf8(program).c_str(), ::GetLastError());
            info_ = {};
        }
    }
    ~Started()
    {
        // TerminateProcess only begins the end, so the wait comes before the handles are closed. A
        // running program's file cannot be deleted: the tests declare their TempFolder before the
        // Started, which is therefore destroyed first and leaves the copied program free to
        // remove.
        if (!info_.hProcess)
            return;
        ::TerminateProcess(info_.hProcess, 1);
        ::WaitForSingleObject(info_.hProcess, 10000);
        ::CloseHandle(info_.hThread);
        ::CloseHandle(info_.hProcess);
    }
    // A copy would terminate the process and close the same handles a second time.
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    bool started() const { return info_.hProcess != nullptr; }
    DWORD pid() const { return info_.dwProcessId; }

private:
    PROCESS_INFORMATION info_ = {};
};

// Lets paths be compared without regard to case, as Windows treats them. Only A to Z change; the
// bytes of other UTF-8 characters stay as they are.
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

TEST_CASE("command lines are split as CommandLineToArgvW splits them")
{
    for (const auto& row : commandlinecases::cases()) {
        const std::vector<std::string> ours = platform::splitWindowsCommandLine(row.commandLine);
        const std::vector<std::string> system = systemSplit(wide(row.commandLine));
        // The single | runs both checks even when the first fails, so one run shows whether the
        // table differs from the system, from our splitter or from both.
        if (!CHECK_EQ(listed(system), listed(row.arguments)) | !CHECK_EQ(listed(ours), listed(row.arguments)))
            std::printf("    case: %s\n", row.name);
    }
}

TEST_CASE("a running process gives its program, its arguments and its working folder")
{
    TempFolder folder;
    const std::wstring workFolder = folder.path() + L"\\work place";
    REQUIRE(::CreateDirectoryW(workFolder.c_str(), nullptr));
    const std::wstring program = copyOfHelper(folder, uniqueExeName(L"TwLaunch"));
    REQUIRE(!program.empty());
    // The raw string begins with the quote that closes the program's path. In a\\"b c" the two
    // backslashes before a quote become one and the quote opens a quoted part, giving a\b c. In
    // the same way "C:\my dir\\" ends in one backslash, and "" is an empty argument.
    const std::wstring commandLine = L"\"" + program +
                                     LR"(" hold --timeout 3000 "marker with spaces" "" a\\"b c" "C:\my dir\\" )"
                                     L"\"Gr\u00fc\u00dfe\"";
    Started helper(program, commandLine, workFolder);
    REQUIRE(helper.started());

    // Under Wine a new process sets up its own parameters: wait for them as a
    // linked client's are there by the time it announces itself.
    std::string error;
    std::optional<platform::ProcessLaunch> launch;
    // Each poll overwrites `launch`, so the result of the last attempt stays for the checks; after
    // a timeout it is empty and the REQUIRE below ends the test.
    waitUntil([&] { return (launch = platform::readProcessLaunch(helper.pid(), &error)).has_value(); });
    REQUIRE(launch.has_value());
    CHECK_EQ(lower(launch->executable), lower(utf8(program)));
    // The program's own path, the first word of the command line, is not expected among the
    // arguments.
    CHECK_EQ(listed(launch->arguments), listed({"hold", "--timeout", "3000", "marker with spaces", "", R"(a\b c)",
                                                R"(C:\my dir\)", u8"Gr\u00fc\u00dfe"}));
    CHECK_EQ(lower(launch->workingFolder), lower(utf8(workFolder)));
}

TEST_CASE("a process at a drive's root keeps the root as its folder")
{
    TempFolder folder;
    const std::wstring program = copyOfHelper(folder, uniqueExeName(L"TwRoot"));
    REQUIRE(!program.empty());
    Started helper(program, L"\"" + program + L"\" hold", L"C:\\");
    REQUIRE(helper.started());
    std::optional<platform::ProcessLaunch> launch;
    waitUntil([&] { return (launch = platform::readProcessLaunch(helper.pid())).has_value(); });
    REQUIRE(launch.has_value());
    // The backslash must survive: "c:" alone means the current folder of that drive, not its root.
    CHECK_EQ(lower(launch->workingFolder), std::string("c:\\"));
    CHECK_EQ(listed(launch->arguments), listed({"hold"}));
}

TEST_CASE("no process, no launch: an ended process, pid 0 and a pid beyond 32 bits")
{
    TempFolder folder;
    const std::wstring program = copyOfHelper(folder, uniqueExeName(L"TwEnded"));
    REQUIRE(!program.empty());
    Child ended(program, L"exit 0");
    REQUIRE(ended.started());
    REQUIRE(ended.waitForEnd());
    // `ended` still holds its process handle, so the system cannot give its pid to a new process
    // during the loop. The last value is 4294967300, which would become pid 4 if it were cut to 32
    // bits.
    for (const long long pid : {static_cast<long long>(ended.pid()), 0LL, -4LL, (1LL << 32) + 4}) {
        // Fresh for each pid, so a message left by an earlier one cannot satisfy the check.
        std::string error;
        CHECK(!platform::readProcessLaunch(pid, &error).has_value());
        CHECK(!error.empty());
    }
}

WINTEST_MAIN
