#include <qor/sync.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <ranges>
#include <set>
#include <sstream>
#include <thread>

#include <qor/damage.hpp>
#include <qor/sync_report.hpp>
#include <qor/tracked/timestamp.hpp>
#include <qor/tracked/tracked.hpp>
#include "parallel.hpp"
#include "platform.hpp"
#include "sync_removal.hpp"
#include "sync_worktree.hpp"
#include "tracked/durable.hpp"
#include "tracked/gitdir.hpp"
#include "tracked/lock.hpp"

namespace qor::sync {
namespace {

using namespace std::chrono_literals;
using git::GitError;
using git::GitErrorKind;
using local::in_worktree;
using nukery::SyncSettings;
using nukery::SyncState;

constexpr auto kLocalLimit = 5s;
constexpr auto kNetworkLimit = 30s;
// Pushes that another machine's push got ahead of, retried at once.
constexpr int kPushRetries = 2;
// git's text kept in last_failure_reason.
constexpr std::size_t kMaxReasonBytes = 4096;

// A step with the remote (see git::run_transfer), told to the watcher.
git::GitResult transfer(const std::vector<std::string>& args, const Watch& watch) {
    if (watch.transferring) watch.transferring(true);
    auto ran = git::run_transfer(args, kNetworkLimit, watch.progress);
    if (watch.transferring) watch.transferring(false);
    return ran;
}

// A failed step. Only what the remote answered (fetch, push) can show that
// the remote repository does not exist: a local step's text may quote
// anything, a commit subject for one. `shared`: the failure holds for every
// agent (the remote's, or a full disk) and goes on the shared back-off; an
// agent's own (its worktree) does not.
struct Failure {
    GitError error;
    bool shared;
};
using Outcome = std::expected<void, Failure>;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A disk with no room left, whichever step met it: said as such, with the
// place it holds, never blamed on the remote.
std::optional<Failure> disk_full(const GitError& error) {
    bool full = (error.kind == GitErrorKind::Io && error.code == std::errc::no_space_on_device) ||
                (error.kind == GitErrorKind::NonZero &&
                 (contains(error.text, "No space left on device") || contains(error.text, "Disk quota exceeded")));
    if (!full) return std::nullopt;
    return Failure{GitError{GitErrorKind::Io,
                            "the disk that holds " + nukery::display_path(nukery::qor_home()) +
                                " is full (No space left on device)",
                            std::make_error_code(std::errc::no_space_on_device)},
                   true};
}

Outcome remote_step(const git::GitResult& result) {
    if (result) return {};
    if (auto full = disk_full(result.error())) return std::unexpected(*full);
    return std::unexpected(Failure{result.error(), true});
}

Outcome local_step(const local::Step& step) {
    if (step) return {};
    if (auto full = disk_full(step.error())) return std::unexpected(*full);
    return std::unexpected(Failure{step.error(), false});
}

Outcome local_failure(std::string text) {
    return std::unexpected(Failure{GitError{GitErrorKind::NonZero, std::move(text), {}}, false});
}

Outcome first_failure(const Outcome& a, const Outcome& b) { return a ? b : a; }

// What a git wrote to the seed could not be made to outlast a power cut.
Failure not_flushed(std::string_view what, std::error_code ec) {
    return Failure{GitError{GitErrorKind::NonZero,
                            std::string(what) + " could not be flushed to the disk (" + ec.message() + ")", {}},
                   false};
}

std::uint32_t saturating_increment(std::uint32_t value) {
    return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}


std::string reason_text(const GitError& error, bool classify) {
    switch (error.kind) {
        case GitErrorKind::SpawnFailed: return "spawn-failed";
        case GitErrorKind::TimedOut: return "timeout";
        case GitErrorKind::NonZero: {
            if (classify && is_remote_404(error.text)) return "remote-404";
            // Every prompt reads the reason back: a flood of git's text
            // must not make settings.json large.
            std::string_view shown = text::trim(error.text);
            if (shown.size() <= kMaxReasonBytes) return "nonzero: " + std::string(shown);
            std::size_t cut = kMaxReasonBytes;
            while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
            return "nonzero: " + std::string(shown.substr(0, cut)) + "\u2026";
        }
        case GitErrorKind::Io: return "io: " + (error.text.empty() ? error.code.message() : error.text);
    }
    return "io: unknown";
}

// A remote named by a path on this machine (git's own rule: no "://", and no
// ':' before the first '/', or a drive letter).
bool names_a_path(std::string_view url) {
    if (url.starts_with("file://")) return true;
    if (url.find("://") != std::string_view::npos) return false;
    if (url.size() >= 2 && url[1] == ':' && std::isalpha(static_cast<unsigned char>(url[0]))) return true;
    auto colon = url.find(':');
    auto slash = url.find('/');
    return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

// A server said the repository does not exist. A path that is not there
// (a disk not mounted yet) is an ordinary failure: it may come back.
bool is_missing_remote(const Outcome& outcome) {
    if (outcome) return false;
    const auto& [error, shared] = outcome.error();
    if (!shared || error.kind != GitErrorKind::NonZero || !is_remote_404(error.text)) return false;
    auto url = nukery::load_sync_settings().remote_url;
    return !url || !names_a_path(*url) ||
           !contains(text::ascii_lower(error.text), "does not appear to be a git repository");
}

// The reason recorded for a failed attempt.
std::string outcome_reason(const Outcome& outcome) {
    if (is_missing_remote(outcome)) return "remote-404";
    return reason_text(outcome.error().error, false);
}

// `revive`: a success also ends the state Failing (a person asked for it).
// A failure of the agent's own (its worktree, not the remote) stays on the
// agent's record: the shared back-off would delay every other agent.
void record(const Outcome& outcome, std::string_view now, bool revive = false) {
    if (!outcome && !outcome.error().shared) return;
    // A settings.json that cannot be read as written (a person's editor may
    // be half way through it) is never written over by a background sync.
    if (nukery::sync_settings_problem()) return;
    SyncSettings settings = nukery::load_sync_settings();
    if (outcome) {
        settings.consecutive_failures = 0;
        settings.last_failure_ts.reset();
        settings.last_failure_reason.reset();
        settings.next_retry_after_ts.reset();
        if (revive && settings.state == SyncState::Failing) settings.state = SyncState::Enabled;
    } else if (is_missing_remote(outcome)) {
        // A missing remote is a configuration problem: stop syncing instead
        // of retrying on a schedule.
        settings.state = SyncState::Failing;
        settings.last_failure_reason = "remote-404";
        settings.last_failure_ts = std::string(now);
    } else {
        settings.consecutive_failures = saturating_increment(settings.consecutive_failures);
        settings.last_failure_ts = std::string(now);
        settings.last_failure_reason = outcome_reason(outcome);
        settings.next_retry_after_ts =
            tracked::add_seconds(now, retry_delay(settings.consecutive_failures - 1));
    }
    (void)nukery::save_sync_settings(settings);
}

void record(const Outcome& outcome) { record(outcome, tracked::now_timestamp()); }

// The agent's record of an attempt. A conflict settled earlier stays told
// while the branch is still where that sync left it. A failure of the
// agent's own worktree starts (or goes on with) the agent's back-off; one of
// the remote leaves it as it is, for the shared back-off holds every agent.
void save_agent_outcome(const fs::path& worktree, const Outcome& outcome, std::string_view now,
                        std::optional<SettledConflict> settled, const std::vector<ReplacedVersion>& replaced = {}) {
    auto last = last_outcome(worktree);
    const AgentOutcome* before = last && *last ? &**last : nullptr;
    if (!settled && before && before->settled) {
        auto tip = local::commit_of(worktree, "HEAD");
        if (tip && *tip == before->settled->tip) settled = before->settled;
    }
    AgentOutcome saved{std::string(now), outcome.has_value(),
                       outcome ? std::nullopt : std::optional<std::string>(outcome_reason(outcome)),
                       std::move(settled), 0, std::nullopt};
    // Told until the file is next committed here; a newer one of a file replaces the older.
    if (before) saved.replaced = before->replaced;
    for (const auto& item : replaced) {
        std::erase_if(saved.replaced, [&](const ReplacedVersion& old) { return old.file == item.file; });
        saved.replaced.push_back(item);
    }
    if (!outcome && !outcome.error().shared) {
        saved.own_failures = saturating_increment(before ? before->own_failures : 0);
        saved.retry_after = tracked::add_seconds(now, retry_delay(saved.own_failures - 1));
    } else if (!outcome && before) {
        saved.own_failures = before->own_failures;
        saved.retry_after = before->retry_after;
    }
    save_outcome(worktree, saved);
}

// Whether a background sync of the agent may run now: its own back-off
// (see save_agent_outcome) lets it.
bool agent_due(const fs::path& worktree, std::string_view now) {
    auto last = last_outcome(worktree);
    if (!last || !*last || !(*last)->retry_after) return true;
    SyncSettings own;
    own.consecutive_failures = (*last)->own_failures;
    own.next_retry_after_ts = (*last)->retry_after;
    return !in_backoff(own, now);
}

// Records an attempt for the whole sync and for the agent it was for.
void record_attempt(const fs::path& worktree, const Outcome& outcome, bool revive = false,
                    std::optional<SettledConflict> settled = std::nullopt,
                    const std::vector<ReplacedVersion>& replaced = {}) {
    std::string now = tracked::now_timestamp();
    record(outcome, now, revive);
    save_agent_outcome(worktree, outcome, now, std::move(settled), replaced);
}

// A push refused because another machine pushed first: pulling that push
// and pushing again settles it.
bool push_was_behind(const GitError& error) {
    if (error.kind != GitErrorKind::NonZero) return false;
    std::string lower = text::ascii_lower(error.text);
    return contains(lower, "[rejected]") || contains(lower, "fetch first") ||
           contains(lower, "non-fast-forward") || contains(lower, "[remote rejected]") ||
           contains(lower, "cannot lock ref");
}

// What the fetches from origin's former URL left: its branches and its
// removal records say nothing of the new remote, where no agent has synced
// yet (and no removal check may count on them).
void forget_old_remote(const fs::path& worktree) {
    auto listed = git::run_git(in_worktree(worktree, {"for-each-ref", "--format=delete %(refname)",
                                                      "refs/remotes/origin/", std::string(removal::kRemoved)}),
                               std::nullopt, kLocalLimit);
    if (listed && !listed->empty()) {
        (void)git::run_git(in_worktree(worktree, {"update-ref", "--stdin"}), *listed + "\n", kLocalLimit);
    }
}

// Makes origin's URL the configured one; git's last word when it could not.
std::expected<void, std::string> follow_remote_url(const fs::path& worktree, const std::string& url) {
    auto current = git::run_git(in_worktree(worktree, {"config", "--get", "remote.origin.url"}),
                                std::nullopt, kLocalLimit);
    if (current && *current == url) return {};
    // Without a URL to read, origin is added; when that finds one after all,
    // it is corrected. "--" keeps a URL beginning with "-" from being read
    // as an option.
    auto command = [&](std::string_view verb) {
        auto args = in_worktree(worktree, {"remote", verb, "--", "origin"});
        args.push_back(url);
        return args;
    };
    std::vector<std::vector<std::string>> tries;
    if (!current) tries.push_back(command("add"));
    tries.push_back(command("set-url"));
    std::string said;
    for (const auto& args : tries) {
        // The remote lives in the shared repository's configuration: another
        // agent's sync may hold its lock for a moment.
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto done = git::run_git(args, std::nullopt, kLocalLimit);
            if (done) {
                if (current) forget_old_remote(worktree);
                if (auto flushed = tracked::SeedWrites(nukery::seed_repo_dir()).settle()) {
                    return std::unexpected("the seed's configuration could not be flushed to the disk (" +
                                           flushed.message() + ")");
                }
                return {};
            }
            said = git::describe(done.error());
            if (!contains(text::ascii_lower(done.error().text), "lock")) break;
            std::this_thread::sleep_for(50ms);
        }
    }
    return std::unexpected(said);
}

// origin as the settings say, before any network step.
Outcome origin_ready(const fs::path& worktree, const SyncSettings& settings) {
    if (!settings.remote_url) return {};
    auto followed = follow_remote_url(worktree, *settings.remote_url);
    if (followed) return {};
    return local_failure("origin could not be set to remote_url (" + std::string(text::trim(followed.error())) + ")");
}

// Where the branch stands on origin, as the fetch found it.
enum class OnOrigin {
    Branch,
    NoBranch,  // not there yet: nothing to pull
    Removed,   // removed there (see sync_removal.hpp): this machine follows
};

// The branch and the remote's record of its removal, by a pattern that
// finds them or nothing (no tags; every ref by its full name, so nothing the
// remote holds besides changes what a name here means).
std::expected<OnOrigin, Failure> fetch(std::string_view branch, const fs::path& worktree, const Watch& watch) {
    std::string name(branch);
    auto args = in_worktree(worktree, {"fetch", "--no-tags", "--prune", "origin"});
    args.push_back("+refs/heads/" + name + "*:refs/remotes/origin/" + name + "*");
    args.push_back(removal::refspec(name + "*"));
    tracked::SeedWrites writes(nukery::seed_repo_dir());
    auto fetched = transfer(args, watch);
    if (!fetched) return std::unexpected(remote_step(fetched).error());
    if (auto flushed = writes.settle()) return std::unexpected(not_flushed("what the fetch brought", flushed));
    if (removal::fate(nukery::seed_repo_dir(), name) == removal::Fate::Removed) return OnOrigin::Removed;
    return local::ref_commit(worktree, "refs/remotes/origin/" + name) ? OnOrigin::Branch : OnOrigin::NoBranch;
}

// An agent made again here after its removal: the record on origin goes
// before the branch is pushed again.
Outcome revived_here(const std::string& branch) {
    fs::path seed = nukery::seed_repo_dir();
    if (removal::fate(seed, branch) != removal::Fate::Revived) return {};
    auto ended = removal::end(seed, branch);
    if (ended) return {};
    return std::unexpected(Failure{GitError{GitErrorKind::NonZero, ended.error(), {}}, true});
}

enum class Ancestry { Same, TipHasTarget, TargetHasTip, Diverged };

// How the branch's tip and origin's commit relate, with one git: when one
// holds the other, the best common ancestor is that one.
Ancestry ancestry(const fs::path& worktree, const std::string& target, const std::string& tip) {
    if (target == tip) return Ancestry::Same;
    auto base = git::run_git(in_worktree(worktree, {"merge-base", target, tip}), std::nullopt, kLocalLimit);
    if (base && *base == target) return Ancestry::TipHasTarget;
    if (base && *base == tip) return Ancestry::TargetHasTip;
    return Ancestry::Diverged;
}

// Clears what an interrupted sync left in the worktree (the caller holds
// its lock), counting a cleared rebase in recovered_aborts.
Outcome recover_worktree(const fs::path& worktree) {
    auto recovery = local::recover(worktree);
    if (recovery.rebase_cleared && !nukery::sync_settings_problem()) {
        SyncSettings settings = nukery::load_sync_settings();
        settings.recovered_aborts = saturating_increment(settings.recovered_aborts);
        (void)nukery::save_sync_settings(settings);
    }
    return local_step(recovery.restored);
}

struct Pulled {
    Outcome outcome;     // the first failure, if any
    bool ready_to_push;  // the branch holds what origin has
    OnOrigin on_origin;
    std::optional<SettledConflict> settled;
    std::vector<ReplacedVersion> replaced{};
    std::string onto{};  // origin's commit the branch was settled onto; empty where origin had none
};

// The branch HEAD of the worktree is on; a worktree that is not on the
// agent's branch is not moved.
std::expected<std::string, Failure> branch_tip(const fs::path& worktree, const std::string& ref) {
    std::optional<std::string> head;
    if (auto entry = tracked::gitdir::own_entry(nukery::seed_repo_dir(), worktree)) {
        head = tracked::gitdir::head_ref(*entry);
    }
    if (!head) {
        auto asked = git::run_git(in_worktree(worktree, {"symbolic-ref", "-q", "HEAD"}), std::nullopt, kLocalLimit);
        if (asked) head = *asked;
    }
    if (head != ref) {
        return std::unexpected(Failure{GitError{GitErrorKind::NonZero,
                                                nukery::display_path(worktree) + " is not on its branch " + ref, {}},
                                       false});
    }
    auto tip = local::ref_commit(worktree, ref);
    if (!tip) return std::unexpected(Failure{tip.error(), false});
    return *tip;
}

// How a branch at `tip` relates to origin's commit, found earlier for many
// branches at once; settle asks git only when the tip has moved since.
struct Known {
    std::string tip;
    Ancestry relation;
};

// The file a Nuk-Replaced trailer names.
std::optional<std::string> trailer_file(std::string_view line) {
    std::string prefix = std::string(local::kReplacedTrailer) + ": ";
    if (!line.starts_with(prefix)) return std::nullopt;
    auto parsed = local::parse_replaced(line.substr(prefix.size()));
    if (!parsed) return std::nullopt;
    return parsed->file;
}

std::vector<std::string> replacing_lines(const fs::path& dir) {
    std::vector<std::string> lines;
    auto text = nukery::read_whole_file(dir / local::kReplacingFile);
    if (!text) return lines;
    for (auto line : std::views::split(std::string_view(*text), '\n')) {
        std::string_view item(line.begin(), line.end());
        if (trailer_file(item)) lines.emplace_back(item);
    }
    return lines;
}

void save_replacing(const fs::path& dir, const std::vector<std::string>& lines) {
    std::error_code ec;
    if (lines.empty()) {
        fs::remove(dir / local::kReplacingFile, ec);
        return;
    }
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    (void)nukery::write_atomic(dir / local::kReplacingFile, text);
}

// Live files whose uncommitted content a pull kept over the other side's
// change at `target`: their next commit here tells the other machine.
void note_replacing(const fs::path& worktree, const std::string& target, const std::vector<std::string>& files) {
    auto dir = local::git_dir(worktree);
    if (!dir || files.empty()) return;
    auto lines = replacing_lines(*dir);
    for (const auto& file : files) {
        std::erase_if(lines, [&](const std::string& line) { return trailer_file(line) == file; });
        lines.push_back(local::replaced_trailer(worktree, target, file));
    }
    save_replacing(*dir, lines);
}

// What the commits new here (`tip`..`target`) say another machine's replay
// replaced of this machine's: their trailers that name this machine.
std::vector<ReplacedVersion> replaced_here(const fs::path& worktree, const std::string& tip, const std::string& target) {
    std::string key(local::kReplacedTrailer);
    auto found = git::run_git(in_worktree(worktree, {"log", "-z", "--fixed-strings", "--grep=" + key + ": ",
                                                     "--format=%H%x1e%(trailers:key=" + key + ",valueonly,separator=%x1f)",
                                                     tip + ".." + target}),
                              std::nullopt, kLocalLimit);
    std::vector<ReplacedVersion> replaced;
    if (!found) return replaced;
    std::string here = git::stamp_value(git::machine_name());
    for (auto commit : std::views::split(std::string_view(*found), '\0')) {
        std::string_view text(commit.begin(), commit.end());
        auto mark = text.find('\x1e');
        if (mark == std::string_view::npos || !local::is_object_id(text::trim(text.substr(0, mark)))) continue;
        std::string by(text::trim(text.substr(0, mark)));
        for (auto value : std::views::split(text.substr(mark + 1), '\x1f')) {
            auto parsed = local::parse_replaced(std::string_view(value.begin(), value.end()));
            if (parsed && parsed->machine == here) replaced.push_back({parsed->file, parsed->commit, by});
        }
    }
    return replaced;
}

// The local half of a pull, origin's commit `target` fetched already:
// recovery and the move of the live worktree under the worktree lock, the
// replay of the local commits outside it (in a scratch repository).
Pulled settle(std::string_view branch, const fs::path& worktree, const std::string& target,
              const std::optional<Known>& known = std::nullopt) {
    auto fail = [](const Failure& failure) { return Pulled{std::unexpected(failure), false, OnOrigin::Branch, std::nullopt}; };
    std::string ref = "refs/heads/" + std::string(branch);

    // The note is flushed only once a git is to write here: most agents of
    // a sync have nothing to bring.
    auto lock = std::optional(tracked::WorktreeLock::acquire(worktree, tracked::WorktreeLock::Note::Later));
    if (!*lock) return fail({GitError{GitErrorKind::Io, {}, lock->error()}, false});
    // Every caller holds the machine's sync turn.
    tracked::clear_git_locks_under_turn(worktree);
    if (!local::nothing_left(worktree)) (*lock)->make_durable();
    Outcome recovered = recover_worktree(worktree);
    auto tip = branch_tip(worktree, ref);
    if (!tip) return {first_failure(recovered, std::unexpected(tip.error())), false, OnOrigin::Branch, std::nullopt};
    Ancestry relation = known && known->tip == *tip ? known->relation : ancestry(worktree, target, *tip);
    if (relation == Ancestry::Same || relation == Ancestry::TipHasTarget) {
        return {recovered, true, OnOrigin::Branch, std::nullopt};
    }
    (*lock)->make_durable();
    std::string result = target;
    std::vector<std::string> settled_files;
    std::vector<ReplacedVersion> replaced = replaced_here(worktree, *tip, target);
    if (relation == Ancestry::Diverged) {
        // Both sides moved: the local commits are replayed without holding
        // the worktree, so commits go on meanwhile.
        lock.reset();
        auto replayed = local::replay(worktree, target, *tip, target, target);
        if (!replayed) return fail(local_step(std::unexpected(replayed.error())).error());
        result = replayed->tip;
        settled_files = std::move(replayed->settled);
        lock.emplace(tracked::WorktreeLock::acquire(worktree));
        if (!*lock) return fail({GitError{GitErrorKind::Io, {}, lock->error()}, false});
        auto now = branch_tip(worktree, ref);
        if (!now) return fail(now.error());
        if (*now != *tip) {
            // Commits made during the replay follow it, under the lock: few.
            auto again = local::replay(worktree, *tip, *now, result, target);
            if (!again) return fail(local_step(std::unexpected(again.error())).error());
            result = again->tip;
            tip = now;
        }
    }
    auto moved = local::move_worktree(worktree, ref, *tip, result);
    if (!moved.step) return {first_failure(recovered, local_step(moved.step)), false, OnOrigin::Branch, std::nullopt};
    // The other machine's version is its commit at `target`: `result` may be
    // this machine's own commits replayed onto it.
    note_replacing(worktree, target, moved.kept_over);
    for (const auto& file : moved.kept_over) {
        if (std::ranges::find(settled_files, file) == settled_files.end()) settled_files.push_back(file);
    }
    std::optional<SettledConflict> settled;
    if (!settled_files.empty()) settled = SettledConflict{std::move(settled_files), target, result};
    return {recovered, true, OnOrigin::Branch, std::move(settled), std::move(replaced)};
}

// One pull: the fetch of the branch, outside the worktree lock, then settle.
Pulled pull_steps(std::string_view branch, const fs::path& worktree, const Watch& watch) {
    auto fetched = fetch(branch, worktree, watch);
    if (!fetched) return {std::unexpected(fetched.error()), false, OnOrigin::Branch, std::nullopt};
    if (*fetched == OnOrigin::Removed) return {{}, false, OnOrigin::Removed, std::nullopt};
    if (auto revived = revived_here(std::string(branch)); !revived) {
        return {revived, false, OnOrigin::Branch, std::nullopt};
    }
    if (*fetched == OnOrigin::NoBranch) return {{}, true, OnOrigin::NoBranch, std::nullopt};
    auto target = local::ref_commit(worktree, "refs/remotes/origin/" + std::string(branch));
    if (!target) return {std::unexpected(Failure{target.error(), false}), false, OnOrigin::Branch, std::nullopt};
    Pulled pulled = settle(branch, worktree, *target);
    pulled.onto = *target;
    return pulled;
}

struct Attempt {
    Outcome outcome;
    std::optional<SettledConflict> settled;
    std::optional<std::string> removed;  // the remote's removal, followed here
    std::vector<ReplacedVersion> replaced{};
};

// Follows the remote's removal of the agent (see sync_removal.hpp).
void follow_removal(const fs::path& worktree, Attempt& attempt) {
    auto followed = removal::follow(worktree.filename().string());
    if (followed) {
        attempt.removed = std::move(*followed);
    } else {
        attempt.outcome = local_failure("the remote removed the agent, and removing it here failed: " + followed.error());
    }
}

// A push goes only over origin's branch as the sync saw it when it settled
// the branch onto it (or where it saw none): a branch another machine
// removed or pushed since is never made again or overwritten; git refuses
// the push as behind ("stale info"), and the pull that follows finds out
// why. The branch pushed holds what it leases, so the lease never forces;
// the commit is named, never taken from a remote-tracking ref that a fetch
// of someone else's may have moved meanwhile.
std::string lease(const std::string& branch, const std::string& onto) {
    return "--force-with-lease=refs/heads/" + branch + ":" + onto;
}

// Pull, then push; a push that another machine's push got ahead of pulls
// again. The first failure is the attempt's outcome.
Attempt sync_attempt(std::string_view branch, const fs::path& worktree, const Watch& watch) {
    Attempt attempt;
    for (int round = 0;; ++round) {
        Pulled pulled = pull_steps(branch, worktree, watch);
        attempt.outcome = first_failure(attempt.outcome, pulled.outcome);
        if (pulled.settled) attempt.settled = std::move(pulled.settled);
        attempt.replaced.insert(attempt.replaced.end(), pulled.replaced.begin(), pulled.replaced.end());
        if (pulled.on_origin == OnOrigin::Removed) {
            follow_removal(worktree, attempt);
            return attempt;
        }
        if (!pulled.ready_to_push) return attempt;
        auto pushed =
            transfer(in_worktree(worktree, {"push", lease(std::string(branch), pulled.onto), "origin", branch}), watch);
        if (pushed) return attempt;
        if (!push_was_behind(pushed.error()) || round == kPushRetries) {
            attempt.outcome = first_failure(attempt.outcome, remote_step(pushed));
            return attempt;
        }
    }
}

bool may_sync_now(const SyncSettings& settings) {
    return settings.state == SyncState::Enabled || settings.state == SyncState::Failing;
}

// Every agent branch of origin, in one fetch, into the seed repository: the
// remote-tracking refs then mirror origin's agent branches.
Outcome fetch_every_branch(const fs::path& seed, const Watch& watch) {
    tracked::SeedWrites writes(seed);
    auto fetched = remote_step(transfer(
        in_worktree(seed, {"fetch", "--no-tags", "--prune", "origin", "+refs/heads/a-*:refs/remotes/origin/a-*",
                           removal::refspec("a-*")}),
        watch));
    if (!fetched) return fetched;
    if (auto flushed = writes.settle()) return std::unexpected(not_flushed("what the fetch brought", flushed));
    return {};
}

// A large push names its branches by one pattern refspec: git matches
// every refspec it is given against every ref there is, and for hundreds of
// named branches that takes most of a second.
//
// Most often every agent branch here is one the sync settled and pushes:
// then "refs/heads/a-*" pushes exactly those (a commit an agent makes
// before the push goes with its branch, and holds the tip settled). A
// branch the pattern would carry besides (one that failed to settle, one
// where origin was already, which another machine may have removed there
// since the fetch) is never pushed: then the tips wait under
// refs/nuk/outgoing/, one ref each, and that pattern is pushed. Only the
// machine's whole sync writes there, under its lock; refs a killed sync
// left there stay (holding their commits) until the next push of this
// kind, which deletes them in the same transaction that writes its own.
constexpr std::string_view kOutgoing = "refs/nuk/outgoing/";
// Pushes of up to this many branches name each one instead.
constexpr std::size_t kNamedPushes = 40;

using PushTips = std::vector<std::pair<std::string, std::string>>;  // (branch, commit)
using Leases = std::vector<std::string>;  // for each of the tips, origin's commit it was settled onto

// The refspec that pushes exactly `tips` by one pattern: the branches' own
// when they are all tips, else the outgoing refs, staged first. An error
// when they cannot be staged.
git::GitResult pattern_refspec(const fs::path& seed, const PushTips& tips) {
    // Every branch, nested names too: the pattern of the push matches them.
    auto listed = git::run_git(in_worktree(seed, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/",
                                                  std::string(kOutgoing)}),
                               std::nullopt, kLocalLimit);
    if (!listed) return listed;
    std::map<std::string, std::string, std::less<>> refs;  // name: commit
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
        auto space = line.find(' ');
        if (space != std::string::npos) refs.emplace(line.substr(space + 1), line.substr(0, space));
    }
    auto commit = [&](const std::string& ref) {
        auto found = refs.find(ref);
        return found == refs.end() ? std::string() : found->second;
    };
    std::map<std::string, std::string, std::less<>> wanted(tips.begin(), tips.end());
    constexpr std::string_view kHeads = "refs/heads/";
    bool branches_are_tips = std::ranges::all_of(tips, [&](const auto& tip) {
        return commit(std::string(kHeads) + tip.first) == tip.second;
    });
    std::string updates;  // one transaction: all of it or nothing
    for (const auto& [ref, id] : refs) {
        if (ref.starts_with(kOutgoing)) {
            branches_are_tips = false;
            if (!wanted.contains(ref.substr(kOutgoing.size()))) updates += "delete " + ref + "\n";
        } else if (ref.starts_with("refs/heads/a-") && !wanted.contains(ref.substr(kHeads.size()))) {
            branches_are_tips = false;
        }
    }
    if (branches_are_tips) return std::string(kHeads).append("a-*:refs/heads/a-*");
    for (const auto& [branch, tip] : tips) {
        updates.append("update ").append(kOutgoing).append(branch).append(" ").append(tip).append("\n");
    }
    auto staged = git::run_git(in_worktree(seed, {"update-ref", "--stdin"}), updates, kLocalLimit);
    if (!staged) return staged;
    return std::string(kOutgoing).append("a-*:refs/heads/a-*");
}

