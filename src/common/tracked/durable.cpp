#include "tracked/durable.hpp"

#include <chrono>
#include <set>
#include <utility>

#include "platform.hpp"

namespace qor::tracked {

namespace {

// A directory's modification time is the file system's clock at the change,
// which may run a tick behind the clock read here.
constexpr auto kClockMargin = std::chrono::seconds(2);

std::error_code flush_if_there(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return {};
    return platform::flush_directory(dir);
}

}  // namespace

SeedWrites::SeedWrites(fs::path seed)
    : seed_(std::move(seed)), since_(fs::file_time_type::clock::now() - kClockMargin) {}

std::error_code SeedWrites::settle(std::initializer_list<fs::path> entries) const {
    std::error_code first;
    auto keep = [&](std::error_code ec) {
        if (ec && !first) first = ec;
    };
    fs::path objects = seed_ / "objects";
    // Packs first: a repack's new pack is named before the loose objects it
    // holds are removed from their directories.
    keep(flush_if_there(objects / "pack"));
    std::error_code ec;
    for (fs::directory_iterator it(objects, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code looked;
        if (!it->is_directory(looked) || it->is_symlink(looked) || it->path().filename() == "pack") continue;
        auto changed = fs::last_write_time(it->path(), looked);
        if (!looked && changed >= since_) keep(platform::flush_directory(it->path()));
    }
    // The configuration is written in place of the old by git, unflushed.
    if (fs::is_regular_file(fs::symlink_status(seed_ / "config", ec))) keep(platform::flush_file(seed_ / "config"));
    for (const fs::path& dir : {objects, seed_ / "refs" / "heads", seed_ / "refs" / "remotes" / "origin",
                                seed_ / "refs" / "remotes", seed_ / "refs", seed_ / "worktrees", seed_}) {
        keep(flush_if_there(dir));
    }
    // An index written in place of the old is not always flushed by git
    // ("commit --only" leaves it to the system).
    for (const fs::path& entry : entries) {
        if (fs::is_regular_file(fs::symlink_status(entry / "index", ec))) keep(platform::flush_file(entry / "index"));
        keep(flush_if_there(entry));
    }
    return first;
}

std::error_code flush_new_tree(const fs::path& root) {
    std::error_code first;
    auto keep = [&](std::error_code ec) {
        if (ec && !first) first = ec;
    };
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code looked;
        auto type = it->symlink_status(looked).type();
        if (type == fs::file_type::regular) keep(platform::flush_file(it->path()));
        if (type == fs::file_type::directory) keep(platform::flush_directory(it->path()));
    }
    keep(flush_if_there(root));
    fs::path parent = root.parent_path();
    if (!parent.empty()) keep(flush_if_there(parent));
    return first;
}

std::error_code flush_directories_up(const fs::path& path, const fs::path& root) {
    fs::path stop = root.parent_path();
    for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (auto flushed = flush_if_there(dir)) return flushed;
        if (dir == stop || dir == dir.parent_path()) break;
    }
    return {};
}

std::error_code flush_files(const std::vector<fs::path>& files) {
    std::error_code first;
    std::set<fs::path> dirs;
    for (const fs::path& file : files) {
        std::error_code ec;
        auto type = fs::symlink_status(file, ec).type();
        if (type == fs::file_type::regular) {
            if (auto flushed = platform::flush_file(file); flushed && !first) first = flushed;
        }
        dirs.insert(file.parent_path());
    }
    for (const fs::path& dir : dirs) {
        if (auto flushed = flush_if_there(dir); flushed && !first) first = flushed;
    }
    return first;
}

}  // namespace qor::tracked
