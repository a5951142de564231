// The tracked directory: one shared bare repository ("seed"), one worktree
// per agent or project on a branch of its own, and the payload commit.
//
// Every operation re-derives its paths from the data root and re-tests the
// disk; nothing is cached. Failures come back as TrackedError; repairs and
// worked-around problems are reported as single lines on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <qor/nukery.hpp>
#include <qor/tracked/error.hpp>

#pragma GCC visibility push(default)
namespace qor::tracked {

namespace fs = std::filesystem;

template <typename T>
using Result = std::expected<T, TrackedError>;

// Creates the seed repository with its settings and the seed commit (the
// same commit id on every machine) when it has no HEAD yet, then hands over
// to the legacy migration. Refuses (WorktreeFailed, naming it) when one of
// the tool's own places in the data root is a symbolic link (see
// nukery::linked_place_problem): so does every operation below.
Result<fs::path> ensure_seed_repo();

// The worktree of a name, created on first use and repaired when an earlier
// run left a stale record, a stale empty index lock, a branch without its
// worktree, a creation cut short (by a kill or a power cut: recognised at
// once, since its run no longer holds the locks), a data root moved or
// copied whole (its worktree and its entry still name the old place: both
// are linked again, in this data root only), or a directory with files of
// its own in the way. Creations run one at a time, under the seed's lock.
Result<fs::path> ensure_worktree(nukery::WorktreeKind kind, std::string_view name);

// Whether the worktree is a complete worktree of the seed repository (see
// gitdir.hpp), reached through no link; nothing else is ever committed into
// or synced.
bool is_provisioned(const fs::path& worktree);

// The commit a ref ("refs/heads/main") of a repository points at, read from
// its files without starting git; nullopt when there is none.
std::optional<std::string> ref_commit(const fs::path& repository, std::string_view ref);

// Moves a pre-populated worktree directory aside, lets git create the
// worktree in its place, and moves every entry back. Nothing a user put into
// the directory is lost on any path. The caller holds the worktree's lock
// and the seed's (lock.hpp), as every creation of a worktree does, so a
// creation mark git left on it belongs to a run that is gone.
Result<fs::path> salvage_worktree(std::string_view seed, std::string_view relative,
                                  std::string_view branch, const fs::path& worktree,
                                  std::chrono::nanoseconds limit);

// Stages the files (paths relative to the worktree) and commits them with
// the tool's identity and the provenance stamp below the message, under the
// worktree's lock; `trailers` (whole lines) follow the stamp. Sync's state is
// not looked at here: an agent's commit goes through agent.hpp, which decides
// on it first.
Result<void> commit_in_worktree(const fs::path& worktree, const std::vector<std::string>& files,
                                std::string_view message, bool omit_project,
                                std::chrono::nanoseconds limit, std::string_view trailers = {});

// Every file of the worktree whose content differs from its branch's:
// changed, new (below new directories too) or deleted, relative to the
// worktree, as the commit takes them, sorted; none that git is told to
// ignore.
Result<std::vector<std::string>> changed_files(const fs::path& worktree);

// Removes the lock files that a killed git left in the worktree's git
// directory (the index's, HEAD's, the branch's): those that no running
// process holds open and that are older than the longest step that could
// hold them (an hour); a fresh one may be a git the person runs by hand.
// Those of a git whose nuk died holding the worktree go as soon as the
// worktree's lock is taken after it. The caller holds the worktree's lock.
void clear_stale_git_locks(const fs::path& worktree);

// The same for a caller that holds the machine's sync turn too. Then no
// process of nuk's can hold the locks of the worktree's refs (HEAD's and its
// branch's: only its commits take them, under the worktree's lock, and its
// syncs, under the turn), so those no process has open go whatever their
// age; the index's keeps the hour (a git status run by hand takes it).
void clear_git_locks_under_turn(const fs::path& worktree);

// The time limit of each git command of the payload commit.
inline constexpr std::chrono::milliseconds PAYLOAD_GIT_LIMIT{500};

// Moves the files of the older flat layout ("{id}.log", "{id}.md",
// "{id}-memformat.xml" in the tracked directory) into the agents' worktrees
// and commits them, one commit per agent (origin is left to the first sync); removes a ghost repository left in
// the tracked directory. Works once per thread; returns the number of agents
// committed. Only an unreadable tracked directory is an error.
Result<std::uint32_t> migrate_legacy_layout(bool orphan_recovery);

// Writes the agent's info.json from its older info file below nukery; true
// only when a new file was written. An existing info.json is never touched.
bool migrate_agent_info(std::string_view agent_id);

}  // namespace qor::tracked
#pragma GCC visibility pop
