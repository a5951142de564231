// The local half of a pull: what the sync engine does inside an agent's
// worktree. The caller holds the worktree's lock for every call.
//
// Nothing here discards an agent's work:
// - uncommitted changes are set aside as a stash commit under a ref of the
//   worktree's own ("refs/worktree/nuk/pending"; the stash list is shared by
//   every worktree of the repository) and put back after the rebase; when
//   putting them back conflicts, the ref is kept under
//   "refs/worktree/nuk/kept/<time>" and the step fails saying so;
// - untracked files that the pulled commits also bring are moved into the
//   worktree's git directory for the rebase and moved back over the pulled
//   version afterwards (the local side wins, the pulled one is in history);
//   every other untracked file is not touched at all;
// - the rebase settles every conflict for the local side and either
//   finishes or is aborted: it is never left in progress.
// A process that dies half way leaves the pending ref or the moved files
// behind; recover() puts them back.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "git.hpp"

namespace qor::sync::local {

namespace fs = std::filesystem;

using Step = std::expected<void, git::GitError>;

// "-C worktree" followed by the rest of a command.
std::vector<std::string> in_worktree(const fs::path& worktree, std::initializer_list<std::string_view> rest);

// A rebase state directory of the worktree exists (its own .git directory,
// or a directory a "gitdir:" line of its .git file names).
bool rebase_state_present(const fs::path& worktree);

struct Recovery {
    bool rebase_cleared = false;  // a rebase left in progress was cleared
    Step restored;                // putting back what an interrupted sync set aside
};

// Clears what an interrupted sync left behind: a rebase in progress (the
// edits made on top of it are set aside first and put back after), set-aside
// changes and moved files. Runs nothing when there is nothing to clear.
Recovery recover(const fs::path& worktree);

struct Rebased {
    Step rebased;   // the rebase itself
    Step restored;  // putting the local changes back
};

// Replays the local commits on target, keeping every local change.
Rebased rebase_keeping_local_work(const fs::path& worktree, const std::string& target);

}  // namespace qor::sync::local
