#include "log/linecoalescer.h"

bool LineCoalescer::admit(qint64 nowMs)
{
    if (intervalStartMs < 0 || nowMs - intervalStartMs >= intervalMs) {
        // Right after an interval that had to be summarised, the next one
        // starts counting at once; after a calm one, the first lines are free again.
        quiet = summarised && intervalStartMs >= 0 && nowMs - intervalStartMs < 2 * intervalMs;
        intervalStartMs = nowMs;
        written = 0;
        summarised = false;
    }
    if (counted == 0 && !quiet && written < freeLines) {
        ++written;
        return true;
    }
    ++counted;
    return false;
}

int LineCoalescer::takeSummary()
{
    const int lines = counted;
    counted = 0;
    if (lines > 0)
        summarised = true;
    return lines;
}
