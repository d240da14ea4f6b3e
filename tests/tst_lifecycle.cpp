// One program's life as a table: a record in some state, one event at some
// moment, and what comes next. No process, socket or timer is involved: the
// time is an argument.
#include "supervision/lifecycle.h"
#include "testmain.h"

#include <QTest>

using appstate::RunState;
using lifecycle::Effect;
using lifecycle::Event;
using lifecycle::Facts;

// These must stand at global scope, outside the anonymous namespace, and before the tests: Qt Test
// keeps each table cell as a QVariant, and addColumn() and QFETCH need the registered type.
Q_DECLARE_METATYPE(RunRecord)
Q_DECLARE_METATYPE(appstate::RunState)
Q_DECLARE_METATYPE(lifecycle::Event)
Q_DECLARE_METATYPE(lifecycle::Effect)
Q_DECLARE_METATYPE(lifecycle::Facts)

namespace {

// Both pids are nonzero and differ, because describe() prints a pid of 0 as "-" and the rows tell
// by the number whose process a record holds.
const qint64 ownPid = 4242;       // the process Tendwell started
const quint64 ownStartTime = 777; // its identity
const qint64 otherPid = 5151;     // an instance Tendwell did not start
const char* const notFound = "not found";
// The default rules are part of the expected values: with them the second quick end in a row waits
// 1000 ms and the third 2000 ms. Changing a default in Rules can move the waits and quick counts
// throughout the tables.
const restartpolicy::Rules rules;

// Both clocks of a moment agree: `ms` after 2026-01-01T00:00:00Z.
QDateTime utcAt(qint64 ms)
{
    // The base is midnight in UTC, so a result does not depend on the time zone of the machine.
    // For example, 1500 gives 00:00:01.500.
    return QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).addMSecs(ms);
}

// One number feeds both clocks, which is what lets the tests demand that the shown nextStart is
// exactly utcAt(nextStartMs).
lifecycle::Now at(qint64 ms)
{
    return {ms, utcAt(ms)};
}

// ms after the start of the clocks, or "-" for no time.
QString moment(const QDateTime& utc)
{
    // A default QDateTime is invalid and stands for "no time". Any other one is turned back into
    // the number that utcAt() was given, so utcAt(1200) prints as "1200".
    return utc.isValid() ? QString::number(utcAt(0).msecsTo(utc)) : QStringLiteral("-");
}

// Pid and start time together, as Spawned and Started report them. hasProcess keeps its default,
// as do the restart fields.
Facts ownProcess()
{
    Facts facts;
    facts.pid = ownPid;
    facts.startTime = ownStartTime;
    return facts;
}

// What a tracked program's look at the process list tells of the process it
// started: the pid alone.
Facts ownPidSeen()
{
    // startTime stays unset here, so the step has the pid alone to match against the process the
    // record already knows.
    Facts facts;
    facts.pid = ownPid;
    return facts;
}

// A pid without a start time. A record that takes it is described as "pid 5151", with no slash
// part.
Facts otherInstance()
{
    Facts facts;
    facts.pid = otherPid;
    return facts;
}

// The restart field keeps its default, and the rows expect a restart from it. minDelayMs is a
// lower bound on the wait: with 500 a first quick end waits 500 ms instead of none, while a rule's
// wait of 2000 ms stays 2000.
Facts crash(qint64 minDelayMs = 0)
{
    Facts facts;
    facts.way = appstate::LastEnd::Way::Signal;
    facts.code = 11;
    facts.minDelayMs = minDelayMs;
    return facts;
}

// The end of a process that was asked to end.
Facts terminated()
{
    // The way is the same as in crash(), and the code differs. What makes this end an asked one is
    // the state of the record, not these facts.
    Facts facts;
    facts.way = appstate::LastEnd::Way::Signal;
    facts.code = 15;
    return facts;
}

// forgetCleanExit keeps its default, so exitedWith(0, false) is expected to end in Effect::Forget.
// Wrap it in endKept() for a program whose record must stay.
Facts exitedWith(int code, bool restart)
{
    Facts facts;
    facts.way = appstate::LastEnd::Way::Exit;
    facts.code = code;
    facts.restart = restart;
    return facts;
}

// An end that a defined program's rule does not restart: its record stays, however it ended.
Facts endKept(Facts facts)
{
    // The argument is a copy, so the caller's facts stay as they were and a helper's result can be
    // passed directly.
    facts.restart = false;
    facts.forgetCleanExit = false;
    return facts;
}

// The reason becomes the failure text of the record. The way of ending is left unset, because no
// process ran that could end: a first failed start is described with "end -".
Facts failedStart(qint64 minDelayMs = 0)
{
    Facts facts;
    facts.reason = notFound;
    facts.minDelayMs = minDelayMs;
    return facts;
}

// No code is set, so the rows expect the default 0, as in "end frozen 0 at 200".
Facts frozen()
{
    Facts facts;
    facts.way = appstate::LastEnd::Way::Frozen;
    return facts;
}

// For a stop or a restart this says there is nothing to end. The record then goes directly to
// Stopped on a stop, without Stopping and without Effect::Stop.
Facts noProcess()
{
    Facts facts;
    facts.hasProcess = false;
    return facts;
}

// A record taken through a short life, each event at its own moment.
class Story
{
public:
    // The step that apply() returns is dropped, so no effect is carried out: after a crash that
    // asks for a new start, the story must send StartMade and Started itself. Moments are passed
    // on unchecked, so callers give them in rising order.
    Story& then(Event event, qint64 ms, const Facts& facts = {})
    {
        lifecycle::apply(run, event, at(ms), rules, facts);
        return *this;
    }
    // Leaves the start under way: it is counted in starts, but there is no pid yet. Rows use it to
    // let another event arrive before Started.
    Story& made(qint64 ms) { return then(Event::StartMade, ms); }
    // The process is known here but not yet reported as running, so a record made with made() and
    // spawned() is still Starting.
    Story& spawned(qint64 ms) { return then(Event::Spawned, ms, ownProcess()); }
    // StartMade comes first because it counts the start; Started then brings the process. Both
    // happen at the same moment, so start(100) gives a record that is up since 100.
    Story& start(qint64 ms) { return made(ms).then(Event::Started, ms, ownProcess()); }
    Story& failStart(qint64 ms) { return made(ms).then(Event::StartFailed, ms, failedStart()); }
    // The leading :: is needed: inside the class the plain name finds this method and not the
    // function that builds the facts.
    Story& crash(qint64 ms) { return then(Event::Ended, ms, ::crash()); }
    Story& stop(qint64 ms) { return then(Event::StopAsked, ms); }
    Story& restart(qint64 ms) { return then(Event::RestartAsked, ms); }
    // Returns a copy, so a record stays valid after the temporary Story of a table row is gone,
    // and rows do not share one.
    RunRecord record() const { return run; }

private:
    RunRecord run;
};

