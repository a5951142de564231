#include "tracked/lock.hpp"

#include <chrono>
#include <map>
#include <utility>

#include <qor/nukery.hpp>
#include "platform.hpp"

namespace qor::tracked {

namespace {

// How often each worktree is held by this thread, and its lock.
struct HeldHere {
    int count = 0;
    std::shared_ptr<WorktreeLock::Held> held;
};
thread_local std::map<std::string, HeldHere> held_here;

std::expected<fs::path, std::error_code> locks_dir(const fs::path& tracked) {
    fs::path dir = tracked / ".locks";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec);
    return dir;
}

std::expected<fs::path, std::error_code> lock_path(const fs::path& worktree, std::string_view suffix) {
    fs::path kind = worktree.parent_path();
    auto dir = locks_dir(kind.parent_path());
    if (!dir) return std::unexpected(dir.error());
    return *dir / (kind.filename().string() + "-" + worktree.filename().string() + std::string(suffix));
}

std::optional<filelock::FileLock> lock_file(const std::expected<fs::path, std::error_code>& path, filelock::Wait wait) {
    if (!path) return std::nullopt;
    auto lock = filelock::FileLock::acquire(*path, wait);
    if (!lock || !*lock) return std::nullopt;
    return std::move(**lock);
}

std::optional<filelock::FileLock> lock_file(const fs::path& path, filelock::Wait wait) {
    auto lock = filelock::FileLock::acquire(path, wait);
    if (!lock || !*lock) return std::nullopt;
    return std::move(**lock);
}

// Notes the new holder; true when the one before it died holding the lock.
bool take_over(filelock::FileLock& lock, bool durable = true) {
    bool died = !lock.note().empty();
    lock.set_note("nuk " + std::to_string(platform::process_id()) + "\n");
    if (durable) lock.flush_note();
    return died;
}

// The lock files that a killed sync's git can have left in the seed, once
// the caller holds the machine's turn, those no process has open: the
// remote-tracking refs' and FETCH_HEAD's, which only a sync takes, whatever
// their age; the seed's configuration's and packed refs', which other
// commands take too (an origin's wiring, a branch deleted), when the sync
// before this one died (`died`) or once they are older than the longest step
// that could hold them (a clock set back makes a lock look young: it waits,
// never longer).
void clear_sync_locks(const fs::path& seed, bool died) {
    constexpr auto kLongestStep = std::chrono::hours(1);
    std::vector<std::pair<fs::path, bool>> locks{
        {seed / "packed-refs.lock", died}, {seed / "config.lock", died}, {seed / "FETCH_HEAD.lock", true}};
    std::error_code ec;
    for (fs::recursive_directory_iterator it(seed / "refs" / "remotes", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".lock" && it->symlink_status(ec).type() == fs::file_type::regular) {
            locks.emplace_back(it->path(), true);
        }
    }
    for (const auto& [lock, any_age] : locks) {
        auto written = fs::last_write_time(lock, ec);
        if (ec) continue;
        bool old = fs::file_time_type::clock::now() - written > kLongestStep;
        if ((any_age || old) && !platform::file_in_use(lock)) fs::remove(lock, ec);
    }
}

}  // namespace

std::expected<WorktreeLock, std::error_code> WorktreeLock::acquire(const fs::path& worktree, Note note) {
    std::string key = fs::absolute(worktree).lexically_normal().string();
    if (auto it = held_here.find(key); it != held_here.end()) {
        ++it->second.count;
        WorktreeLock again(key, it->second.held);
        if (note == Note::Durable) again.make_durable();
        return again;
    }
    auto path = lock_path(worktree, ".lock");
    if (!path) return std::unexpected(path.error());
    auto lock = filelock::FileLock::acquire(*path, filelock::Wait::Block);
    if (!lock) return std::unexpected(lock.error());
    auto held = std::make_shared<Held>(Held{std::move(**lock), note == Note::Durable});
    held_here[key] = {1, held};
    if (take_over(held->file, held->durable)) clear_git_locks_left_in(worktree);
    return WorktreeLock(key, std::move(held));
}

void WorktreeLock::make_durable() {
    if (!held_ || held_->durable) return;
    held_->file.flush_note();
    held_->durable = true;
}

WorktreeLock::WorktreeLock(WorktreeLock&& other) noexcept
    : key_(std::exchange(other.key_, {})), held_(std::move(other.held_)) {}

WorktreeLock::~WorktreeLock() {
    if (key_.empty()) return;
    auto it = held_here.find(key_);
    if (it != held_here.end() && --it->second.count == 0) {
        held_here.erase(it);
        held_->file.set_note("");
    }
}

std::expected<filelock::FileLock, std::error_code> lock_seed_repo(const fs::path& seed) {
    auto dir = locks_dir(seed.parent_path());
    if (!dir) return std::unexpected(dir.error());
    auto lock = filelock::FileLock::acquire(*dir / "seed.lock", filelock::Wait::Block);
    if (!lock) return std::unexpected(lock.error());
    return std::move(**lock);
}

std::optional<SyncTurn> SyncTurn::take(const fs::path& tracked, const std::string& agent, Mode mode,
                                       const std::function<void()>& waiting_told) {
    std::optional<filelock::FileLock> waiting;
    if (mode != Mode::Wait) {
        // The waiting place is held only until the running sync has finished.
        waiting = lock_file(lock_path(tracked / "agents" / agent, mode == Mode::Queue ? ".sync-queue" : ".pull-queue"),
                            filelock::Wait::Try);
        if (!waiting) return std::nullopt;
    }
    return take_all(tracked, waiting_told);
}

std::optional<SyncTurn> SyncTurn::take_all(const fs::path& tracked, const std::function<void()>& waiting) {
    auto dir = locks_dir(tracked);
    if (!dir) return std::nullopt;
    auto running = lock_file(*dir / "sync.lock", filelock::Wait::Try);
    if (!running) {
        if (waiting) waiting();
        running = lock_file(*dir / "sync.lock", filelock::Wait::Block);
    }
    if (!running) return std::nullopt;
    clear_sync_locks(tracked / "seed", take_over(*running));
    return SyncTurn(std::move(*running));
}

SyncTurn::~SyncTurn() {
    if (running_) running_->set_note("");
}

}  // namespace qor::tracked
