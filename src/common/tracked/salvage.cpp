#include <cstdio>

#include <qor/tracked/timestamp.hpp>
#include <qor/tracked/tracked.hpp>
#include "tracked/gitdir.hpp"
#include "tracked/relink.hpp"

namespace qor::tracked {
namespace {

constexpr auto kSalvagePruneLimit = std::chrono::milliseconds(500);

// Moves an entry of the aside directory back into the worktree. A directory
// that the checkout also has is merged into it, entry by entry; a file
// replaces the checkout's. Returns the entries that could not be moved.
std::vector<std::pair<fs::path, std::error_code>> move_back(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::rename(source, target, ec);
    if (!ec) return {};
    std::error_code type_error;
    bool merge = fs::is_directory(fs::symlink_status(source, type_error)) &&
                 fs::is_directory(fs::symlink_status(target, type_error));
    if (!merge) return {{source, ec}};
    std::vector<fs::path> children;
    std::error_code list_error;
    for (fs::directory_iterator it(source, list_error), end; !list_error && it != end; it.increment(list_error)) {
        children.push_back(it->path());
    }
    if (list_error) return {{source, list_error}};
    std::vector<std::pair<fs::path, std::error_code>> failed;
    for (const auto& child : children) {
        auto more = move_back(child, target / child.filename());
        failed.insert(failed.end(), more.begin(), more.end());
    }
    if (failed.empty()) fs::remove(source, ec);
    return failed;
}

}  // namespace

Result<fs::path> salvage_worktree(std::string_view seed, std::string_view relative,
                                  std::string_view branch, const fs::path& worktree,
                                  std::chrono::nanoseconds limit) {
    fs::path parent = worktree.parent_path();
    if (parent.empty() || worktree == worktree.root_path()) {
        return std::unexpected(worktree_failed("salvage: worktree path has no parent"));
    }
    auto name = text::final_component(worktree.string());
    if (!name) return std::unexpected(worktree_failed("salvage: worktree path has no usable file_name"));

    // A ".git" that points into the seed is the tool's own; anything else
    // there (a repository, a pointer elsewhere) is kept for its owner.
    // A creation mark on it was left by a run that is gone (the caller holds
    // the locks every creator holds): the creation is done over at once.
    auto own_pointer = gitdir::named_entry(nukery::seed_repo_dir(), worktree);
    if (own_pointer && gitdir::points_back(*own_pointer, worktree)) gitdir::clear_creation_mark(*own_pointer);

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
    relink::prune(nukery::seed_repo_dir(), kSalvagePruneLimit);
    auto first = git::run_git({"-C", s, "worktree", "add", r, "-b", b, "refs/heads/main"}, std::nullopt, limit);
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
        auto failed = move_back(entry, worktree / entry.filename());
        for (const auto& [source, error] : failed) {
            fs::path target = worktree / fs::relative(source, aside);
            std::fprintf(stderr, "tracked: salvage failed to restore %s -> %s: %s (continuing)\n",
                         source.string().c_str(), target.string().c_str(), error.message().c_str());
        }
        if (failed.empty()) ++restored;
    }
    fs::path former_git = aside / ".git";
    std::error_code type_error;
    if (fs::symlink_status(former_git, type_error).type() != fs::file_type::not_found) {
        if (own_pointer) {
            fs::remove(former_git, ec);
        } else {
            std::fprintf(stderr, "tracked: kept the former .git of %s at %s\n", worktree.string().c_str(),
                         former_git.string().c_str());
        }
    }
    fs::remove(aside, ec);
    std::fprintf(stderr,
                 "tracked: salvaged pre-populated %s (moved aside, materialized worktree, "
                 "restored %zu entries)\n",
                 worktree.string().c_str(), restored);
    return worktree;
}

}  // namespace qor::tracked