// Two quick ends: waits until 1200.
Story waiting()
{
    // The first end at 100 is restarted without a wait. The second, at 200, is 100 ms after its
    // start and the second quick one in a row, so it waits 1000 ms: 200 + 1000 = 1200.
    return Story().start(0).crash(100).start(100).crash(200);
}

// Frozen at 100 and again at 200, soon after each start: waits until 1200.
Story frozeQuickly()
{
    // Unhealthy stands in for Ended here: the step answers with Effect::Kill and the record moves
    // on at once, so no Ended follows. The quick count and the wait come out as in waiting().
    return Story().start(0).then(Event::Unhealthy, 100, frozen()).start(100).then(Event::Unhealthy, 200, frozen());
}

// Stopped by the user at 1000, ended at 1500.
Story stoppedByUser()
{
    // The order matters: the stop moves the record to Stopping, and from there the end leads to
    // Stopped instead of a new start.
    return Story().start(0).stop(1000).then(Event::Ended, 1500, terminated());
}

// Ended normally at 5000, and its rule does not restart it.
Story exited()
{
    // This end is answered with Effect::Forget. Story ignores effects, so the record is still
    // there and the tests can send it further events.
    return Story().start(0).then(Event::Ended, 5000, exitedWith(0, false));
}

// Exited with code 3 at 5000, and its rule does not restart it: a failure that stays shown.
Story exitedInError()
{
    // The code other than 0 keeps the record: the step answers with Effect::None where exited()
    // gets Effect::Forget.
    return Story().start(0).then(Event::Ended, 5000, exitedWith(3, false));
}

QString wayName(appstate::LastEnd::Way way)
{
    // There is no default label, so a compiler that checks enum switches can point out a new way
    // that has no name here. The "?" after the switch is for values outside the enum.
    switch (way) {
    case appstate::LastEnd::Way::None:
        return "none";
    case appstate::LastEnd::Way::Exit:
        return "exit";
    case appstate::LastEnd::Way::Signal:
        return "signal";
    case appstate::LastEnd::Way::Frozen:
        return "frozen";
    case appstate::LastEnd::Way::Dropped:
        return "dropped";
    case appstate::LastEnd::Way::Gone:
        return "gone";
    case appstate::LastEnd::Way::Unresponsive:
        return "unresponsive";
    case appstate::LastEnd::Way::Exception:
        return "exception";
    }
    return "?";
}

// The fields of a record a step may change, in one line:
//   "pid 4242/777, up 0, next 1200, end signal 11 at 200, starts 2, quick 2, failure 'not found', restart asked"
// pid/start time (the start time only when known), times in ms after the
// start of the clocks, "-" for none; failure and restart asked only when set.
QString describe(const RunRecord& run)
{
    // Rows compare the whole line, so order, spacing and separators are part of each expected
    // text. The state, the crash count and the shown next start are not in it; the tests compare
    // those on their own.
    QStringList parts;
    // A pid of 0 means no process. A start time of 0 means it is not known, as for an instance
    // that was merely seen in the process list.
    if (run.pid == 0)
        parts << "pid -";
    else if (run.startTime == 0)
        parts << QString("pid %1").arg(run.pid);
    else
        parts << QString("pid %1/%2").arg(run.pid).arg(run.startTime);
    parts << "up " + moment(run.upSince);
    // Any negative number means no wait, while 0 is a real moment: the start of the clocks.
    parts << "next " + (run.nextStartMs < 0 ? QStringLiteral("-") : QString::number(run.nextStartMs));
    // Without an end, the code and the moment have no meaning and are left out, so such a record
    // reads "end -".
    if (run.lastEnd.way == appstate::LastEnd::Way::None)
        parts << "end -";
    else
        parts << QString("end %1 %2 at %3")
                     .arg(wayName(run.lastEnd.way))
                     .arg(run.lastEnd.code)
                     .arg(moment(run.lastEnd.when));
    // starts counts the starts made, failed ones included, while quick counts quick ends in a row
    // and can fall back to 0.
    parts << QString("starts %1").arg(run.starts) << QString("quick %1").arg(run.history.quickEnds);
    if (!run.failure.isEmpty())
        parts << QString("failure '%1'").arg(run.failure);
    // This flag marks a stop that is to be followed by a start. It is set by a restart or start
    // request and taken back by a later stop.
    if (run.startAfterStop)
        parts << "restart asked";
    return parts.join(", ");
}

// What the window and the status page show of a record.
QString shown(const RunRecord& run)
{
    // brokenRule() compares this text before and after a step to check Step::changed. The quick
    // count, the crash count and the restart flag are left out, so a step may change those and
    // still say that nothing shown changed.
    return QStringList{
        appstate::runStateName(run.state),
        QString::number(run.pid),
        "up " + moment(run.upSince),
        "last start " + moment(run.lastStart),
        "next " + moment(run.nextStart),
        "failure " + run.failure,
        QString("end %1 %2 at %3").arg(wayName(run.lastEnd.way)).arg(run.lastEnd.code).arg(moment(run.lastEnd.when)),
        QString("starts %1").arg(run.starts)}
        .join("; ");
}

