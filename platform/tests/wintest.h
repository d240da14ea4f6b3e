#pragma once

// A tiny check framework for the Windows test programs, which run under Wine
// where no Qt is available.
//
//   TEST_CASE("a helper is found by its exact name") { CHECK(...); CHECK_EQ(a, b); }
//   TEST_SKIP("why");  // ends the running test as skipped
//
// main() is provided: it runs every test in the order of definition (or only
// those named on the command line), prints one line per test and closes with
// the line "N passed, N failed". The exit code is 1 when a test failed, 77
// (ctest's SKIP_RETURN_CODE) when none failed but one was skipped, else 0.

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>
#include <windows.h>

namespace wintest {

struct TestCase
{
    const char* name;
    std::function<void()> body;
};

inline std::vector<TestCase>& registry()
{
    static std::vector<TestCase> tests;
    return tests;
}

struct Registrar
{
    Registrar(const char* name, std::function<void()> body) { registry().push_back({name, std::move(body)}); }
};

// Failures of the running test; a test passes when it has none.
inline int& failuresOfCurrentTest()
{
    static int failures = 0;
    return failures;
}

// Thrown by TEST_SKIP to leave the running test.
struct Skipped
{
    std::string reason;
};

inline std::string utf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

template <typename T> std::string show(const T& value)
{
    if constexpr (std::is_same_v<T, std::wstring>) {
        return "L\"" + utf8(value) + "\"";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "\"" + value + "\"";
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        std::ostringstream out;
        out << static_cast<long long>(value) << " (0x" << std::hex << static_cast<unsigned long long>(value) << ")";
        return out.str();
    } else {
        std::ostringstream out;
        out << value;
        return out.str();
    }
}

inline bool check(bool ok, const char* expression, const char* file, int line, const std::string& detail = {})
{
    if (!ok) {
        ++failuresOfCurrentTest();
        std::printf("    FAILED %s:%d: %s%s%s\n", file, line, expression, detail.empty() ? "" : "\n        ",
                    detail.c_str());
        std::fflush(stdout);
    }
    return ok;
}

template <typename A, typename B>
bool checkEqual(const A& actual, const B& expected, const char* expression, const char* file, int line)
{
    if (actual == expected)
        return true;
    return check(false, expression, file, line, "actual " + show(actual) + ", expected " + show(expected));
}

inline int runAll(int argc, char** argv)
{
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    for (const auto& test : registry()) {
        if (argc > 1) {
            bool chosen = false;
            for (int i = 1; i < argc; ++i)
                chosen = chosen || std::strcmp(argv[i], test.name) == 0;
            if (!chosen)
                continue;
        }
        failuresOfCurrentTest() = 0;
        std::string skipReason;
        bool wasSkipped = false;
        try {
            test.body();
        } catch (const Skipped& skip) {
            wasSkipped = true;
            skipReason = skip.reason;
        } catch (const std::exception& error) {
            check(false, "unexpected exception", test.name, 0, error.what());
        }
        if (failuresOfCurrentTest() > 0) {
            ++failed;
            std::printf("FAIL  %s\n", test.name);
        } else if (wasSkipped) {
            ++skipped;
            std::printf("SKIP  %s: %s\n", test.name, skipReason.c_str());
        } else {
            ++passed;
            std::printf("PASS  %s\n", test.name);
        }
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    std::fflush(stdout);
    if (failed > 0)
        return 1;
    return skipped > 0 ? 77 : 0;
}

} // namespace wintest

#define WINTEST_JOIN2(a, b) a##b
#define WINTEST_JOIN(a, b) WINTEST_JOIN2(a, b)
#define WINTEST_CASE_IMPL(function, name)                                                                              \
    static void function();                                                                                            \
    static const wintest::Registrar WINTEST_JOIN(function, _registrar)(name, function);                                \
    static void function()
#define TEST_CASE(name) WINTEST_CASE_IMPL(WINTEST_JOIN(wintest_case_, __LINE__), name)

#define CHECK(condition) wintest::check(static_cast<bool>(condition), #condition, __FILE__, __LINE__)
#define CHECK_EQ(actual, expected)                                                                                     \
    wintest::checkEqual((actual), (expected), #actual " == " #expected, __FILE__, __LINE__)
// Stops the running test when the check fails (later steps would only repeat it).
#define REQUIRE(condition)                                                                                             \
    do {                                                                                                               \
        if (!CHECK(condition))                                                                                         \
            return;                                                                                                    \
    } while (false)
#define TEST_SKIP(reason)                                                                                              \
    throw wintest::Skipped                                                                                             \
    {                                                                                                                  \
        reason                                                                                                         \
    }

#define WINTEST_MAIN                                                                                                   \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        return wintest::runAll(argc, argv);                                                                            \
    }
