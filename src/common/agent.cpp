#include <qor/agent.hpp>

#include <algorithm>
#include <set>

#include <qor/git.hpp>
#include <qor/nukery.hpp>
#include <qor/sync.hpp>
#include <qor/sync_report.hpp>
#include <qor/text.hpp>
#include "platform.hpp"
#include "sync_worktree.hpp"
#include "tracked/gitdir.hpp"
#include "tracked/lock.hpp"
#include "tracked/retire.hpp"

namespace qor::agent {
namespace {

using namespace std::chrono_literals;
constexpr auto kLocalLimit = 10s;
constexpr auto kNetworkLimit = 30s;

// A step with the remote runs as a transfer: its limit counts silence.
Result<std::string> git_in(const fs::path& dir, std::vector<std::string> args, std::chrono::nanoseconds limit) {
    args.insert(args.begin(), {"-C", git::path_text(dir)});
    auto ran = limit == kNetworkLimit ? git::run_transfer(args, limit) : git::run_git(args, std::nullopt, limit);
    if (!ran) return std::unexpected(tracked::from_git_error(ran.error()));
    return std::string(text::trim(*ran));
}

// Whether the commit is on the remote's branch: its tip, or an ancestor of
// its tip (fetched when this machine does not have it).
Result<bool> on_remote(const fs::path& seed, const std::string& url, const std::string& ref,
                       const std::string& commit) {
    auto listed = git_in(seed, {"ls-remote", "--", url, ref}, kNetworkLimit);
    if (!listed) return std::unexpected(listed.error());
    std::string tip = listed->substr(0, listed->find('\t'));
    if (tip.empty()) return false;
    if (tip == commit) return true;
    if (!git_in(seed, {"cat-file", "-e", tip + "^{commit}"}, kLocalLimit)) {
        auto fetched = git_in(seed, {"fetch", "--no-tags", "--no-write-fetch-head", "--", url, ref}, kNetworkLimit);
        if (!fetched) return std::unexpected(fetched.error());
    }
    auto base = git_in(seed, {"merge-base", "--", commit, tip}, kLocalLimit);
    return base && *base == commit;
}

RemovalError failed(std::string text) { return {RemovalError::Kind::Failed, std::move(text)}; }

// A link where the worktree belongs: it is removed itself, never followed.
bool is_link(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::symlink;
}

// The remote's tip of the branch, when this machine has seen it: on its own
// branch or the last fetch of origin's. Another machine's commits that
// this machine never fetched are not its to delete.
std::expected<std::string, RemovalError> seen_remote_tip(const fs::path& seed, const std::string& url,
                                                         const std::string& branch) {
    auto listed = git_in(seed, {"ls-remote", "--", url, "refs/heads/" + branch}, kNetworkLimit);
    if (!listed) return std::unexpected(failed("cannot read the remote's branch " + branch + ": " + listed.error().message()));
    std::string tip = listed->substr(0, listed->find('\t'));
    if (tip.empty()) return tip;
    for (const std::string& ref : {"refs/heads/" + branch, "refs/remotes/origin/" + branch}) {
        auto ours = tracked::gitdir::ref_commit(seed, ref);
        if (!ours) continue;
        if (*ours == tip) return tip;
        if (git_in(seed, {"cat-file", "-e", tip + "^{commit}"}, kLocalLimit) &&
            git_in(seed, {"merge-base", "--is-ancestor", tip, *ours}, kLocalLimit)) {
            return tip;
        }
    }
    return std::unexpected(RemovalError{RemovalError::Kind::WouldLose,
                                        "commits on the remote's branch " + branch + " that this machine has not "
                                        "seen (another machine's work; nuk sync now brings them here)"});
}

// What removing the worktree and the branch would lose; empty when nothing.
// Files git ignores count: nothing committed them anywhere.
std::expected<std::string, RemovalError> would_lose(const fs::path& seed, const fs::path& worktree,
                                                    const std::string& branch, const std::optional<std::string>& url) {
    if (!is_link(worktree) && tracked::is_provisioned(worktree)) {
        auto changes =
            git_in(worktree, {"status", "--porcelain", "--untracked-files=all", "--ignored", "-z"}, kLocalLimit);
        if (!changes) return std::unexpected(failed("cannot list its changes: " + changes.error().message()));
        std::vector<std::string> ignored;
        bool uncommitted = false;
        for (std::string_view rest = *changes; !rest.empty();) {
            auto end = rest.find('\0');
            std::string_view entry = rest.substr(0, end);
            if (entry.starts_with("!! ")) ignored.emplace_back(entry.substr(3));
            else if (!entry.empty()) uncommitted = true;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        if (uncommitted) return "changes not committed in " + nukery::display_path(worktree);
        if (auto aside = tracked::kept_aside(worktree); !aside.empty()) {
            std::string how;
            for (const auto& commit : aside) {
                how += (how.empty() ? "" : "; ") + ("git -C " + nukery::display_path(worktree) + " stash apply " + commit);
            }
            return "changes a pull kept aside in " + nukery::display_path(worktree) + " (put them back with: " + how +
                   ")";
        }
        if (!ignored.empty()) {
            std::string named;
            for (std::size_t i = 0; i < ignored.size() && i < 3; ++i) named += (i ? ", " : "") + ignored[i];
            if (ignored.size() > 3) named += " and " + std::to_string(ignored.size() - 3) + " more";
            return "files git ignores, which nothing has committed, in " + nukery::display_path(worktree) + " (" +
                   named + ")";
        }
    }
    auto tip = tracked::gitdir::ref_commit(seed, "refs/heads/" + branch);
    if (!tip) return std::string();
    auto own = git_in(seed, {"rev-list", "--count", "refs/heads/" + branch, "^refs/heads/main", "--"}, kLocalLimit);
    if (!own) return std::unexpected(failed("cannot count its commits: " + own.error().message()));
    if (*own == "0") return std::string();
    std::string commits = *own == "1" ? "1 commit" : *own + " commits";
    if (!url) return commits + " on no remote (sync is not enabled)";
    auto there = on_remote(seed, *url, "refs/heads/" + branch, *tip);
    if (!there) {
        return std::unexpected(failed("cannot tell whether its commits are on the remote: " + there.error().message()));
    }
    if (*there) return std::string();
    return (*own == "1" ? commits + " that is not on the remote" : commits + ", not all of them on the remote") +
           " (nuk sync now pushes them)";
}

// The files of a commit as the worktree names them ("." for all of it).
std::set<std::string> worktree_names(const fs::path& worktree, const std::vector<std::string>& files) {
    std::set<std::string> names;
    for (const auto& file : files) {
        fs::path named = fs::path(file).lexically_normal();
        if (named.is_absolute()) named = named.lexically_relative(worktree);
        std::string name = named.generic_string();
        while (name.ends_with('/')) name.pop_back();
        names.insert(name.empty() ? "." : name);
    }
    return names;
}

// Lands what a pull still owes the live files, then what would keep the
// commit from recording the files whole: the first of them that still lacks
// a pull's change, or why that cannot be told. Empty when nothing does.
std::string still_owed(const fs::path& worktree, const std::set<std::string>& names) {
    (void)sync::local::settle_owed(worktree, names);
    auto owed = sync::local::owed_paths(worktree);
    if (!owed) return owed.error();
    auto writing = sync::owed_open_for_writing(worktree);
    for (const auto& path : *owed) {
        if (!sync::local::names_cover(names, path)) continue;
        auto held = std::ranges::find(writing, path, &sync::OpenForWriting::file);
        if (held != writing.end()) {
            held->file = nukery::display_path(worktree / path);
            return sync::describe_open_for_writing(*held);
        }
        return nukery::display_path(worktree / path) + " changed under every try to bring in the other "
               "machine's changes to it";
    }
    return {};
}

}  // namespace

Result<fs::path> ensure_agent_worktree(std::string_view agent_id) {
    auto worktree = tracked::ensure_worktree(nukery::WorktreeKind::Agent, agent_id);
    if (worktree) sync::wire_origin(*worktree);
    return worktree;
}

Result<std::string> commit_in_agent_worktree(const fs::path& worktree, const std::vector<std::string>& files,
                                             std::string_view message, std::chrono::nanoseconds limit) {
    // The lock is taken again by the commit itself (it is re-entrant): what
    // is cleared or refused here is what the commit then finds.
    auto lock = tracked::WorktreeLock::acquire(worktree);
    if (!lock) return std::unexpected(tracked::from_io_error(lock.error()));
    if (sync::gate_open(nukery::load_sync_settings())) {
        sync::abort_stuck_rebase(worktree);
    } else if (sync::local::rebase_state_present(worktree)) {
        std::string where = nukery::display_path(worktree);
        return std::unexpected(tracked::worktree_failed(
            "a rebase is in progress in " + where + " and sync is not enabled, so nuk leaves it alone; finish it (git -C " +
            where + " rebase --continue) or abort it (git -C " + where + " rebase --abort), then commit again"));
    }
    auto names = worktree_names(worktree, files);
    if (auto owed = still_owed(worktree, names); !owed.empty()) {
        return std::unexpected(tracked::worktree_failed(
            owed + "; nuk never commits a file without the other machine's changes, so nothing was committed: "
                   "commit again"));
    }
    auto committed =
        tracked::commit_in_worktree(worktree, files, message, false, limit, sync::replacing_trailers(worktree, names));
    if (!committed) return std::unexpected(committed.error());
    sync::forget_replaced(worktree, names);
    // Still under the lock: HEAD is the commit just made. Its files answer
    // without a git, which a commit on every prompt would pay for.
    auto entry = tracked::gitdir::own_entry(nukery::seed_repo_dir(), worktree);
    if (auto head = entry ? tracked::gitdir::head_commit(*entry) : std::nullopt) return *head;
    auto asked = git_in(worktree, {"rev-parse", "--verify", "-q", "HEAD"}, kLocalLimit);
    return asked ? *asked : std::string();
}

std::optional<std::string> removal_refusal(std::string_view agent_id) {
    if (!tracked::is_valid_id(agent_id) || !sync::removed_on_remote(agent_id)) return std::nullopt;
    std::string id(agent_id);
    return id + " was removed on the remote by another machine (nuk agents remove " + id +
           " --remote), so nothing was committed and its files stay where they are in " +
           nukery::display_path(nukery::agent_worktree_dir(agent_id)) + "; nuk worktree --agent " + id +
           " makes it again here, then commit again";
}

Result<void> commit_agent_files(std::string_view agent_id, const std::vector<std::string>& files,
                                std::string_view message, std::chrono::nanoseconds limit) {
    if (auto refused = removal_refusal(agent_id)) return std::unexpected(tracked::worktree_failed(*refused));
    auto worktree = ensure_agent_worktree(agent_id);
    if (!worktree) return std::unexpected(worktree.error());
    auto committed = commit_in_agent_worktree(*worktree, files, message, limit);
    if (!committed) return std::unexpected(committed.error());
    return {};
}

Result<void> commit_agent_payload(std::string_view agent_id, const std::vector<std::string>& files,
                                  std::string_view message) {
    auto committed = commit_agent_files(agent_id, files, message, tracked::PAYLOAD_GIT_LIMIT);
    if (!committed) return committed;
    sync::sync_after_commit(nukery::worktree_branch(nukery::WorktreeKind::Agent, agent_id),
                            nukery::agent_worktree_dir(agent_id));
    return {};
}

std::expected<void, RemovalError> remove_agent(std::string_view agent_id, Removal how) {
    if (!tracked::is_valid_id(agent_id)) return std::unexpected(failed(tracked::invalid_id(agent_id).message()));
    const fs::path worktree = nukery::agent_worktree_dir(agent_id);
    const std::string branch = nukery::worktree_branch(nukery::WorktreeKind::Agent, agent_id);
    const fs::path seed = nukery::seed_repo_dir();
    auto settings = nukery::load_sync_settings();
    std::optional<std::string> url;
    if (sync::gate_open(settings) || settings.state == nukery::SyncState::Failing) url = settings.remote_url;
    if (how.remote && !url) {
        return std::unexpected(RemovalError{RemovalError::Kind::NoRemote, "sync has no remote (run: nuk sync enable URL)"});
    }

    // No commit or sync of the agent runs meanwhile: a sync that had pushed
    // after the removal would put the remote's branch back.
    auto turn = tracked::SyncTurn::take(nukery::tracked_dir(), std::string(agent_id), tracked::SyncTurn::Mode::Wait);
    if (!turn) return std::unexpected(failed("cannot take the sync lock of " + nukery::display_path(worktree)));
    auto lock = tracked::WorktreeLock::acquire(worktree);
    if (!lock) return std::unexpected(failed("cannot lock " + nukery::display_path(worktree) + ": " + lock.error().message()));
    if (!how.force) {
        auto lost = would_lose(seed, worktree, branch, url);
        if (!lost) return std::unexpected(lost.error());
        if (!lost->empty()) return std::unexpected(RemovalError{RemovalError::Kind::WouldLose, *lost});
    }
    if (how.remote) {
        // Unless forced, deleted only while it is where it was seen: a push
        // that came in since is not deleted with it.
        std::optional<std::string> seen;
        if (!how.force) {
            auto tip = seen_remote_tip(seed, *url, branch);
            if (!tip) return std::unexpected(tip.error());
            seen = *tip;
        }
        if (auto ended = sync::remove_on_remote(*url, branch, seen); !ended) {
            return std::unexpected(failed("cannot delete the remote's branch " + branch + ": " + ended.error()));
        }
    }
    if (auto retired = tracked::retire_agent(agent_id, false); !retired) {
        return std::unexpected(failed(retired.error().message()));
    }
    sync::forget_outcome(worktree);
    // What this machine last saw of the remote's branch stays while the
    // branch is there (a later --remote may delete only what was seen).
    if (how.remote) (void)git_in(seed, {"update-ref", "-d", "refs/remotes/origin/" + branch}, kLocalLimit);
    return {};
}

}  // namespace qor::agent
