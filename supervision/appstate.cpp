/*
 * Puts a supervised program's state and last end into words, and judges whether an end was clean,
 * a crash or a failure. The functions keep no state and work from their arguments alone.
 * wayOfEnd() sorts a raw exit code into a way, and that way then decides how the others read
 * `code`: as a signal number, an exit code or a plain count.
 */
#include "supervision/appstate.h"

#include "platform/exitreason.h"

namespace appstate {

QString kindName(Kind kind)
{
    switch (kind) {
    case Kind::Child:
        return QStringLiteral("child");
    case Kind::Tracked:
        return QStringLiteral("tracked");
    case Kind::Linked:
        return QStringLiteral("linked");
    }
    return QString();
}

QString runStateName(RunState state)
{
    switch (state) {
    case RunState::Running:
        return QStringLiteral("running");
    case RunState::Starting:
        return QStringLiteral("starting");
    case RunState::Waiting:
        return QStringLiteral("waiting");
    case RunState::Failed:
        return QStringLiteral("failed");
    case RunState::Stopping:
        return QStringLiteral("stopping");
    case RunState::Stopped:
        return QStringLiteral("stopped");
    case RunState::Exited:
        return QStringLiteral("exited");
    }
    return QString();
}

bool isCleanEnd(const LastEnd& end)
{
    return end.way == LastEnd::Way::Exit && end.code == 0;
}

bool isCrash(const LastEnd& end)
{
    return end.way == LastEnd::Way::Signal || end.way == LastEnd::Way::Exception;
}

QString codeName(const LastEnd& end)
{
    switch (end.way) {
    case LastEnd::Way::Signal:
        return QString::fromStdString(platform::signalName(end.code));
    case LastEnd::Way::Exit:
    case LastEnd::Way::Exception:
        // The code is held as a signed int, so 0xC0000005 is stored as -1073741819; the cast
        // brings back the unsigned value.
        return QString::fromStdString(platform::statusCodeName(quint32(end.code)));
    default:
        return QString();
    }
}

QString codeHex(const LastEnd& end)
{
    const bool hex = end.way == LastEnd::Way::Exception ||
                     (end.way == LastEnd::Way::Exit && platform::isStatusCode(quint32(end.code)));
    return hex ? QString::fromStdString(platform::hexCode(quint32(end.code))) : QString();
}

QString codeText(const LastEnd& end)
{
    // A signal 11 has no hexadecimal form and becomes "11 (SIGSEGV)"; an exception shows its
    // hexadecimal code instead of a negative number.
    const QString hex = codeHex(end);
    const QString number = hex.isEmpty() ? QString::number(end.code) : hex;
    const QString name = codeName(end);
    return name.isEmpty() ? number : QStringLiteral("%1 (%2)").arg(number, name);
}

LastEnd::Way wayOfEnd(int exitCode, bool crashed, bool windows)
{
    if (!windows)
        return crashed ? LastEnd::Way::Signal : LastEnd::Way::Exit;
    // `crashed` plays no part here; the exit code alone decides.
    return platform::isExceptionEnd(quint32(exitCode)) ? LastEnd::Way::Exception : LastEnd::Way::Exit;
}

bool isFailing(const AppState& app)
{
    switch (app.state) {
    case RunState::Failed:
    case RunState::Waiting:
        return true;
    case RunState::Exited:
        // Any way other than Exit counts as failing too, even with code 0.
        return !isCleanEnd(app.lastEnd);
    default:
        return false;
    }
}

} // namespace appstate
