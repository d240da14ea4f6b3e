#include "ui/programactions.h"

ApplicableActions applicableActions(const appstate::AppState& state)
{
    using appstate::RunState;
    ApplicableActions actions;
    if (state.id == 0)
        return actions;
    // A start asked while it is being stopped brings it back once it is down.
    actions.start = state.state != RunState::Running && state.state != RunState::Starting;
    actions.stop = state.state != RunState::Stopped;
    actions.restart = true;
    actions.edit = state.kind != appstate::Kind::Linked;
    actions.remove = actions.edit;
    actions.showOutput = !state.output.isEmpty();
    return actions;
}