// One push of `tips`, and what it said about each branch ("--porcelain":
// "<flag>\t<from>:<to>\t<summary>"); a branch it says nothing about failed
// with the push's text.
std::map<std::string, Outcome> pushed_branches(const fs::path& seed, const PushTips& tips, const Leases& onto,
                                               const Watch& watch) {
    std::map<std::string, Outcome> outcomes;
    auto args = in_worktree(seed, {"push", "--porcelain"});
    for (std::size_t i = 0; i < tips.size(); ++i) args.push_back(lease(tips[i].first, onto[i]));
    args.insert(args.end(), {"origin", "--"});
    bool staged = false;
    if (tips.size() > kNamedPushes) {
        auto refspec = pattern_refspec(seed, tips);
        if (!refspec) {
            Outcome failed = local_step(std::unexpected(refspec.error()));
            for (const auto& [branch, tip] : tips) outcomes[branch] = failed;
            return outcomes;
        }
        staged = refspec->starts_with(kOutgoing);
        args.push_back(*refspec);
    } else {
        for (const auto& [branch, tip] : tips) args.push_back(std::string(tip).append(":refs/heads/").append(branch));
    }
    auto pushed = transfer(args, watch);
    if (staged) {
        std::string deletes;
        for (const auto& [branch, tip] : tips) deletes += "delete " + std::string(kOutgoing) + branch + "\n";
        (void)git::run_git(in_worktree(seed, {"update-ref", "--stdin"}), deletes, kLocalLimit);
    }
    std::istringstream lines(pushed ? *pushed : pushed.error().output);
    for (std::string line; std::getline(lines, line);) {
        auto first = line.find('\t');
        auto second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (first != 1 || second == std::string::npos) continue;
        std::string refs = line.substr(first + 1, second - first - 1);
        auto colon = refs.find(":refs/heads/");
        if (colon == std::string::npos) continue;
        std::string branch = refs.substr(colon + 12);
        if (line[0] != '!') {
            outcomes[branch] = {};
            continue;
        }
        GitError refused{GitErrorKind::NonZero, "! " + line.substr(second + 1), {}};
        refused.exit_code = 1;
        outcomes[branch] = std::unexpected(Failure{refused, true});
    }
    for (const auto& [branch, tip] : tips) {
        if (outcomes.contains(branch)) continue;
        outcomes[branch] = pushed ? Outcome{} : remote_step(pushed);
    }
    return outcomes;
}

