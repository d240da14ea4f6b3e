// The system-independent half of processlaunch.h: how the command line each
// system keeps is cut into arguments.
#include "platform/processlaunch.h"

namespace platform {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

std::vector<std::string> splitNulSeparated(std::string_view bytes)
{
    std::vector<std::string> arguments;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\0') {
            arguments.emplace_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < bytes.size())
        arguments.emplace_back(bytes.substr(start));
    return arguments;
}

std::vector<std::string> splitWindowsCommandLine(std::string_view line)
{
    std::vector<std::string> arguments;
    if (line.empty())
        return arguments;
    const std::size_t end = line.size();
    std::size_t i = 0;

    // The program: no escapes, ended by the next quote or the first blank.
    std::string program;
    if (line[0] == '"') {
        for (++i; i < end && line[i] != '"'; ++i)
            program += line[i];
        if (i < end)
            ++i; // its closing quote
    } else {
        for (; i < end && !isBlank(line[i]); ++i)
            program += line[i];
    }
    arguments.push_back(program);
    while (i < end && isBlank(line[i]))
        ++i;

    std::string current;
    bool pending = i < end; // an argument has been begun
    int quotes = 0;         // 0 outside quoting; 1 or 2 inside, counting quotes in a row
    std::size_t backslashes = 0;
    while (i < end) {
        const char c = line[i];
        if (isBlank(c) && quotes == 0) {
            arguments.push_back(current);
            current.clear();
            backslashes = 0;
            while (i < end && isBlank(line[i]))
                ++i;
            pending = i < end;
        } else if (c == '\\') {
            current += c;
            ++backslashes;
            ++i;
        } else if (c == '"') {
            if (backslashes % 2 == 0) {
                // 2n backslashes: n of them, and the quote opens or closes quoting.
                current.resize(current.size() - backslashes / 2);
                ++quotes;
            } else {
                // 2n+1 backslashes: n of them and a literal quote.
                current.resize(current.size() - backslashes / 2 - 1);
                current += '"';
            }
            backslashes = 0;
            // Quotes in a row: every third one (the opening one counted) is literal.
            for (++i; i < end && line[i] == '"'; ++i) {
                if (++quotes == 3) {
                    current += '"';
                    quotes = 0;
                }
            }
            if (quotes == 2)
                quotes = 0;
        } else {
            current += c;
            backslashes = 0;
            ++i;
        }
    }
    if (pending)
        arguments.push_back(current);
    return arguments;
}

} // namespace platform
