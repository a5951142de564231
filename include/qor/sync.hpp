// The sync engine: keeps an agent's branch in step with the remote "origin".
//
// Every automatic entry point reads the sync settings first and does nothing
// at all unless the state is Enabled (the gate); sync_now, which a person
// asks for, also runs in the state Failing. Nothing here prints: a sync
// attempt records in the sync settings at most one outcome, its first
// failure or its success, with a failure count and a back-off schedule, and
// the same outcome for its agent (see sync_report.hpp). A failure of the
// agent's own worktree (a replay that cannot finish, a move that cannot be
// made) backs off that agent alone and never moves the shared back-off; a
// path remote that is not there backs off as an unreachable server does,
// and only a server that says the repository does not exist stops sync.
//
// One sync runs at a time on a machine: each takes the machine's turn, and
// a background one that finds another of its agent and its kind (a pull, or
// a pull and push) already waiting leaves its work to that one. Steps with
// the remote count their limit in silence, so a transfer that moves is never
// cut off. A push goes only over origin's branch as its fetch saw it.
//
// An agent's work is never lost or left stuck by a sync:
// - the local commits are replayed onto origin's off the live worktree (in
//   a scratch repository), keeping every line either side added and the
//   local side only where both changed the same lines, which both machines
//   are told; a log ("merge=union") keeps both sides' lines;
// - the live worktree then moves to the result: the branch and the index
//   first, with every change the live files still lack named in a ledger,
//   then each file, in ways that cannot drop what the agent writes meanwhile
//   (see sync_owed.hpp); a commit never stages a file that still owes one;
// - every local change to the worktree happens under the worktree's lock,
//   the network steps outside it, and a kill at any moment leaves what the
//   next sync or commit finishes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <qor/damage.hpp>
#include <qor/git.hpp>
#include <qor/nukery.hpp>
#include <qor/sync_report.hpp>

