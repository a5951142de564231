#include "tracked/retire.hpp"

#include <ranges>

#include <qor/nukery.hpp>
#include <qor/text.hpp>
#include <qor/tracked/timestamp.hpp>
#include "platform.hpp"
#include "tracked/durable.hpp"
#include "tracked/gitdir.hpp"
#include "tracked/lock.hpp"
#include "tracked/relink.hpp"

namespace qor::tracked {
namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 10s;

Result<std::string> git_in(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", git::path_text(dir)});
    auto ran = git::run_git(args, std::nullopt, kLimit);
    if (!ran) return std::unexpected(from_git_error(ran.error()));
    return *ran;
}

// A place made here and now below "tracked/.removed", never one that was there.
std::optional<fs::path> kept_place(std::string_view id, const std::string& stamp) {
    fs::path removed = nukery::tracked_dir() / ".removed";
    std::error_code ec;
    fs::create_directory(removed, ec);
    // The type decides, not the result of the creation, since a directory from an earlier call is
    // fine. A symlink is refused, or the kept files would land wherever it points.
    if (fs::symlink_status(removed, ec).type() != fs::file_type::directory) return std::nullopt;
    fs::path base = removed / (std::string(id) + "-" + stamp);
    fs::path place = base;
    // The plain name is tried first, then "-1", "-2" and so on up to "-999". The path returned
    // does not exist yet; the caller's rename creates it.
    for (int n = 1; n <= 1000; ++n) {
        if (!nukery::path_exists(place) && !fs::exists(fs::symlink_status(place, ec))) return place;
        place = base.string() + "-" + std::to_string(n);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> kept_aside(const fs::path& worktree) {
    std::vector<std::string> commits;
    if (!is_provisioned(worktree)) return commits;
    auto listed = git_in(worktree, {"for-each-ref", "--format=%(objectname)", "refs/worktree/nuk/"});
    if (!listed) return commits;
    for (auto line : std::views::split(std::string_view(*listed), '\n')) {
        std::string commit(text::trim(std::string_view(line.begin(), line.end())));
        if (!commit.empty() && commit.find_first_not_of("0123456789abcdef") == std::string::npos) {
            commits.push_back(commit);
        }
    }
    return commits;
}

Result<Retired> retire_agent(std::string_view id, bool keep) {
    const fs::path worktree = nukery::agent_worktree_dir(id);
    const std::string branch = nukery::worktree_branch(nukery::WorktreeKind::Agent, id);
    const fs::path seed = nukery::seed_repo_dir();
    const std::string stamp = compact_timestamp(std::chrono::system_clock::now());
    auto seed_lock = lock_seed_repo(seed);
    if (!seed_lock) return std::unexpected(from_io_error(seed_lock.error()));
    SeedWrites writes(seed);
    // A worktree whose data root was moved or copied is removed from its
    // own entry, and its branch is then checked out nowhere.
    (void)relink::relink(seed, nukery::WorktreeKind::Agent, id);
    Retired retired;
    std::error_code ec;
    std::vector<std::string> aside = keep ? kept_aside(worktree) : std::vector<std::string>{};
    auto type = fs::symlink_status(worktree, ec).type();
    if (type == fs::file_type::symlink) {
        fs::remove(worktree, ec);
        if (ec) return std::unexpected(worktree_failed("cannot remove the link " + nukery::display_path(worktree) + ": " + ec.message()));
    } else if (keep && type == fs::file_type::directory) {
        auto place = kept_place(id, stamp);
        if (!place) return std::unexpected(worktree_failed("no place to keep " + nukery::display_path(worktree) + " in could be made"));
        if (auto moved = platform::rename_directory(worktree, *place)) {
            return std::unexpected(worktree_failed("cannot move " + nukery::display_path(worktree) + " to " +
                                                   nukery::display_path(*place) + ": " + moved.message()));
        }
        fs::remove(*place / ".git", ec);
        retired.kept_files = *place;
    } else if (type != fs::file_type::not_found &&
               !git_in(seed, {"worktree", "remove", "--force", "--force", "--", git::path_text(worktree)})) {
        // Not a worktree git knows (broken, moved): the directory goes, then
        // git forgets it.
        platform::remove_tree(worktree, ec);
        if (ec) return std::unexpected(worktree_failed("cannot remove " + nukery::display_path(worktree) + ": " + ec.message()));
    }
    // Before the worktree's own refs go with it.
    std::string told;
    for (std::size_t n = 0; n < aside.size(); ++n) {
        std::string kept = "refs/nuk/kept/" + branch;
        kept.append("-").append(stamp).append("-aside-").append(std::to_string(n + 1));
        auto saved = git_in(seed, {"update-ref", kept, aside[n]});
        if (!saved) return std::unexpected(saved.error());
        retired.kept_aside.push_back(kept);
        told += kept + ": after nuk worktree --agent " + std::string(id) + ", put back with: git -C " +
                nukery::display_path(worktree) + " stash apply " + aside[n] + "\n";
    }
    if (!told.empty() && retired.kept_files) {
        (void)platform::write_file(*retired.kept_files / "kept-aside.txt", told, platform::Create::Exclusive,
                                   platform::Flush::Yes);
    }
    relink::prune(seed, kLimit);
    if (auto tip = gitdir::ref_commit(seed, "refs/heads/" + branch)) {
        if (keep) {
            std::string kept = "refs/nuk/kept/" + branch + "-" + stamp;
            auto saved = git_in(seed, {"update-ref", kept, *tip});
            if (!saved) return std::unexpected(saved.error());
            retired.kept_ref = kept;
        }
        // What is kept is on the device before the branch goes.
        if (auto flushed = writes.settle()) return std::unexpected(from_io_error(flushed));
        auto dropped = git_in(seed, {"branch", "-D", "--", branch});
        if (!dropped) return std::unexpected(dropped.error());
    }
    std::error_code flushed = writes.settle();
    if (!flushed && retired.kept_files) flushed = flush_directories_up(*retired.kept_files / ".", nukery::qor_home());
    if (!flushed) flushed = flush_directories_up(worktree, nukery::qor_home());
    if (flushed) return std::unexpected(from_io_error(flushed));
    return retired;
}

}  // namespace qor::tracked
