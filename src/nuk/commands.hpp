// The commands of nuk, one function each: arguments already parsed and
// agent ids already checked. Each returns the process's exit status.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <qor/sync_report.hpp>
#include "hook.hpp"

namespace qor::cli {

// How long a git that reads this machine's repository may take.
inline constexpr std::chrono::seconds READ_LIMIT{10};
// Output that goes to its reader as git writes it (a log, a file, a
// search): a reader may take its time (a pager, a person), so only a git
// stuck for this long is stopped.
inline constexpr std::chrono::hours STREAM_LIMIT{1};

// How much a command says beside its answer (a path, a list, a log):
// --quiet leaves errors and warnings alone; --verbose adds each git run,
// with its time and exit status, on standard error.
enum class Verbosity { Quiet, Normal, Verbose };
void set_verbosity(Verbosity chosen);
bool quiet();

// Agents and their memory.
int worktree(const std::string& agent);
// `all`: every file that differs from the branch instead of `files`.
int commit(const std::string& agent, const std::string& message, std::vector<std::string> files, bool all);
int agents(bool as_json);
int log(const std::string& agent, std::optional<std::size_t> max_count, bool as_json);
int agents_remove(const std::string& agent, bool force, bool remote);

// Reading the agents' memory as committed, from the seed repository (so
// also without a worktree): a commit of one agent with the files it
// changed, or one file's bytes as that commit holds it; a search of every
// agent's memory, or one agent's, with grep's exit status (0: found,
// 1: nothing found, 2: could not search).
int show(const std::string& agent, const std::optional<std::string>& rev, const std::optional<std::string>& file);
struct GrepPattern {
    std::string text;
    bool extended = false;  // an extended regular expression, not a fixed string
    bool ignore_case = false;
};
int grep(const GrepPattern& pattern, const std::optional<std::string>& agent);

// The assistant that hosts the agents: its prompt hook in its settings
// file (HOME/.claude/settings.json unless named), and the agent it pulls for.
int hook_install(const std::optional<std::string>& settings);
int hook_uninstall(const std::optional<std::string>& settings);
int use(const std::string& agent);
// The data root of this command and the default one, as LIVE_AGENT_IDS.json
// names them (see hook::DataRoots); nullopt when this command's has a name
// that is no UTF-8 text, which the file cannot hold.
std::optional<hook::DataRoots> data_roots();
// Records the agent as the one used last for this data root, where the
// assistant keeps that (only when the assistant's directory is there); the
// problem, when it could not.
std::optional<std::string> record_last_used(const std::string& agent);
// The same for an agent removed: the record goes when it names the agent.
std::optional<std::string> forget_last_used(const std::string& agent);

// Sync for people.
int sync_enable(const std::string& url);
int sync_disable();
int sync_now(const std::optional<std::string>& agent);
int sync_status(bool as_json);
// The sync record as JSON, for scripts (credentials hidden).
int sync_record();

// Sync for the host and for nuk itself: silent, always exit 0 once the
// arguments are valid.
int hook_prompt();
// Returns at once: the pull goes on in a detached "nuk sync-pull".
int sync_pull_async(const std::string& agent);
int sync_pull(const std::string& agent);
int sync_after_commit(const std::string& agent);

// nuk doctor: each thing nuk depends on checked, one line each; with
// `repair`, what is damaged is mended first.
int doctor(bool as_json, bool repair);

// An agent's line of nuk sync status: "  ID: 1 ahead, 0 behind; ...".
std::string agent_line(const sync::AgentStanding& agent);

// One line on standard error when the last sync failed or is backing off
// (sync enabled or failing); nothing in any other state.
void warn_about_sync();

// The ids of the agents whose branches the remote holds; why not, when the
// remote does not answer.
std::expected<std::vector<std::string>, std::string> remote_agents(const std::string& url);

// Whether the agent exists here or on the remote (when sync has one): a
// name known nowhere is a typo until shown otherwise, and only
// "nuk worktree --agent" makes a new agent. nullopt when it exists; else
// what to tell: "no agent pelkk here or on the remote; did you mean pelk?
// (nuk worktree --agent pelkk makes a new one)".
std::optional<std::string> unknown_agent(const std::string& agent);

// "a, b, c" (sorted, once each), or "none".
std::string id_list(std::vector<std::string> ids);

// One line, whatever git printed.
std::string one_line(std::string text);

// The first `shown` names as given, and how many more: "a.md, b.md and 3 more".
std::string some_of(const std::vector<std::string>& names, std::size_t shown);

// The branch of an agent's worktree.
std::string branch_of(const std::string& agent);

// Starts the agent's pull and push detached when sync may run now; silent
// on failure. For commands that end right after it.
void start_sync_after_commit(const std::string& agent);

}  // namespace qor::cli
