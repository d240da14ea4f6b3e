#pragma once

#include <QtGlobal>

// When a program that ended is started again. The first restart is at once;
// a program that keeps ending within `quickEndMs` of its start waits 1 s,
// then 2 s, 4 s ... up to `longestDelayMs` before each next start. It is
// never given up, and once it has stayed up `forgetAfterMs` the delay is
// forgotten. One rule for children, tracked programs and linked clients.
namespace restartpolicy {

constexpr qint64 quickEndMs = 10000;
constexpr qint64 forgetAfterMs = 30000;
constexpr qint64 firstDelayMs = 1000;
constexpr qint64 longestDelayMs = 60000;

// The policy's figures; a benchmark may shorten `quickEndMs` to measure the
// at-once path alone.
struct Rules
{
    qint64 quickEndMs = restartpolicy::quickEndMs;
    qint64 forgetAfterMs = restartpolicy::forgetAfterMs;
};

// What the policy remembers of one program.
struct History
{
    int quickEnds = 0; // ends in a row, each within quickEndMs of its start
};

// Notes an end (or a failed start: `upMs` 0) after `upMs` of running and
// gives the delay before the next start, in ms: 0 for at once.
qint64 delayAfterEnd(History& history, qint64 upMs, const Rules& rules = Rules());

// The delay before the next start after `quickEnds` quick ends in a row.
qint64 delayForQuickEnds(int quickEnds);

} // namespace restartpolicy
