// One writer per worktree, and one sync at a time per worktree.
//
// WorktreeLock is held for every local change the tool makes to a worktree:
// provisioning, the payload commit, the moves of the legacy migration, and
// the local half of a pull (recovery, stash, rebase, restore). It is never
// held across a network step. SyncTurn orders whole sync attempts: one runs,
// at most one waits behind it.
//
// The lock files live in ".locks" two levels up ("tracked/.locks/agents-pelk.lock"
// for "tracked/agents/pelk"), so that they exist before the worktree does and
// stay out of the directory that lists the agents. Every lock is a kernel
// file lock: a holder that dies releases it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "file_lock.hpp"

namespace qor::tracked {

namespace fs = std::filesystem;

class WorktreeLock {
public:
    // Waits until no other process or thread holds the worktree. A thread
    // that holds it already gets it again at once; the lock is released when
    // its outermost holder ends.
    static std::expected<WorktreeLock, std::error_code> acquire(const fs::path& worktree);

    WorktreeLock(WorktreeLock&& other) noexcept;
    WorktreeLock& operator=(WorktreeLock&&) = delete;
    WorktreeLock(const WorktreeLock&) = delete;
    WorktreeLock& operator=(const WorktreeLock&) = delete;
    ~WorktreeLock();

private:
    WorktreeLock(std::string key, std::optional<filelock::FileLock> file)
        : key_(std::move(key)), file_(std::move(file)) {}
    std::string key_;  // empty once moved from
    std::optional<filelock::FileLock> file_;
};

// Held while the seed repository is created or repaired, so that concurrent
// first runs build it once, and while a worktree is created or repaired
// (after that worktree's WorktreeLock, never before it), so that one run's
// "worktree prune" never meets another's creation ("tracked/.locks/seed.lock").
std::expected<filelock::FileLock, std::error_code> lock_seed_repo(const fs::path& seed);

class SyncTurn {
public:
    enum class Mode {
        // Wait for a running sync, unless another one already waits: that one
        // starts after the caller's commit and so carries it too.
        Queue,
        // Only when no sync of the worktree runs.
        IfIdle,
        // Whenever the running sync has finished (a person asked for it).
        Wait,
    };
    // nullopt: no turn for this caller (see Mode); also when the lock files
    // cannot be opened.
    static std::optional<SyncTurn> take(const fs::path& worktree, Mode mode);

private:
    explicit SyncTurn(filelock::FileLock running) : running_(std::move(running)) {}
    filelock::FileLock running_;
};

}  // namespace qor::tracked
