#pragma once

#include <QtGlobal>

// Keeps a kind of line that may come without limit (one per connection, say)
// to a bounded number per interval: the first few of an interval are written
// as they are, the rest only counted, and the count is written as one line
// when the interval is over. While they keep coming, interval after interval,
// only that one line an interval is written. Times are ms of a monotonic clock.
class LineCoalescer
{
public:
    LineCoalescer(int linesPerInterval, qint64 intervalMs) : freeLines(linesPerInterval), intervalMs(intervalMs) {}

    // A line comes at `nowMs`: true when it is to be written as it is, false
    // when it is counted instead. Take a summary that is due first.
    bool admit(qint64 nowMs);

    // When the lines counted so far are to be summarised; -1 while none are.
    qint64 summaryDueMs() const { return counted > 0 ? intervalStartMs + intervalMs : -1; }
    // The lines counted since the last summary and the start of their
    // interval; counting starts afresh. Call when due, or at the end of the
    // run so that none is lost.
    int takeSummary();
    qint64 countedSinceMs() const { return intervalStartMs; }

private:
    const int freeLines;
    const qint64 intervalMs;
    qint64 intervalStartMs = -1;
    int written = 0;         // lines written as they are in this interval
    int counted = 0;         // lines counted instead
    bool quiet = false;      // the interval before was summarised: no free lines
    bool summarised = false; // this interval's count was summarised
};