// In these states the program is down, or going down, on purpose or for good. Seeing a process,
// losing it or a due time must not start it; a request by the user still can.
bool isHeld(RunState state)
{
    return state == RunState::Stopped || state == RunState::Stopping || state == RunState::Exited;
}

// Every value of each enum, in order: the names end where the enum does.
QVector<RunState> allStates()
{
    // A new state with a name joins the tests without a change here. This relies on runStateName()
    // giving an empty text past the last state and on no state in between having an empty name.
    QVector<RunState> states;
    for (int i = 0; !appstate::runStateName(RunState(i)).isEmpty(); ++i)
        states << RunState(i);
    return states;
}

QVector<Event> allEvents()
{
    // The names are C strings, so their text must be compared, not their pointers. The name "?"
    // marks the first value past the enum.
    QVector<Event> events;
    for (int i = 0; qstrcmp(lifecycle::eventName(Event(i)), "?") != 0; ++i)
        events << Event(i);
    return events;
}

// Records a program may really be in, for each state.
QVector<QPair<QString, RunRecord>> recordsIn(RunState state)
{
    // The text of each pair becomes part of a row's name. A new state needs its own case: an empty
    // list adds no rows, so the state would go untested without a failure.
    switch (state) {
    // In the third record the instance is seen at 300 while the wait until 1200 stays in place, so
    // a running program with a pending wait is covered too.
    case RunState::Running:
        return {
            {"its own process", Story().start(0).record()},
            {"another instance", Story().then(Event::SeenRunning, 0, otherInstance()).record()},
            {"another instance while a wait holds", waiting().then(Event::SeenRunning, 300, otherInstance()).record()}};
    // Starting covers several situations: a fresh record, a start with no pid yet, a known process
    // that is not yet reported as running, and a crash whose restart has no wait.
    case RunState::Starting:
        return {{"never started", Story().record()},
                {"start made", Story().made(0).record()},
                {"spawned", Story().made(0).spawned(0).record()},
                {"after a crash", Story().start(0).crash(100).record()}};
    // Both records wait until 1200, one after ends and one after kills, so the later test moments
    // 500 and 60000 fall inside and after the wait.
    case RunState::Waiting:
        return {{"after quick ends", waiting().record()}, {"after quick freezes", frozeQuickly().record()}};
    // The first failure is retried without a wait and holds no next start. The second, at 10,
    // waits 1000 ms, until 1010.
    case RunState::Failed:
        return {{"first failed start", Story().failStart(0).record()},
                {"failed start with a wait", Story().failStart(0).failStart(10).record()}};
    // The records differ in what should follow the end: nothing after a stop, a new start after a
    // restart. The third has a process that was spawned but never reported as started.
    case RunState::Stopping:
        return {{"stop asked", Story().start(0).stop(100).record()},
                {"restart asked", Story().start(0).restart(100).record()},
                {"stop asked while starting", Story().made(0).spawned(0).stop(5).record()}};
    // Two ways lead here: through Stopping and an end, or directly when there was no process to
    // end.
    case RunState::Stopped:
        return {{"stopped after its end", stoppedByUser().record()},
                {"stopped while waiting", waiting().then(Event::StopAsked, 300, noProcess()).record()}};
    case RunState::Exited:
        return {{"ended for good", exited().record()}, {"ended in error", exitedInError().record()}};
    }
    return {};
}

// What a kind may tell with each event.
QVector<Facts> factsFor(Event event)
{
    // A new event needs a case: an empty list makes everyStateAndEventKeepsTheRules() fail, so a
    // forgotten event is noticed.
    switch (event) {
    case Event::StartMade:
    case Event::Vanished:
    case Event::Due:
        return {Facts()};
    case Event::Spawned:
    case Event::Started:
        return {ownProcess()};
    // The two variants tell a step that matches the pid it knows from one that meets a foreign
    // process.
    case Event::SeenRunning:
        return {ownPidSeen(), otherInstance()};
    case Event::StartFailed:
        return {failedStart(), failedStart(500)};
    case Event::Ended:
        // These cover the inputs that steer an end: its way and code, whether the rule restarts,
        // the shortest wait, and whether a clean exit is forgotten.
        return {crash(),
                crash(500),
                exitedWith(0, false),
                exitedWith(0, true),
                exitedWith(3, false),
                endKept(exitedWith(0, false)),
                endKept(::crash())};
    // Both answers to "is there a process" are tried in each state, because it is a fact from the
    // caller and not something read from the record.
    case Event::StopAsked:
    case Event::StartAsked:
    case Event::RestartAsked:
        return {Facts(), noProcess()};
    case Event::Unhealthy:
        return {frozen()};
    }
    return {};
}

