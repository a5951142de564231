#include "sync_worktree.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>
#include <sstream>

#include <qor/nukery.hpp>
#include <qor/sync.hpp>
#include <qor/tracked/timestamp.hpp>
#include "platform.hpp"
#include "tracked/gitdir.hpp"

namespace qor::sync {

namespace {

using namespace std::chrono_literals;
using git::GitError;
using git::GitErrorKind;
using local::Step;

constexpr auto kStepLimit = 5s;
constexpr auto kRebaseLimit = 30s;
// What each replayed commit adds to the replay's limit, and per byte of its
// tree: about three times what git takes here to merge a 39 MB log (5.5 s).
constexpr auto kPerReplayedCommit = 500ms;
constexpr auto kPerMergedByte = std::chrono::nanoseconds(400);
constexpr auto kMaxReplayLimit = std::chrono::hours(1);
// Conflicted commits settled in one rebase before it is given up.
constexpr int kMaxSettleRounds = 200;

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

// A command that may write commits: the tool's identity (a fresh account
// may have none); git's environment has no editor.
std::vector<std::string> committing(const fs::path& worktree,
                                    std::initializer_list<std::string_view> rest) {
    auto args = local::in_worktree(worktree, {});
    auto identity = git::identity_args();
    args.insert(args.end(), identity.begin(), identity.end());
    for (auto arg : rest) args.emplace_back(arg);
    return args;
}

git::GitResult run(const std::vector<std::string>& args, std::chrono::nanoseconds limit = kStepLimit,
                   const git::EnvChanges& env = {}) {
    return git::run_git(args, std::nullopt, limit, env);
}

// Paths given to git after "--", literally (never as patterns).
bool run_on_paths(const fs::path& worktree, std::initializer_list<std::string_view> command,
                  const std::vector<std::string>& paths, const git::EnvChanges& env = {}) {
    if (paths.empty()) return true;
    auto args = local::in_worktree(worktree, {"--literal-pathspecs"});
    args.insert(args.end(), command.begin(), command.end());
    args.emplace_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    return run(args, kRebaseLimit, env).has_value();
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

bool settle_for_local_side(const fs::path& worktree, const Unmerged& unmerged, const git::EnvChanges& env) {
    return run_on_paths(worktree, {"checkout", "--theirs"}, unmerged.local_kept, env) &&
           run_on_paths(worktree, {"add"}, unmerged.local_kept, env) &&
           run_on_paths(worktree, {"rm", "-q", "--ignore-unmatch"}, unmerged.local_deleted, env);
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
bool nothing_left(const fs::path& worktree) {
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

bool rebase_state_present(const fs::path& worktree) {
    return has_rebase_state(worktree / ".git") || rebase_in_progress_via_gitdir(worktree);
}

bool rebase_state_in(const fs::path& git_dir) { return has_rebase_state(git_dir); }

Recovery recover(const fs::path& worktree) {
    if (nothing_left(worktree)) return {};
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

namespace {

// The bytes of the files checked out below `dir`, its git directory aside.
std::uint64_t checked_out_bytes(const fs::path& dir) {
    std::uint64_t bytes = 0;
    std::error_code ec;
    auto it = fs::recursive_directory_iterator(dir, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        auto type = it->symlink_status(ec).type();
        if (type == fs::file_type::directory && it->path().filename() == ".git") {
            it.disable_recursion_pending();
        } else if (type == fs::file_type::regular) {
            bytes += it->file_size(ec);
        }
    }
    return bytes;
}

// The replay's limit grows with its work: each commit replayed may merge
// every byte of the tree (a log of tens of megabytes takes seconds).
std::chrono::nanoseconds replay_limit(const fs::path& worktree, const fs::path& scratch, const std::string& upstream,
                                      const std::string& tip) {
    auto count = run(in_worktree(worktree, {"rev-list", "--count", upstream + ".." + tip}));
    std::uint64_t commits = 0;
    if (!count || std::from_chars(count->data(), count->data() + count->size(), commits).ptr != count->data() + count->size()) {
        return kRebaseLimit;
    }
    // The scratch repository has the tip checked out: its files are the tree.
    std::uint64_t bytes = checked_out_bytes(scratch);
    auto work = static_cast<double>(commits) *
                (std::chrono::duration<double>(kPerReplayedCommit) +
                 std::chrono::duration<double>(kPerMergedByte) * static_cast<double>(bytes));
    auto capped = std::min(work, std::chrono::duration<double>(kMaxReplayLimit));
    return kRebaseLimit + std::chrono::duration_cast<std::chrono::nanoseconds>(capped);
}

// The files a merge of the two sides leaves conflicted ("merge-tree", which
// touches no index and no worktree; exit status 1 means conflicts). Only
// told to people: a merge-tree that fails otherwise tells nothing.
std::vector<std::string> conflicted_files(const fs::path& repo, const std::string& theirs, const std::string& ours,
                                          std::chrono::nanoseconds limit, const git::EnvChanges& env) {
    auto merged = run(local::in_worktree(repo, {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z",
                                                theirs, ours}),
                      limit, env);
    if (merged || merged.error().kind != GitErrorKind::NonZero || merged.error().exit_code != 1) return {};
    // "<tree>\0<path>\0<path>\0...": a path listed once per stage.
    auto entries = split_nul(merged.error().output);
    std::vector<std::string> paths;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (!entries[i].empty() && std::find(paths.begin(), paths.end(), entries[i]) == paths.end()) {
            paths.push_back(entries[i]);
        }
    }
    return paths;
}

}  // namespace

std::expected<Replayed, GitError> replay(const fs::path& worktree, const std::string& upstream,
                                         const std::string& tip, const std::string& onto) {
    auto dir = own_git_dir(worktree);
    if (!dir) {
        return std::unexpected(
            GitError{GitErrorKind::NonZero, "the git directory of " + nukery::display_path(worktree) + " cannot be found", {}});
    }
    // A repository of its own, registered nowhere, whose objects are the
    // seed's: the replay's commits land where the move finds them, and a
    // replay cut short leaves a directory nothing else looks at.
    fs::path scratch = nukery::tracked_dir() / ".scratch" / (dir->filename().string() + ".scratch");
    git::EnvChanges objects{{"GIT_OBJECT_DIRECTORY", git::path_text(nukery::seed_repo_dir() / "objects")}};
    auto in_scratch = [&](std::initializer_list<std::string_view> rest, std::chrono::nanoseconds limit) {
        auto args = committing(scratch, rest);
        return git::run_git(args, std::nullopt, limit, objects);
    };
    std::error_code ec;
    platform::remove_tree(scratch, ec);
    fs::create_directories(scratch, ec);
    auto made = run(local::in_worktree(scratch, {"init", "-q", "--template="}));
    if (!made) return std::unexpected(made.error());
    auto discard = [&] { platform::remove_tree(scratch, ec); };
    // The repository's own attributes (a log's union merge) hold for the replay too.
    if (auto attributes = nukery::read_whole_file(nukery::seed_repo_dir() / "info" / "attributes")) {
        fs::create_directories(scratch / ".git" / "info", ec);
        if (platform::write_file(scratch / ".git" / "info" / "attributes", *attributes, platform::Create::Exclusive)) {
            discard();
            return std::unexpected(GitError{GitErrorKind::Io, {}, std::make_error_code(std::errc::io_error)});
        }
    }
    if (auto checked_out = in_scratch({"checkout", "-q", "--detach", tip}, kRebaseLimit); !checked_out) {
        discard();
        return std::unexpected(checked_out.error());
    }
    std::chrono::nanoseconds limit = replay_limit(worktree, scratch, upstream, tip);
    Replayed replayed{.tip = {}, .settled = conflicted_files(scratch, onto, tip, limit, objects)};
    auto rebased = in_scratch({"rebase", "-X", "theirs", "--onto", onto, upstream}, limit);
    for (int round = 0; !rebased && round < kMaxSettleRounds && local::rebase_state_present(scratch); ++round) {
        auto unmerged = unmerged_paths(scratch, objects);
        if (!unmerged || unmerged->empty() || !settle_for_local_side(scratch, *unmerged, objects)) break;
        rebased = in_scratch({"rebase", "--continue"}, limit);
    }
    std::expected<Replayed, GitError> result;
    if (!rebased) {
        result = std::unexpected(rebased.error());
    } else if (auto head = tracked::gitdir::head_commit(scratch / ".git")) {
        replayed.tip = *head;  // a finished rebase leaves HEAD detached at its last commit
        result = std::move(replayed);
    } else if (auto commit = commit_of(scratch, "HEAD", objects)) {
        replayed.tip = *commit;
        result = std::move(replayed);
    } else {
        result = std::unexpected(commit.error());
    }
    discard();
    return result;
}

}  // namespace local
}  // namespace qor::sync