#pragma GCC visibility push(default)
namespace qor::sync {

namespace fs = std::filesystem;

// The gate: true only for the state Enabled.
bool gate_open(const nukery::SyncSettings& settings);


// When the next attempt may run: next_retry_after_ts, brought back to now
// plus the delay the failure count schedules where it lies further ahead
// (the clock was set back since it was written); nullopt when there is no
// retry time or it is not a timestamp.
std::optional<std::string> next_retry(const nukery::SyncSettings& settings, std::string_view now);

// True while now lies before next_retry.
bool in_backoff(const nukery::SyncSettings& settings, std::string_view now);

// Seconds to wait after the failure with this index (failure count - 1).
std::uint32_t retry_delay(std::uint32_t index);

// Whether git's text says that the remote repository does not exist: an
// HTTP 404 as git reports it, "repository not found", a path that "does not
// appear to be a git repository", a repository git daemon does not export.
// Digits elsewhere in the text (a port, a path) do not count.
bool is_remote_404(std::string_view text);

// The remote URL to store for what a person typed: a path on this machine
// is resolved from `from` (where the command was typed) and made absolute;
// any other URL stays as it is. The data root, or a path within it, is
// refused with the reason: the memory cannot be its own remote.
std::expected<std::string, std::string> remote_to_store(const std::string& url, const fs::path& from);

// The text recorded in last_failure_reason for a failed step.
std::string failure_reason(const git::GitError& error);

// Records the outcome of a sync attempt; `now` is the time it happened. A
// missing remote repository moves the state to Failing; any other failure
// goes on the back-off; a success clears the failure fields.
void record_sync_outcome(const git::GitResult& outcome, std::string_view now);
void record_sync_outcome(const git::GitResult& outcome);

// Behind the gate: gives the worktree a remote "origin" with the configured
// remote_url, adding it when missing and correcting its URL when it differs.
void wire_origin(const fs::path& worktree);

// Pushes the branch to origin and records the outcome.
void push_branch(std::string_view branch, const fs::path& worktree);

// One pull: fetches the branch, replays its local commits onto origin's
// and moves the live worktree to the result (see above), recovering first
// what an interrupted sync left. Leaves its work to a pull of the agent
// already waiting, and does nothing while the agent backs off. Records its
// outcome, except when the branch does not exist on origin yet (nothing to
// pull).
void pull_rebase(std::string_view branch, const fs::path& worktree);

// Clears what an interrupted sync left in the worktree: a move cut short is
// finished and what the live files owe is landed; a rebase an older version
// left in progress is ended (HEAD back onto its branch, the edits made on
// top of it kept); changes an older version set aside are put back. Counts
// a cleared rebase in recovered_aborts and records what could not be put
// back. Runs nothing when there is nothing to clear. The caller holds the
// worktree lock.
void abort_stuck_rebase(const fs::path& worktree);

// Mends what damage::find finds (see damage.hpp), bringing missing objects
// back from the remote when sync is on; waits for the machine's sync turn.
// Every sync does the same at its start when a quick look finds damage.
damage::Repaired repair_damage();
bool rebase_in_progress_via_gitdir(const fs::path& worktree);

// After a payload commit: gate, back-off checks (shared and the agent's),
// then one sync attempt (pull, then push) once the machine's running sync
// has ended. When another such attempt of the agent already waits its turn,
// that one carries this commit and the call returns (a pull waiting does
// not: it would not push).
void sync_after_commit(std::string_view branch, const fs::path& worktree);

// The commit on `branch` that a pull's replay made of the commit `id` (its
// hexadecimal id, whole or shortened as nuk prints it), however many times
// it was replayed since and whether or not `id` itself is still stored;
// nullopt when none was.
std::expected<std::optional<std::string>, git::GitError> replayed_as(std::string_view branch, std::string_view id);

// The trailers (whole lines) a commit here of `committed` (paths relative
// to the worktree, "." for all) carries: for each file whose uncommitted
// content a pull kept over another machine's change, so that machine is
// told when it pulls the commit.
std::string replacing_trailers(const fs::path& worktree, const std::set<std::string>& committed);

// A commit here of `committed` (paths relative to the worktree, "." for
// all): what another machine's replay replaced of them is told no more,
// and the trailers above are spent.
void forget_replaced(const fs::path& worktree, const std::set<std::string>& committed);

// A sync a person asked for: one attempt (pull, then push) now, whatever the
// back-off says, once the running sync of the machine (if any) has
// finished. Runs in the states Enabled and Failing; a success in Failing
// turns sync back on. The outcome is recorded as every attempt's is, and
// returned: on success the conflict it settled, if any, or the removal it
// followed; on failure the recorded reason (see describe_reason).
// What a person's sync hears while it runs: that it waits for the sync
// already running on the machine, and git's report of each transfer's
// progress, as it comes (from any thread).
struct Watch {
    std::function<void()> waiting;
    std::function<void(bool)> transferring;  // true as a step with the remote starts, false as it ends
    std::function<void(std::string_view)> progress;
};

struct Synced {
    std::optional<SettledConflict> settled;
    std::optional<std::string> removed;  // as AgentSynced's
    std::vector<ReplacedVersion> replaced{};  // as AgentSynced's
};
std::expected<Synced, std::string> sync_now(std::string_view branch, const fs::path& worktree,
                                            const Watch& watch = {});

// --- removals ---
//
// An agent removed together with its remote branch stays removed: the
// removal is recorded on the remote in the same push that deletes the
// branch, every fetch brings the remote's records, and a machine that still
// has the agent takes it off at its next sync instead of pushing it back;
// what it had that the removed branch never had (commits, files not
// committed) is kept in a named place, and the sync says where. An agent
// made again on purpose ends its removal: its next sync deletes the record.

// Deletes the remote's branch and records the removal there, in one push
// to `url`; with `seen`, only while the branch is at that commit. On
// failure, why.
std::expected<void, std::string> remove_on_remote(const std::string& url, std::string_view branch,
                                                  const std::optional<std::string>& seen);
// The remote recorded the agent's removal (as far as the last fetch told)
// and no one made it again since.
bool removed_on_remote(std::string_view id);
// The agent is made again on purpose: its next sync ends the removal.
void revive(std::string_view id);

// sync_now for every agent at once, in two round trips to the remote:
//
// - fetch_agents brings every agent branch of origin in one fetch and
//   returns the ids origin has. When the remote cannot be reached, that is
//   the attempt's one failure, recorded (on the sync settings once, and on
//   each agent here) and returned: nothing else is tried.
// - sync_agents then settles each agent's branch onto origin's (under the
//   agent's turn and lock, as a pull does) and pushes every branch that
//   moved in one push; a branch refused because another machine pushed
//   first is fetched, settled and pushed again, twice at most. `done` hears
//   of each agent as soon as its outcome is known. Each agent's outcome goes
//   on its own record; the sync settings record one outcome for the remote,
//   the first failure it answered, or its success.
// The agents' worktrees are made (ensure_agent_worktree) between the two.
struct AgentSynced {
    std::string id;
    std::expected<void, std::string> outcome;  // on failure the recorded reason
    std::optional<SettledConflict> settled;
    // The remote had removed the agent, so this machine did too: what
    // happened, and where what only it had is kept.
    std::optional<std::string> removed;
    // Versions of this machine's that another machine's replay replaced,
    // learnt by this sync.
    std::vector<ReplacedVersion> replaced{};
};
// `watch` as for sync_now.
std::expected<std::vector<std::string>, std::string> fetch_agents(const Watch& watch = {});
void sync_agents(const std::vector<std::string>& ids, const std::function<void(const AgentSynced&)>& done,
                 const Watch& watch = {});

}  // namespace qor::sync
#pragma GCC visibility pop