// For branches one commit apart from origin's (the usual case: one new
// commit on either side), the relation read from one git for all of them:
// the parents of every tip and target. Pairs farther apart are left to
// settle. `pairs` holds (tip, target).
std::vector<std::optional<Known>> one_step_relations(const fs::path& seed,
                                                     const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string commits;
    for (const auto& [tip, target] : pairs) {
        if (tip != target) commits.append(tip).append("\n").append(target).append("\n");
    }
    std::map<std::string, std::vector<std::string>> parents;
    if (!commits.empty()) {
        auto listed = git::run_git(in_worktree(seed, {"rev-list", "--no-walk", "--parents", "--stdin"}), commits,
                                   kLocalLimit);
        std::istringstream lines(listed ? *listed : std::string());
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string commit;
            words >> commit;
            if (!local::is_object_id(commit)) continue;
            for (std::string parent; words >> parent;) {
                if (local::is_object_id(parent)) parents[commit].push_back(parent);
            }
        }
    }
    auto has_parent = [&](const std::string& commit, const std::string& parent) {
        auto found = parents.find(commit);
        return found != parents.end() && std::ranges::find(found->second, parent) != found->second.end();
    };
    auto relation = [&](const std::string& tip, const std::string& target) -> std::optional<Ancestry> {
        if (tip.empty() || target.empty()) return std::nullopt;
        if (tip == target) return Ancestry::Same;
        if (has_parent(tip, target)) return Ancestry::TipHasTarget;
        if (has_parent(target, tip)) return Ancestry::TargetHasTip;
        return std::nullopt;
    };
    std::vector<std::optional<Known>> known;
    known.reserve(pairs.size());
    for (const auto& [tip, target] : pairs) {
        auto related = relation(tip, target);
        known.push_back(related ? std::optional(Known{tip, *related}) : std::nullopt);
    }
    return known;
}

}  // namespace

