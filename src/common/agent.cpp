#include "agent.hpp"

#include "nukery.hpp"
#include "sync.hpp"
#include "sync_worktree.hpp"
#include "tracked/lock.hpp"

namespace qor::agent {

Result<fs::path> ensure_agent_worktree(std::string_view agent_id) {
    auto worktree = tracked::ensure_worktree(nukery::WorktreeKind::Agent, agent_id);
    if (worktree) sync::wire_origin(*worktree);
    return worktree;
}

Result<void> commit_in_agent_worktree(const fs::path& worktree, const std::vector<std::string>& files,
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
    return tracked::commit_in_worktree(worktree, files, message, false, limit);
}

Result<void> commit_agent_files(std::string_view agent_id, const std::vector<std::string>& files,
                                std::string_view message, std::chrono::nanoseconds limit) {
    auto worktree = ensure_agent_worktree(agent_id);
    if (!worktree) return std::unexpected(worktree.error());
    return commit_in_agent_worktree(*worktree, files, message, limit);
}

Result<void> commit_agent_payload(std::string_view agent_id, const std::vector<std::string>& files,
                                  std::string_view message) {
    auto committed = commit_agent_files(agent_id, files, message, tracked::PAYLOAD_GIT_LIMIT);
    if (!committed) return committed;
    sync::sync_after_commit(nukery::worktree_branch(nukery::WorktreeKind::Agent, agent_id),
                            nukery::agent_worktree_dir(agent_id));
    return {};
}

}  // namespace qor::agent
