#include "tracked/lock.hpp"

#include <map>
#include <utility>

namespace qor::tracked {
namespace {

// How often each worktree is held by this thread.
thread_local std::map<std::string, int> held_here;

std::expected<fs::path, std::error_code> lock_path(const fs::path& worktree, std::string_view suffix) {
    fs::path kind = worktree.parent_path();
    fs::path dir = kind.parent_path() / ".locks";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec);
    return dir / (kind.filename().string() + "-" + worktree.filename().string() + std::string(suffix));
}

std::optional<filelock::FileLock> lock_file(const fs::path& worktree, std::string_view suffix,
                                            filelock::Wait wait) {
    auto path = lock_path(worktree, suffix);
    if (!path) return std::nullopt;
    auto lock = filelock::FileLock::acquire(*path, wait);
    if (!lock) return std::nullopt;
    return std::move(*lock);
}

}  // namespace

std::expected<WorktreeLock, std::error_code> WorktreeLock::acquire(const fs::path& worktree) {
    std::string key = fs::absolute(worktree).lexically_normal().string();
    if (auto it = held_here.find(key); it != held_here.end()) {
        ++it->second;
        return WorktreeLock(key, std::nullopt);
    }
    auto path = lock_path(worktree, ".lock");
    if (!path) return std::unexpected(path.error());
    auto lock = filelock::FileLock::acquire(*path, filelock::Wait::Block);
    if (!lock) return std::unexpected(lock.error());
    held_here[key] = 1;
    return WorktreeLock(key, std::move(*lock));
}

WorktreeLock::WorktreeLock(WorktreeLock&& other) noexcept
    : key_(std::exchange(other.key_, {})), file_(std::exchange(other.file_, std::nullopt)) {}

WorktreeLock::~WorktreeLock() {
    if (key_.empty()) return;
    auto it = held_here.find(key_);
    if (it != held_here.end() && --it->second == 0) held_here.erase(it);
}

std::expected<filelock::FileLock, std::error_code> lock_seed_repo(const fs::path& seed) {
    fs::path dir = seed.parent_path() / ".locks";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec);
    auto lock = filelock::FileLock::acquire(dir / "seed.lock", filelock::Wait::Block);
    if (!lock) return std::unexpected(lock.error());
    return std::move(**lock);
}

std::optional<SyncTurn> SyncTurn::take(const fs::path& worktree, Mode mode) {
    if (mode == Mode::IfIdle) {
        auto running = lock_file(worktree, ".sync", filelock::Wait::Try);
        if (!running) return std::nullopt;
        return SyncTurn(std::move(*running));
    }
    if (mode == Mode::Wait) {
        auto running = lock_file(worktree, ".sync", filelock::Wait::Block);
        if (!running) return std::nullopt;
        return SyncTurn(std::move(*running));
    }
    // The waiting place is held only until the running sync has finished.
    auto waiting = lock_file(worktree, ".sync-queue", filelock::Wait::Try);
    if (!waiting) return std::nullopt;
    auto running = lock_file(worktree, ".sync", filelock::Wait::Block);
    if (!running) return std::nullopt;
    return SyncTurn(std::move(*running));
}

}  // namespace qor::tracked
