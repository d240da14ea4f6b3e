#pragma once

#include "supervision/appstate.h"

#include <QString>
#include <QStringList>
#include <QVector>
#include <optional>

// Programs defined with more than a watch-list line can say: arguments, a
// working folder, environment variables, a restart rule and a stop time-out.
// They live in one hand-editable UTF-8 file in the data folder, programs.ini,
// one group per program, the group's name being the program's name. A value
// is the rest of its line, as written (no quoting, no escapes); lines that
// begin with # or ; are comments:
//
//   [player]
//   kind=child                  # child (default) or tracked
//   program=/opt/kiosk/player
//   arguments=--fullscreen "--title=Hall A"
//   folder=/opt/kiosk           # default: the program's own folder
//   environment=DISPLAY=:0      # one line per variable
//   environment=LANG=C.UTF-8
//   restart=always              # always, on-failure, on-crash (default), never
//   stop-timeout=5              # seconds a stopped program has before it is killed
//   process=player              # tracked only: the name looked for (default: the file name)
//   hang-timeout=30             # restart it when its window has not answered for 30 s (default 0: off)
//
// (A # after a value is part of the value: the comments above are for this
// page only.) Tendwell writes a group it saves in its place and leaves every
// other byte of the file as it was.
namespace definitions {

// When a child is started again after it ended by itself.
enum class RestartRule
{
    Always,    // after any end
    OnFailure, // after any end but exit code 0
    OnCrash,   // after an end by a signal (an exception code on Windows)
    Never,
};

QString restartRuleName(RestartRule rule); // "always", "on-failure", "on-crash", "never"
std::optional<RestartRule> restartRuleFromName(const QString& name);
// Whether `rule` starts a child again after this end.
bool restartsAfter(RestartRule rule, bool crashed, int exitCode);

constexpr int defaultStopTimeoutMs = 5000;
// The longest hang time-out, in seconds (a day); 0 turns the watch off.
constexpr int maxHangTimeoutS = 86400;

struct Program
{
    QString name;                                // as given; empty: named after its file
    appstate::Kind kind = appstate::Kind::Child; // Child or Tracked
    QString program;                             // the path started
    QStringList arguments;
    QString folder;          // empty: the program's own folder
    QStringList environment; // "KEY=VALUE", added to Tendwell's own environment
    RestartRule restart = RestartRule::OnCrash;
    int stopTimeoutMs = defaultStopTimeoutMs;
    QString processName; // tracked: the name looked for; empty: the program's file name
    // Seconds its top-level window may go without answering the window
    // system before it is restarted; 0: its windows are not watched.
    int hangTimeoutS = 0;
    // Where it was defined, for messages: "programs.ini [player]".
    QString origin;

    bool operator==(const Program& other) const;
    bool operator!=(const Program& other) const { return !(*this == other); }
};

// A hang time-out as written ("30"): whole seconds from 0 to maxHangTimeoutS.
std::optional<int> hangTimeoutFromText(const QString& text);

// The file's name in the data folder.
QString fileName();

struct ReadResult
{
    QVector<Program> programs; // in the file's order
    QStringList problems;      // "programs.ini [group] line 7: what is wrong"; such a group is left out
};

// Reads the definitions file; a missing file defines nothing.
ReadResult read(const QString& path);
// Writes `program` as the group of its name (replacing one of that name).
// False, with `error`, when the file cannot be written or the name is empty.
bool save(const QString& path, const Program& program, QString* error = nullptr);
// Removes the group `name`; false with `error` when there is none or the file cannot be written.
bool remove(const QString& path, const QString& name, QString* error = nullptr);

// Splits an arguments text as a shell would for plain words and double quotes.
QStringList splitArguments(const QString& text);
// The text that splitArguments() turns back into `arguments`.
QString joinArguments(const QStringList& arguments);

} // namespace definitions
