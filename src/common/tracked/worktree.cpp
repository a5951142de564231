
#include <cstdio>

#include <qor/tracked/tracked.hpp>
#include "platform.hpp"
#include "tracked/durable.hpp"
#include "tracked/gitdir.hpp"
#include "tracked/lock.hpp"
#include "tracked/relink.hpp"

namespace qor::tracked {
namespace {

using namespace std::chrono_literals;

constexpr auto kAddLimit = 2s;
constexpr auto kPruneLimit = 500ms;
// An index lock this old and empty was left by a process that died.
constexpr long kStaleLockSeconds = 60;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Removes the worktree's index lock when it is empty, older than a minute
// and no process holds it (a git the user runs by hand may hold it longer).
void remove_stale_index_lock(const fs::path& entry) {
    fs::path lock = entry / "index.lock";
    auto stamp = platform::file_stamp(lock);
    if (!stamp || stamp->size != 0) return;
    auto elapsed = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - stamp->modified);
    if (elapsed.count() <= kStaleLockSeconds || platform::file_in_use(lock)) return;

    std::string shown = nukery::display_path(lock);
    std::error_code ec;
    if (fs::remove(lock, ec) && !ec) {
        std::fprintf(stderr, "tracked: removed stale index.lock at %s (>60s old, 0 bytes)\n",
                     shown.c_str());
    } else {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        std::fprintf(stderr, "WARNING: failed to remove stale index.lock at %s: %s (continuing)\n",
                     shown.c_str(), ec.message().c_str());
    }
}

// git was killed at its time limit while creating the worktree: its
// creation mark would keep the entry from being pruned or repaired.
void forget_killed_creation(const fs::path& seed_repo, const fs::path& worktree) {
    if (auto entry = gitdir::named_entry(seed_repo, worktree); entry && gitdir::points_back(*entry, worktree)) {
        gitdir::clear_creation_mark(*entry);
    }
}

// A worktree just made, on the device with its entry and branch: its
// checkout, the entry's files, the directories that name them.
// The branch first, then the entry that names it, then the worktree that
// names the entry: after a power cut nothing names what is not there.
Result<fs::path> made_durable(const fs::path& seed, const fs::path& worktree, const SeedWrites& writes) {
    std::error_code flushed = writes.settle();
    auto entry = gitdir::own_entry(seed, worktree);
    if (!flushed && entry) flushed = flush_new_tree(*entry);
    if (!flushed) flushed = flush_new_tree(worktree);
    if (!flushed) flushed = flush_directories_up(worktree.parent_path(), nukery::qor_home());
    if (flushed) return std::unexpected(from_io_error(flushed));
    return worktree;
}

// Whether the directory holds nothing but its pointer ".git", or the
// temporary file a cut-short write of it left.
bool holds_only_dot_git(const fs::path& worktree) {
    std::error_code ec;
    for (fs::directory_iterator it(worktree, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name != ".git" && !(name.starts_with(".git.") && name.ends_with(".tmp"))) return false;
    }
    return !ec;
}

// Makes a new worktree as git's "worktree add" does, each record on the
// device before the next names it: the branch, the entry's records under
// git's creation mark (its record of the worktree last: git takes no entry
// without one for a worktree), the worktree's pointer, its checkout (the branch's
// files, none for a new agent), and last the mark goes. git writes those
// records unflushed, and a power cut in between can leave one empty, which
// every git of the repository then refuses ("failed to read
// worktrees/pelk/commondir"). A creation of this kind that was cut short
// (its mark still there, nothing in the worktree but its pointer) is
// finished. nullopt where this does not apply: the entry's name is another
// worktree's, the directory holds files, or on Windows, whose git records
// paths in a form of its own; git's own way is taken then.
std::optional<Result<fs::path>> create_durably(const fs::path& seed, const fs::path& worktree, const std::string& branch) {
    if constexpr (platform::kWindows) return std::nullopt;
    std::error_code ec;
    fs::path entry = seed / "worktrees" / worktree.filename();
    bool entry_there = fs::symlink_status(entry, ec).type() != fs::file_type::not_found;
    // Its record of the worktree is written last: a creation cut short
    // before it names no worktree yet.
    auto named = gitdir::recorded_worktree(entry);
    bool unfinished = entry_there && gitdir::creation_mark_age(entry) &&
                      (!named || fs::weakly_canonical(*named, ec) == fs::weakly_canonical(worktree, ec));
    if (entry_there && !unfinished) return std::nullopt;
    auto worktree_type = fs::symlink_status(worktree, ec).type();
    if (worktree_type != fs::file_type::not_found &&
        (worktree_type != fs::file_type::directory || !holds_only_dot_git(worktree))) {
        return std::nullopt;
    }
    auto failed = [&](std::error_code why) -> std::optional<Result<fs::path>> {
        return std::unexpected(from_io_error(why ? why : std::make_error_code(std::errc::io_error)));
    };
    SeedWrites writes(seed);
    std::string ref = "refs/heads/" + branch;
    std::string s = git::path_text(seed);
    if (!gitdir::ref_commit(seed, ref)) {
        // From main, and never over a branch made meanwhile (an empty old value).
        auto made = git::run_git({"-C", s, "update-ref", "-m", "branch: Created from main", ref, "refs/heads/main", ""},
                                 std::nullopt, kAddLimit);
        if (!made) return std::unexpected(from_git_error(made.error()));
    }
    if (auto flushed = writes.settle()) return failed(flushed);
    fs::create_directories(entry, ec);
    fs::create_directories(worktree, ec);
    fs::path real_entry = fs::canonical(entry, ec);
    fs::path real_worktree = ec ? fs::path() : fs::canonical(worktree, ec);
    if (ec) return failed(ec);
    for (const auto& [file, text] : std::initializer_list<std::pair<fs::path, std::string>>{
             {entry / "locked", "initializing\n"},
             {entry / "HEAD", "ref: " + ref + "\n"},
             {entry / "commondir", "../..\n"},
             {entry / "gitdir", git::path_text(real_worktree / ".git") + "\n"}}) {
        if (auto written = nukery::write_atomic(file, text); !written) return failed(written.error());
    }
    if (auto flushed = flush_directories_up(entry, nukery::qor_home())) return failed(flushed);
    // What the cut-short creation's gits left: their run is gone.
    for (const char* lock : {"index.lock", "HEAD.lock"}) fs::remove(entry / lock, ec);
    fs::remove(seed / (ref + ".lock"), ec);
    for (fs::directory_iterator it(worktree, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code removed;
        if (it->path().filename() != ".git") fs::remove(it->path(), removed);
    }
    if (auto written = nukery::write_atomic(worktree / ".git", "gitdir: " + git::path_text(real_entry) + "\n"); !written) {
        return failed(written.error());
    }
    if (auto flushed = flush_directories_up(worktree, nukery::qor_home())) return failed(flushed);
    // The index and the files, touching no ref.
    if (auto checked_out =
            git::run_git({"-C", git::path_text(worktree), "read-tree", "-u", "--reset", "HEAD"}, std::nullopt, kAddLimit);
        !checked_out) {
        return std::unexpected(from_git_error(checked_out.error()));
    }
    std::error_code flushed = flush_new_tree(worktree);
    if (!flushed) flushed = flush_new_tree(entry);
    if (flushed) return failed(flushed);
    gitdir::clear_creation_mark(entry);
    if (auto cleared = platform::flush_directory(entry)) return failed(cleared);
    return worktree;
}

}  // namespace

Result<fs::path> ensure_worktree(nukery::WorktreeKind kind, std::string_view name) {
    if (!is_valid_id(name)) return std::unexpected(invalid_id(name));
    auto seed_repo = ensure_seed_repo();
    if (!seed_repo) return std::unexpected(seed_repo.error());
    std::string seed = git::path_text(*seed_repo);

    fs::path worktree = nukery::worktree_dir(kind, name);
    // A complete worktree with no index lock left needs nothing of the
    // lock's: only reads (git's creation mark keeps a worktree being made
    // from counting as complete).
    {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(worktree, ec))) {
            if (auto entry = gitdir::own_entry(*seed_repo, worktree);
                entry && fs::symlink_status(*entry / "index.lock", ec).type() == fs::file_type::not_found) {
                return worktree;
            }
        }
    }
    auto lock = WorktreeLock::acquire(worktree);
    if (!lock) return std::unexpected(from_io_error(lock.error()));
    // Nothing is followed out of the data root: neither used nor salvaged.
    // (ensure_seed_repo has looked at the places above the worktree.)
    std::error_code link_error;
    if (fs::is_symlink(fs::symlink_status(worktree, link_error))) {
        return std::unexpected(worktree_failed(nukery::display_path(worktree) +
                                               " is a symbolic link; a worktree must be a directory of its own"));
    }
    if (auto entry = gitdir::own_entry(*seed_repo, worktree)) {
        remove_stale_index_lock(*entry);
        return worktree;
    }

    // From here on the worktree is created or repaired, under the seed's
    // lock as every creation is: no other run's prune removes the record
    // git is creating here (git has not marked it as in creation yet when it
    // makes it), and a creation mark found now was left by a run that is
    // gone, since it held this lock and the worktree's.
    auto creating = lock_seed_repo(*seed_repo);
    if (!creating) return std::unexpected(from_io_error(creating.error()));

    std::string branch = nukery::worktree_branch(kind, name);
    std::string relative = "../" + std::string(nukery::kind_dir_name(kind)) + "/" + std::string(name);
    if (auto made = create_durably(*seed_repo, worktree, branch)) return *made;
    std::error_code type_error;
    if (fs::symlink_status(worktree / ".git", type_error).type() != fs::file_type::not_found) {
        // The data root was moved or copied: both records still name the
        // places they had before.
        if (relink::relink(*seed_repo, kind, name)) return worktree;
        // A ".git" that is not a complete worktree of the seed: a repository
        // of its own, a pointer elsewhere or at nothing, a creation that was
        // cut short. Nothing is committed into it; the directory is salvaged.
        SeedWrites writes(*seed_repo);
        auto salvaged = salvage_worktree(seed, relative, branch, worktree, kAddLimit);
        if (!salvaged) return std::unexpected(salvaged.error());
        return made_durable(*seed_repo, *salvaged, writes);
    }
    SeedWrites writes(*seed_repo);
    // Only a worktree about to be created can be blocked by a stale record.
    relink::prune(*seed_repo, kPruneLimit);
    auto first = git::run_git({"-C", seed, "worktree", "add", relative, "-b", branch, "refs/heads/main"},
                              std::nullopt, kAddLimit);
    if (first) return made_durable(*seed_repo, worktree, writes);
    switch (first.error().kind) {
        case git::GitErrorKind::TimedOut:
            forget_killed_creation(*seed_repo, worktree);
            return std::unexpected(git_failed("worktree add timed out"));
        case git::GitErrorKind::NonZero: break;
        default: return std::unexpected(from_git_error(first.error()));
    }
    std::string first_text = text::ascii_lower(first.error().text);
    if (!contains(first_text, "already exists") && !contains(first_text, "already used by worktree")) {
        return std::unexpected(worktree_failed(first.error().text));
    }

    // The branch or the path is already known to git: attach the branch.
    relink::prune(*seed_repo, kPruneLimit);
    auto fallback = git::run_git({"-C", seed, "worktree", "add", relative, branch}, std::nullopt,
                                 kAddLimit);
    if (fallback) return made_durable(*seed_repo, worktree, writes);
    switch (fallback.error().kind) {
        case git::GitErrorKind::TimedOut:
            forget_killed_creation(*seed_repo, worktree);
            return std::unexpected(git_failed("worktree add (fallback) timed out"));
        case git::GitErrorKind::NonZero: break;
        default: return std::unexpected(from_git_error(fallback.error()));
    }
    const std::string& fallback_text = fallback.error().text;
    if (contains(text::ascii_lower(fallback_text), "already exists") && nukery::path_exists(worktree) &&
        !nukery::path_exists(worktree / ".git")) {
        // A directory with files of its own blocks git.
        auto salvaged = salvage_worktree(seed, relative, branch, worktree, kAddLimit);
        if (salvaged) return made_durable(*seed_repo, *salvaged, writes);
        return std::unexpected(worktree_failed(fallback_text));
    }
    // Provisioned meanwhile by a git of someone else's.
    if (gitdir::own_entry(*seed_repo, worktree)) return worktree;
    return std::unexpected(worktree_failed(fallback_text));
}

bool is_provisioned(const fs::path& worktree) {
    if (nukery::linked_place_problem()) return false;
    return gitdir::own_entry(nukery::seed_repo_dir(), worktree).has_value();
}

}  // namespace qor::tracked
