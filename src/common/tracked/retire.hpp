// Taking an agent off this machine: its worktree and its branch.
//
// The worktree goes with everything in it; a link at its place goes itself,
// and nothing it points at is touched. With `keep`, nothing goes that
// exists nowhere else: the worktree's directory moves to
// "tracked/.removed/<id>-<time>" (without its ".git" file, which would name
// a worktree git no longer knows) and the branch stays as
// "refs/nuk/kept/a-<id>-<time>". The caller holds the worktree's lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <qor/tracked/tracked.hpp>

namespace qor::tracked {

struct Retired {
    std::optional<fs::path> kept_files;    // where the worktree's files are, with `keep`
    std::optional<std::string> kept_ref;   // where its commits are, with `keep`
};

Result<Retired> retire_agent(std::string_view id, bool keep);

}  // namespace qor::tracked
