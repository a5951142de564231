// Taking an agent off this machine: its worktree and its branch.
//
// The worktree goes with everything in it; a link at its place goes itself,
// and nothing it points at is touched. With `keep`, nothing goes that
// exists nowhere else: the worktree's directory moves to
// "tracked/.removed/<id>-<time>" (without its ".git" file, which would name
// a worktree git no longer knows) and the branch stays as
// "refs/nuk/kept/a-<id>-<time>"; changes a pull kept aside in the
// worktree's own refs ("refs/worktree/nuk/kept/...", which go with the
// worktree) stay as "refs/nuk/kept/a-<id>-<time>-aside-<n>", listed with how
// to put them back in "kept-aside.txt" of that directory. The caller holds
// the worktree's lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qor/tracked/tracked.hpp>

namespace qor::tracked {

struct Retired {
    std::optional<fs::path> kept_files;    // where the worktree's files are, with `keep`
    std::optional<std::string> kept_ref;   // where its commits are, with `keep`
    std::vector<std::string> kept_aside;   // where its kept-aside changes are, with `keep`
};

// The commits of the changes a pull kept aside in the worktree's own refs.
std::vector<std::string> kept_aside(const fs::path& worktree);

Result<Retired> retire_agent(std::string_view id, bool keep);

}  // namespace qor::tracked
