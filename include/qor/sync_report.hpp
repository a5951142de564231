// What people see of sync: where each agent stands, the last outcome of its
// syncs, and texts with every credential hidden.
//
// Everything here reads; nothing fetches. Ahead and behind count against
// origin's branch as the last fetch left it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#pragma GCC visibility push(default)
namespace qor::sync {

namespace fs = std::filesystem;

// The text with the user and password part of every URL in it ("https://
// user:token@host/..." and the like) replaced by "***".
std::string redact_credentials(std::string_view text);

// A recorded failure reason ("remote-404", "timeout", "nonzero: <git's
// text>", ...) as one short line for people, credentials hidden.
std::string describe_reason(std::string_view reason);

// What a person can do about a recorded failure reason, for the common
// causes (an unknown host key, a key locked by its passphrase, refused
// credentials, a missing repository, a refused connection, a time-out);
// nullopt for the others.
std::optional<std::string> advice(std::string_view reason);

// "in 45 s", "in 4 min", "in 3 h", "in 2 days"; "now" for no time at all.
std::string time_from_now(std::int64_t seconds);

// A conflict a sync settled for this machine: `files` kept this machine's
// content, and the commit `other` holds the other machine's version. Told
// while the agent's branch is still at `tip`, where that sync left it.
struct SettledConflict {
    std::vector<std::string> files;
    std::string other;
    std::string tip;
};

// This machine's version of `file` in its commit `mine`, which another
// machine's replay replaced where both changed the same lines: the branch
// holds the other version since the commit `by`, and `mine` still holds
// this machine's. Told until the file is next committed here.
struct ReplacedVersion {
    std::string file;
    std::string mine;
    std::string by;
};

// "notes.md of this machine's 1a2b3c4 was replaced by the other machine's
// version in 5e6f7a8 (this machine's is still in 1a2b3c4)".
std::string describe_replaced(const ReplacedVersion& replaced);

// The outcome of an agent's last sync attempt, kept beside its worktree.
struct AgentOutcome {
    std::string ts;
    bool ok = false;
    std::optional<std::string> reason;  // as recorded in the sync settings
    std::optional<SettledConflict> settled;
    // Failures in a row of the agent's own worktree (not the remote's), and
    // the time before which no background sync of the agent runs: they back
    // off on the schedule of the sync settings, for this agent alone.
    std::uint32_t own_failures = 0;
    std::optional<std::string> retry_after;
    std::vector<ReplacedVersion> replaced{};
};

// "kept this machine's notes.md, the other version is in 1a2b3c4".
std::string describe_settled(const SettledConflict& settled);

// The agent's last outcome; nullopt when none is recorded. A record that
// cannot be read as written (unreadable, not UTF-8, not JSON, a number no
// double holds, a member of the wrong kind) gives what is wrong with it, in
// a sentence that names the file. The record is kept in the worktree's
// entry of the seed repository and copied beside the entries, so that it
// outlives the worktree: read from the copy where the worktree (its
// directory deleted, or made again since) has none.
std::expected<std::optional<AgentOutcome>, std::string> last_outcome(const fs::path& worktree);
void save_outcome(const fs::path& worktree, const AgentOutcome& outcome);
// The agent is removed: its record goes with it.
void forget_outcome(const fs::path& worktree);

// A file that still owes a pull's change while a process holds it open for
// writing (one that may overwrite what lands takes nothing under it, one
// that appends only what goes at its end): the change lands once the
// process closes it.
struct OpenForWriting {
    std::string file;     // relative to the worktree
    int pid = 0;          // 0 where the system does not say
    std::string program;  // empty where the system does not say
};

// "notes.md is open for writing by 1234 (vim); the other machine's change
// lands when it closes".
std::string describe_open_for_writing(const OpenForWriting& open);

// Of the files of the worktree still owing a pull's change (as its ledger
// names them), those a process holds open for writing.
std::vector<OpenForWriting> owed_open_for_writing(const fs::path& worktree);

struct AgentStanding {
    std::string id;
    bool provisioned = false;
    // Its directory is there, but its ".git" does not lead to the tracked
    // repository: the next commit or sync makes it a worktree again (its
    // files kept); what that leaves of it is in `salvaged`.
    bool damaged = false;
    std::vector<fs::path> salvaged;
    bool on_origin = false;            // origin's branch has been fetched
    std::uint32_t ahead = 0;           // commits origin does not have
    std::uint32_t behind = 0;          // commits of origin not here
    bool rebase_in_progress = false;
    std::uint32_t kept_changes = 0;    // set aside by a pull and not put back
    // Each kept change with the command that puts it back into the worktree.
    std::vector<std::string> kept_restore;
    // Places below tracked/.aside that hold what a pull moved out of its way.
    std::vector<fs::path> set_aside;
    // A pull's move cut short (the next sync or commit finishes it), and a
    // lock file git left in the worktree.
    bool move_interrupted = false;
    bool index_locked = false;
    // Files that do not hold a pull's change yet (the agent was writing
    // them); the next sync or commit brings it in.
    std::vector<std::string> owed;
    // Those of them a process holds open for writing.
    std::vector<OpenForWriting> open_for_writing;
    std::optional<AgentOutcome> last;  // of its last sync
    std::optional<SettledConflict> settled;  // told until the agent's branch moves on
    std::optional<std::string> last_problem;  // why the record of the last sync cannot be read
};

AgentStanding agent_standing(std::string_view id);

// The standing of every agent of this machine (as local_agents lists them),
// the same facts as agent_standing gives, read on every processor: the
// branches from the files git keeps (one git for all where they are no
// plain files), ahead and behind with two gits for every agent whose branch
// and origin's differ, and a git of an agent's own only where a pull set
// changes aside or HEAD is off its branch.
std::vector<AgentStanding> agent_standings();

// What `each` makes of every standing, in their order, made on up to one
// thread per processor: a report of hundreds of agents is written out as
// fast as one of a few. `each` is called from several threads at once.
std::vector<std::string> render_each(std::span<const AgentStanding> standings,
                                     const std::function<std::string(const AgentStanding&)>& each);

// The agents of this machine: worktree directories and "a-" branches of the
// seed repository, sorted, without duplicates.
std::vector<std::string> local_agents();

}  // namespace qor::sync
#pragma GCC visibility pop
