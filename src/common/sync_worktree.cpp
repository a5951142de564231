#include "sync_worktree.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <sstream>

#include <qor/nukery.hpp>
#include <qor/sync.hpp>
#include <qor/tracked/timestamp.hpp>
#include "platform.hpp"
#include "tracked/durable.hpp"
#include "tracked/gitdir.hpp"

namespace qor::sync {

namespace {

using namespace std::chrono_literals;
using git::GitError;
using git::GitErrorKind;
using local::Step;

constexpr auto kStepLimit = 5s;
constexpr auto kRebaseLimit = 30s;

constexpr std::string_view kPendingRef = "refs/worktree/nuk/pending";
constexpr std::string_view kKeptRefs = "refs/worktree/nuk/kept/";
// Inside the worktree's git directory: untracked files moved out of a pull's way.
constexpr std::string_view kAsideDir = "nuk-aside";

bool has_rebase_state(const fs::path& git_dir) {
    return nukery::path_exists(git_dir / "rebase-merge") || nukery::path_exists(git_dir / "rebase-apply");
}

// The "gitdir:" paths of a linked worktree's .git file, as written.
std::vector<fs::path> gitdir_lines(const fs::path& worktree) {
    fs::path dot_git = worktree / ".git";
    std::error_code ec;
    if (!fs::is_regular_file(dot_git, ec)) return {};
    // Paths as git wrote them: bytes, which need not be UTF-8.
    auto text = nukery::read_whole_file(dot_git);
    if (!text) return {};
    std::vector<fs::path> dirs;
    std::istringstream lines(*text);
    for (std::string raw; std::getline(lines, raw);) {
        auto line = text::trim(raw);
        if (line.starts_with("gitdir:")) dirs.emplace_back(std::string(text::trim(line.substr(7))));
    }
    return dirs;
}

// The worktree's own git directory.
std::optional<fs::path> own_git_dir(const fs::path& worktree) {
    std::error_code ec;
    if (fs::is_directory(worktree / ".git", ec)) return worktree / ".git";
    for (const auto& dir : gitdir_lines(worktree)) {
        if (fs::is_directory(dir, ec)) return dir;
    }
    return std::nullopt;
}

using local::committing;
using local::run_on_paths;

git::GitResult run(const std::vector<std::string>& args, std::chrono::nanoseconds limit = kStepLimit,
                   const git::EnvChanges& env = {}) {
    return git::run_git(args, std::nullopt, limit, env);
}

Step failed(std::string text) { return std::unexpected(GitError{GitErrorKind::NonZero, std::move(text), {}}); }

// NUL-separated git output as a list.
std::vector<std::string> split_nul(std::string_view text) {
    std::vector<std::string> items;
    while (!text.empty()) {
        auto end = text.find('\0');
        if (end != 0) items.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return items;
}

// --- conflicts ---

struct Unmerged {
    std::vector<std::string> local_kept;     // the commit being replayed has the file
    std::vector<std::string> local_deleted;  // the commit being replayed deleted it
    bool empty() const { return local_kept.empty() && local_deleted.empty(); }
    std::vector<std::string> all() const {
        auto paths = local_kept;
        paths.insert(paths.end(), local_deleted.begin(), local_deleted.end());
        return paths;
    }
};

// From "ls-files -u -z": "<mode> <object> <stage>\t<path>" per entry; stage 3
// is the commit being replayed (the local one).
std::optional<Unmerged> unmerged_paths(const fs::path& worktree, const git::EnvChanges& env = {}) {
    auto listed = run(local::in_worktree(worktree, {"ls-files", "-u", "-z"}), kStepLimit, env);
    if (!listed) return std::nullopt;
    std::map<std::string, bool> has_local;
    for (const auto& entry : split_nul(*listed)) {
        auto tab = entry.find('\t');
        if (tab == std::string::npos || tab < 2) continue;
        bool& local = has_local[entry.substr(tab + 1)];
        local = local || entry[tab - 1] == '3';
    }
    Unmerged unmerged;
    for (const auto& [path, local] : has_local) {
        (local ? unmerged.local_kept : unmerged.local_deleted).push_back(path);
    }
    return unmerged;
}

// The branch a rebase in progress started from ("refs/heads/a-pelk").
std::string rebase_head_name(const fs::path& worktree) {
    auto dir = own_git_dir(worktree);
    if (!dir) return {};
    for (auto state : {"rebase-merge", "rebase-apply"}) {
        auto name = nukery::read_whole_file(*dir / state / "head-name");
        if (name && text::trim(*name).starts_with("refs/heads/")) return std::string(text::trim(*name));
    }
    return {};
}

// Ends a rebase left in the live worktree (by an older version of the
// tool, or stopped by hand while sync is enabled) without losing an edit:
// its half-merged files are copied to the set-aside place and take the
// branch's version, HEAD goes back onto the branch the rebase started from,
// and the index follows the branch. Every other file keeps its content,
// edits made since the rebase stopped included.
void leave_rebase(const fs::path& worktree, local::Recovery& recovery) {
    std::string branch = rebase_head_name(worktree);
    auto dir = own_git_dir(worktree);
    auto unmerged = unmerged_paths(worktree);
    auto place = dir && unmerged && !unmerged->empty() ? local::aside_place(*dir) : std::nullopt;
    if (place) {
        const fs::path& aside = *place;
        for (const auto& path : unmerged->all()) {
            std::error_code ec;
            if (fs::symlink_status(worktree / path, ec).type() != fs::file_type::regular) continue;
            fs::create_directories((aside / path).parent_path(), ec);
            if (!fs::copy_file(worktree / path, aside / path, ec)) continue;
            // On the device before the checkout takes the file's place.
            if (tracked::flush_files({aside / path})) continue;
            recovery.set_aside.push_back(path);
            recovery.aside_dir = aside;
            std::string source = branch.empty() ? "HEAD" : branch;
            if (!run_on_paths(worktree, {"checkout", "-q", source}, {path})) fs::remove(worktree / path, ec);
        }
    }
    (void)run(local::in_worktree(worktree, {"rebase", "--quit"}));
    if (dir) {
        std::error_code ec;
        platform::remove_tree(*dir / "rebase-merge", ec);
        platform::remove_tree(*dir / "rebase-apply", ec);
    }
    if (branch.empty()) return;
    (void)run(local::in_worktree(worktree, {"symbolic-ref", "HEAD", branch}));
    (void)run(local::in_worktree(worktree, {"read-tree", "--reset", branch}));
}

// --- uncommitted changes ---

std::optional<std::string> pending_stash(const fs::path& worktree) {
    auto dir = own_git_dir(worktree);
    if (!dir) return std::nullopt;
    auto ref = nukery::read_whole_file(*dir / kPendingRef);
    if (!ref) return std::nullopt;
    auto sha = text::trim(*ref);
    if (sha.empty()) return std::nullopt;
    return std::string(sha);
}

// Puts set-aside changes back. On a conflict the worktree keeps what the
// pull brought and the changes stay under a kept ref.
Step put_back(const fs::path& worktree, const std::optional<std::string>& stash) {
    if (!stash) return {};
    auto drop_pending = [&] {
        (void)run(local::in_worktree(worktree, {"update-ref", "-d", std::string(kPendingRef)}));
    };
    if (run(committing(worktree, {"stash", "apply", *stash}), kRebaseLimit)) {
        drop_pending();
        return {};
    }
    if (!run(local::in_worktree(worktree, {"reset", "-q", "--merge"}))) {
        (void)run(local::in_worktree(worktree, {"reset", "-q"}));
    }
    std::string kept = std::string(kKeptRefs) +
                       tracked::compact_timestamp(std::chrono::system_clock::now()) + "-" +
                       stash->substr(0, 12);
    if (!run(local::in_worktree(worktree, {"update-ref", kept, *stash}))) kept = std::string(kPendingRef);
    else drop_pending();
    return failed("local changes could not be put back after the pull; they are kept in " +
                  nukery::display_path(worktree) + " as " + kept + " (put them back with: git stash apply " +
                  *stash + ")");
}

// --- untracked files in the way ---

// Moves every file set aside back into the worktree, over what the pull put
// there: the local side wins.
Step move_back(const fs::path& worktree) {
    auto dir = own_git_dir(worktree);
    if (!dir) return {};
    fs::path aside = *dir / kAsideDir;
    std::error_code ec;
    auto type = fs::symlink_status(aside, ec).type();
    if (type == fs::file_type::not_found) return {};
    if (type != fs::file_type::directory) {
        // Not a place an older version made (a link, a file): nothing is
        // taken from where it points.
        fs::remove(aside, ec);
        return {};
    }
    bool all_back = true;
    for (auto it = fs::recursive_directory_iterator(aside, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // A link is moved back as the link it is, never entered.
        if (it->symlink_status(ec).type() == fs::file_type::directory) continue;
        fs::path target = worktree / fs::relative(it->path(), aside, ec);
        std::error_code moved;
        fs::create_directories(target.parent_path(), moved);
        fs::rename(it->path(), target, moved);
        all_back = all_back && !moved;
    }
    if (all_back && !ec) {
        platform::remove_tree(aside, ec);
        return {};
    }
    return failed("untracked files in the way of the pull could not be put back; they are kept in " +
                  nukery::display_path(aside));
}

Step first_failure(const Step& a, const Step& b) { return a ? b : a; }

// What an interrupted sync (or an older version) can leave in a worktree's
// git directory for recover to clear: a ledger of what the live files owe,
// a move's journal, a landing begun, a rebase, untracked files moved aside,
// and set-aside changes among its refs.
constexpr std::array<std::string_view, 7> kLeftBehind{local::kLedgerFile, local::kMoveJournal, local::kLandDir,
                                                      "rebase-merge", "rebase-apply", kAsideDir, "refs"};

// The worktree's git directory holds none of it: one listing tells, where
// each step of recover would look for its own.
bool nothing_left_in(const fs::path& worktree) {
    fs::path dir = worktree / ".git";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        auto lines = gitdir_lines(worktree);
        if (lines.size() != 1) return false;
        dir = lines.front();
    }
    auto open = platform::Directory::open(dir);
    auto listed = open ? open->list() : std::unexpected(open.error());
    return listed && std::ranges::none_of(*listed, [](const platform::Directory::Entry& entry) {
               return std::ranges::find(kLeftBehind, entry.name) != kLeftBehind.end();
           });
}

}  // namespace

bool rebase_in_progress_via_gitdir(const fs::path& worktree) {
    for (const auto& dir : gitdir_lines(worktree)) {
        if (has_rebase_state(dir)) return true;
    }
    return false;
}

namespace local {

std::vector<std::string> in_worktree(const fs::path& worktree, std::initializer_list<std::string_view> rest) {
    std::vector<std::string> args{"-C", git::path_text(worktree)};
    for (auto arg : rest) args.emplace_back(arg);
    return args;
}

std::vector<std::string> committing(const fs::path& worktree, std::initializer_list<std::string_view> rest) {
    auto args = in_worktree(worktree, {});
    auto identity = git::identity_args();
    args.insert(args.end(), identity.begin(), identity.end());
    for (auto arg : rest) args.emplace_back(arg);
    return args;
}

bool run_on_paths(const fs::path& worktree, std::initializer_list<std::string_view> command,
                  const std::vector<std::string>& paths, const git::EnvChanges& env) {
    if (paths.empty()) return true;
    auto args = in_worktree(worktree, {"--literal-pathspecs"});
    args.insert(args.end(), command.begin(), command.end());
    args.emplace_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    return run(args, kRebaseLimit, env).has_value();
}

bool nothing_left(const fs::path& worktree) { return nothing_left_in(worktree); }

bool rebase_state_present(const fs::path& worktree) {
    return has_rebase_state(worktree / ".git") || rebase_in_progress_via_gitdir(worktree);
}

bool rebase_state_in(const fs::path& git_dir) { return has_rebase_state(git_dir); }

Recovery recover(const fs::path& worktree) {
    if (nothing_left_in(worktree)) return {};
    Recovery recovery;
    Moved finished = settle_owed(worktree, {});
    recovery.set_aside = finished.set_aside;
    recovery.aside_dir = finished.aside_dir;
    if (rebase_state_present(worktree)) {
        leave_rebase(worktree, recovery);
        recovery.rebase_cleared = true;
    }
    recovery.restored = first_failure(finished.step, put_back(worktree, pending_stash(worktree)));
    recovery.restored = first_failure(recovery.restored, move_back(worktree));
    return recovery;
}

std::optional<fs::path> git_dir(const fs::path& worktree) { return own_git_dir(worktree); }

std::expected<std::string, GitError> commit_of(const fs::path& worktree, const std::string& name,
                                               const git::EnvChanges& env) {
    auto id = run(in_worktree(worktree, {"rev-parse", "--verify", "-q", name + "^{commit}"}), kStepLimit, env);
    if (!id) return std::unexpected(id.error());
    if (!is_object_id(*id)) {
        return std::unexpected(GitError{GitErrorKind::NonZero, "git named " + name + " by something that is no commit id", {}});
    }
    return *id;
}

std::expected<std::string, GitError> ref_commit(const fs::path& worktree, const std::string& ref) {
    fs::path seed = nukery::seed_repo_dir();
    if (auto id = tracked::gitdir::ref_commit(seed, ref)) return *id;
    // Known without a git: a first sync asks for hundreds of branches
    // origin does not have yet.
    if (tracked::gitdir::ref_absent(seed, ref)) {
        return std::unexpected(GitError{GitErrorKind::NonZero, "there is no " + ref, {}, 1});
    }
    return commit_of(worktree, ref);
}

}  // namespace local
}  // namespace qor::sync
