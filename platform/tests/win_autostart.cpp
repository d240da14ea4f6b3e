// The per-user Run value on the real registry: written quoted with
// backslashes, read back, removed, and no other value touched.

#include "platform/autostart.h"
#include "win_support.h"
#include "wintest.h"

#include <optional>
#include <string>
#include <vector>
#include <windows.h>

using namespace wintest;

namespace {

// The path is relative to HKEY_CURRENT_USER, the root that each registry call here passes, so the
// tests touch the signed-in user's entries and not the machine-wide ones.
const wchar_t* const runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The REG_SZ data of a value of the Run key, read without the code under test;
// nothing when the value is absent.
std::optional<std::wstring> runValue(const wchar_t* name)
{
    // RegGetValueW counts in bytes, while the string below counts in wchar_t; each use of size
    // converts between the two.
    DWORD size = 0;
    // Without a buffer the call only reports the size needed. RRF_RT_REG_SZ makes it fail for a
    // value of another type, which then reads as absent too.
    if (::RegGetValueW(HKEY_CURRENT_USER, runKey, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring data(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, runKey, name, RRF_RT_REG_SZ, nullptr, data.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The second call sets size to the bytes really copied, which can be fewer than the first call
    // asked for.
    data.resize(size / sizeof(wchar_t));
    // The copied data includes the terminator: "ab" arrives as 6 bytes, so 3 characters, and is
    // cut to 2. Left in, it would make every comparison with a literal fail.
    while (!data.empty() && data.back() == L'\0')
        data.pop_back();
    return data;
}

bool setRunValue(const wchar_t* name, const std::wstring& data)
{
    // The size is in bytes and must cover the terminator, hence the + 1: "ab" is passed as 6
    // bytes.
    return ::RegSetKeyValueW(HKEY_CURRENT_USER, runKey, name, REG_SZ, data.c_str(),
                             static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// The result is ignored, because deleting a value that is already absent is a normal case when the
// guard cleans up.
void deleteRunValue(const wchar_t* name)
{
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, runKey, name);
}

// Another program's value in the same key, which must never change; also
// restores a "Tendwell" value that was there before the test.
class RunKeyGuard
{
public:
    // saved_ is filled before the body runs and before the test can write, so it holds the state
    // from before the test.
    RunKeyGuard() : saved_(runValue(L"Tendwell")) { setRunValue(neighbour, neighbourData); }
    ~RunKeyGuard()
    {
        deleteRunValue(neighbour);
        // An empty optional means there was no value, so whatever the test left is deleted; a
        // value that held an empty string is written back.
        if (saved_)
            setRunValue(L"Tendwell", *saved_);
        else
            deleteRunValue(L"Tendwell");
    }
    // A copy would restore and delete the same values a second time.
    RunKeyGuard(const RunKeyGuard&) = delete;
    RunKeyGuard& operator=(const RunKeyGuard&) = delete;

    static constexpr const wchar_t* neighbour = L"TendwellTestNeighbour";
    static constexpr const wchar_t* neighbourData = L"\"C:\\Other\\other.exe\" /quiet";

private:
    std::optional<std::wstring> saved_;
};

} // namespace

TEST_CASE("setAutostartEntry writes the quoted path with backslashes, and autostartEntry reads it back")
{
    RunKeyGuard guard;
    struct Row
    {
        const char* description;
        std::string path;
        std::wstring stored;
    };
    // Paths go in as UTF-8 with forward slashes and are stored as UTF-16: the bytes C3 BC become
    // the one character U+00FC.
    const std::vector<Row> rows = {
        {"a plain path", "C:/Tendwell/Tendwell.exe", L"\"C:\\Tendwell\\Tendwell.exe\""},
        {"a path with spaces", "C:/Program Files/Vesmark Tools/Tendwell.exe",
         L"\"C:\\Program Files\\Vesmark Tools\\Tendwell.exe\""},
        {"a path with letters beyond ASCII", "C:/Users/J\xC3\xBCrgen/\xD0\x9F\xD1\x80\xD0\xBE/Tendwell.exe",
         L"\"C:\\Users\\J\u00FCrgen\\\u041F\u0440\u043E\\Tendwell.exe\""},
    };
    // Each row replaces the value of the row before.
    for (const auto& row : rows) {
        std::printf("  %s\n", row.description);
        CHECK(platform::setAutostartEntry(row.path));
        const auto stored = runValue(L"Tendwell");
        // The next line dereferences stored, so the test cannot go on without a value.
        REQUIRE(stored.has_value());
        CHECK_EQ(*stored, row.stored);
        // The entry comes back as stored, quotes and backslashes included, not as the path that
        // was passed in.
        CHECK_EQ(platform::autostartEntry(), utf8(row.stored));
    }
    // An absent value compares unequal to any string, so this catches a deleted neighbour as well
    // as a changed one.
    CHECK(runValue(RunKeyGuard::neighbour) == std::wstring(RunKeyGuard::neighbourData));
}

TEST_CASE("removeAutostartEntry removes the value and only it, and removing again changes nothing")
{
    RunKeyGuard guard;
    REQUIRE(platform::setAutostartEntry("C:/Tendwell/Tendwell.exe"));
    // Shows that there is something to remove; otherwise the checks after the removal would prove
    // nothing.
    REQUIRE(runValue(L"Tendwell").has_value());

    CHECK(platform::removeAutostartEntry());
    CHECK(!runValue(L"Tendwell").has_value());
    CHECK_EQ(platform::autostartEntry(), std::string());
    CHECK(runValue(RunKeyGuard::neighbour) == std::wstring(RunKeyGuard::neighbourData));

    // Removing an absent value counts as success.
    CHECK(platform::removeAutostartEntry());
    CHECK(!runValue(L"Tendwell").has_value());
    CHECK(runValue(RunKeyGuard::neighbour) == std::wstring(RunKeyGuard::neighbourData));
}

TEST_CASE("autostartEntry reads a value written by someone else as stored")
{
    RunKeyGuard guard;
    const std::wstring written = L"\"C:\\Elsewhere\\Tendwell.exe\"";
    // Written past setAutostartEntry, so the value is one that the code under test did not format.
    REQUIRE(setRunValue(L"Tendwell", written));
    CHECK_EQ(platform::autostartEntry(), utf8(written));
}

WINTEST_MAIN
