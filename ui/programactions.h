#pragma once

#include "supervision/appstate.h"

// Which of the actions on one program (the table's context menu) apply to it
// as it is now: a running program cannot be started, a stopped one cannot be
// stopped, and a linked client has no definition to edit or remove.
struct ApplicableActions
{
    bool start = false;
    bool stop = false;
    bool restart = false;
    bool edit = false;
    bool remove = false;
    bool showOutput = false; // Tendwell keeps its output

    bool operator==(const ApplicableActions& other) const
    {
        return start == other.start && stop == other.stop && restart == other.restart && edit == other.edit &&
               remove == other.remove && showOutput == other.showOutput;
    }
};

ApplicableActions applicableActions(const appstate::AppState& state);