// The first rule of the table that a step breaks, or nothing.
QString brokenRule(const RunRecord& before, Event event, const Facts& facts, const lifecycle::Now& now,
                   const lifecycle::Step& step, const RunRecord& after)
{
    // Starting is an effect for the caller, separate from the next state: a due program can get
    // StartNow while it still says Waiting.
    const bool startsIt = step.effect == Effect::StartNow || step.effect == Effect::StartLater;
    // Kill belongs here because it is followed by a start: its delay is the time until that start,
    // not until the kill.
    const bool waits = step.effect == Effect::StartLater || step.effect == Effect::Kill;
    // Comes first, since the rules below make sense only for a state that exists.
    if (!allStates().contains(step.next))
        return "the next state is none of the states";
    // The step and the record both carry the state. A caller may read either, so they must agree.
    if (step.next != after.state)
        return "the step names another state than the record's";
    // A negative number must go with an invalid date, or the display would show a start that is
    // not planned.
    if (after.nextStart != (after.nextStartMs < 0 ? QDateTime() : utcAt(after.nextStartMs)))
        return "the shown next start is another moment than the wait";
    if (waits && step.delayMs < 0)
        return "a negative wait";
    if (!waits && step.delayMs != 0)
        return "a delay without a start to delay";
    // At 500 a record that waits until 1200 must answer 700. A delay of 0 is left out, because a
    // start without a wait may leave no moment in the record, as after a first failed start.
    if (waits && step.delayMs > 0 && after.nextStartMs != now.ms + step.delayMs)
        return "the record waits another time than the step says";
    // Applies to a wait this step has set. An older one may well lie in the past: at 60000 a
    // record can still hold 1200. A negative number means the wait was cleared and is fine.
    if (after.nextStartMs != before.nextStartMs && after.nextStartMs >= 0 && after.nextStartMs < now.ms)
        return "a wait set in the past";
    // StartNow is exempt: when the user starts a waiting program its wait is cleared at once, but
    // it stays Waiting until StartMade.
    if (after.state == RunState::Waiting && step.effect != Effect::StartNow && after.nextStartMs < 0)
        return "waiting for no time";
    // These three events come from the clock or the process list, not from the user, so they must
    // leave a held program as it is.
    if (isHeld(before.state) && (event == Event::Due || event == Event::SeenRunning || event == Event::Vanished)) {
        if (startsIt)
            return "a held program is started";
        if (after.state != before.state)
            return "a held program left its state";
    }
    // Limited to the two events that report a process, because those are the ones that bring the
    // pid.
    if (after.state == RunState::Running && (event == Event::Started || event == Event::SeenRunning) && after.pid == 0)
        return "running without a pid";
    if (after.state == RunState::Running && !after.upSince.isValid())
        return "running without an up-since";
    // The check uses the caller's facts, not the record's pid, since the caller is the one who
    // would have to end the process.
    if (step.effect == Effect::Stop && !facts.hasProcess)
        return "a stop without a process to end";
    if (step.effect == Effect::Stop && event != Event::StopAsked && event != Event::RestartAsked)
        return "a stop nobody asked for";
    if (step.effect == Effect::Kill && event != Event::Unhealthy)
        return "a healthy program killed";
    if (step.effect == Effect::Forget && after.state != RunState::Exited)
        return "forgotten while not exited";
    // Both parts are needed: a frozen process is also noted with code 0, and that is not a clean
    // exit.
    const bool cleanExit = facts.way == appstate::LastEnd::Way::Exit && facts.code == 0;
    // Together with the next rule this works in both directions: no Forget without a clean exit
    // that may be forgotten, and no such exit without Forget at the moment the record becomes
    // Exited.
    if (step.effect == Effect::Forget && !(cleanExit && facts.forgetCleanExit))
        return "forgotten after an end in error, or by a kind that keeps its records";
    if (after.state == RunState::Exited && before.state != RunState::Exited && cleanExit && facts.forgetCleanExit &&
        step.effect != Effect::Forget)
        return "a clean exit not forgotten";
    // A failed start counts as an end because it too must leave no process. Vanished counts only
    // from Running: in a held state the lost instance was never taken into the record.
    const bool ended = event == Event::Ended || event == Event::Unhealthy || event == Event::StartFailed ||
                       (event == Event::Vanished && before.state == RunState::Running);
    // The pid, its start time and the up-since describe one process and must be cleared together,
    // or a later event could be matched against a process that is gone.
    if (ended && (after.pid != 0 || after.startTime != 0 || after.upSince.isValid()))
        return "an end leaves a process behind";
    // -1 means no start is open. A value left here would let the same run be counted by a second
    // end.
    if (ended && after.startedAtMs != -1)
        return "an end leaves its start behind, to be ended again";
    // A failed start is left out because no process ended; its reason goes into failure, and the
    // last real end stays noted.
    if (ended && event != Event::StartFailed && after.lastEnd.when != now.utc)
        return "an end not noted";
    // A start that follows at once shows itself (StartMade).
    if (!step.changed && step.effect != Effect::StartNow && shown(after) != shown(before))
        return "what is shown changed, and the step says nothing did";
    return QString();
}

} // namespace

