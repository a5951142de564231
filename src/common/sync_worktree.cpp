#include "sync_worktree.hpp"

#include <map>
#include <set>
#include <sstream>

#include "nukery.hpp"
#include "platform.hpp"
#include "sync.hpp"
#include "tracked/timestamp.hpp"

namespace qor::sync {

namespace {

using namespace std::chrono_literals;
using git::GitError;
using git::GitErrorKind;
using local::Step;

constexpr auto kLocalLimit = 5s;
constexpr auto kRebaseLimit = 30s;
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

git::GitResult run(const std::vector<std::string>& args, std::chrono::nanoseconds limit = kLocalLimit) {
    return git::run_git(args, std::nullopt, limit);
}

// Paths given to git after "--", literally (never as patterns).
bool run_on_paths(const fs::path& worktree, std::initializer_list<std::string_view> command,
                  const std::vector<std::string>& paths) {
    if (paths.empty()) return true;
    auto args = local::in_worktree(worktree, {"--literal-pathspecs"});
    args.insert(args.end(), command.begin(), command.end());
    args.emplace_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    return run(args, kRebaseLimit).has_value();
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
std::optional<Unmerged> unmerged_paths(const fs::path& worktree) {
    auto listed = run(local::in_worktree(worktree, {"ls-files", "-u", "-z"}));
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

bool settle_for_local_side(const fs::path& worktree, const Unmerged& unmerged) {
    return run_on_paths(worktree, {"checkout", "--theirs"}, unmerged.local_kept) &&
           run_on_paths(worktree, {"add"}, unmerged.local_kept) &&
           run_on_paths(worktree, {"rm", "-q", "--ignore-unmatch"}, unmerged.local_deleted);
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

// Ends a rebase in progress: --abort puts the branch back. State that
// --abort cannot read (a crash left it half written) is forgotten with
// --quit; HEAD then goes back onto the branch the rebase started from by a
// checkout that keeps local changes, or, when one is in the way, without
// any file changing.
void end_rebase(const fs::path& worktree) {
    if (run(local::in_worktree(worktree, {"rebase", "--abort"}))) return;
    if (!local::rebase_state_present(worktree)) return;
    std::string branch = rebase_head_name(worktree);
    (void)run(local::in_worktree(worktree, {"rebase", "--quit"}));
    // No conflicted entries are left in the index; files stay.
    (void)run(local::in_worktree(worktree, {"reset", "-q"}));
    bool detached = !run(local::in_worktree(worktree, {"symbolic-ref", "-q", "HEAD"}));
    if (!detached || branch.empty()) return;
    std::string name = branch.substr(std::string_view("refs/heads/").size());
    if (run(local::in_worktree(worktree, {"checkout", "-q", name, "--"}))) return;
    (void)run(local::in_worktree(worktree, {"symbolic-ref", "HEAD", branch}));
    (void)run(local::in_worktree(worktree, {"reset", "-q"}));
}

// Rebases onto target with the local side winning every conflict. Either
// the rebase finishes or it is ended: it is never left in progress.
Step rebase_local_side_wins(const fs::path& worktree, const std::string& target) {
    auto rebased = run(committing(worktree, {"rebase", "-X", "theirs", target}), kRebaseLimit);
    if (rebased) return {};
    for (int round = 0; round < kMaxSettleRounds && local::rebase_state_present(worktree); ++round) {
        auto unmerged = unmerged_paths(worktree);
        if (!unmerged || unmerged->empty()) break;
        if (!settle_for_local_side(worktree, *unmerged)) break;
        if (run(committing(worktree, {"rebase", "--continue"}), kRebaseLimit)) return {};
    }
    if (local::rebase_state_present(worktree)) end_rebase(worktree);
    return std::unexpected(rebased.error());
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

// Sets uncommitted changes to tracked files aside; the stash commit, if any.
std::expected<std::optional<std::string>, GitError> set_aside(const fs::path& worktree) {
    auto created = run(committing(worktree, {"stash", "create", "nuk: local changes during sync"}));
    if (!created) return std::unexpected(created.error());
    if (created->empty()) return std::nullopt;
    std::string sha = *created;
    auto kept = run(local::in_worktree(worktree, {"update-ref", std::string(kPendingRef), sha}));
    if (!kept) return std::unexpected(kept.error());
    auto reset = run(local::in_worktree(worktree, {"reset", "-q", "--hard"}));
    if (!reset) {
        (void)run(local::in_worktree(worktree, {"update-ref", "-d", std::string(kPendingRef)}));
        return std::unexpected(reset.error());
    }
    return sha;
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

// Untracked files that target also has: the rebase would refuse to overwrite them.
std::vector<std::string> untracked_in_the_way(const fs::path& worktree, const std::string& target) {
    auto untracked = run(local::in_worktree(worktree, {"ls-files", "--others", "--exclude-standard", "-z"}));
    if (!untracked || untracked->empty()) return {};
    auto incoming = run(local::in_worktree(worktree, {"ls-tree", "-r", "-z", "--name-only", target}));
    if (!incoming) return {};
    auto names = split_nul(*incoming);
    std::set<std::string> theirs(names.begin(), names.end());
    std::vector<std::string> in_the_way;
    for (auto& path : split_nul(*untracked)) {
        if (theirs.contains(path)) in_the_way.push_back(std::move(path));
    }
    return in_the_way;
}

void move_aside(const fs::path& worktree, const std::vector<std::string>& paths) {
    auto dir = own_git_dir(worktree);
    if (!dir || paths.empty()) return;
    for (const auto& path : paths) {
        fs::path aside = *dir / kAsideDir / path;
        std::error_code ec;
        fs::create_directories(aside.parent_path(), ec);
        fs::rename(worktree / path, aside, ec);
    }
}

// Moves every file set aside back into the worktree, over what the pull put
// there: the local side wins.
Step move_back(const fs::path& worktree) {
    auto dir = own_git_dir(worktree);
    if (!dir) return {};
    fs::path aside = *dir / kAsideDir;
    if (!nukery::path_exists(aside)) return {};
    std::error_code ec;
    bool all_back = true;
    for (auto it = fs::recursive_directory_iterator(aside, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec)) continue;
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

Recovery recover(const fs::path& worktree) {
    Recovery recovery;
    if (rebase_state_present(worktree)) {
        // Conflicted files hold the interrupted step's half-merged text:
        // back to HEAD, so that only the edits made since are set aside.
        if (auto unmerged = unmerged_paths(worktree); unmerged && !unmerged->empty()) {
            (void)run(in_worktree(worktree, {"reset", "-q"}));
            for (const auto& path : unmerged->all()) {
                if (!run_on_paths(worktree, {"checkout", "-q", "HEAD"}, {path})) {
                    std::error_code ec;
                    fs::remove(worktree / path, ec);
                }
            }
        }
        (void)set_aside(worktree);
        end_rebase(worktree);
        recovery.rebase_cleared = true;
    }
    recovery.restored = put_back(worktree, pending_stash(worktree));
    recovery.restored = first_failure(recovery.restored, move_back(worktree));
    return recovery;
}

Rebased rebase_keeping_local_work(const fs::path& worktree, const std::string& target) {
    move_aside(worktree, untracked_in_the_way(worktree, target));
    auto stash = set_aside(worktree);
    if (!stash) return {std::unexpected(stash.error()), move_back(worktree)};
    Step rebased = rebase_local_side_wins(worktree, target);
    Step restored = put_back(worktree, *stash);
    return {rebased, first_failure(restored, move_back(worktree))};
}

}  // namespace local
}  // namespace qor::sync
