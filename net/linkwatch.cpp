#include "net/linkwatch.h"

#include <algorithm>

namespace linkwatch {

namespace {

// Descriptors kept for everything but connections waiting for their announcement.
constexpr long long reservedDescriptors = 256;
constexpr int smallestCap = 16;
constexpr int largestCap = 4096;

} // namespace

Verdict judge(qint64 nowMs, qint64 connectedMs, qint64 lastHeardMs, bool announced, qint32 timeout)
{
    if (nowMs - lastHeardMs > qint64(timeout))
        return Verdict::Frozen;
    if (!announced && nowMs - connectedMs > announceDeadlineMs)
        return Verdict::Unannounced;
    return Verdict::Alive;
}

qint64 deadline(qint64 connectedMs, qint64 lastHeardMs, bool announced, qint32 timeout)
{
    // One past the time-out: exactly `timeout` ms of silence is still allowed.
    const qint64 silent = lastHeardMs + qMax<qint64>(0, timeout) + 1;
    return announced ? silent : qMin(silent, connectedMs + announceDeadlineMs + 1);
}

bool tickRanLate(qint64 previousTickMs, qint64 nowMs, qint64 intervalMs)
{
    return nowMs - previousTickMs > intervalMs + lateTickSlackMs;
}

qint64 arrivalMs(qint64 readMs, std::optional<qint64> arrivedWallNs, qint64 readWallNs, qint64 maxAgeMs)
{
    constexpr qint64 nsPerMs = 1000000;
    if (!arrivedWallNs || *arrivedWallNs > readWallNs ||
        *arrivedWallNs < readWallNs - qMax<qint64>(0, maxAgeMs) * nsPerMs)
        return readMs;
    // Whole milliseconds only: the read's time is itself cut to the
    // millisecond, and a shorter age can only make the arrival later.
    return readMs - (readWallNs - *arrivedWallNs) / nsPerMs;
}

int unannouncedCap(std::optional<long long> descriptorLimit)
{
    if (!descriptorLimit)
        return largestCap;
    return int(std::clamp<long long>(*descriptorLimit - reservedDescriptors, smallestCap, largestCap));
}

} // namespace linkwatch
