#include "supervision/appstate.h"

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

bool isFailing(const AppState& app)
{
    switch (app.state) {
    case RunState::Failed:
    case RunState::Waiting:
        return true;
    case RunState::Exited:
        return !isCleanEnd(app.lastEnd);
    default:
        return false;
    }
}

} // namespace appstate