// Qt Test runs each private slot without the suffix once per row of the _data slot with the same
// name. Rows hold copies of records, so they share no state and can run alone or in any order.
class TestLifecycle : public QObject
{
    Q_OBJECT

private slots:
    // Each row streams its values in the order of the columns below, and the types must match
    // exactly. Both times are int because the rows write plain int literals; oneEvent() widens
    // them.
    void oneEvent_data()
    {
        QTest::addColumn<RunRecord>("before");
        QTest::addColumn<Event>("event");
        QTest::addColumn<int>("atMs");
        QTest::addColumn<Facts>("facts");
        QTest::addColumn<RunState>("next");
        QTest::addColumn<Effect>("effect");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<QString>("record"); // see describe()

        using S = RunState;
        using E = Effect;

        // Ends and the restart rule.
        QTest::newRow("a crash restarts at once")
            << Story().start(0).record() << Event::Ended << 5000 << crash() << S::Starting << E::StartNow << 0
            << "pid -, up -, next -, end signal 11 at 5000, starts 1, quick 1";
        // The earlier crash at 100 makes this the second quick end in a row, and the wait counts
        // from the end: 200 + 1000 = 1200.
        QTest::newRow("a second quick end waits 1 s")
            << Story().start(0).crash(100).start(100).record() << Event::Ended << 200 << crash() << S::Waiting
            << E::StartLater << 1000 << "pid -, up -, next 1200, end signal 11 at 200, starts 2, quick 2";
        // waiting() brings two quick ends and this run lasts 100 ms, so the count becomes 3: 1300
        // + 2000 = 3300.
        QTest::newRow("a third quick end waits 2 s")
            << waiting().start(1200).record() << Event::Ended << 1300 << crash() << S::Waiting << E::StartLater << 2000
            << "pid -, up -, next 3300, end signal 11 at 1300, starts 3, quick 3";
        // The run lasts from 25000 to 25100, which is quick, although the program was first
        // started 25 s earlier. Measured from the first start it would look like a long run.
        QTest::newRow("a quick end counts from the latest start, not the first")
            << Story().start(0).crash(100).start(25000).record() << Event::Ended << 25100 << crash() << S::Waiting
            << E::StartLater << 1000 << "pid -, up -, next 26100, end signal 11 at 25100, starts 2, quick 2";
        // The run lasts 30000 ms, from 1200 to 31200. That clears the two earlier quick ends, so
        // there is no wait.
        QTest::newRow("an end after a long run forgets earlier quick ends")
            << waiting().start(1200).record() << Event::Ended << 31200 << crash() << S::Starting << E::StartNow << 0
            << "pid -, up -, next -, end signal 11 at 31200, starts 3, quick 0";
        // The rule alone would restart a first quick end at once. The larger of 0 and 500 applies,
        // and with a wait the state is Waiting instead of Starting.
        QTest::newRow("the kind's shortest wait holds")
            << Story().start(0).record() << Event::Ended << 5000 << crash(500) << S::Waiting << E::StartLater << 500
            << "pid -, up -, next 5500, end signal 11 at 5000, starts 1, quick 1";
        // The larger of 2000 and 500 applies; the two are not added up.
        QTest::newRow("the rule's longer wait beats the kind's shortest")
            << waiting().start(1200).record() << Event::Ended << 1300 << crash(500) << S::Waiting << E::StartLater
            << 2000 << "pid -, up -, next 3300, end signal 11 at 1300, starts 3, quick 3";
        QTest::newRow("a normal end the rule restarts counts like a crash")
            << Story().start(0).record() << Event::Ended << 5000 << exitedWith(3, true) << S::Starting << E::StartNow
            << 0 << "pid -, up -, next -, end exit 3 at 5000, starts 1, quick 1";
        // The quick count stays 0 although 5000 ms is a quick run in the row before: an end
        // without a restart is not counted.
        QTest::newRow("a normal end the rule does not restart is Exited and forgotten")
            << Story().start(0).record() << Event::Ended << 5000 << exitedWith(0, false) << S::Exited << E::Forget << 0
            << "pid -, up -, next -, end exit 0 at 5000, starts 1, quick 0";
        QTest::newRow("an exit with an error the rule does not restart stays, Exited")
            << Story().start(0).record() << Event::Ended << 5000 << exitedWith(3, false) << S::Exited << E::None << 0
            << "pid -, up -, next -, end exit 3 at 5000, starts 1, quick 0";
        // The two quick ends from waiting() stay as they were, neither raised by this short run
        // nor cleared.
        QTest::newRow("an exit with an error after quick ends stays, Exited, and waits for nothing")
            << waiting().start(1200).record() << Event::Ended << 1300 << exitedWith(1, false) << S::Exited << E::None
            << 0 << "pid -, up -, next -, end exit 1 at 1300, starts 3, quick 2";
        QTest::newRow("a clean exit of a program whose kind keeps it stays, Exited")
            << Story().start(0).record() << Event::Ended << 5000 << endKept(exitedWith(0, false)) << S::Exited
            << E::None << 0 << "pid -, up -, next -, end exit 0 at 5000, starts 1, quick 0";
        QTest::newRow("an end by a signal the rule does not restart stays, Exited")
            << Story().start(0).record() << Event::Ended << 5000 << endKept(crash()) << S::Exited << E::None << 0
            << "pid -, up -, next -, end signal 11 at 5000, starts 1, quick 0";
        // The state is still Exited: the step tells the caller to start, and the record moves on
        // when StartMade arrives. The same holds for the other rows that end in StartNow from a
        // resting state.
        QTest::newRow("a program that exited with an error is started by the user's start")
            << exitedInError().record() << Event::StartAsked << 9000 << Facts() << S::Exited << E::StartNow << 0
            << "pid -, up -, next -, end exit 3 at 5000, starts 1, quick 0";
        QTest::newRow("a program that exited with an error is started by the user's restart")
            << exitedInError().record() << Event::RestartAsked << 9000 << noProcess() << S::Exited << E::StartNow << 0
            << "pid -, up -, next -, end exit 3 at 5000, starts 1, quick 0";
        QTest::newRow("a program that exited with an error and is started again runs")
            << exitedInError().made(9000).record() << Event::Started << 9000 << ownProcess() << S::Running << E::None
            << 0 << "pid 4242/777, up 9000, next -, end exit 3 at 5000, starts 2, quick 0";
        // The delay is what is left of the wait, 1200 - 700 = 500, and the moment itself does not
        // move.
        QTest::newRow("a waiting program is not started before its time")
            << waiting().record() << Event::Due << 700 << Facts() << S::Waiting << E::StartLater << 500
            << "pid -, up -, next 1200, end signal 11 at 200, starts 2, quick 2";
        // The wait ends at exactly 1200, not after it. The step leaves the moment in the record.
        QTest::newRow("a waiting program is started at its time")
            << waiting().record() << Event::Due << 1200 << Facts() << S::Waiting << E::StartNow << 0
            << "pid -, up -, next 1200, end signal 11 at 200, starts 2, quick 2";

        // Starts that fail.
        QTest::newRow("a start that fails is retried, the first time without a wait")
            << Story().made(0).record() << Event::StartFailed << 10 << failedStart() << S::Failed << E::StartLater << 0
            << "pid -, up -, next -, end -, starts 1, quick 1, failure 'not found'";
        // The count goes from 1 to 2, so the wait is 1000 ms from the failure: 20 + 1000 = 1020.
        QTest::newRow("a second start that fails waits 1 s and stays Failed")
            << Story().failStart(0).made(10).record() << Event::StartFailed << 20 << failedStart() << S::Failed
            << E::StartLater << 1000 << "pid -, up -, next 1020, end -, starts 2, quick 2, failure 'not found'";
        QTest::newRow("a start that fails waits at least the kind's shortest wait")
            << Story().made(0).record() << Event::StartFailed << 10 << failedStart(500) << S::Failed << E::StartLater
            << 500 << "pid -, up -, next 510, end -, starts 1, quick 1, failure 'not found'";
        // The second failure at 10 set the wait to 1010, so 1010 - 500 = 510 ms are left.
        QTest::newRow("a failed start is not retried before its time")
            << Story().failStart(0).failStart(10).record() << Event::Due << 500 << Facts() << S::Failed << E::StartLater
            << 510 << "pid -, up -, next 1010, end -, starts 2, quick 2, failure 'not found'";
        QTest::newRow("a failed start is retried at its time")
            << Story().failStart(0).failStart(10).record() << Event::Due << 1010 << Facts() << S::Failed << E::StartNow
            << 0 << "pid -, up -, next 1010, end -, starts 2, quick 2, failure 'not found'";
        // A moment long past gives a delay of 0, not a negative one.
        QTest::newRow("a failed start is retried after its time")
            << Story().failStart(0).failStart(10).record() << Event::Due << 60000 << Facts() << S::Failed << E::StartNow
            << 0 << "pid -, up -, next 1010, end -, starts 2, quick 2, failure 'not found'";
        // The failure text goes, but the quick count of 1 stays: having started is no proof yet
        // that the program keeps running.
        QTest::newRow("a start that runs clears the failure of the one before")
            << Story().failStart(0).made(1000).record() << Event::Started << 1000 << ownProcess() << S::Running
            << E::None << 0 << "pid 4242/777, up 1000, next -, end -, starts 2, quick 1";

        // The user's stop.
        QTest::newRow("a stop asked of a running program ends its process")
            << Story().start(0).record() << Event::StopAsked << 1000 << Facts() << S::Stopping << E::Stop << 0
            << "pid 4242/777, up 0, next -, end -, starts 1, quick 0";
        QTest::newRow("a program stopped by the user is not started when it ends")
            << Story().start(0).stop(1000).record() << Event::Ended << 1500 << terminated() << S::Stopped << E::None
            << 0 << "pid -, up -, next -, end signal 15 at 1500, starts 1, quick 0";
        QTest::newRow("a program stopped by the user is not started when due")
            << stoppedByUser().record() << Event::Due << 60000 << Facts() << S::Stopped << E::None << 0
            << "pid -, up -, next -, end signal 15 at 1500, starts 1, quick 0";
        // The wait is dropped, but the two quick ends are kept. It is a later start by the user
        // that clears them.
        QTest::newRow("a stop of a waiting program holds it without a process to end")
            << waiting().record() << Event::StopAsked << 500 << noProcess() << S::Stopped << E::None << 0
            << "pid -, up -, next -, end signal 11 at 200, starts 2, quick 2";
        // The pid must be taken into the record even now, since this is the process that still has
        // to end. The state must not jump to Running, or the stop would be lost.
        QTest::newRow("a process started while it is being stopped stays stopping")
            << Story().made(0).stop(5).record() << Event::Started << 10 << ownProcess() << S::Stopping << E::None << 0
            << "pid 4242/777, up 10, next -, end -, starts 1, quick 0";
        // The reason is still noted for display, but the failure is not counted as quick and no
        // retry is planned.
        QTest::newRow("a start that fails after a stop leaves it stopped")
            << Story().made(0).stop(5).record() << Event::StartFailed << 10 << failedStart() << S::Stopped << E::None
            << 0 << "pid -, up -, next -, end -, starts 1, quick 0, failure 'not found'";
        QTest::newRow("a start that fails after a stop that found no process leaves it stopped")
            << Story().made(0).then(Event::StopAsked, 5, noProcess()).record() << Event::StartFailed << 10
            << failedStart() << S::Stopped << E::None << 0
            << "pid -, up -, next -, end -, starts 1, quick 0, failure 'not found'";

        // The user's start and restart.
        QTest::newRow("a restart asked while running stops it and forgives earlier quick ends")
            << Story().start(0).crash(100).start(100).record() << Event::RestartAsked << 600 << Facts() << S::Stopping
            << E::Stop << 0 << "pid 4242/777, up 100, next -, end signal 11 at 100, starts 2, quick 0, restart asked";
        // The run from 100 to 700 is short and would count as quick, with a wait. As the end was
        // asked for, the count stays 0 and the start follows at once.
        QTest::newRow("a restart asked while running starts at once when it ends, counting no quick end")
            << Story().start(0).crash(100).start(100).restart(600).record() << Event::Ended << 700 << terminated()
            << S::Starting << E::StartNow << 0 << "pid -, up -, next -, end signal 15 at 700, starts 2, quick 0";
        // The latest request wins: the stop at 600 takes back the flag that the restart at 500 had
        // set.
        QTest::newRow("a stop asked after a restart cancels the restart")
            << Story().start(0).restart(500).stop(600).record() << Event::Ended << 700 << terminated() << S::Stopped
            << E::None << 0 << "pid -, up -, next -, end signal 15 at 700, starts 1, quick 0";
        // The process is already on its way out, so no second stop is sent. The flag alone makes
        // the coming end start the program again.
        QTest::newRow("a start asked while stopping starts it once it has ended")
            << Story().start(0).stop(500).record() << Event::StartAsked << 600 << Facts() << S::Stopping << E::None << 0
            << "pid 4242/777, up 0, next -, end -, starts 1, quick 0, restart asked";
        QTest::newRow("a start asked of a stopped program starts it and forgives earlier quick ends")
            << waiting().then(Event::StopAsked, 300, noProcess()).record() << Event::StartAsked << 5000 << Facts()
            << S::Stopped << E::StartNow << 0 << "pid -, up -, next -, end signal 11 at 200, starts 2, quick 0";
        // The request clears both the wait until 1200 and the quick count, so an end soon after
        // this start is treated as a first one.
        QTest::newRow("a start asked of a waiting program starts it at once")
            << waiting().record() << Event::StartAsked << 500 << Facts() << S::Waiting << E::StartNow << 0
            << "pid -, up -, next -, end signal 11 at 200, starts 2, quick 0";
        QTest::newRow("a start asked of a running program changes nothing")
            << Story().start(0).record() << Event::StartAsked << 500 << Facts() << S::Running << E::None << 0
            << "pid 4242/777, up 0, next -, end -, starts 1, quick 0";
        QTest::newRow("a restart asked of a stopped program starts it")
            << stoppedByUser().record() << Event::RestartAsked << 5000 << noProcess() << S::Stopped << E::StartNow << 0
            << "pid -, up -, next -, end signal 15 at 1500, starts 1, quick 0";
        // The user's last word was a start: a start that fails is retried as any other.
        QTest::newRow("a restart asked while its start was under way is retried when that start fails")
            << Story().made(0).restart(5).record() << Event::StartFailed << 10 << failedStart() << S::Failed
            << E::StartLater << 0 << "pid -, up -, next -, end -, starts 1, quick 1, failure 'not found'";

        // Clients that fail their check.
        QTest::newRow("an unhealthy client is killed and started again at once")
            << Story().start(0).record() << Event::Unhealthy << 20000 << frozen() << S::Starting << E::Kill << 0
            << "pid -, up -, next -, end frozen 0 at 20000, starts 1, quick 0";
        // The kill itself is immediate; the 1000 ms are the wait before the next start: 200 + 1000
        // = 1200.
        QTest::newRow("a client that keeps freezing soon after its start is killed and waits")
            << Story().start(0).then(Event::Unhealthy, 100, frozen()).start(100).record() << Event::Unhealthy << 200
            << frozen() << S::Waiting << E::Kill << 1000
            << "pid -, up -, next 1200, end frozen 0 at 200, starts 2, quick 2";
        // Its polite stop went unanswered: the frozen process must still go
        // before a new one starts.
        QTest::newRow("an unhealthy client whose restart was asked is killed, then started at once")
            << Story().start(0).restart(500).record() << Event::Unhealthy << 20000 << frozen() << S::Starting << E::Kill
            << 0 << "pid -, up -, next -, end frozen 0 at 20000, starts 1, quick 0";

        // Processes seen in the process list, and gone from it.
        QTest::newRow("a tracked program's own process seen running has run since its start")
            << Story().made(1000).spawned(1000).record() << Event::SeenRunning << 3000 << ownPidSeen() << S::Running
            << E::None << 0 << "pid 4242/777, up 1000, next -, end -, starts 1, quick 0";
        // The pid matches the one in the record, so the up-since stays 0 and does not move to
        // 3000.
        QTest::newRow("its own process seen running again changes nothing")
            << Story().start(0).record() << Event::SeenRunning << 3000 << ownPidSeen() << S::Running << E::None << 0
            << "pid 4242/777, up 0, next -, end -, starts 1, quick 0";
        // starts stays 0, because no start was made for this process.
        QTest::newRow("another instance seen running takes its pid")
            << Story().record() << Event::SeenRunning << 2000 << otherInstance() << S::Running << E::None << 0
            << "pid 5151, up 2000, next -, end -, starts 0, quick 0";
        // The pid differs from 4242, so the known start time is dropped and the up-since is the
        // moment it was seen, 2000, not the start at 0.
        QTest::newRow("another instance seen in place of its own process is not taken for its own")
            << Story().made(0).spawned(0).record() << Event::SeenRunning << 2000 << otherInstance() << S::Running
            << E::None << 0 << "pid 5151, up 2000, next -, end -, starts 1, quick 0";
        QTest::newRow("another instance seen while it waits runs, and the wait is kept for when it goes")
            << waiting().record() << Event::SeenRunning << 500 << otherInstance() << S::Running << E::None << 0
            << "pid 5151, up 500, next 1200, end signal 11 at 200, starts 2, quick 2";
        // The run of 5000 ms is not counted as a quick end, unlike a crash after the same time.
        QTest::newRow("a vanished instance starts again at once")
            << Story().then(Event::SeenRunning, 0, otherInstance()).record() << Event::Vanished << 5000 << Facts()
            << S::Starting << E::StartNow << 0 << "pid -, up -, next -, end gone 0 at 5000, starts 0, quick 0";
        // The wait until 1200 outlived the instance: 1200 - 800 = 400 ms are left.
        QTest::newRow("a vanished instance waits for a wait that still holds")
            << waiting().then(Event::SeenRunning, 500, otherInstance()).record() << Event::Vanished << 800 << Facts()
            << S::Waiting << E::StartLater << 400 << "pid -, up -, next 1200, end gone 0 at 800, starts 2, quick 2";

        // Held programs, and running ones.
        QTest::newRow("a running program is not started again when due")
            << Story().start(0).record() << Event::Due << 60000 << Facts() << S::Running << E::None << 0
            << "pid 4242/777, up 0, next -, end -, starts 1, quick 0";
        // The foreign pid 5151 is not taken into the record, so nothing shown changes for a held
        // program.
        QTest::newRow("a stopped program seen running stays stopped")
            << stoppedByUser().record() << Event::SeenRunning << 5000 << otherInstance() << S::Stopped << E::None << 0
            << "pid -, up -, next -, end signal 15 at 1500, starts 1, quick 0";
        // The record keeps 4242, the process whose end it is waiting for. Taking 5151 would lose
        // track of it.
        QTest::newRow("a stopping program seen running stays stopping")
            << Story().start(0).stop(1000).record() << Event::SeenRunning << 1200 << otherInstance() << S::Stopping
            << E::None << 0 << "pid 4242/777, up 0, next -, end -, starts 1, quick 0";
        QTest::newRow("a stopped program's vanished instance starts nothing")
            << stoppedByUser().record() << Event::Vanished << 5000 << Facts() << S::Stopped << E::None << 0
            << "pid -, up -, next -, end signal 15 at 1500, starts 1, quick 0";
        QTest::newRow("an exited program seen running stays exited")
            << exited().record() << Event::SeenRunning << 6000 << otherInstance() << S::Exited << E::None << 0
            << "pid -, up -, next -, end exit 0 at 5000, starts 1, quick 0";
        QTest::newRow("an exited program is not started when due")
            << exited().record() << Event::Due << 60000 << Facts() << S::Exited << E::None << 0
            << "pid -, up -, next -, end exit 0 at 5000, starts 1, quick 0";
        QTest::newRow("a program that exited with an error is not started when due")
            << exitedInError().record() << Event::Due << 60000 << Facts() << S::Exited << E::None << 0
            << "pid -, up -, next -, end exit 3 at 5000, starts 1, quick 0";
    }

