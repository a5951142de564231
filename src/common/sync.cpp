#include "sync.hpp"

#include <array>
#include <limits>
#include <sstream>

#include "tracked/timestamp.hpp"

namespace qor::sync {
namespace {

using namespace std::chrono_literals;
using nukery::SyncSettings;
using nukery::SyncState;

constexpr auto kListLimit = 5s;
constexpr auto kNetworkLimit = 30s;
constexpr auto kAbortLimit = 5s;

std::uint32_t saturating_increment(std::uint32_t value) {
    return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

bool has_rebase_state(const fs::path& git_dir) {
    return nukery::path_exists(git_dir / "rebase-merge") || nukery::path_exists(git_dir / "rebase-apply");
}

// "-C worktree" followed by the rest of a command.
std::vector<std::string> in_worktree(const fs::path& worktree,
                                     std::initializer_list<std::string_view> rest) {
    std::vector<std::string> args{"-C", git::path_text(worktree)};
    for (auto arg : rest) args.emplace_back(arg);
    return args;
}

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
    return text.find("404") != std::string_view::npos ||
           text.find("Repository not found") != std::string_view::npos ||
           text.find("remote: Repository") != std::string_view::npos;
}

std::string failure_reason(const git::GitError& error) {
    switch (error.kind) {
        case git::GitErrorKind::SpawnFailed: return "spawn-failed";
        case git::GitErrorKind::TimedOut: return "timeout";
        case git::GitErrorKind::NonZero:
            if (is_remote_404(error.text)) return "remote-404";
            return "nonzero: " + std::string(text::trim(error.text));
        case git::GitErrorKind::Io: return "io: " + error.code.message();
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
    } else if (outcome.error().kind == git::GitErrorKind::NonZero &&
               is_remote_404(outcome.error().text)) {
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
    auto listing = git::run_git(in_worktree(worktree, {"remote"}), std::nullopt, kListLimit);
    if (listing) {
        std::istringstream lines(*listing);
        for (std::string line; std::getline(lines, line);) {
            if (text::trim(line) == "origin") return;
        }
    }
    // "--" keeps a remote_url that begins with "-" from being read as an option.
    auto add = in_worktree(worktree, {"remote", "add", "--", "origin"});
    add.push_back(*settings.remote_url);
    (void)git::run_git(add, std::nullopt, kListLimit);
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
    if (!has_rebase_state(worktree / ".git") && !rebase_in_progress_via_gitdir(worktree)) return;
    (void)git::run_git(in_worktree(worktree, {"rebase", "--abort"}), std::nullopt, kAbortLimit);
    SyncSettings settings = nukery::load_sync_settings();
    settings.recovered_aborts = saturating_increment(settings.recovered_aborts);
    (void)nukery::save_sync_settings(settings);
}

void pull_rebase(std::string_view branch, const fs::path& worktree) {
    abort_stuck_rebase(worktree);
    // Stash and rebase write commits: give them the tool's identity, which a
    // fresh account may not have configured.
    auto stash = in_worktree(worktree, {});
    auto identity = git::identity_args();
    stash.insert(stash.end(), identity.begin(), identity.end());
    auto rebase = stash;
    stash.insert(stash.end(), {"stash", "--include-untracked"});
    (void)git::run_git(stash, std::nullopt, kNetworkLimit);

    auto fetch = git::run_git(in_worktree(worktree, {"fetch", "origin", branch}), std::nullopt,
                              kNetworkLimit);
    if (!fetch) return;

    rebase.insert(rebase.end(), {"rebase", "-X", "theirs", "origin/" + std::string(branch)});
    record_sync_outcome(git::run_git(rebase, std::nullopt, kNetworkLimit));
}

void sync_after_commit(std::string_view branch, const fs::path& worktree) {
    SyncSettings settings = nukery::load_sync_settings();
    if (!gate_open(settings)) return;
    if (in_backoff(settings, tracked::now_timestamp())) return;
    pull_rebase(branch, worktree);
    push_branch(branch, worktree);
}

}  // namespace qor::sync
