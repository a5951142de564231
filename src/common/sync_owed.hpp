// What a pull still owes the live files of an agent's worktree, and how a
// live file takes it.
//
// An agent may write any file of its worktree at any moment (a log is
// appended to all the time), so a pull moves the branch and the index first
// and brings its change into each file after, in ways that cannot drop what
// the agent writes meanwhile:
// - a log ("merge=union") is only ever appended to, in place: the lines the
//   other side added and the file lacks go at its end, so a writer that
//   keeps the file open, or appends at the same moment, keeps every line;
// - any other file takes the merge of its content and the pull's change
//   (sync_merge.hpp: both sides' additions kept, the agent's side where both
//   changed the same lines): appended in place when the merge only
//   adds to its end, else put in the file's place in one step, after which
//   the file that was displaced is compared with what was merged; when the
//   agent wrote to it in between, the two are swapped back and the merge is
//   made again from what the agent wrote;
// - a file the agent deleted, or one it changed where the pull deletes it,
//   keeps the agent's side; a file the pull deletes goes only while it is
//   still the version the pull deleted.
//
// Until a file holds its change, the ledger ("nuk-owed" in the worktree's
// git directory) names the change it owes: the version the file is based on
// and the version the branch holds. The ledger is written before the
// branch moves and an entry leaves it only after its file holds the change,
// so a kill at any moment leaves every owed change named; landing a change
// a second time changes nothing. A change that cannot land now (a file a
// process holds open for writing, unless both the change and the process
// only append to it; a log whose last line the agent is still writing; a
// file that changed under every try) stays owed and is landed by the next
// pull or, at the latest, before a commit stages that file: a commit never
// stages a file that owes a change.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qor/git.hpp>

namespace qor::sync::local {

namespace fs = std::filesystem;

// A path whose live file lacks the change from `base` to `theirs`. An id is
// empty where that side has no file; a mode is git's ("100644", "100755",
// "120000").
struct Owed {
    std::string path;
    std::string base_mode, base;
    std::string theirs_mode, theirs;
};

struct Ledger {
    // A move of the branch between two commits that has not finished yet.
    std::optional<std::pair<std::string, std::string>> moving;
    std::vector<Owed> owed;
};

// The worktree's ledger; an empty one when it has none. A ledger that
// cannot be read is an error, never taken for an empty one.
std::expected<Ledger, std::error_code> read_ledger(const fs::path& git_dir);
// Writes the ledger in one step; an empty one is removed.
std::error_code write_ledger(const fs::path& git_dir, const Ledger& ledger);

// Every path the two commits hold differently, with both sides' modes and
// blobs: what a move from one to the other owes the live files.
std::expected<std::vector<Owed>, git::GitError> changes(const fs::path& worktree, const std::string& from,
                                                        const std::string& to);

// Adds the changes of a move to the ledger: a path already owed a change
// owes both at once, from the version its file is based on.
void owe(Ledger& ledger, std::vector<Owed> changes);

struct Landed {
    std::vector<std::string> set_aside;  // moved out of the way of a file the pull brings
    fs::path aside_dir;                  // where they are
    std::vector<std::string> still_owed;
    // Files whose uncommitted content stood over lines (or a deletion) of
    // the other side: the change's commit holds the other version.
    std::vector<std::string> kept_over;
    std::optional<git::GitError> failure;  // what kept a change from landing, when it was not the agent's writing
};

// Brings every owed change into its live file (sync_land.hpp says how) and
// rewrites the ledger with what is still owed. `committing`: the names the
// agent is about to commit (files or directories, relative to the
// worktree), whose logs take the other side's lines after a last line that
// lacks its line end. The caller holds the worktree's lock.
Landed land(const fs::path& worktree, const fs::path& git_dir, Ledger& ledger, const std::set<std::string>& committing);

}  // namespace qor::sync::local
