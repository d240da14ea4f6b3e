#pragma once

#include <QtGlobal>
#include <optional>

// The rules by which the client link judges its connections. Every time is
// in milliseconds of a monotonic clock (one that a change of the system clock
// does not move and that stands still while the machine sleeps), taken when
// the bytes arrived (arrivalMs()).
namespace linkwatch {

// How long a connection may go without a valid announcement.
constexpr qint64 announceDeadlineMs = 10000;

// A tick this much later than planned means Tendwell itself was held up
// (stopped, starved of CPU): what it last read tells nothing about the clients.
constexpr qint64 lateTickSlackMs = 1000;

enum class Verdict
{
    Alive,
    Frozen,      // silent for longer than its time-out
    Unannounced, // no valid announcement within announceDeadlineMs of connecting
};

// The verdict at `nowMs` on a connection accepted at `connectedMs`, last
// heard at `lastHeardMs`, with `timeout` ms of silence allowed. Exactly
// `timeout` ms is not enough; a time-out of 0 or below makes any later moment
// frozen. A connection that was not silent too long but is past the
// announcement deadline without a valid announcement is Unannounced, however
// recently it sent something; an announced one is judged by its silence alone.
Verdict judge(qint64 nowMs, qint64 connectedMs, qint64 lastHeardMs, bool announced, qint32 timeout);

// The first moment at which judge() no longer finds the same connection
// Alive, unless it is heard again before: the connection's deadline.
qint64 deadline(qint64 connectedMs, qint64 lastHeardMs, bool announced, qint32 timeout);

// True when a tick planned every `intervalMs` comes at `nowMs` after one at
// `previousTickMs` so late that the silences it measures cannot be trusted.
bool tickRanLate(qint64 previousTickMs, qint64 nowMs, qint64 intervalMs);

// When bytes read at `readMs` arrived, from the system's stamp of their
// arrival `arrivedWallNs` and the wall clock at the read `readWallNs` (both in
// nanoseconds of the clock that can be set, taken before `readMs`): the read's
// time less the stamp's age in whole milliseconds, so never earlier than the
// bytes can have come. The read's own time when there is no stamp, when it
// lies after the read, or when it is more than `maxAgeMs` older (the clock was
// set in between, or the reader was held up): later is safe, earlier is not.
qint64 arrivalMs(qint64 readMs, std::optional<qint64> arrivedWallNs, qint64 readWallNs, qint64 maxAgeMs);

// How many connections may wait for their announcement at once, given the
// process's descriptor limit (nothing: no limit). Leaves room for the files,
// the process list, the status page and the announced clients.
int unannouncedCap(std::optional<long long> descriptorLimit);

} // namespace linkwatch
