/*
 * Records the removal of an agent's branch as a ref of its own beside the branches, and applies
 * such removals on this machine. remove_on_remote deletes the branch and pushes the record, which
 * holds a commit; fate compares the seed repository's copy of that record with a local revival
 * mark and the remote-tracking ref, and follow retires the local worktree while keeping what only
 * this machine has. revive sets the mark that overrides one removal, and end deletes the record on
 * the remote and here.
 */
#include "sync_removal.hpp"

#include <qor/git.hpp>
#include <qor/nukery.hpp>
#include <qor/sync.hpp>
#include <qor/sync_report.hpp>
#include "tracked/gitdir.hpp"
#include "tracked/lock.hpp"
#include "tracked/retire.hpp"

namespace qor::sync {
namespace {

using namespace std::chrono_literals;
constexpr auto kRecordLimit = 10s;
constexpr auto kRemoteLimit = 30s;

// Runs git in the directory given, which need not be the seed: follow also passes a worktree. The
// short limit suits local commands; those that talk to the remote go through to_remote.
git::GitResult in_seed(const fs::path& seed, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", git::path_text(seed)});
    return git::run_git(args, std::nullopt, kRecordLimit);
}

git::GitResult to_remote(const fs::path& seed, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", git::path_text(seed)});
    return git::run_transfer(args, kRemoteLimit);
}

}  // namespace

namespace removal {

// Maps each record to the same name on the other side, so "x" gives "+<kRemoved>x:<kRemoved>x".
// The plus lets a record move to a commit that does not descend from its old one, as happens when
// a branch is removed again.
std::string refspec(std::string_view pattern) {
    return "+" + std::string(kRemoved) + std::string(pattern) + ":" + std::string(kRemoved) + std::string(pattern);
}

// The order of the tests decides: no record means Live, then a revival of exactly this removal
// wins, then a branch seen on the remote. Only refs in the seed are read, so the answer is as
// fresh as its last fetch.
Fate fate(const fs::path& seed, const std::string& branch) {
    auto removed = tracked::gitdir::ref_commit(seed, std::string(kRemoved) + branch);
    if (!removed) return Fate::Live;
    // The mark holds the commit of the removal it overrides. If the branch is later removed at a
    // different commit, the two differ and the old revival no longer counts.
    if (tracked::gitdir::ref_commit(seed, std::string(kRevived) + branch) == removed) return Fate::Revived;
    // The branch is on the remote again: made again elsewhere, after the removal.
    if (tracked::gitdir::ref_commit(seed, "refs/remotes/origin/" + branch)) return Fate::Live;
    return Fate::Removed;
}

std::expected<std::string, std::string> follow(std::string_view id) {
    const fs::path seed = nukery::seed_repo_dir();
    const fs::path worktree = nukery::agent_worktree_dir(id);
    const std::string branch = nukery::worktree_branch(nukery::WorktreeKind::Agent, id);
    auto lock = tracked::WorktreeLock::acquire(worktree);
    if (!lock) return std::unexpected("cannot lock " + nukery::display_path(worktree) + ": " + lock.error().message());
    auto removed = tracked::gitdir::ref_commit(seed, std::string(kRemoved) + branch).value_or("");
    auto tip = tracked::gitdir::ref_commit(seed, "refs/heads/" + branch);
    // Kept: commits the removed branch never had, and anything not committed.
    bool keep = tip && *tip != removed && !in_seed(seed, {"merge-base", "--is-ancestor", *tip, removed});
    if (!keep && tracked::is_provisioned(worktree)) {
        // Ignored and untracked files are listed as well, since retiring would take them along. A
        // status that fails is treated like one with changes.
        auto changes = in_seed(worktree, {"status", "--porcelain", "--untracked-files=all", "--ignored"});
        keep = !changes || !changes->empty() || !tracked::kept_aside(worktree).empty();
    }
    auto retired = tracked::retire_agent(id, keep);
    if (!retired) return std::unexpected(retired.error().message());
    // The outcome and the two refs cleared here describe the retired branch. A leftover
    // remote-tracking ref would make fate answer Live for it, and a leftover mark could make it
    // Revived.
    forget_outcome(worktree);
    (void)in_seed(seed, {"update-ref", "-d", "refs/remotes/origin/" + branch});
    (void)in_seed(seed, {"update-ref", "-d", std::string(kRevived) + branch});
    std::string told = "removed on the remote, so removed here too";
    if (retired->kept_files) told += "; what only this machine had is kept in " + nukery::display_path(*retired->kept_files);
    if (retired->kept_ref) told += "; its commits: git -C " + nukery::display_path(seed) + " log " + *retired->kept_ref;
    if (!retired->kept_aside.empty()) {
        told += "; the changes a pull had kept aside: " + nukery::display_path(*retired->kept_files / "kept-aside.txt");
    }
    if (keep) told += "; nuk worktree --agent " + std::string(id) + " makes it again";
    return told;
}

// The remote record goes first, and only if it is still at the commit known here. When that push
// fails both local refs stay, so the call can be repeated; with no local record the remote is not
// contacted.
std::expected<void, std::string> end(const fs::path& seed, const std::string& branch) {
    std::string record = std::string(kRemoved) + branch;
    auto removed = tracked::gitdir::ref_commit(seed, record);
    if (removed) {
        auto deleted = to_remote(seed, {"push", "--force-with-lease=" + record + ":" + *removed, "origin", ":" + record});
        if (!deleted) return std::unexpected(describe_reason(failure_reason(deleted.error())));
    }
    (void)in_seed(seed, {"update-ref", "-d", record});
    (void)in_seed(seed, {"update-ref", "-d", std::string(kRevived) + branch});
    return {};
}

}  // namespace removal

// With `seen`, the branch is deleted only while the remote still has it at that commit; without
// it, whatever is there goes. The local record is written after the push succeeded, and an old
// revival mark is dropped so that it cannot override this removal.
std::expected<void, std::string> remove_on_remote(const std::string& url, std::string_view branch,
                                                  const std::optional<std::string>& seen) {
    const fs::path seed = nukery::seed_repo_dir();
    const std::string name(branch);
    // The record holds the commit the branch had, as far as this machine
    // knows it; without one, the seed commit (then every machine keeps
    // whatever commits it had).
    std::optional<std::string> at = seen;
    // The first ref that resolves wins: this machine's own branch, then the last fetched one, then
    // main. A given `seen` is used before all of them.
    for (const std::string& ref : {"refs/heads/" + name, "refs/remotes/origin/" + name, std::string("refs/heads/main")}) {
        if (!at) at = tracked::gitdir::ref_commit(seed, ref);
    }
    if (!at) return std::unexpected("the seed repository has no commit to record the removal at");
    std::string record = std::string(removal::kRemoved) + name;
    std::vector<std::string> push{"push", "--atomic"};
    if (seen) push.push_back("--force-with-lease=refs/heads/" + name + ":" + *seen);
    // With --atomic the deletion and the record take effect together or not at all, so no branch
    // vanishes without its record. The "--" keeps a url that starts with a dash from being read as
    // an option.
    push.insert(push.end(), {"--", url, ":refs/heads/" + name, "+" + *at + ":" + record});
    if (auto pushed = to_remote(seed, push); !pushed) {
        // The lease said no: another machine pushed since this one looked.
        if (seen && pushed.error().kind == git::GitErrorKind::NonZero && pushed.error().text.find("stale info") != std::string::npos) {
            return std::unexpected("another machine pushed to it since this machine looked, so nothing was removed "
                                   "(nuk sync now brings that push here; --force removes it anyway)");
        }
        return std::unexpected(describe_reason(failure_reason(pushed.error())));
    }
    (void)in_seed(seed, {"update-ref", record, *at});
    (void)in_seed(seed, {"update-ref", "-d", std::string(removal::kRevived) + name});
    return {};
}

// Copies the removal's commit into the mark that fate compares. Without a removal there is nothing
// to override and no mark is made.
void revive(std::string_view id) {
    const fs::path seed = nukery::seed_repo_dir();
    const std::string branch = nukery::worktree_branch(nukery::WorktreeKind::Agent, id);
    if (auto removed = tracked::gitdir::ref_commit(seed, std::string(removal::kRemoved) + branch)) {
        (void)in_seed(seed, {"update-ref", std::string(removal::kRevived) + branch, *removed});
    }
}

// True for a removal still in force; a revived branch, or one back on the remote, gives false.
bool removed_on_remote(std::string_view id) {
    return removal::fate(nukery::seed_repo_dir(), nukery::worktree_branch(nukery::WorktreeKind::Agent, id)) ==
           removal::Fate::Removed;
}

}  // namespace qor::sync
