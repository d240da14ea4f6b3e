// A stand-in application for the tests.
//
//   tw-helper [--record FILE] [--stamp FILE] [--sleep MS] [--exit CODE | --crash]
//
// --record FILE  append "<pid>\n" to FILE when started (one line per start)
// --stamp FILE   append "<pid> <ms>\n" to FILE when started, <ms> read from a
//                steady clock (only differences between lines mean anything)
// --sleep MS     wait MS milliseconds first (without --exit/--crash: forever)
// --exit CODE    then exit with CODE
// --crash        then die of SIGSEGV
//
// Without arguments it reads them from "<argv[0]>.args" (see below).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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
    long sleepMs = -1;
    bool exitGiven = false;
    bool crash = false;
    int exitCode = 0;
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
            crash = true;
    }
    if (recordFile) {
        std::ofstream out(recordFile, std::ios::app);
        out << ::getpid() << '\n';
    }
    if (stampFile) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::ofstream out(stampFile, std::ios::app);
        out << ::getpid() << ' ' << std::chrono::duration_cast<std::chrono::milliseconds>(now).count() << '\n';
    }
    if (sleepMs >= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    else if (!exitGiven && !crash)
        for (;;)
            ::pause();
    if (crash) {
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
    }
    return exitCode;
}
