// The local half of a pull: what the sync engine does inside an agent's
// worktree.
//
// Nothing here discards an agent's work, and the live worktree only moves
// between consistent states:
// - the local commits are replayed onto the fetched ones in a scratch
//   repository of their own ("tracked/.scratch"), never in the live
//   worktree; the replay keeps both sides' additions and settles every
//   other conflict for the local side (sync_merge.hpp), and a replay cut
//   short (a kill, a time limit) leaves only the scratch directory, which
//   the next replay discards;
// - the live worktree then moves to the result (see move_worktree and
//   sync_owed.hpp): the branch and the index move first, with every change
//   the live files still lack named in a ledger, and each file then takes
//   its change without ever losing what the agent writes meanwhile; only
//   what stands where the new commit needs a directory (or a file) is moved
//   to a named place inside the data root;
// - an older version of the tool set uncommitted changes aside under
//   "refs/worktree/nuk/pending" and untracked files in the worktree's git
//   directory, and left rebases in the live worktree; recover() puts all of
//   that back, and keeps what cannot go back under
//   "refs/worktree/nuk/kept/<time>" (never over an earlier one).
#pragma once

#include <algorithm>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <qor/git.hpp>

namespace qor::sync::local {

namespace fs = std::filesystem;

using Step = std::expected<void, git::GitError>;

// "-C worktree" followed by the rest of a command.
std::vector<std::string> in_worktree(const fs::path& worktree, std::initializer_list<std::string_view> rest);

// Whether `path` (relative to the worktree) is one of `names` or below one,
// "." naming the whole worktree: the files a commit names.
inline bool names_cover(const std::set<std::string>& names, std::string_view path) {
    return std::ranges::any_of(names, [&](const std::string& name) {
        return name == "." || path == name || (path.starts_with(name) && path.substr(name.size()).starts_with('/'));
    });
}

// A command that may write commits: the tool's identity (a fresh account
// may have none) before `rest`; git's environment has no editor.
std::vector<std::string> committing(const fs::path& worktree, std::initializer_list<std::string_view> rest);

// git `command` on `paths`, given after "--" literally (never as patterns);
// true when there are none.
bool run_on_paths(const fs::path& worktree, std::initializer_list<std::string_view> command,
                  const std::vector<std::string>& paths, const git::EnvChanges& env = {});

// A rebase state directory of the worktree exists (its own .git directory,
// or a directory a "gitdir:" line of its .git file names).
bool rebase_state_present(const fs::path& worktree);
// Whether an interrupted sync left nothing in the worktree's git directory
// for recover to clear.
bool nothing_left(const fs::path& worktree);
// The same, for a worktree whose git directory is known.
bool rebase_state_in(const fs::path& git_dir);

// The worktree's own git directory.
std::optional<fs::path> git_dir(const fs::path& worktree);

// A commit id as git prints it (40 or 64 lower-case hexadecimal digits).
// Anything read from git's output is checked for its form before use.
bool is_object_id(std::string_view text);

// The commit a name (a branch, "HEAD", "origin/a-pelk") names.
std::expected<std::string, git::GitError> commit_of(const fs::path& worktree, const std::string& name,
                                                    const git::EnvChanges& env = {});

// The commit a full ref name ("refs/heads/a-pelk") of the seed repository
// names, read from the files git keeps; git answers when they do not say.
std::expected<std::string, git::GitError> ref_commit(const fs::path& worktree, const std::string& ref);

// The trailers a replayed commit carries: the commit it was made from (one
// more each time it is replayed again, so every id a commit ever had leads
// to it), and for each file whose conflict kept the local side over lines
// the other machine changed, {"file", "commit" (the other machine's last
// change of it), "machine" (as that commit's stamp names it)} as JSON.
inline constexpr std::string_view kReplayedTrailer = "Nuk-Replayed-From";
inline constexpr std::string_view kReplacedTrailer = "Nuk-Replaced";

// The Nuk-Replaced trailer of `path`: its last change on `onto` (a commit of
// the seed's objects), named from `repo`, was replaced by this machine's.
std::string replaced_trailer(const fs::path& repo, const std::string& onto, const std::string& path,
                             const git::EnvChanges& env = {});

// What a Nuk-Replaced trailer's value says; nullopt when it is not one
// replaced_trailer wrote.
struct ReplacedTrailer {
    std::string file;
    std::string commit;
    std::string machine;
};
std::optional<ReplacedTrailer> parse_replaced(std::string_view value);

// In a worktree's git directory: the trailers its next commit of each file
// carries, for uncommitted content that a pull kept over the other side's
// change (one trailer a line).
inline constexpr std::string_view kReplacingFile = "nuk-replacing";

struct Replayed {
    std::string tip;
    // Files where the local side stood over lines the other side changed:
    // `onto` holds the other side's version.
    std::vector<std::string> settled;
};

// Replays the commits of `tip` that `upstream` lacks onto `onto`, one at a
// time, in a scratch repository ("tracked/.scratch", registered nowhere,
// writing its objects into the seed's, reading none of the user's git
// configuration), and returns the new tip. Each conflict is settled as
// sync_merge.hpp says (a file that cannot be merged as text, or too large
// to, keeps the local side); each new commit keeps its message, author and
// date (an empty one too) and gains the trailers above, which name the
// other machine's changes as the history of `theirs` holds them. The caller holds the worktree's
// sync turn (one replay at a time), not its lock: the live worktree is not
// touched. The limit grows with the number of commits replayed.
std::expected<Replayed, git::GitError> replay(const fs::path& worktree, const std::string& upstream,
                                              const std::string& tip, const std::string& onto,
                                              const std::string& theirs);

// A new place for what a pull sets aside, inside the data root:
// "tracked/.aside/<worktree's entry>/<time>", a directory created new, below
// directories that are no links. Nothing there is ever replaced. nullopt
// when it cannot be made so.
std::optional<fs::path> aside_place(const fs::path& git_dir);

struct Moved {
    Step step;                           // the move itself
    std::vector<std::string> set_aside;  // paths moved out of the new commit's way
    fs::path aside_dir;                  // where they are
    // Live files whose uncommitted content stood over the other side's change.
    std::vector<std::string> kept_over{};
};

// Moves the branch (HEAD's, "refs/heads/...") and the live worktree from one
// commit to another (see sync_owed.hpp): every live file takes the change
// between the two as far as the agent's writing lets it, and what it cannot
// take yet stays owed in the ledger. Anything in the way of the new commit
// goes to aside_dir. The caller holds the worktree's lock.
Moved move_worktree(const fs::path& worktree, const std::string& branch_ref, const std::string& from,
                    const std::string& to);

// Finishes a move a killed process left half done and lands what the live
// files still owe (`committing`: see land); nothing when nothing is owed.
// The caller holds the worktree's lock.
Moved settle_owed(const fs::path& worktree, const std::set<std::string>& committing);

// The paths whose live file still owes a pull's change; an error when that
// cannot be told (the ledger cannot be read, a move is not finished).
std::expected<std::vector<std::string>, std::string> owed_paths(const fs::path& worktree);

// A move cut short that the next sync or commit finishes.
bool move_interrupted(const fs::path& worktree);

// The files of a worktree's git directory that ledger_view reads: the
// ledger, and the journal an older version kept while it moved a worktree.
// Without either, nothing is owed and no move was cut short.
inline constexpr std::string_view kLedgerFile = "nuk-owed";
inline constexpr std::string_view kMoveJournal = "nuk-move";
// Where the landing of what is owed keeps its own records (sync_land.hpp).
inline constexpr std::string_view kLandDir = "nuk-land";

// Both at one read of the ledger: what is owed (nothing when that cannot be
// told) and whether a move was cut short.
struct LedgerView {
    std::vector<std::string> owed;
    bool move_interrupted = false;
};
LedgerView ledger_view(const fs::path& git_dir);

struct Recovery {
    bool rebase_cleared = false;         // a rebase left in progress was cleared
    Step restored;                       // finishing a move, putting back what was set aside
    std::vector<std::string> set_aside;  // as Moved
    fs::path aside_dir;
};

// Clears what an interrupted sync left behind: a move half done, a rebase in
// progress (the edits made on top of it are set aside first and put back
// after), set-aside changes and moved files. Runs nothing when there is
// nothing to clear, which one listing of the worktree's git directory
// tells. The caller holds the worktree's lock.
Recovery recover(const fs::path& worktree);

}  // namespace qor::sync::local
