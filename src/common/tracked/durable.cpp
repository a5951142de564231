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

// The first of several failures, the others still tried.
struct FirstError {
    std::error_code first;
    void keep(std::error_code ec) {
        if (ec && !first) first = ec;
    }
};

std::error_code flush_if_there(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return {};
    return platform::flush_directory(dir);
}

}  // namespace

SeedWrites::SeedWrites(fs::path seed)
    : seed_(std::move(seed)), since_(fs::file_time_type::clock::now() - kClockMargin) {}

bool SeedWrites::changed(const fs::path& path) const {
    std::error_code ec;
    auto written = fs::last_write_time(path, ec);
    return !ec && written >= since_;
}

std::error_code SeedWrites::settle(std::initializer_list<fs::path> entries) const {
    FirstError error;
    auto flush_dir = [&](const fs::path& dir) {
        std::error_code ec;
        if (changed(dir) && fs::is_directory(fs::symlink_status(dir, ec))) error.keep(platform::flush_directory(dir));
    };
    auto flush_file = [&](const fs::path& file) {
        std::error_code ec;
        if (changed(file) && fs::is_regular_file(fs::symlink_status(file, ec))) error.keep(platform::flush_file(file));
    };
    fs::path objects = seed_ / "objects";
    // Packs first: a repack's new pack is named before the loose objects it
    // holds are removed from their directories.
    flush_dir(objects / "pack");
    // The listing says which entries are directories: one status read each.
    std::error_code ec;
    for (fs::directory_iterator it(objects, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code looked;
        if (it->path().filename() != "pack" && it->is_directory(looked) && !it->is_symlink(looked) &&
            changed(it->path())) {
            error.keep(platform::flush_directory(it->path()));
        }
    }
    // git writes its configuration, and (for "commit --only") the index,
    // without flushing them.
    flush_file(seed_ / "config");
    // Deepest first: a directory is named in its parent once it is whole.
    for (const fs::path& entry : entries) {
        flush_file(entry / "index");
        fs::path refs = entry / "refs" / "worktree" / "nuk";
        for (const fs::path& dir : {refs / "kept", refs / "pending", refs, refs.parent_path(), entry / "refs", entry}) {
            flush_dir(dir);
        }
    }
    fs::path refs = seed_ / "refs";
    for (const fs::path& dir :
         {objects, refs / "heads", refs / "remotes" / "origin", refs / "remotes", refs / "nuk" / "kept",
          refs / "nuk" / "outgoing", refs / "nuk" / "removed", refs / "nuk" / "revived", refs / "nuk", refs,
          seed_ / "worktrees", seed_}) {
        flush_dir(dir);
    }
    return error.first;
}

std::error_code flush_new_tree(const fs::path& root) {
    FirstError error;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code looked;
        auto type = it->symlink_status(looked).type();
        if (type == fs::file_type::regular) error.keep(platform::flush_file(it->path()));
        if (type == fs::file_type::directory) error.keep(platform::flush_directory(it->path()));
    }
    error.keep(flush_if_there(root));
    fs::path parent = root.parent_path();
    if (!parent.empty()) error.keep(flush_if_there(parent));
    return error.first;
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
    FirstError error;
    std::set<fs::path> dirs;
    for (const fs::path& file : files) {
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(file, ec))) error.keep(platform::flush_file(file));
        dirs.insert(file.parent_path());
    }
    for (const fs::path& dir : dirs) error.keep(flush_if_there(dir));
    return error.first;
}

}  // namespace qor::tracked
