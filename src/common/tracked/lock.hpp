// One writer per worktree, and one sync at a time per machine.
//
// WorktreeLock is held for every local change the tool makes to a worktree:
// provisioning, the payload commit, the moves of the legacy migration, and
// the local half of a pull (recovery, the move, landing what the files
// owe). It is never held across a network step. SyncTurn orders whole sync
// attempts across the machine: one runs at a time, so no two gits ever
// update the seed's remote-tracking refs together; per agent at most one
// attempt of each kind (a pull, a pull and push) waits behind it.
//
// The lock files live in ".locks" two levels up ("tracked/.locks/agents-pelk.lock"
// for "tracked/agents/pelk", "tracked/.locks/sync.lock" for the machine), so
// that they exist before the worktree does and stay out of the directory
// that lists the agents. Every lock is a kernel file lock: a holder that
// dies releases it. Each holder notes itself in the lock file and clears the
// note when it lets go, so the next holder knows when the one before it
// died, and with it any git it was running: the lock files those gits left
// (the index's, HEAD's, the branch's; the remote-tracking refs') are then
// cleared at once, where none is otherwise taken away before it is older
// than the longest step that could hold it. A note is flushed to the device
// before a git of its holder writes, so that this holds after a power cut
// too; clearing it needs no flush (a note found after a clean end only
// clears locks no process holds).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "file_lock.hpp"

namespace qor::tracked {

namespace fs = std::filesystem;

class WorktreeLock {
public:
    // Whether the holder's note reaches the device before acquire returns
    // (Durable), or only once make_durable is called (Later): a holder
    // that may run no git that writes to the worktree (a sync with nothing
    // to bring) saves the flush.
    enum class Note { Durable, Later };

    // Waits until no other process or thread holds the worktree. A thread
    // that holds it already gets it again at once; the lock is released when
    // its outermost holder ends.
    static std::expected<WorktreeLock, std::error_code> acquire(const fs::path& worktree, Note note = Note::Durable);

    // Flushes the note of a lock taken with Note::Later, before a git that
    // writes runs: after a power cut, the next holder then knows that the
    // locks that git may have left are a dead holder's.
    void make_durable();

    WorktreeLock(WorktreeLock&& other) noexcept;
    WorktreeLock& operator=(WorktreeLock&&) = delete;
    WorktreeLock(const WorktreeLock&) = delete;
    WorktreeLock& operator=(const WorktreeLock&) = delete;
    ~WorktreeLock();

    // The lock file and whether its note is flushed, shared by the holders
    // of one thread.
    struct Held {
        filelock::FileLock file;
        bool durable = false;
    };

private:
    WorktreeLock(std::string key, std::shared_ptr<Held> held) : key_(std::move(key)), held_(std::move(held)) {}
    std::string key_;  // empty once moved from
    std::shared_ptr<Held> held_;
};

// What a git of a holder that died left in the worktree: its lock files
// that no process has open, whatever their age.
void clear_git_locks_left_in(const fs::path& worktree);

// Held while the seed repository is created or repaired, so that concurrent
// first runs build it once, and while a worktree is created or repaired
// (after that worktree's WorktreeLock, never before it), so that one run's
// "worktree prune" never meets another's creation ("tracked/.locks/seed.lock").
std::expected<filelock::FileLock, std::error_code> lock_seed_repo(const fs::path& seed);

class SyncTurn {
public:
    enum class Mode {
        // Wait for the running sync, unless another sync (pull and push) of
        // the same agent already waits: that one starts later and so
        // carries this caller's work too (a commit to push).
        Queue,
        // The same for a pull alone, which another pull waiting carries. A
        // waiting pull carries no commit's push: the two wait apart.
        QueuePull,
        // Whenever the running sync has finished (a person asked for it).
        Wait,
    };
    // nullopt: no turn for this caller (see Mode); also when the lock files
    // cannot be opened. `tracked` is the tracked directory. `waiting` hears
    // when the turn is not free at once, before the wait.
    static std::optional<SyncTurn> take(const fs::path& tracked, const std::string& agent, Mode mode,
                                        const std::function<void()>& waiting = {});
    // The machine's turn for a sync of every agent.
    static std::optional<SyncTurn> take_all(const fs::path& tracked, const std::function<void()>& waiting = {});

    SyncTurn(SyncTurn&& other) noexcept : running_(std::exchange(other.running_, std::nullopt)) {}
    SyncTurn& operator=(SyncTurn&&) = delete;
    SyncTurn(const SyncTurn&) = delete;
    SyncTurn& operator=(const SyncTurn&) = delete;
    ~SyncTurn();

private:
    explicit SyncTurn(filelock::FileLock running) : running_(std::move(running)) {}
    std::optional<filelock::FileLock> running_;
};

}  // namespace qor::tracked