    void oneEvent()
    {
        QFETCH(RunRecord, before);
        QFETCH(Event, event);
        QFETCH(int, atMs);
        QFETCH(Facts, facts);
        QFETCH(RunState, next);
        QFETCH(Effect, effect);
        QFETCH(int, delayMs);
        QFETCH(QString, record);

        // The step changes the record in place, so it works on a copy of the row's value.
        RunRecord run = before;
        const lifecycle::Step step = lifecycle::apply(run, event, at(atMs), rules, facts);
        // Names are compared instead of enum values so that a failed row prints readable text. The
        // step and the record are checked separately because apply() reports the state in both.
        QCOMPARE(appstate::runStateName(step.next), appstate::runStateName(next));
        QCOMPARE(appstate::runStateName(run.state), appstate::runStateName(next));
        QCOMPARE(lifecycle::effectName(step.effect), lifecycle::effectName(effect));
        // QCOMPARE wants the same type on both sides, so the int of the column is widened here.
        QCOMPARE(step.delayMs, qint64(delayMs));
        QCOMPARE(describe(run), record);
        // The shown next start is the moment of the wait.
        QCOMPARE(run.nextStart, run.nextStartMs < 0 ? QDateTime() : utcAt(run.nextStartMs));
    }

    // Only an end nobody asked for, by a signal or an exception code, counts as
    // a crash; the user's stop and Tendwell's own verdicts do not.
    void crashesCountOnlyUnaskedCrashes_data()
    {
        QTest::addColumn<RunRecord>("before");
        QTest::addColumn<Facts>("end");
        QTest::addColumn<int>("crashes");

        // Started at 0 and ended at 5000 in the test below, with no earlier crash, so each row
        // starts counting from 0.
        const RunRecord running = Story().start(0).record();
        Facts exception;
        exception.way = appstate::LastEnd::Way::Exception;
        // The value is above the largest 32-bit int, so the cast is needed and the stored code is
        // negative, -1073741819.
        exception.code = int(0xC0000005);
        exception.restart = true;
        Facts hung;
        // Restarted like the exception above, yet expected to count 0: being restarted does not
        // make an end a crash.
        hung.way = appstate::LastEnd::Way::Unresponsive;
        hung.code = 30;
        hung.restart = true;
        QTest::newRow("signal") << running << crash() << 1;
        QTest::newRow("exception code") << running << exception << 1;
        QTest::newRow("exit with an error") << running << exitedWith(3, true) << 0;
        QTest::newRow("window not answering") << running << hung << 0;
        // The signal is reported as in the first row, but the record is already Stopping, and that
        // decides.
        QTest::newRow("signal after the user's stop") << Story().start(0).stop(1000).record() << terminated() << 0;
        QTest::newRow("signal after the user's restart") << Story().start(0).restart(1000).record() << terminated()
                                                         << 0;
        // The crash at 100 counts 1 and the one at 5000 makes it 2, so the start in between must
        // not reset the number.
        QTest::newRow("a second crash adds to the first") << Story().start(0).crash(100).start(200).record()
                                                          << crash() << 2;
    }

