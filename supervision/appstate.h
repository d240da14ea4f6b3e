#pragma once

#include <QDateTime>
#include <QString>
#include <QVector>

// What the supervisor knows of one supervised program, as a plain value: the
// window's tooltips, the status page and the metrics are all made from it.
namespace appstate {

// A supervised program's handle: given when its record is made and never
// given again in the same run; 0 is no program.
using ProgramId = quint64;

enum class Kind
{
    Child,
    Tracked,
    Linked
};

enum class RunState
{
    Running,  // its process runs
    Starting, // started, not yet seen running (or a linked client not announced yet)
    Waiting,  // held back by the restart policy until nextStart
    Failed,   // its last start failed; retried at nextStart
    Stopping, // asked to end by the user; not started again unless a restart was asked
    Stopped,  // held down by the user until it is started again
    Exited,   // ended in a way its rule does not restart (lastEnd says how)
};

// What a user (the window, a command line) can ask of one program.
enum class Action
{
    Start,
    Stop,
    Restart
};

// How a program last ended.
struct LastEnd
{
    // Exit: its exit code is known; Signal: a signal ended it; Exception: an
    // exception ended it (Windows: a crash, as Signal is on Linux); Frozen: it
    // fell silent and was ended; Dropped: its link closed without a goodbye;
    // Gone: a program not started as a child ended in a way nobody could see;
    // Unresponsive: its window did not answer for `code` seconds and Tendwell
    // ended it.
    enum class Way
    {
        None,
        Exit,
        Signal,
        Frozen,
        Dropped,
        Gone,
        Unresponsive,
        Exception
    };
    Way way = Way::None;
    int code = 0;   // exit code for Exit and Exception (as the system reports it), signal number for Signal, seconds without an answer for Unresponsive
    QDateTime when; // UTC; invalid for None
};

struct AppState
{
    ProgramId id = 0;
    Kind kind = Kind::Child;
    QString name;   // as shown in the window's first column
    QString handle; // the name a user acts on it by, unique in the run ("player", "player-2")
    QString path;   // as listed or announced
    RunState state = RunState::Starting;
    qint64 pid = 0;      // 0 when none is known
    int restarts = 0;    // starts after the first one
    QDateTime upSince;   // UTC start of the running process; invalid when not running
    QDateTime lastStart; // UTC of the last start Tendwell made; invalid when none
    QDateTime nextStart; // UTC of the next start while Waiting or Failed
    QString failure;     // the system's reason of the last failed start
    LastEnd lastEnd;
    QString lastHeartbeat; // linked clients: local time of the last heartbeat shown, "hh:mm:ss.zzz"
    QString output;        // the file its output goes to; empty when it is not kept
    int windowSilentS = 0; // while running: seconds its window has not answered (0: it answers, or is not watched)
    int hangEnds = 0;      // times Tendwell ended it because its window did not answer
    int crashes = 0;       // ends by a crash: a signal (Linux) or an exception code (Windows)
};

// Counters of the supervisor's life; they never go backwards while it runs.
struct Counters
{
    quint64 linkMessages = 0;          // whole link messages received
    quint64 rejectedAnnouncements = 0; // Parameters messages refused by the peer check
    quint64 linkConnections = 0;       // link connections accepted
};

// A picture of the whole supervision at one moment.
struct Snapshot
{
    QVector<AppState> apps; // linked clients, then tracked, then children (the window's order)
    Counters counters;
    int linkedClients = 0; // connected link clients
    QDateTime started;     // UTC start of Tendwell
};

QString kindName(Kind kind); // "child", "tracked", "linked"

// An end that is no failure: exit code 0.
bool isCleanEnd(const LastEnd& end);
// A crash: an end by a signal or by an exception.
bool isCrash(const LastEnd& end);
// The name of the code of an Exit, Signal or Exception end: "SIGSEGV",
// "access violation", "Ctrl+C"; empty when it has none.
QString codeName(const LastEnd& end);
// The code in hexadecimal ("0xC0000005") where Windows writes it so: an
// Exception, and an Exit with a status code; empty otherwise.
QString codeHex(const LastEnd& end);
// The code as a person reads it: "3", "11 (SIGSEGV)", "0xC0000005 (access
// violation)", "0xC000013A (Ctrl+C)".
QString codeText(const LastEnd& end);
// How a child that ended with `exitCode` ended. `crashed`: the process did
// not exit by itself (on Linux a signal ended it, and `exitCode` is its
// number). On Windows the exit code tells an exception (platform::
// isExceptionEnd()), whatever Qt made of it.
LastEnd::Way wayOfEnd(int exitCode, bool crashed, bool windows);
// A program that fails now: its last start failed, it waits because it
// ended again soon after its start, or it ended for good other than cleanly.
bool isFailing(const AppState& app);
// "running", "starting", "waiting", "failed", "stopping", "stopped", "exited"
QString runStateName(RunState state);

} // namespace appstate
