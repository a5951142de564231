// What an agent does with its memory, composed from the tracked directory and
// the sync engine. Neither of those calls the other: every decision taken on
// an agent's behalf about sync is taken here, through the gate.
//
// - Provisioning: the agent's worktree, then, only while sync is enabled and
//   a remote URL is set, origin wired to it.
// - The payload commit: under the worktree's lock, with sync enabled, what an
//   interrupted sync left behind is cleared first; with sync in any other
//   state nothing of sync's is read or written (settings.json is neither
//   created nor changed), and a rebase in progress in the worktree, which can
//   then only be the user's own, refuses the commit and leaves it untouched.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include <qor/tracked/tracked.hpp>

#pragma GCC visibility push(default)
namespace qor::agent {

namespace fs = std::filesystem;

template <typename T>
using Result = tracked::Result<T>;

// ensure_worktree for the agent, then wire_origin (a no-op unless sync is enabled).
Result<fs::path> ensure_agent_worktree(std::string_view agent_id);

// The payload commit in a provisioned worktree of an agent (see above): the
// new commit's id, or empty when git's files do not tell it and git cannot
// be asked (the commit is made all the same).
Result<std::string> commit_in_agent_worktree(const fs::path& worktree, const std::vector<std::string>& files,
                                             std::string_view message, std::chrono::nanoseconds limit);

// Why the agent takes no commit here: another machine removed it on the
// remote, and this machine knows of it (nuk worktree makes it again);
// nullopt when it may commit.
std::optional<std::string> removal_refusal(std::string_view agent_id);

// commit_in_agent_worktree in the agent's worktree, provisioned first,
// unless removal_refusal refuses it (then nothing is touched).
Result<void> commit_agent_files(std::string_view agent_id, const std::vector<std::string>& files,
                                std::string_view message, std::chrono::nanoseconds limit);

// commit_agent_files with tracked::PAYLOAD_GIT_LIMIT, then the post-commit
// sync, whose outcome never reaches the caller. The sync runs on the
// caller's thread; a command line that must not wait for the network
// commits with commit_in_agent_worktree and leaves the sync to a detached
// process.
Result<void> commit_agent_payload(std::string_view agent_id, const std::vector<std::string>& files,
                                  std::string_view message);

// Removing an agent from this machine: its worktree and its branch. Unless
// forced it is refused, saying what would be lost, while the worktree holds
// changes not committed or the branch holds commits the remote does not
// have (with sync not set up, any commit at all). With `remote`, the
// remote's branch is deleted first; sync must have a remote then.
struct Removal {
    bool force = false;
    bool remote = false;
};
struct RemovalError {
    enum class Kind {
        WouldLose,  // refused: text says what would be lost
        NoRemote,   // `remote` asked while sync has no remote
        Failed,     // a step failed: text says which, and why
    };
    Kind kind;
    std::string text;
};
std::expected<void, RemovalError> remove_agent(std::string_view agent_id, Removal how);

}  // namespace qor::agent
#pragma GCC visibility pop
