#include <cstdio>

#include "tracked/gitdir.hpp"
#include "tracked/timestamp.hpp"
#include "tracked/tracked.hpp"

namespace qor::tracked {
namespace {

constexpr auto kPruneLimit = std::chrono::milliseconds(500);

// git marks a worktree it is creating; a creation that was cut short leaves
// the mark, and a marked record is never pruned. The caller holds the
// worktree's lock, so no creation of the tool's own is under way.
void clear_initializing_mark(const fs::path& entry) {
    fs::path mark = entry / "locked";
    auto content = nukery::read_whole_file(mark, 64);
    if (content && text::trim(*content) == "initializing") {
        std::error_code ec;
        fs::remove(mark, ec);
    }
}

}  // namespace

Result<fs::path> salvage_worktree(std::string_view seed, std::string_view relative,
                                  std::string_view branch, const fs::path& worktree,
                                  std::chrono::nanoseconds limit) {
    fs::path parent = worktree.parent_path();
    if (parent.empty() || worktree == worktree.root_path()) {
        return std::unexpected(worktree_failed("salvage: worktree path has no parent"));
    }
    auto name = text::final_component(worktree.native());
    if (!name) return std::unexpected(worktree_failed("salvage: worktree path has no usable file_name"));

    // A ".git" that points into the seed is the tool's own; anything else
    // there (a repository, a pointer elsewhere) is kept for its owner.
    auto own_pointer = gitdir::named_entry(nukery::seed_repo_dir(), worktree);
    if (own_pointer && gitdir::points_back(*own_pointer, worktree)) clear_initializing_mark(*own_pointer);

    auto stamp = compact_timestamp(std::chrono::system_clock::now());
    fs::path aside = parent / (*name + ".salvage-" + stamp);
    std::error_code ec;
    fs::rename(worktree, aside, ec);
    if (ec) {
        return std::unexpected(worktree_failed("salvage: rename " + worktree.string() + " -> " +
                                               aside.string() + " failed: " + ec.message()));
    }

    const std::string s(seed), r(relative), b(branch);
    // The seed's record of the directory just moved away is stale now.
    (void)git::run_git({"-C", s, "worktree", "prune"}, std::nullopt, kPruneLimit);
    auto first = git::run_git({"-C", s, "worktree", "add", r, "-b", b, "main"}, std::nullopt, limit);
    bool materialised = first.has_value();
    if (!first && first.error().kind == git::GitErrorKind::NonZero) {
        if (text::ascii_lower(first.error().text).find("already exists") != std::string::npos) {
            materialised = git::run_git({"-C", s, "worktree", "add", r, b}, std::nullopt, limit)
                               .has_value();
        }
    }
    if (!materialised) {
        fs::rename(aside, worktree, ec);
        return std::unexpected(
            worktree_failed("salvage: worktree add retry against empty target failed (rolled back from " +
                            aside.string() + ")"));
    }

    fs::directory_iterator it(aside, ec);
    if (ec) {
        return std::unexpected(worktree_failed("salvage: read_dir " + aside.string() +
                                               " failed after worktree add: " + ec.message()));
    }
    // List first, then move: the directory is not changed while it is read.
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().filename() != ".git") entries.push_back(it->path());
    }
    std::size_t restored = 0;
    for (const auto& entry : entries) {
        fs::path target = worktree / entry.filename();
        std::error_code move_error;
        fs::rename(entry, target, move_error);
        if (move_error) {
            std::fprintf(stderr, "tracked: salvage failed to restore %s -> %s: %s (continuing)\n",
                         entry.c_str(), target.c_str(), move_error.message().c_str());
        } else {
            ++restored;
        }
    }
    fs::path former_git = aside / ".git";
    std::error_code type_error;
    if (fs::symlink_status(former_git, type_error).type() != fs::file_type::not_found) {
        if (own_pointer) {
            fs::remove(former_git, ec);
        } else {
            std::fprintf(stderr, "tracked: kept the former .git of %s at %s\n", worktree.c_str(),
                         former_git.c_str());
        }
    }
    fs::remove(aside, ec);
    std::fprintf(stderr,
                 "tracked: salvaged pre-populated %s (moved aside, materialized worktree, "
                 "restored %zu entries)\n",
                 worktree.c_str(), restored);
    return worktree;
}

}  // namespace qor::tracked
