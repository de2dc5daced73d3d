// The state root: the one folder under which every program keeps its state.
#pragma once
#include <filesystem>
#include <string>

namespace zx {

// $ZARIX_ROOT, or /var/lib/zarix when it is unset or empty.
std::filesystem::path StateRoot();

// StateRoot() / relative, with the parent folders created (mode 0750) when create_parents is set.
std::filesystem::path StatePath(const std::string& relative, bool create_parents = false);

// Makes a folder and the folders above it that are missing, each with mode 0750 whatever
// the creation mask (a mask can only narrow it). 0, or an errno value (ENOTDIR when
// something else lies under one of the names).
int MakeFolders(const std::filesystem::path& folder);

// Narrows the process's creation mask to take at least group write and every right of
// others away, as the units' UMask=0027 does: a program started by hand or by svcctl under
// a mask of 000 still makes its folders 0750 and its files 0640 at most. Called at the very
// start of a program, before it starts threads.
void LimitCreationModes();

// Checks that a program can keep its state: the root exists (it is made when missing) and
// its run/ and log/ folders take a new file. 0, or an errno value with `why` naming the
// folder and the cause for an operator.
int CheckStateRoot(std::string* why);

// Whether process pid was started for this state root: the ZARIX_ROOT it was started with
// names the same folder as ours. A process whose start environment cannot be read (another
// user's) counts as ours: the caller cannot signal it anyway.
bool StartedForStateRoot(int pid);

}  // namespace zx
