#pragma once

#include <string>
#include <vector>

namespace platform {

/// A child's process tree: the child itself and every process started under
/// it, however far removed (a wrapper script's worker, a double fork, a
/// program that made itself a daemon).
///
/// Linux: every process started under a child inherits the environment entry
/// `treeMarkVariable()=<mark>`, and the child leads a process group of its
/// own. A tree is found in the process list as the processes of our own user
/// that carry its mark, the members of the child's group, and every
/// descendant of those by parent pid. A process that both cleared its
/// environment and left the group and its parent escapes.
/// Windows: the descendants of the child by parent pid, each created after its
/// parent (the job of this process's children ends them all with it).
struct TreeRoot
{
    long long pid = 0;                   // the child; it may have ended already
    unsigned long long startTime = 0;    // its processStartTime(), 0 when unknown
    std::string mark;                    // its mark; empty on Windows
};

/// One process of a tree, as it was found: the pair names one process even
/// when its pid is given to another later.
struct TreeProcess
{
    long long pid = 0;
    unsigned long long startTime = 0;
};

/// The name of the environment variable that carries a tree's mark.
const char* treeMarkVariable();

/// The mark of a child started now, unique to this run of this process:
/// "<our pid>.<our start time>.<child>.<start>". Empty on Windows.
std::string newTreeMark(unsigned long long child, unsigned long long start);

/// The mark's prefix shared by every tree of this process.
std::string ownTreeMarkPrefix();

/// Every process of the tree of `root` (the child itself too, while it runs),
/// never the calling process. Empty when the process list cannot be read.
std::vector<TreeProcess> treeProcesses(const TreeRoot& root);

/// Every process of our own user that carries a mark of this process's trees
/// (Linux), or every process in the job of this process's children (Windows).
std::vector<TreeProcess> allTreeProcesses();

/// Asks each process to end (Linux: SIGTERM; Windows: WM_CLOSE to its
/// windows). A process that ended, or whose pid now names another process,
/// is left alone.
void askToEnd(const std::vector<TreeProcess>& processes);

/// Ends each process at once (SIGKILL; TerminateProcess), by the same care.
void killNow(const std::vector<TreeProcess>& processes);

/// Makes sure that every marked process of this process ends when this
/// process ends, however it ends (SIGKILL and crashes included). Linux: a small
/// keeper process, started once, that waits for this process to go and then
/// kills every process still carrying one of our marks. Windows: the job of
/// this process's children does that already. Returns false when no keeper
/// could be started.
bool keepTreesFromOutlivingUs();

/// Tells the keeper of a child that now runs: its process group (Linux) is
/// ended with the marked processes when this process ends. Windows: nothing.
void reportTreeRoot(long long pid, unsigned long long startTime);

} // namespace platform
