#include "supervision/lifecycle.h"

namespace lifecycle {
namespace {

using appstate::RunState;

// Held down by the user or done: neither the tick nor a timer starts it.
bool isHeld(RunState state)
{
    return state == RunState::Stopped || state == RunState::Stopping || state == RunState::Exited;
}

// A process of it runs (or is being started) that an end of it would concern.
bool isUp(RunState state)
{
    return state == RunState::Running || state == RunState::Starting;
}

void clearProcess(RunRecord& run)
{
    run.pid = 0;
    run.startTime = 0;
    run.upSince = QDateTime();
    run.windowSilentMs = 0;
}

void clearWait(RunRecord& run)
{
    run.nextStartMs = -1;
    run.nextStart = QDateTime();
}

// Notes how it ended and gives how long the run lasted, in ms (the
// forget-after time when its start is unknown).
qint64 recordEnd(RunRecord& run, appstate::LastEnd::Way way, int code, const Now& now,
                 const restartpolicy::Rules& rules)
{
    const qint64 upMs = run.startedAtMs < 0 ? rules.forgetAfterMs : now.ms - run.startedAtMs;
    run.lastEnd.way = way;
    run.lastEnd.code = code;
    run.lastEnd.when = now.utc;
    if (way == appstate::LastEnd::Way::Unresponsive)
        ++run.hangEnds;
    clearProcess(run);
    run.startedAtMs = -1;
    return upMs;
}

// Holds it back for `delayMs`: Waiting, or still Failed after a failed start.
void wait(RunRecord& run, qint64 delayMs, const Now& now)
{
    if (run.state != RunState::Failed)
        run.state = RunState::Waiting;
    run.nextStartMs = now.ms + delayMs;
    run.nextStart = now.utc.addMSecs(delayMs);
}

Step step(const RunRecord& run, Effect effect, qint64 delayMs = 0, bool changed = true)
{
    return Step{run.state, effect, delayMs, changed};
}

// After an end that the restart rule decides on: at once, or after a wait.
Step restartAfter(RunRecord& run, qint64 upMs, const Now& now, const restartpolicy::Rules& rules, Effect effect,
                  qint64 minDelayMs)
{
    const qint64 delayMs = qMax(minDelayMs, restartpolicy::delayAfterEnd(run.history, upMs, rules));
    if (delayMs <= 0) {
        run.state = RunState::Starting;
        return step(run, effect == Effect::Kill ? Effect::Kill : Effect::StartNow);
    }
    run.state = RunState::Starting;
    wait(run, delayMs, now);
    return step(run, effect == Effect::Kill ? Effect::Kill : Effect::StartLater, delayMs);
}

} // namespace

Step apply(RunRecord& run, Event event, const Now& now, const restartpolicy::Rules& rules, const Facts& facts)
{
    switch (event) {
    case Event::StartMade:
        ++run.starts;
        run.state = RunState::Starting;
        clearProcess(run);
        clearWait(run);
        run.startedAtMs = now.ms;
        run.lastStart = now.utc;
        run.startAfterStop = false;
        return step(run, Effect::None);

    case Event::Spawned:
    case Event::Started:
        // A stop asked while it was being started stays asked.
        if (run.state != RunState::Stopping)
            run.state = event == Event::Started ? RunState::Running : RunState::Starting;
        run.pid = facts.pid;
        run.startTime = facts.startTime;
        run.failure.clear();
        if (event == Event::Spawned)
            run.upSince = QDateTime();
        else if (!run.upSince.isValid())
            run.upSince = now.utc;
        return step(run, Effect::None);

    case Event::SeenRunning:
        if (isHeld(run.state))
            return step(run, Effect::None, 0, false);
        if (facts.pid != 0 && facts.pid == run.pid && run.startTime != 0) {
            // The very process Tendwell started: it has run since its start.
            if (run.state == RunState::Running)
                return step(run, Effect::None, 0, false);
            run.state = RunState::Running;
            run.upSince = run.lastStart;
            return step(run, Effect::None);
        }
        // An instance Tendwell did not start (or that changed its process).
        if (run.state == RunState::Running && run.pid == facts.pid)
            return step(run, Effect::None, 0, false);
        run.state = RunState::Running;
        run.pid = facts.pid;
        run.startTime = 0;
        if (!run.upSince.isValid())
            run.upSince = now.utc;
        return step(run, Effect::None);

    case Event::StartFailed: {
        // Held down, unless the user asked for a start after the stop: that
        // start is what failed, and it is retried like any other.
        const bool held = isHeld(run.state) && !(run.state == RunState::Stopping && run.startAfterStop);
        run.startedAtMs = -1;
        clearProcess(run);
        run.failure = facts.reason;
        run.startAfterStop = false;
        if (held) {
            run.state = RunState::Stopped;
            return step(run, Effect::None);
        }
        run.state = RunState::Failed;
        const qint64 delayMs = qMax(facts.minDelayMs, restartpolicy::delayAfterEnd(run.history, 0, rules));
        if (delayMs > 0)
            wait(run, delayMs, now);
        return step(run, Effect::StartLater, delayMs);
    }

    case Event::Ended:
    case Event::Unhealthy: {
        const RunState before = run.state;
        const qint64 upMs = recordEnd(run, facts.way, facts.code, now, rules);
        // A crash is an end nobody asked for, by a signal or an exception code.
        const bool asked = before == RunState::Stopping || before == RunState::Stopped;
        if (!asked && (facts.way == appstate::LastEnd::Way::Signal || facts.way == appstate::LastEnd::Way::Exception))
            ++run.crashes;
        const Effect startNow = event == Event::Unhealthy ? Effect::Kill : Effect::StartNow;
        if (before == RunState::Stopping && run.startAfterStop) {
            // A restart the user asked for: at once, and no quick end counted.
            run.startAfterStop = false;
            run.state = RunState::Starting;
            return step(run, startNow);
        }
        if (before == RunState::Stopping || before == RunState::Stopped) {
            // Ended for good; a frozen one is still ended, and not started again.
            run.state = RunState::Stopped;
            return step(run, event == Event::Unhealthy ? Effect::Kill : Effect::None);
        }
        if (event == Event::Ended && !facts.restart) {
            run.state = RunState::Exited;
            return step(run,
                        appstate::isCleanEnd(run.lastEnd) && facts.forgetCleanExit ? Effect::Forget : Effect::None);
        }
        return restartAfter(run, upMs, now, rules, event == Event::Unhealthy ? Effect::Kill : Effect::StartNow,
                            facts.minDelayMs);
    }

    case Event::Vanished:
        if (run.state != RunState::Running)
            return step(run, Effect::None, 0, false);
        recordEnd(run, appstate::LastEnd::Way::Gone, 0, now, rules);
        run.state = RunState::Starting;
        if (run.nextStartMs >= 0 && now.ms < run.nextStartMs) {
            // The wait of an earlier end still holds.
            run.state = RunState::Waiting;
            return step(run, Effect::StartLater, run.nextStartMs - now.ms);
        }
        return step(run, Effect::StartNow);

    case Event::Due:
        if (isHeld(run.state) || run.state == RunState::Running)
            return step(run, Effect::None, 0, false);
        if (run.nextStartMs >= 0 && now.ms < run.nextStartMs)
            return step(run, Effect::StartLater, run.nextStartMs - now.ms, false);
        return step(run, Effect::StartNow, 0, false);

    case Event::StopAsked:
        if (run.state == RunState::Stopped)
            return step(run, Effect::None, 0, false);
        if (run.state == RunState::Stopping) {
            run.startAfterStop = false;
            return step(run, Effect::None, 0, false);
        }
        clearWait(run);
        if (isUp(run.state) && facts.hasProcess) {
            run.state = RunState::Stopping;
            run.startAfterStop = false;
            return step(run, Effect::Stop);
        }
        run.state = RunState::Stopped;
        return step(run, Effect::None);

    case Event::StartAsked:
        if (isUp(run.state))
            return step(run, Effect::None, 0, false);
        if (run.state == RunState::Stopping) {
            run.startAfterStop = true;
            return step(run, Effect::None, 0, false);
        }
        // The user's start is a fresh one: earlier quick ends are forgiven.
        run.history = restartpolicy::History();
        clearWait(run);
        return step(run, Effect::StartNow, 0, false);

    case Event::RestartAsked:
        if (run.state == RunState::Stopping) {
            run.startAfterStop = true;
            return step(run, Effect::None, 0, false);
        }
        run.history = restartpolicy::History();
        clearWait(run);
        if (isUp(run.state) && facts.hasProcess) {
            run.state = RunState::Stopping;
            run.startAfterStop = true;
            return step(run, Effect::Stop);
        }
        return step(run, Effect::StartNow, 0, false);
    }
    return step(run, Effect::None, 0, false);
}

Event eventOf(appstate::Action action)
{
    switch (action) {
    case appstate::Action::Start:
        return Event::StartAsked;
    case appstate::Action::Stop:
        return Event::StopAsked;
    case appstate::Action::Restart:
        return Event::RestartAsked;
    }
    return Event::StartAsked;
}

const char* eventName(Event event)
{
    switch (event) {
    case Event::StartMade:
        return "StartMade";
    case Event::Spawned:
        return "Spawned";
    case Event::Started:
        return "Started";
    case Event::SeenRunning:
        return "SeenRunning";
    case Event::StartFailed:
        return "StartFailed";
    case Event::Ended:
        return "Ended";
    case Event::Vanished:
        return "Vanished";
    case Event::Due:
        return "Due";
    case Event::StopAsked:
        return "StopAsked";
    case Event::StartAsked:
        return "StartAsked";
    case Event::RestartAsked:
        return "RestartAsked";
    case Event::Unhealthy:
        return "Unhealthy";
    }
    return "?";
}

const char* effectName(Effect effect)
{
    switch (effect) {
    case Effect::None:
        return "None";
    case Effect::StartNow:
        return "StartNow";
    case Effect::StartLater:
        return "StartLater";
    case Effect::Stop:
        return "Stop";
    case Effect::Kill:
        return "Kill";
    case Effect::Forget:
        return "Forget";
    }
    return "?";
}

} // namespace lifecycle