bool gate_open(const SyncSettings& settings) { return settings.state == SyncState::Enabled; }

std::optional<std::string> next_retry(const SyncSettings& settings, std::string_view now) {
    if (!settings.next_retry_after_ts) return std::nullopt;
    // Compared as times: a retry time that is no timestamp ("zzz" would sort
    // after every time as text) counts as absent instead of stopping sync.
    auto retry = tracked::parse_timestamp(*settings.next_retry_after_ts);
    auto current = tracked::parse_timestamp(now);
    if (!retry || !current) return std::nullopt;
    auto scheduled = std::chrono::seconds(retry_delay(std::max(settings.consecutive_failures, 1U) - 1));
    if (*retry - *current > scheduled) return tracked::add_seconds(now, scheduled.count());
    return *settings.next_retry_after_ts;
}

bool in_backoff(const SyncSettings& settings, std::string_view now) {
    auto retry = next_retry(settings, now);
    return retry && tracked::parse_timestamp(now) < tracked::parse_timestamp(*retry);
}

std::uint32_t retry_delay(std::uint32_t index) {
    constexpr std::array<std::uint32_t, 6> schedule{60, 300, 900, 3600, 21600, 86400};
    return schedule[std::min<std::size_t>(index, schedule.size() - 1)];
}

std::expected<std::string, std::string> remote_to_store(const std::string& url, const fs::path& from) {
    if (!names_a_path(url) || url.starts_with("file://")) return url;
    fs::path given;
    if constexpr (platform::kWindows) {
        given = fs::path(std::u8string(url.begin(), url.end()));
    } else {
        given = fs::path(url);
    }
    fs::path resolved = (given.is_absolute() ? given : from / given).lexically_normal();
    // "dir/." normalizes to "dir/": the trailing separator says nothing.
    if (resolved.filename().empty() && resolved.has_relative_path()) resolved = resolved.parent_path();
    std::error_code ec;
    fs::path real = fs::weakly_canonical(resolved, ec);
    fs::path root = fs::weakly_canonical(nukery::qor_home(), ec);
    if (!real.empty() && !root.empty()) {
        auto [in_root, in_real] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
        if (in_root == root.end()) {
            return std::unexpected(nukery::display_path(resolved) + " is in nuk's own data root (" +
                                   nukery::display_path(root) +
                                   "), which the remote keeps in step; name a repository outside it");
        }
    }
    return git::path_text(resolved);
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

std::string failure_reason(const GitError& error) { return reason_text(error, true); }

void record_sync_outcome(const git::GitResult& outcome, std::string_view now) {
    record(remote_step(outcome), now);
}

void record_sync_outcome(const git::GitResult& outcome) { record(remote_step(outcome)); }

void wire_origin(const fs::path& worktree) {
    SyncSettings settings = nukery::load_sync_settings();
    if (!gate_open(settings) || !settings.remote_url) return;
    (void)follow_remote_url(worktree, *settings.remote_url);
}

void push_branch(std::string_view branch, const fs::path& worktree) {
    record_sync_outcome(
        transfer(in_worktree(worktree, {"push", "origin", branch}), {}));
}

namespace {

// Every agent branch's objects from the remote again, whatever this
// repository believes it has: what a damaged object is brought back by.
bool fetch_everything() {
    SyncSettings settings = nukery::load_sync_settings();
    if (!settings.remote_url || !may_sync_now(settings)) return false;
    fs::path seed = nukery::seed_repo_dir();
    if (!origin_ready(seed, settings)) return false;
    tracked::SeedWrites writes(seed);
    auto fetched = git::run_transfer(in_worktree(seed, {"fetch", "--refetch", "--no-tags", "--no-write-fetch-head", "origin",
                                                        "+refs/heads/a-*:refs/remotes/origin/a-*"}),
                                     kNetworkLimit);
    return fetched && !writes.settle();
}

// Mends what a quick look finds damaged before a sync touches anything;
// told on standard error, as every repair of the library is. The caller
// holds the machine's turn.
void repair_if_damaged() {
    if (damage::find(damage::Depth::Quick).empty()) return;
    auto repaired = damage::repair(fetch_everything);
    for (const auto& line : repaired.done) std::cerr << "nuk: repaired: " << line << "\n";
    for (const auto& line : repaired.left) std::cerr << "nuk: warning: not repaired: " << line << "\n";
}

}  // namespace

damage::Repaired repair_damage() {
    auto turn = tracked::SyncTurn::take_all(nukery::tracked_dir());
    if (!turn) return {{}, {"the machine's sync lock could not be taken"}};
    return damage::repair(fetch_everything);
}

void abort_stuck_rebase(const fs::path& worktree) {
    if (auto recovered = recover_worktree(worktree); !recovered) record_attempt(worktree, recovered);
}

void pull_rebase(std::string_view branch, const fs::path& worktree) {
    // Never fetch or rebase in a repository that is not the seed's own.
    if (!tracked::is_provisioned(worktree) || !agent_due(worktree, tracked::now_timestamp())) return;
    auto turn =
        tracked::SyncTurn::take(nukery::tracked_dir(), worktree.filename().string(), tracked::SyncTurn::Mode::QueuePull);
    if (!turn) return;
    repair_if_damaged();
    if (auto origin = origin_ready(worktree, nukery::load_sync_settings()); !origin) {
        record_attempt(worktree, origin);
        return;
    }
    Pulled pulled = pull_steps(branch, worktree, {});
    if (pulled.on_origin == OnOrigin::Removed) {
        Attempt followed;
        follow_removal(worktree, followed);
        if (!followed.outcome) record_attempt(worktree, followed.outcome);
        return;
    }
    if (pulled.on_origin == OnOrigin::NoBranch) {
        // Nothing to bring; the attempt counts for the agent, not the record.
        save_agent_outcome(worktree, {}, tracked::now_timestamp(), std::nullopt);
        return;
    }
    record_attempt(worktree, pulled.outcome, false, std::move(pulled.settled), pulled.replaced);
}

void sync_after_commit(std::string_view branch, const fs::path& worktree) {
    auto due = [] {
        SyncSettings settings = nukery::load_sync_settings();
        bool ready = gate_open(settings) && !in_backoff(settings, tracked::now_timestamp());
        return ready ? std::optional<SyncSettings>(settings) : std::nullopt;
    };
    if (!due() || !tracked::is_provisioned(worktree) || !agent_due(worktree, tracked::now_timestamp())) return;
    auto turn = tracked::SyncTurn::take(nukery::tracked_dir(), worktree.filename().string(), tracked::SyncTurn::Mode::Queue);
    if (!turn) return;
    repair_if_damaged();
    // The attempt before this one may have changed the settings.
    auto settings = due();
    if (!settings) return;
    if (auto origin = origin_ready(worktree, *settings); !origin) {
        record_attempt(worktree, origin);
        return;
    }
    Attempt attempt = sync_attempt(branch, worktree, {});
    // A removal followed leaves no worktree to record on.
    if (!attempt.removed) record_attempt(worktree, attempt.outcome, false, std::move(attempt.settled), attempt.replaced);
}

std::expected<std::optional<std::string>, GitError> replayed_as(std::string_view branch, std::string_view id) {
    std::string wanted = text::ascii_lower(id);
    if (wanted.size() < 4 || wanted.size() > 64 || wanted.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return std::nullopt;
    }
    auto found = git::run_git({"-C", git::path_text(nukery::seed_repo_dir()), "log", "-1", "--format=%H", "--fixed-strings",
                               "--grep=" + std::string(local::kReplayedTrailer) + ": " + wanted,
                               "refs/heads/" + std::string(branch), "--"},
                              std::nullopt, kLocalLimit * 6);
    if (!found) return std::unexpected(found.error());
    if (!local::is_object_id(*found)) return std::nullopt;
    return *found;
}

std::string replacing_trailers(const fs::path& worktree, const std::set<std::string>& committed) {
    auto dir = local::git_dir(worktree);
    std::string trailers;
    if (!dir) return trailers;
    for (const auto& line : replacing_lines(*dir)) {
        if (local::names_cover(committed, *trailer_file(line))) trailers += line + "\n";
    }
    return trailers;
}

void forget_replaced(const fs::path& worktree, const std::set<std::string>& committed) {
    if (auto dir = local::git_dir(worktree)) {
        auto lines = replacing_lines(*dir);
        auto spent = [&](const std::string& line) { return local::names_cover(committed, *trailer_file(line)); };
        if (std::erase_if(lines, spent) > 0) save_replacing(*dir, lines);
    }
    auto last = last_outcome(worktree);
    if (!last || !*last || (*last)->replaced.empty()) return;
    AgentOutcome outcome = **last;
    auto told = [&](const ReplacedVersion& item) { return local::names_cover(committed, item.file); };
    if (std::erase_if(outcome.replaced, told) > 0) save_outcome(worktree, outcome);
}

std::expected<Synced, std::string> sync_now(std::string_view branch, const fs::path& worktree,
                                            const Watch& watch) {
    auto allowed = [] { return may_sync_now(nukery::load_sync_settings()); };
    if (!allowed()) return std::unexpected("sync is not enabled");
    if (!tracked::is_provisioned(worktree)) return std::unexpected("the agent has no worktree");
    auto turn = tracked::SyncTurn::take(nukery::tracked_dir(), worktree.filename().string(),
                                        tracked::SyncTurn::Mode::Wait, watch.waiting);
    if (!turn) return std::unexpected("the machine's sync lock could not be taken");
    // The sync that ran before this one may have changed the settings.
    if (!allowed()) return std::unexpected("sync is not enabled");
    repair_if_damaged();
    Attempt attempt{origin_ready(worktree, nukery::load_sync_settings()), std::nullopt, std::nullopt};
    if (attempt.outcome) attempt = sync_attempt(branch, worktree, watch);
    if (attempt.removed) return Synced{std::nullopt, std::move(attempt.removed)};
    record_attempt(worktree, attempt.outcome, true, attempt.settled, attempt.replaced);
    if (!attempt.outcome) return std::unexpected(outcome_reason(attempt.outcome));
    return Synced{std::move(attempt.settled), std::nullopt, std::move(attempt.replaced)};
}

std::expected<std::vector<std::string>, std::string> fetch_agents(const Watch& watch) {
    SyncSettings settings = nukery::load_sync_settings();
    if (!may_sync_now(settings)) return std::unexpected("sync is not enabled");
    auto seed = tracked::ensure_seed_repo();
    if (!seed) return std::unexpected(seed.error().message());
    auto turn = tracked::SyncTurn::take_all(nukery::tracked_dir(), watch.waiting);
    if (!turn) return std::unexpected("the machine's sync lock could not be taken");
    repair_if_damaged();
    Outcome fetched = origin_ready(*seed, settings);
    if (fetched) fetched = fetch_every_branch(*seed, watch);
    if (!fetched) {
        // The attempt failed for every agent here, and counts once.
        std::string now = tracked::now_timestamp();
        record(fetched, now);
        for (const auto& id : local_agents()) {
            fs::path worktree = nukery::agent_worktree_dir(id);
            if (tracked::is_provisioned(worktree)) save_agent_outcome(worktree, fetched, now, std::nullopt);
        }
        return std::unexpected(outcome_reason(fetched));
    }
    std::vector<std::string> ids;
    auto listed = git::run_git(in_worktree(*seed, {"for-each-ref", "--format=%(refname)", "refs/remotes/origin/a-*"}),
                               std::nullopt, kLocalLimit);
    std::istringstream lines(listed ? *listed : std::string());
    for (std::string ref; std::getline(lines, ref);) {
        std::string id = ref.substr(std::min<std::size_t>(ref.size(), 22));
        if (ref.starts_with("refs/remotes/origin/a-") && tracked::is_valid_id(id)) ids.push_back(id);
    }
    return ids;
}

void sync_agents(const std::vector<std::string>& ids, const std::function<void(const AgentSynced&)>& done,
                 const Watch& watch) {
    struct Agent {
        std::string id;
        std::string branch;
        fs::path worktree;
        Outcome outcome;
        std::optional<SettledConflict> settled;
        std::optional<std::string> removed;
        bool push = false;
        std::string tip;   // what is pushed
        std::string onto{};  // origin's commit it was settled onto
        std::vector<ReplacedVersion> replaced{};
    };
    if (!may_sync_now(nukery::load_sync_settings())) {
        for (const auto& id : ids) done({id, std::unexpected("sync is not enabled"), std::nullopt, std::nullopt});
        return;
    }
    // The whole of it is one sync of the machine: no other runs meanwhile.
    auto turn = tracked::SyncTurn::take_all(nukery::tracked_dir(), watch.waiting);
    if (!turn) {
        for (const auto& id : ids) {
            done({id, std::unexpected("the machine's sync lock could not be taken"), std::nullopt, std::nullopt});
        }
        return;
    }
    std::vector<Agent> agents;
    agents.reserve(ids.size());
    for (const auto& id : ids) {
        agents.push_back({id, nukery::worktree_branch(nukery::WorktreeKind::Agent, id),
                          nukery::agent_worktree_dir(id), {}, std::nullopt, std::nullopt, false, {}});
    }
    Outcome remote;  // the attempt's first failure on the remote
    std::string now = tracked::now_timestamp();
    // Agents whose outcome is known: each goes on the agent's own record
    // (a file each, many flushed at once), then is told, in order.
    auto finish = [&](std::vector<Agent*>& finished) {
        parallel::for_each_index(
            finished.size(),
            [&](std::size_t i) {
                const Agent& agent = *finished[i];
                if (!agent.removed) save_agent_outcome(agent.worktree, agent.outcome, now, agent.settled, agent.replaced);
            },
            4, parallel::Bound::Disk);
        for (const Agent* agent : finished) {
            if (!agent->outcome && agent->outcome.error().shared) remote = first_failure(remote, agent->outcome);
            AgentSynced synced{agent->id, {}, agent->settled, agent->removed, agent->replaced};
            if (!agent->outcome) synced.outcome = std::unexpected(outcome_reason(agent->outcome));
            done(synced);
        }
        finished.clear();
    };
    // A data root's place that is a link holds no worktree of this sync's.
    const bool linked = nukery::linked_place_problem().has_value();
    fs::path seed = nukery::seed_repo_dir();
    // Brings one agent's branch and origin's together, under its turn and
    // its lock; then it is either done or waits for the push.
    auto settle_agent = [&](Agent& agent, const std::optional<Known>& known) {
        agent.push = false;
        if (removal::fate(nukery::seed_repo_dir(), agent.branch) == removal::Fate::Removed) {
            Attempt followed;
            follow_removal(agent.worktree, followed);
            agent.outcome = first_failure(agent.outcome, followed.outcome);
            agent.removed = std::move(followed.removed);
            return;
        }
        if (linked || !tracked::gitdir::own_entry(seed, agent.worktree)) {
            agent.outcome = local_failure("the agent has no worktree");
            return;
        }
        if (auto revived = revived_here(agent.branch); !revived) {
            agent.outcome = first_failure(agent.outcome, revived);
            return;
        }
        auto target = local::ref_commit(agent.worktree, "refs/remotes/origin/" + agent.branch);
        // A branch origin does not have yet is pushed as it is.
        Pulled pulled =
            target ? settle(agent.branch, agent.worktree, *target, known) : Pulled{{}, true, OnOrigin::NoBranch, std::nullopt};
        agent.outcome = first_failure(agent.outcome, pulled.outcome);
        if (pulled.settled) agent.settled = std::move(pulled.settled);
        agent.replaced.insert(agent.replaced.end(), pulled.replaced.begin(), pulled.replaced.end());
        if (!pulled.ready_to_push) return;
        auto tip = local::ref_commit(agent.worktree, "refs/heads/" + agent.branch);
        if (!tip) {
            agent.outcome = first_failure(agent.outcome, std::unexpected(Failure{tip.error(), false}));
            return;
        }
        agent.push = !target || *tip != *target;
        agent.tip = *tip;
        agent.onto = target ? *target : std::string();
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(agents.size());
    for (const auto& agent : agents) {
        auto tip = local::ref_commit(agent.worktree, "refs/heads/" + agent.branch);
        auto target = local::ref_commit(agent.worktree, "refs/remotes/origin/" + agent.branch);
        pairs.emplace_back(tip.value_or(""), target.value_or(""));
    }
    auto known = one_step_relations(seed, pairs);
    // Those settled are recorded and told a batch at a time, and at least
    // every tenth of a second: a person sees them go by, and a sync cut
    // short has recorded all but the last few.
    constexpr std::size_t kBatch = 64;
    constexpr auto kTellEvery = std::chrono::milliseconds(100);
    std::vector<Agent*> finished;
    auto told = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < agents.size(); ++i) {
        settle_agent(agents[i], known[i]);
        if (!agents[i].push) finished.push_back(&agents[i]);
        if (finished.size() >= kBatch || (!finished.empty() && std::chrono::steady_clock::now() - told >= kTellEvery)) {
            finish(finished);
            told = std::chrono::steady_clock::now();
        }
    }
    finish(finished);

    for (int round = 0;; ++round) {
        std::vector<Agent*> to_push;
        for (auto& agent : agents) {
            if (agent.push) to_push.push_back(&agent);
        }
        if (to_push.empty()) break;
        PushTips tips;
        Leases onto;
        tips.reserve(to_push.size());
        for (const Agent* agent : to_push) {
            tips.emplace_back(agent->branch, agent->tip);
            onto.push_back(agent->onto);
        }
        auto outcomes = pushed_branches(seed, tips, onto, watch);
        std::vector<Agent*> behind;
        for (Agent* agent : to_push) {
            const Outcome& pushed = outcomes[agent->branch];
            if (!pushed && push_was_behind(pushed.error().error) && round < kPushRetries) {
                behind.push_back(agent);
                continue;
            }
            agent->push = false;
            agent->outcome = first_failure(agent->outcome, pushed);
            finished.push_back(agent);
        }
        finish(finished);
        if (behind.empty()) break;
        // Another machine pushed first: its commits are fetched and the
        // branch settled onto them again before the next push.
        Outcome fetched = fetch_every_branch(seed, watch);
        for (Agent* agent : behind) {
            if (!fetched) {
                agent->push = false;
                agent->outcome = first_failure(agent->outcome, fetched);
                finished.push_back(agent);
                continue;
            }
            settle_agent(*agent, std::nullopt);
            if (!agent->push) finished.push_back(agent);
        }
        finish(finished);
    }
    record(remote, tracked::now_timestamp(), true);
}

}  // namespace qor::sync
