// The start time tells a new process from an ended one that had the same pid,
// so that a pid kept from earlier never leads to killing a stranger.

#include "platform/process.h"
#include "win_support.h"
#include "wintest.h"

#include <chrono>
#include <map>
#include <string>
#include <windows.h>

using namespace wintest;

TEST_CASE("processStartTime differs for a new process that got an ended process's pid")
{
    // The system hands out pids again only after a while: start and end
    // helpers until one gets a pid seen before, within a bound.
    const int maxStarts = 1500;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    std::map<DWORD, unsigned long long> startTimeOfEndedPid;
    int starts = 0;
    while (starts < maxStarts && std::chrono::steady_clock::now() < deadline) {
        Child helper(helperProgram(), L"sleep");
        REQUIRE(helper.started());
        ++starts;
        const DWORD pid = helper.pid();
        const auto startTime = platform::processStartTime(pid);
        REQUIRE(startTime.has_value());
        const auto earlier = startTimeOfEndedPid.find(pid);
        if (earlier != startTimeOfEndedPid.end()) {
            std::printf("  pid %lu came again after %d starts\n", pid, starts);
            CHECK(*startTime != earlier->second);
            CHECK(platform::processStartTime(pid) == startTime);
            helper.end();
            CHECK(!platform::processStartTime(pid).has_value());
            return;
        }
        helper.end();
        startTimeOfEndedPid[pid] = *startTime;
    }
    TEST_SKIP("no pid came again within " + std::to_string(starts) + " starts");
}

WINTEST_MAIN
