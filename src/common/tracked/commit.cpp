#include "sync.hpp"
#include "tracked/lock.hpp"
#include "tracked/tracked.hpp"

namespace qor::tracked {

Result<void> commit_in_worktree(const fs::path& worktree, const std::vector<std::string>& files,
                                std::string_view message, bool omit_project,
                                std::chrono::nanoseconds limit) {
    // One writer at a time: a pull or another commit of the same worktree
    // waits, and none of them ever sees the other half done.
    auto lock = WorktreeLock::acquire(worktree);
    if (!lock) return std::unexpected(from_io_error(lock.error()));
    sync::abort_stuck_rebase(worktree);
    std::string w = git::path_text(worktree);
    for (const auto& file : files) {
        // "--": a file named like an option ("-u", "--all") is only a file;
        // literal pathspecs: ":!x" or "*.env" names that file and no other.
        auto staged = git::run_git({"-C", w, "--literal-pathspecs", "add", "--", file}, std::nullopt, limit);
        if (!staged) return std::unexpected(from_git_error(staged.error()));
    }
    std::string stamp = git::render_stamp(git::provenance_for_current_dir(), omit_project);
    std::string final_message(message);
    if (!stamp.empty()) final_message += "\n\n" + stamp;

    std::vector<std::string> args{"-C", w};
    auto identity = git::identity_args();
    args.insert(args.end(), identity.begin(), identity.end());
    args.insert(args.end(), {"commit", "--allow-empty-message", "-m", final_message});
    auto committed = git::run_git(args, std::nullopt, limit);
    if (!committed) return std::unexpected(from_git_error(committed.error()));
    return {};
}

Result<void> commit_agent_files(std::string_view agent_id, const std::vector<std::string>& files,
                                std::string_view message, std::chrono::nanoseconds limit) {
    auto worktree = ensure_agent_worktree(agent_id);
    if (!worktree) return std::unexpected(worktree.error());
    return commit_in_worktree(*worktree, files, message, false, limit);
}

Result<void> commit_agent_payload(std::string_view agent_id,
                                  const std::vector<std::string>& files,
                                  std::string_view message) {
    auto committed = commit_agent_files(agent_id, files, message, PAYLOAD_GIT_LIMIT);
    if (!committed) return committed;
    sync::sync_after_commit(nukery::worktree_branch(nukery::WorktreeKind::Agent, agent_id),
                            nukery::agent_worktree_dir(agent_id));
    return {};
}

}  // namespace qor::tracked
