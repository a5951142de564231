#include "sync.hpp"

#include <array>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "tracked/lock.hpp"
#include "tracked/timestamp.hpp"

namespace qor::sync {
namespace {

using namespace std::chrono_literals;
using git::GitError;
using git::GitErrorKind;
using nukery::SyncSettings;
using nukery::SyncState;

constexpr auto kLocalLimit = 5s;
constexpr auto kNetworkLimit = 30s;
constexpr auto kAbortLimit = 5s;
// Conflicted commits settled in one rebase before it is given up.
constexpr int kMaxSettleRounds = 200;
// Pushes that another machine's push got ahead of, retried at once.
constexpr int kPushRetries = 2;

// The outcome of one step: nothing, or git's failure.
using Step = std::expected<void, GitError>;

std::uint32_t saturating_increment(std::uint32_t value) {
    return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool has_rebase_state(const fs::path& git_dir) {
    return nukery::path_exists(git_dir / "rebase-merge") || nukery::path_exists(git_dir / "rebase-apply");
}

bool rebase_state_present(const fs::path& worktree) {
    return has_rebase_state(worktree / ".git") || rebase_in_progress_via_gitdir(worktree);
}

// "-C worktree" followed by the rest of a command.
std::vector<std::string> in_worktree(const fs::path& worktree,
                                     std::initializer_list<std::string_view> rest) {
    std::vector<std::string> args{"-C", git::path_text(worktree)};
    for (auto arg : rest) args.emplace_back(arg);
    return args;
}

// A command that may write commits: the tool's identity (a fresh account
// may have none) and no editor (nobody is there to answer one).
std::vector<std::string> committing(const fs::path& worktree,
                                    std::initializer_list<std::string_view> rest) {
    auto args = in_worktree(worktree, {});
    auto identity = git::identity_args();
    args.insert(args.end(), identity.begin(), identity.end());
    args.insert(args.end(), {"-c", "core.editor=true"});
    for (auto arg : rest) args.emplace_back(arg);
    return args;
}

const git::EnvChanges kNoEditor{{"GIT_EDITOR", "true"}, {"GIT_SEQUENCE_EDITOR", "true"}};

git::GitResult as_result(const Step& step) {
    if (step) return std::string();
    return std::unexpected(step.error());
}

GitError local_failure(std::string text) { return GitError{GitErrorKind::NonZero, std::move(text), {}}; }

// A push refused because another machine pushed first: pulling that push
// and pushing again settles it.
bool push_was_behind(const GitError& error) {
    if (error.kind != GitErrorKind::NonZero) return false;
    std::string lower = text::ascii_lower(error.text);
    return contains(lower, "[rejected]") || contains(lower, "fetch first") ||
           contains(lower, "non-fast-forward") || contains(lower, "[remote rejected]") ||
           contains(lower, "cannot lock ref");
}

// Makes origin's URL the configured one; false when it could not.
bool follow_remote_url(const fs::path& worktree, const std::string& url) {
    auto current = git::run_git(in_worktree(worktree, {"config", "--get", "remote.origin.url"}),
                                std::nullopt, kLocalLimit);
    if (current && *current == url) return true;
    // "config" exits 1 with nothing on standard error when the key is
    // missing: origin is added. Otherwise its URL is corrected. "--" keeps a
    // URL beginning with "-" from being read as an option.
    bool missing = !current && current.error().kind == GitErrorKind::NonZero &&
                   text::trim(current.error().text).empty();
    auto set = in_worktree(worktree, {"remote", missing ? "add" : "set-url", "--", "origin"});
    set.push_back(url);
    // The remote lives in the shared repository's configuration: another
    // agent's sync may hold its lock for a moment.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto done = git::run_git(set, std::nullopt, kLocalLimit);
        if (done) return true;
        if (!contains(text::ascii_lower(done.error().text), "lock")) break;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// origin as the settings say, before any network step.
bool origin_ready(const fs::path& worktree, const SyncSettings& settings) {
    return !settings.remote_url || follow_remote_url(worktree, *settings.remote_url);
}

enum class Fetched { Branch, NoRemoteBranch };

std::expected<Fetched, GitError> fetch(std::string_view branch, const fs::path& worktree) {
    auto fetched = git::run_git(in_worktree(worktree, {"fetch", "origin", branch}), std::nullopt,
                                kNetworkLimit);
    if (fetched) return Fetched::Branch;
    const auto& error = fetched.error();
    if (error.kind == GitErrorKind::NonZero &&
        contains(text::ascii_lower(error.text), "couldn't find remote ref")) {
        return Fetched::NoRemoteBranch;
    }
    return std::unexpected(error);
}

std::optional<std::string> stash_top(const fs::path& worktree) {
    auto top = git::run_git(in_worktree(worktree, {"rev-parse", "-q", "--verify", "refs/stash"}),
                            std::nullopt, kLocalLimit);
    if (!top) return std::nullopt;
    return *top;
}

enum class Untracked { Stay, MoveAside };

// Moves uncommitted changes aside, and with MoveAside untracked files too;
// the stash commit made, if any.
std::expected<std::optional<std::string>, GitError> stash_local_changes(const fs::path& worktree,
                                                                        Untracked untracked) {
    auto before = stash_top(worktree);
    auto args = committing(worktree, {"stash", "push", "-m", "nuk: local changes during sync"});
    if (untracked == Untracked::MoveAside) args.emplace_back("--include-untracked");
    auto stashed = git::run_git(args, std::nullopt, kNetworkLimit, kNoEditor);
    if (!stashed) return std::unexpected(stashed.error());
    auto after = stash_top(worktree);
    if (after == before) return std::nullopt;
    return after;
}

// Puts the stashed changes back and drops the entry. When they conflict with
// what the pull brought, the worktree keeps the pulled state and the changes
// stay in the stash.
Step restore_local_changes(const fs::path& worktree, const std::optional<std::string>& stash) {
    if (!stash) return {};
    auto applied = git::run_git(committing(worktree, {"stash", "apply", *stash}), std::nullopt,
                                kNetworkLimit, kNoEditor);
    if (applied) {
        // Drop the entry only while it is still the top one, as it is under
        // the worktree lock.
        if (stash_top(worktree) == stash) {
            (void)git::run_git(in_worktree(worktree, {"stash", "drop", "-q"}), std::nullopt, kLocalLimit);
        }
        return {};
    }
    // Leave no conflicted entries behind; files the apply did not touch keep
    // whatever they hold.
    if (!git::run_git(in_worktree(worktree, {"reset", "-q", "--merge"}), std::nullopt, kLocalLimit)) {
        (void)git::run_git(in_worktree(worktree, {"reset", "-q"}), std::nullopt, kLocalLimit);
    }
    return std::unexpected(local_failure(
        "local changes could not be put back after the pull; they are kept in the stash of " +
        nukery::display_path(worktree) + " as " + *stash + " (git stash list)"));
}

struct Unmerged {
    std::vector<std::string> local_kept;     // the local commit has the file
    std::vector<std::string> local_deleted;  // the local commit deleted it
};

// The conflicted paths of the commit being replayed, from "ls-files -u -z":
// "<mode> <object> <stage>\t<path>" per entry; stage 3 is the local commit.
std::optional<Unmerged> unmerged_paths(const fs::path& worktree) {
    auto listed = git::run_git(in_worktree(worktree, {"ls-files", "-u", "-z"}), std::nullopt, kLocalLimit);
    if (!listed) return std::nullopt;
    std::map<std::string, bool> has_local;
    std::string_view rest = *listed;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        auto tab = entry.find('\t');
        if (tab == std::string_view::npos || tab < 2) continue;
        bool& local = has_local[std::string(entry.substr(tab + 1))];
        local = local || entry[tab - 1] == '3';
    }
    Unmerged unmerged;
    for (const auto& [path, local] : has_local) {
        (local ? unmerged.local_kept : unmerged.local_deleted).push_back(path);
    }
    return unmerged;
}

// Settles the conflicts of the commit being replayed for the local side.
bool settle_for_local_side(const fs::path& worktree, const Unmerged& unmerged) {
    auto run = [&](std::initializer_list<std::string_view> command, const std::vector<std::string>& paths) {
        if (paths.empty()) return true;
        // The paths come from git: literal, never patterns.
        auto args = in_worktree(worktree, {"--literal-pathspecs"});
        args.insert(args.end(), command.begin(), command.end());
        args.emplace_back("--");
        args.insert(args.end(), paths.begin(), paths.end());
        return git::run_git(args, std::nullopt, kNetworkLimit).has_value();
    };
    return run({"checkout", "--theirs"}, unmerged.local_kept) && run({"add"}, unmerged.local_kept) &&
           run({"rm", "-q", "--ignore-unmatch"}, unmerged.local_deleted);
}

// Rebases onto target with the local side winning every conflict. Either
// the rebase finishes or it is aborted: it is never left in progress.
Step rebase_local_side_wins(const fs::path& worktree, const std::string& target) {
    auto rebased = git::run_git(committing(worktree, {"rebase", "-X", "theirs", target}), std::nullopt,
                                kNetworkLimit, kNoEditor);
    if (rebased) return {};
    for (int round = 0; round < kMaxSettleRounds && rebase_state_present(worktree); ++round) {
        auto unmerged = unmerged_paths(worktree);
        if (!unmerged || (unmerged->local_kept.empty() && unmerged->local_deleted.empty())) break;
        if (!settle_for_local_side(worktree, *unmerged)) break;
        if (git::run_git(committing(worktree, {"rebase", "--continue"}), std::nullopt, kNetworkLimit,
                         kNoEditor)) {
            return {};
        }
    }
    if (rebase_state_present(worktree)) abort_stuck_rebase(worktree);
    return std::unexpected(rebased.error());
}

// True when target is already part of HEAD: there is nothing to rebase.
bool contains_commit(const fs::path& worktree, const std::string& target) {
    return git::run_git(in_worktree(worktree, {"merge-base", "--is-ancestor", target, "HEAD"}),
                        std::nullopt, kLocalLimit)
        .has_value();
}

struct Pulled {
    Step outcome;          // the first failure, if any
    bool ready_to_push;    // the branch holds what origin has
    bool nothing_to_pull;  // the branch is not on origin yet
};

Pulled pull_steps(std::string_view branch, const fs::path& worktree) {
    auto fetched = fetch(branch, worktree);
    if (!fetched) return {std::unexpected(fetched.error()), false, false};
    if (*fetched == Fetched::NoRemoteBranch) return {{}, true, true};

    auto lock = tracked::WorktreeLock::acquire(worktree);
    if (!lock) return {std::unexpected(GitError{GitErrorKind::Io, {}, lock.error()}), false, false};
    abort_stuck_rebase(worktree);
    std::string target = "origin/" + std::string(branch);
    if (contains_commit(worktree, target)) return {{}, true, false};

    // Untracked files stay where they are (an agent may be writing them right
    // now) unless the pull brings a file of the same name.
    auto stash = stash_local_changes(worktree, Untracked::Stay);
    if (!stash) return {std::unexpected(stash.error()), false, false};
    Step rebased = rebase_local_side_wins(worktree, target);
    std::optional<std::string> untracked_stash;
    if (!rebased && rebased.error().kind == GitErrorKind::NonZero &&
        contains(text::ascii_lower(rebased.error().text), "untracked working tree files would be")) {
        auto more = stash_local_changes(worktree, Untracked::MoveAside);
        if (more) {
            untracked_stash = *more;
            rebased = rebase_local_side_wins(worktree, target);
        }
    }
    // The newer stash entry is the top one: it goes back first.
    Step restored_untracked = restore_local_changes(worktree, untracked_stash);
    Step restored = restore_local_changes(worktree, *stash);
    if (!rebased) return {rebased, false, false};
    if (!restored_untracked) return {restored_untracked, true, false};
    return {restored, true, false};
}

// Pull, then push; a push that another machine's push got ahead of pulls
// again. The first failure is the attempt's outcome.
Step sync_attempt(std::string_view branch, const fs::path& worktree) {
    std::optional<GitError> first_failure;
    for (int attempt = 0;; ++attempt) {
        Pulled pulled = pull_steps(branch, worktree);
        if (!pulled.outcome && !first_failure) first_failure = pulled.outcome.error();
        if (!pulled.ready_to_push) break;
        auto pushed = git::run_git(in_worktree(worktree, {"push", "origin", branch}), std::nullopt,
                                   kNetworkLimit);
        if (pushed) break;
        if (push_was_behind(pushed.error()) && attempt < kPushRetries) continue;
        if (!first_failure) first_failure = pushed.error();
        break;
    }
    if (first_failure) return std::unexpected(*first_failure);
    return {};
}

const GitError kOriginNotSet = local_failure("origin could not be set to remote_url");

}  // namespace

bool gate_open(const SyncSettings& settings) { return settings.state == SyncState::Enabled; }

bool in_backoff(const SyncSettings& settings, std::string_view now) {
    return settings.next_retry_after_ts && now < *settings.next_retry_after_ts;
}

std::uint32_t retry_delay(std::uint32_t index) {
    constexpr std::array<std::uint32_t, 6> schedule{60, 300, 900, 3600, 21600, 86400};
    return schedule[std::min<std::size_t>(index, schedule.size() - 1)];
}

bool is_remote_404(std::string_view text) {
    std::istringstream lines{text::ascii_lower(text)};
    for (std::string raw; std::getline(lines, raw);) {
        std::string_view line = text::trim(raw);
        if (contains(line, "repository not found") || contains(line, "returned error: 404") ||
            contains(line, "repository not exported")) {
            return true;
        }
        // HTTP: "fatal: repository 'URL' not found".
        if (line.starts_with("fatal: repository '") && line.ends_with("' not found")) return true;
        // A path that is no repository. A missing remote *name* reads the
        // same way; it is a wiring problem, not a missing repository.
        if (contains(line, "does not appear to be a git repository") &&
            !contains(line, "'origin' does not appear")) {
            return true;
        }
    }
    return false;
}

std::string failure_reason(const GitError& error) {
    switch (error.kind) {
        case GitErrorKind::SpawnFailed: return "spawn-failed";
        case GitErrorKind::TimedOut: return "timeout";
        case GitErrorKind::NonZero:
            if (is_remote_404(error.text)) return "remote-404";
            return "nonzero: " + std::string(text::trim(error.text));
        case GitErrorKind::Io: return "io: " + error.code.message();
    }
    return "io: unknown";
}

void record_sync_outcome(const git::GitResult& outcome, std::string_view now) {
    SyncSettings settings = nukery::load_sync_settings();
    if (outcome) {
        settings.consecutive_failures = 0;
        settings.last_failure_ts.reset();
        settings.last_failure_reason.reset();
        settings.next_retry_after_ts.reset();
    } else if (outcome.error().kind == GitErrorKind::NonZero && is_remote_404(outcome.error().text)) {
        // A missing remote is a configuration problem: stop syncing instead
        // of retrying on a schedule.
        settings.state = SyncState::Failing;
        settings.last_failure_reason = "remote-404";
        settings.last_failure_ts = std::string(now);
    } else {
        settings.consecutive_failures = saturating_increment(settings.consecutive_failures);
        settings.last_failure_ts = std::string(now);
        settings.last_failure_reason = failure_reason(outcome.error());
        settings.next_retry_after_ts =
            tracked::add_seconds(now, retry_delay(settings.consecutive_failures - 1));
    }
    (void)nukery::save_sync_settings(settings);
}

void record_sync_outcome(const git::GitResult& outcome) {
    record_sync_outcome(outcome, tracked::now_timestamp());
}

void wire_origin(const fs::path& worktree) {
    SyncSettings settings = nukery::load_sync_settings();
    if (!gate_open(settings) || !settings.remote_url) return;
    (void)follow_remote_url(worktree, *settings.remote_url);
}

void push_branch(std::string_view branch, const fs::path& worktree) {
    record_sync_outcome(
        git::run_git(in_worktree(worktree, {"push", "origin", branch}), std::nullopt, kNetworkLimit));
}

bool rebase_in_progress_via_gitdir(const fs::path& worktree) {
    fs::path dot_git = worktree / ".git";
    std::error_code ec;
    if (!fs::is_regular_file(dot_git, ec)) return false;
    auto text = nukery::read_whole_file(dot_git);
    if (!text || !text::valid_utf8(*text)) return false;
    std::istringstream lines(*text);
    for (std::string raw; std::getline(lines, raw);) {
        auto line = text::trim(raw);
        if (!line.starts_with("gitdir:")) continue;
        fs::path gitdir(std::string(text::trim(line.substr(7))));
        if (has_rebase_state(gitdir)) return true;
    }
    return false;
}

void abort_stuck_rebase(const fs::path& worktree) {
    if (!rebase_state_present(worktree)) return;
    (void)git::run_git(in_worktree(worktree, {"rebase", "--abort"}), std::nullopt, kAbortLimit);
    if (rebase_state_present(worktree)) {
        // State that --abort cannot read (a crash left it half written):
        // --quit forgets it and leaves the branch, the index and the files.
        (void)git::run_git(in_worktree(worktree, {"rebase", "--quit"}), std::nullopt, kAbortLimit);
    }
    SyncSettings settings = nukery::load_sync_settings();
    settings.recovered_aborts = saturating_increment(settings.recovered_aborts);
    (void)nukery::save_sync_settings(settings);
}

void pull_rebase(std::string_view branch, const fs::path& worktree) {
    auto turn = tracked::SyncTurn::take(worktree, tracked::SyncTurn::Mode::IfIdle);
    if (!turn) return;
    if (!origin_ready(worktree, nukery::load_sync_settings())) {
        record_sync_outcome(std::unexpected(kOriginNotSet));
        return;
    }
    Pulled pulled = pull_steps(branch, worktree);
    if (pulled.nothing_to_pull) return;
    record_sync_outcome(as_result(pulled.outcome));
}

void sync_after_commit(std::string_view branch, const fs::path& worktree) {
    auto due = [] {
        SyncSettings settings = nukery::load_sync_settings();
        bool ready = gate_open(settings) && !in_backoff(settings, tracked::now_timestamp());
        return ready ? std::optional<SyncSettings>(settings) : std::nullopt;
    };
    if (!due()) return;
    auto turn = tracked::SyncTurn::take(worktree, tracked::SyncTurn::Mode::Queue);
    if (!turn) return;
    // The attempt before this one may have changed the settings.
    auto settings = due();
    if (!settings) return;
    if (!origin_ready(worktree, *settings)) {
        record_sync_outcome(std::unexpected(kOriginNotSet));
        return;
    }
    record_sync_outcome(as_result(sync_attempt(branch, worktree)));
}

}  // namespace qor::sync
