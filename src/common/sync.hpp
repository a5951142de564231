// The sync engine: keeps an agent's branch in step with the remote "origin".
//
// Every entry point reads the sync settings first and does nothing at all
// unless the state is Enabled (the gate). Nothing here prints or returns an
// outcome: pushes and rebases are recorded in the sync settings, with a
// failure count and a back-off schedule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "git.hpp"
#include "nukery.hpp"

namespace qor::sync {

namespace fs = std::filesystem;

// The gate: true only for the state Enabled.
bool gate_open(const nukery::SyncSettings& settings);

// True while now lies before next_retry_after_ts (compared as text).
bool in_backoff(const nukery::SyncSettings& settings, std::string_view now);

// Seconds to wait after the failure with this index (failure count - 1).
std::uint32_t retry_delay(std::uint32_t index);

// Whether git's text says the remote repository does not exist.
bool is_remote_404(std::string_view text);

// The text recorded in last_failure_reason for a failed step.
std::string failure_reason(const git::GitError& error);

// Records the outcome of a push or a rebase; `now` is the time it happened.
void record_sync_outcome(const git::GitResult& outcome, std::string_view now);
void record_sync_outcome(const git::GitResult& outcome);

// Adds "origin" with the configured remote_url when the worktree has none.
void wire_origin(const fs::path& worktree);

// Pushes the branch to origin and records the outcome.
void push_branch(std::string_view branch, const fs::path& worktree);

// Aborts a rebase left in progress, stashes local changes, fetches the
// branch and rebases onto it (local side wins conflicts); records the rebase.
void pull_rebase(std::string_view branch, const fs::path& worktree);
void abort_stuck_rebase(const fs::path& worktree);
bool rebase_in_progress_via_gitdir(const fs::path& worktree);

// After a payload commit: gate, back-off check, pull, then push.
void sync_after_commit(std::string_view branch, const fs::path& worktree);

}  // namespace qor::sync