    void crashesCountOnlyUnaskedCrashes()
    {
        QFETCH(RunRecord, before);
        QFETCH(Facts, end);
        QFETCH(int, crashes);
        RunRecord run = before;
        // All rows end at the same moment, so the count depends on the record and the facts alone.
        // The returned step is not needed.
        lifecycle::apply(run, Event::Ended, at(5000), rules, end);
        QCOMPARE(run.crashes, crashes);
    }

    // Every event in every state, from records a program may really be in, at
    // a moment inside any wait and one long after: the answer keeps the rules
    // of brokenRule().
    void everyStateAndEventKeepsTheRules_data()
    {
        QTest::addColumn<RunState>("state");
        QTest::addColumn<RunRecord>("before");
        QTest::addColumn<Event>("event");

        // Rows are built from the enums themselves, as every state's records times every event.
        // The row's name holds all three parts, so a failure can be run again by name.
        for (RunState state : allStates())
            for (const auto& start : recordsIn(state))
                for (Event event : allEvents())
                    QTest::addRow("%s (%s), %s", qPrintable(appstate::runStateName(state)), qPrintable(start.first),
                                  lifecycle::eventName(event))
                        << state << start.second << event;
    }

    void everyStateAndEventKeepsTheRules()
    {
        QFETCH(RunState, state);
        QFETCH(RunRecord, before);
        QFETCH(Event, event);
        // Guards the table: a record listed under the wrong state in recordsIn() fails here
        // instead of testing something else than its name says.
        QCOMPARE(appstate::runStateName(before.state), appstate::runStateName(state));

        const QVector<Facts> variants = factsFor(event);
        QVERIFY(!variants.isEmpty());
        // 500 lies inside the waits until 1010 and 1200, and 60000 is past them, so both the "not
        // yet" and the "due" answers are checked.
        for (const qint64 ms : {qint64(500), qint64(60000)}) {
            for (int i = 0; i < variants.size(); ++i) {
                // Each variant gets a fresh copy. Without it the second would start from the state
                // the first one left.
                RunRecord run = before;
                const lifecycle::Now now = at(ms);
                const lifecycle::Step step = lifecycle::apply(run, event, now, rules, variants.at(i));
                const QString broken = brokenRule(before, event, variants.at(i), now, step, run);
                // The message names the moment, the variant's index in factsFor() and the whole
                // record, because the row's name holds none of them. The first broken rule ends
                // the row, so later variants are not tried.
                QVERIFY2(broken.isEmpty(), qPrintable(QString("at %1 with facts #%2: %3 (%4, %5 %6 ms; %7)")
                                                          .arg(ms)
                                                          .arg(i)
                                                          .arg(broken, appstate::runStateName(step.next),
                                                               lifecycle::effectName(step.effect))
                                                          .arg(step.delayMs)
                                                          .arg(describe(run))));
            }
        }
    }
};

// The class with Q_OBJECT stands in a .cpp file, so the generated .moc must be included after it,
// or its meta-object code would be missing when linking.
TENDWELL_CORE_TEST_MAIN(TestLifecycle)
#include "tst_lifecycle.moc"
