// What a git step wrote to the seed repository, made to outlast a power cut.
//
// The runner's gits flush every file they write (objects, packs, the index,
// refs) before moving it into place, but never a directory: the names that
// put those files in place, and the configuration git writes unflushed, can
// still be lost. A SeedWrites is taken before a step that writes to the seed;
// settle() then flushes whatever of the seed the step can have named anew:
// of the object, pack and ref directories, the seed's own directory and
// configuration, and the worktree entries (with their index) it was given,
// those changed since it was taken, as their modification times tell (with
// a margin for coarse clocks). A status read costs a hundredth of a flush.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <system_error>
#include <vector>

namespace qor::tracked {

namespace fs = std::filesystem;

class SeedWrites {
public:
    explicit SeedWrites(fs::path seed);

    // The first failure to flush; none when everything reached the device.
    // `entries` are worktree entries of the seed ("seed/worktrees/pelk")
    // whose index or HEAD the step wrote: each is flushed with its index.
    std::error_code settle(std::initializer_list<fs::path> entries = {}) const;

private:
    // Whether path was written since the step began.
    bool changed(const fs::path& path) const;

    fs::path seed_;
    fs::file_time_type since_;
};

// Flushes a tree the tool just made (a new worktree's checkout, a new seed):
// every regular file and directory below `root`, `root` itself and the
// directory that names it. Links are not followed.
std::error_code flush_new_tree(const fs::path& root);

// Flushes the directory that names `path`, and each one above it up to
// the one that names `root` (the data root): directories made on the way
// to something new.
std::error_code flush_directories_up(const fs::path& path, const fs::path& root);

// Flushes each file, then each directory that names one, once each: files
// written in place of others (the live files a pull lands).
std::error_code flush_files(const std::vector<fs::path>& files);

}  // namespace qor::tracked
