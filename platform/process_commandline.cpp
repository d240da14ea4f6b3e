// Which script a command line runs: the same rules on every system, so that
// they can be tested anywhere; only the Linux snapshot asks them.
#include "platform/process.h"

#include <algorithm>
#include <string_view>

namespace platform {
namespace {

// How one interpreter reads its options.
struct Interpreter
{
    std::vector<std::string_view> names;
    // Options that bring the code along or have it read from elsewhere (-c
    // CODE, -m MODULE, -s for standard input): no script file runs.
    std::string_view codeLetters;
    // Options whose value is the rest of the word, else the next word.
    std::string_view valueLetters;
    // Options whose value is the rest of the word, perhaps empty; never the next word.
    std::string_view tailLetters;
    // Options whose value (the rest of the word, else the next word) is the script file.
    std::string_view scriptLetters;
    std::vector<std::string_view> codeLong;
    std::vector<std::string_view> valueLong; // their value follows as the next word unless given with '='
    bool plusOptions = false;                // "+x", "+o name": options too (shells)
};

const std::vector<Interpreter>& interpreters()
{
    static const std::vector<Interpreter> table = {
        {{"sh", "bash", "dash", "ash", "zsh", "ksh", "mksh", "pdksh", "yash", "posh", "csh", "tcsh"},
         "cs",
         "oO",
         "",
         "",
         {},
         {"--rcfile", "--init-file"},
         true},
        {{"fish"}, "c", "Cdfo", "", "", {"--command"}, {"--init-command", "--debug", "--debug-output", "--features"}},
        {{"python", "pypy"}, "cm", "WX", "", "", {}, {"--check-hash-based-pycs"}},
        {{"perl"}, "eE", "I", "CdDimMxV", "", {}, {}},
        {{"ruby"}, "e", "CEIr", "0FiKTWx", "", {}, {}},
        {{"node", "nodejs"},
         "ep",
         "Cr",
         "",
         "",
         {"--eval", "--print"},
         {"--require", "--import", "--loader", "--experimental-loader", "--conditions", "--input-type"}},
        {{"php"}, "BERr", "cdz", "", "fF", {}, {}},
        {{"lua", "luajit"}, "e", "jl", "O", "", {}, {}},
        {{"tclsh", "wish"}, "", "", "", "", {}, {}},
        {{"Rscript"}, "e", "", "", "", {}, {}},
    };
    return table;
}

std::string_view fileNameView(std::string_view path)
{
    const auto separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// The interpreter that `program` (argv[0]) names: its file name without a
// version at the end ("python3.11", "ksh93", "lua5.4").
const Interpreter* interpreterOf(std::string_view program)
{
    std::string_view name = fileNameView(program);
    const auto end = name.find_last_not_of("0123456789.");
    name = end == std::string_view::npos ? std::string_view() : name.substr(0, end + 1);
    if (name.empty())
        return nullptr;
    for (const Interpreter& interpreter : interpreters())
        if (std::find(interpreter.names.begin(), interpreter.names.end(), name) != interpreter.names.end())
            return &interpreter;
    return nullptr;
}

bool isEnv(std::string_view program)
{
    return fileNameView(program) == "env";
}

bool holds(std::string_view letters, char letter)
{
    return letters.find(letter) != std::string_view::npos;
}

bool listed(const std::vector<std::string_view>& options, std::string_view option)
{
    return std::find(options.begin(), options.end(), option) != options.end();
}

// Splits env's -S value at blanks into the words it stands for.
void appendSplit(std::string_view text, std::vector<std::string_view>& words)
{
    constexpr std::string_view blanks = " \t\n";
    for (auto start = text.find_first_not_of(blanks); start != std::string_view::npos;) {
        const auto end = text.find_first_of(blanks, start);
        words.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        start = end == std::string_view::npos ? end : text.find_first_not_of(blanks, end);
    }
}

// The command line that env goes on with: from the program it runs on. When
// -S gives words, env again with those words and the rest, since they may
// hold options and assignments of env too. Empty when env runs no program.
std::vector<std::string_view> commandAfterEnv(const std::vector<std::string_view>& words)
{
    const auto splitThen = [&](std::string_view text, size_t next) {
        std::vector<std::string_view> command{"env"};
        appendSplit(text, command);
        command.insert(command.end(), words.begin() + static_cast<std::ptrdiff_t>(next), words.end());
        return command;
    };
    size_t i = 1;
    for (; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (word == "--") {
            ++i;
            break;
        }
        if (word == "-")
            continue; // a lone "-" is -i
        if (word.substr(0, 2) == "--") {
            const auto equals = word.find('=');
            const std::string_view name = word.substr(0, equals);
            const bool takesValue = name == "--unset" || name == "--chdir" || name == "--split-string";
            if (name == "--split-string") {
                if (equals != std::string_view::npos)
                    return splitThen(word.substr(equals + 1), i + 1);
                return i + 1 < words.size() ? splitThen(words[i + 1], i + 2) : std::vector<std::string_view>();
            }
            if (takesValue && equals == std::string_view::npos)
                ++i;
            continue;
        }
        if (!word.empty() && word.front() == '-') {
            for (size_t letter = 1; letter < word.size(); ++letter) {
                const char option = word[letter];
                if (option != 'u' && option != 'C' && option != 'S')
                    continue;
                const std::string_view rest = word.substr(letter + 1);
                if (option == 'S') {
                    if (!rest.empty())
                        return splitThen(rest, i + 1);
                    return i + 1 < words.size() ? splitThen(words[i + 1], i + 2) : std::vector<std::string_view>();
                }
                if (rest.empty())
                    ++i;
                break;
            }
            continue;
        }
        if (word.find('=') != std::string_view::npos)
            continue; // NAME=VALUE
        break;
    }
    if (i >= words.size())
        return {};
    return std::vector<std::string_view>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
}

// The script among the words after the interpreter, by its option rules.
std::optional<std::string> scriptAfterOptions(const Interpreter& interpreter,
                                              const std::vector<std::string_view>& words)
{
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (word == "--")
            return i + 1 < words.size() && !words[i + 1].empty() ? std::optional<std::string>(words[i + 1])
                                                                 : std::nullopt;
        if (word == "-")
            return std::nullopt; // the code comes from standard input
        if (word.empty())
            return std::nullopt;
        if (word.substr(0, 2) == "--") {
            const auto equals = word.find('=');
            const std::string_view name = word.substr(0, equals);
            if (listed(interpreter.codeLong, name))
                return std::nullopt;
            if (listed(interpreter.valueLong, name) && equals == std::string_view::npos)
                ++i;
            continue;
        }
        if (word.front() != '-' && !(interpreter.plusOptions && word.front() == '+'))
            return std::string(word);
        // A cluster of one-letter options.
        for (size_t letter = 1; letter < word.size(); ++letter) {
            const char option = word[letter];
            const std::string_view rest = word.substr(letter + 1);
            if (holds(interpreter.codeLetters, option))
                return std::nullopt;
            if (holds(interpreter.scriptLetters, option)) {
                if (!rest.empty())
                    return std::string(rest);
                return i + 1 < words.size() && !words[i + 1].empty() ? std::optional<std::string>(words[i + 1])
                                                                     : std::nullopt;
            }
            if (holds(interpreter.valueLetters, option)) {
                if (rest.empty())
                    ++i;
                break;
            }
            if (holds(interpreter.tailLetters, option))
                break;
        }
    }
    return std::nullopt;
}

} // namespace

bool mayRunScript(const std::string& argv0)
{
    return isEnv(argv0) || interpreterOf(argv0) != nullptr;
}

std::optional<std::string> scriptOfCommandLine(const std::vector<std::string>& argv)
{
    std::vector<std::string_view> words(argv.begin(), argv.end());
    // "env env python3 x.py" is still python3 running x.py.
    for (int envs = 0; !words.empty() && isEnv(words.front()) && envs < 8; ++envs)
        words = commandAfterEnv(words);
    if (words.empty())
        return std::nullopt;
    const Interpreter* interpreter = interpreterOf(words.front());
    if (!interpreter)
        return std::nullopt;
    return scriptAfterOptions(*interpreter, words);
}

std::optional<long long> reportedPidOf(const std::vector<std::string>& arguments)
{
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option.size() != 2 || (option[0] != '-' && option[0] != '/') || (option[1] != 'p' && option[1] != 'P'))
            continue;
        const std::string& value = arguments[i + 1];
        if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const long long pid = std::stoll(value);
        return pid > 0 && pid <= 0xFFFFFFFFLL ? std::optional<long long>(pid) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace platform
