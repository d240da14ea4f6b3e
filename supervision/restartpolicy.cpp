/*
 * Turns a run's length into the delay before the next start, counting quick ends in the caller's
 * History.
 */
#include "supervision/restartpolicy.h"

namespace restartpolicy {

qint64 delayForQuickEnds(int quickEnds)
{
    if (quickEnds <= 1)
        return 0;
    qint64 delay = firstDelayMs;
    for (int i = 2; i < quickEnds && delay < longestDelayMs; ++i)
        delay *= 2;
    return qMin(delay, longestDelayMs);
}

qint64 delayAfterEnd(History& history, qint64 upMs, const Rules& rules)
{
    if (upMs >= rules.forgetAfterMs)
        history.quickEnds = 0;
    // By default, a 20 s run gives no delay but keeps the earlier quick ends counted.
    if (upMs >= rules.quickEndMs)
        return 0;
    if (history.quickEnds < 1000) // far past the longest delay; never overflows
        ++history.quickEnds;
    return delayForQuickEnds(history.quickEnds);
}

} // namespace restartpolicy
