// nuk sync ..., sync-status, and the syncs the host and nuk itself start.

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include <qor/agent.hpp>
#include <qor/nukery.hpp>
#include <qor/program.hpp>
#include <qor/sync.hpp>
#include <qor/sync_report.hpp>
#include <qor/text.hpp>
#include <qor/tracked/timestamp.hpp>
#include <qor/tracked/tracked.hpp>
#include "commands.hpp"
#include "hook.hpp"
#include "suggest.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using nukery::SyncSettings;
using nukery::SyncState;

constexpr auto kNetworkLimit = 30s;

// Sync may run now: the state is Enabled and no retry time lies ahead.
bool sync_due() {
    SyncSettings settings = nukery::load_sync_settings();
    return sync::gate_open(settings) && !sync::in_backoff(settings, tracked::now_timestamp());
}

// Seconds from now until ts; nullopt when ts is no time.
std::optional<std::int64_t> seconds_until(const std::optional<std::string>& ts) {
    if (!ts) return std::nullopt;
    auto when = tracked::parse_timestamp(*ts);
    auto now = tracked::parse_timestamp(tracked::now_timestamp());
    if (!when || !now) return std::nullopt;
    return (*when - *now).count();
}

// What a person sees while a step talks to the remote: once it has been
// silent for a moment, that it waits for an answer (a server that accepts
// and never answers is otherwise silence until the limit), told again each
// time it falls silent; while a transfer moves, git's report of how far it
// is, every few seconds.
class TransferNotice {
public:
    explicit TransferNotice(std::string waiting) : waiting_(std::move(waiting)), thread_([this] { watch(); }) {}
    TransferNotice(const TransferNotice&) = delete;
    TransferNotice& operator=(const TransferNotice&) = delete;
    ~TransferNotice() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // What the sync hears: git's progress, and a wait for the machine's running sync.
    sync::Watch watcher() {
        return {[] { std::cerr << "nuk: another sync runs on this machine; this one starts when it ends\n" << std::flush; },
                [this](bool on) { transferring(on); }, [this](std::string_view piece) { heard(piece); }};
    }
    // Only a step with the remote can be waiting for it.
    void transferring(bool on) {
        std::lock_guard lock(mutex_);
        active_ = on;
        last_heard_ = Clock::now();
        silence_told_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;

    void heard(std::string_view piece) {
        std::lock_guard lock(mutex_);
        last_heard_ = Clock::now();
        silence_told_ = false;
        // The last whole line of the report ("\r" rewrites a line in place).
        for (auto end = piece.find_last_of("\r\n"); end != std::string_view::npos && !piece.empty();
             end = piece.find_last_of("\r\n")) {
            std::string_view line = text::trim(piece.substr(end + 1));
            if (!line.empty()) {
                latest_ = line;
                break;
            }
            piece = piece.substr(0, end);
        }
    }

    void watch() {
        std::unique_lock lock(mutex_);
        auto shown_at = Clock::now();
        while (!wake_.wait_for(lock, kTick, [this] { return done_; })) {
            auto now = Clock::now();
            if (active_ && now - last_heard_ >= kPatience && !silence_told_) {
                std::cerr << waiting_ << std::flush;
                silence_told_ = true;
            } else if (!latest_.empty() && latest_ != shown_ && now - shown_at >= kPatience) {
                std::cerr << "nuk: " << latest_ << "\n" << std::flush;
                shown_ = latest_;
                shown_at = now;
            }
        }
    }

    static constexpr std::chrono::seconds kPatience{2};
    static constexpr std::chrono::milliseconds kTick{250};
    std::string waiting_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    Clock::time_point last_heard_ = Clock::now();
    bool silence_told_ = false;
    bool active_ = false;  // a step with the remote runs: only then is silence a wait for it
    std::string latest_;
    std::string shown_;
    std::thread thread_;  // last: it starts once the rest is ready
};

std::string waiting_text(const std::string& who) {
    return "nuk: waiting for " + who + " to answer (it gives up after " + std::to_string(kNetworkLimit.count()) +
           " s without a word)\n";
}

// A settings.json that would be read as something else than it says is never
// written over: the person is told what is wrong with it instead.
bool settings_usable(std::string_view doing) {
    auto problem = nukery::sync_settings_problem();
    if (!problem) return true;
    std::cerr << "nuk: error: cannot " << doing << ": " << *problem
              << "; mend it, or run nuk doctor --repair, which sets it aside and writes the record again\n";
    return false;
}

bool save(const SyncSettings& settings) {
    auto saved = nukery::save_sync_settings(settings);
    if (saved) return true;
    std::cerr << "nuk: error: cannot write " << nukery::display_path(nukery::settings_path()) << ": "
              << saved.error().message() << "\n";
    return false;
}

// The hook event from standard input: read until its first complete JSON
// object or array has arrived, more than `limit` bytes have (so that an
// oversized event can be told apart), the input ends, or nothing arrives for
// a moment. A host that keeps standard input open never holds the prompt.
std::string read_event(std::size_t limit) {
    // A busy host may be slow to start writing; once it has, a pause this
    // long means it is done. However it trickles, the whole read ends in
    // time for the hook to answer within two seconds.
    constexpr std::chrono::milliseconds kFirstByte(1500);
    constexpr std::chrono::milliseconds kIdle(500);
    constexpr std::chrono::milliseconds kWhole(1500);
    auto deadline = std::chrono::steady_clock::now() + kWhole;
    std::string data;
    // A page: a larger buffer on the stack costs the hook a page fault for
    // each of its pages (they are probed), however little the host sends.
    char buffer[4096];
    while (data.size() <= limit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        auto n = program::read_stdin(buffer, std::min(sizeof buffer, limit + 1 - data.size()),
                                      std::min(left, data.empty() ? kFirstByte : kIdle));
        if (!n || *n == 0) break;
        data.append(buffer, *n);
        if (auto end = text::json_value_end(data)) {
            data.resize(*end);
            break;
        }
    }
    return data;
}

// The agent used last with this data root, from HOME/.claude/LIVE_AGENT_IDS.json.
std::optional<std::string> last_used_agent() {
    auto home = program::env("HOME");
    if (!home || home->empty()) return std::nullopt;
    auto live = nukery::read_whole_file(fs::path(*home) / ".claude" / "LIVE_AGENT_IDS.json");
    if (!live) return std::nullopt;
    auto roots = data_roots();
    if (!roots) return std::nullopt;
    return hook::last_used_agent(*live, *roots);
}

// A value as dump(2) lays it out `depth` levels into a document: its lines
// after the first indented that much more. Texts quoted from files and
// from git are shown, never a reason to fail.
std::string dump(const json& value, int depth) {
    std::string text = value.dump(2, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    std::string pad = "\n" + std::string(2 * static_cast<std::size_t>(depth), ' ');
    for (char c : text) {
        if (c == '\n') {
            out += pad;
        } else {
            out += c;
        }
    }
    return out;
}

json agent_json(const sync::AgentStanding& agent) {
    json set_aside = json::array();
    for (const auto& place : agent.set_aside) set_aside.push_back(nukery::display_path(place));
    json salvaged = json::array();
    for (const auto& place : agent.salvaged) salvaged.push_back(nukery::display_path(place));
    json open_for_writing = json::array();
    for (const auto& open : agent.open_for_writing) {
        open_for_writing.push_back({{"file", open.file},
                                    {"pid", open.pid > 0 ? json(open.pid) : json(nullptr)},
                                    {"program", open.program.empty() ? json(nullptr) : json(open.program)}});
    }
    json last = nullptr;
    if (agent.last) {
        last = {{"ts", agent.last->ts},
                {"ok", agent.last->ok},
                {"reason", agent.last->reason ? json(sync::redact_credentials(*agent.last->reason)) : json(nullptr)},
                {"own_failures", agent.last->own_failures},
                {"next_retry_after_ts", agent.last->retry_after ? json(*agent.last->retry_after) : json(nullptr)}};
    }
    json replaced = json::array();
    if (agent.last) {
        for (const auto& item : agent.last->replaced) {
            replaced.push_back({{"file", item.file}, {"mine", item.mine}, {"by", item.by}});
        }
    }
    return {{"id", agent.id},
            {"worktree", agent.provisioned},
            {"damaged", agent.damaged},
            {"salvaged", salvaged},
            {"on_origin", agent.on_origin},
            {"ahead", agent.ahead},
            {"behind", agent.behind},
            {"rebase_in_progress", agent.rebase_in_progress},
            {"stash_entries", agent.kept_changes},
            {"kept_changes", agent.kept_restore},
            {"set_aside", set_aside},
            {"pull_interrupted", agent.move_interrupted},
            {"waiting_to_merge", agent.owed},
            {"open_for_writing", open_for_writing},
            {"index_locked", agent.index_locked},
            {"last_sync", last},
            {"settled", agent.settled ? json{{"files", agent.settled->files},
                                             {"other", agent.settled->other},
                                             {"tip", agent.settled->tip}}
                                      : json(nullptr)},
            {"replaced", replaced},
            {"last_sync_problem", agent.last_problem ? json(*agent.last_problem) : json(nullptr)}};
}

}  // namespace

std::string agent_line(const sync::AgentStanding& agent) {
    std::vector<std::string> parts;
    if (agent.damaged) {
        parts.push_back("damaged: " + nukery::display_path(nukery::agent_worktree_dir(agent.id)) +
                        " holds files, but its .git does not lead to the tracked repository; the next commit or "
                        "sync of " + agent.id + " makes it a worktree again, keeping its files");
    } else if (!agent.provisioned) {
        parts.push_back("no worktree on this machine");
    } else if (!agent.on_origin) {
        parts.push_back("not on the remote yet");
    } else {
        parts.push_back(std::to_string(agent.ahead) + " ahead, " + std::to_string(agent.behind) + " behind");
    }
    if (agent.rebase_in_progress) parts.push_back("rebase in progress");
    for (const auto& restore : agent.kept_restore) parts.push_back("changes kept aside (put back with: " + restore + ")");
    for (const auto& place : agent.salvaged) {
        parts.push_back("files of a damaged worktree are kept in " + nukery::display_path(place) +
                        " (take what you need, then remove it)");
    }
    for (const auto& place : agent.set_aside) {
        parts.push_back("files moved out of a pull's way are in " + nukery::display_path(place) +
                        " (move back what you need, then remove it)");
    }
    if (agent.settled) parts.push_back("the last sync " + sync::describe_settled(*agent.settled));
    if (agent.last) {
        for (const auto& replaced : agent.last->replaced) parts.push_back(sync::describe_replaced(replaced));
    }
    if (agent.move_interrupted) parts.push_back("a pull was cut short (the next sync or commit finishes it)");
    std::string waiting;
    for (const auto& file : agent.owed) {
        if (std::ranges::none_of(agent.open_for_writing, [&](const auto& open) { return open.file == file; })) {
            waiting += (waiting.empty() ? "" : ", ") + file;
        }
    }
    if (!waiting.empty()) {
        parts.push_back("the other machine's changes to " + waiting +
                        " have not landed yet (the next sync or commit merges them)");
    }
    for (const auto& open : agent.open_for_writing) parts.push_back(sync::describe_open_for_writing(open));
    if (agent.index_locked) parts.push_back("git's index.lock is present (a git may still be running)");
    if (agent.last_problem) {
        parts.push_back("last sync unknown: " + *agent.last_problem);
    } else if (!agent.last) {
        parts.push_back("never synced here");
    } else if (agent.last->ok) {
        parts.push_back("last sync " + agent.last->ts + " ok");
    } else {
        parts.push_back("last sync " + agent.last->ts + " failed: " +
                        sync::describe_reason(agent.last->reason.value_or("")));
        nukery::SyncSettings own;
        own.consecutive_failures = agent.last->own_failures;
        own.next_retry_after_ts = agent.last->retry_after;
        auto wait = seconds_until(sync::next_retry(own, tracked::now_timestamp()));
        if (wait && *wait > 0) {
            parts.push_back("its next background sync " + sync::time_from_now(*wait) + " (nuk sync now tries at once)");
        }
    }
    std::string line = "  " + agent.id + ": ";
    for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? "; " : "") + parts[i];
    return line;
}

std::expected<std::vector<std::string>, std::string> remote_agents(const std::string& url) {
    auto seed = tracked::ensure_seed_repo();
    if (!seed) return std::unexpected(seed.error().message());
    auto listed = git::run_transfer({"-C", git::path_text(*seed), "ls-remote", "--heads", "--", url, "refs/heads/a-*"},
                                    kNetworkLimit);
    if (!listed) return std::unexpected(sync::describe_reason(sync::failure_reason(listed.error())));
    std::vector<std::string> ids;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
        auto ref = line.find("\trefs/heads/a-");
        if (ref == std::string::npos) continue;
        std::string id(text::trim(line.substr(ref + 14)));
        if (tracked::is_valid_id(id)) ids.push_back(id);
    }
    return ids;
}

std::optional<std::string> unknown_agent(const std::string& agent) {
    // Its worktree or its branch here: known, without asking git.
    if (tracked::is_provisioned(nukery::agent_worktree_dir(agent)) ||
        tracked::ref_commit(nukery::seed_repo_dir(), "refs/heads/" + branch_of(agent))) {
        return std::nullopt;
    }
    auto known = sync::local_agents();
    if (std::ranges::find(known, agent) != known.end()) return std::nullopt;
    std::string where = "here";
    SyncSettings settings = nukery::load_sync_settings();
    if ((settings.state == SyncState::Enabled || settings.state == SyncState::Failing) && settings.remote_url) {
        auto remote = remote_agents(*settings.remote_url);
        if (remote && std::ranges::find(*remote, agent) != remote->end()) return std::nullopt;
        if (remote) {
            known.insert(known.end(), remote->begin(), remote->end());
            where = "here or on the remote";
        } else {
            where = "here, and the remote did not answer (" + remote.error() + ")";
        }
    }
    std::string told = "no agent " + agent + " " + where;
    if (auto near = closest(agent, known)) told += "; did you mean " + *near + "?";
    return told + " (nuk worktree --agent " + agent + " makes a new one)";
}

std::string id_list(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ", ") + id;
    return list.empty() ? "none" : list;
}

void start_sync_after_commit(const std::string& agent) {
    if (!sync_due()) return;
    // nuk ends right after this: the copy becomes init's, not a zombie.
    (void)program::go_on_detached([&] { return sync_after_commit(agent); }, {"sync-after-commit", "--agent", agent});
}

void warn_about_sync() {
    if (auto problem = nukery::sync_settings_problem()) {
        std::cerr << "nuk: warning: nothing is synced while " << *problem << "\n";
        return;
    }
    SyncSettings settings = nukery::load_sync_settings();
    if (settings.state == SyncState::Failing) {
        std::cerr << "nuk: warning: sync is stopped: "
                  << sync::describe_reason(settings.last_failure_reason.value_or("remote-404"))
                  << "; fix the remote, then run: nuk sync enable URL\n";
        return;
    }
    if (settings.state != SyncState::Enabled || settings.consecutive_failures == 0) return;
    std::string reason = sync::describe_reason(settings.last_failure_reason.value_or(""));
    auto wait = seconds_until(sync::next_retry(settings, tracked::now_timestamp()));
    std::cerr << "nuk: warning: the last sync failed (" << reason << ")";
    if (wait && *wait > 0) std::cerr << "; next try " << sync::time_from_now(*wait);
    std::cerr << "; run: nuk sync status, or nuk sync now\n";
}

int hook_prompt() {
    switch (hook::check_event(read_event(hook::MAX_EVENT_BYTES))) {
        case hook::EventCheck::Object: break;
        case hook::EventCheck::TooLarge:
            std::fputs("WARNING: hook-prompt: event on standard input is larger than 1 MiB; ignored\n", stderr);
            return 0;
        case hook::EventCheck::NotObject:
            std::fputs("WARNING: hook-prompt: event on standard input is not a JSON object; ignored\n", stderr);
            return 0;
    }
    if (!sync_due()) return 0;
    auto agent = last_used_agent();
    if (!agent) return 0;
    // Fire and forget: the user's prompt must never wait for a pull.
    (void)program::go_on_detached([&] { return sync_pull(*agent); }, {"sync-pull", "--agent", *agent});
    return 0;
}

int sync_pull_async(const std::string& agent) {
    // Whatever the data root holds (a FIFO, a hanging git), the caller gets
    // its answer at once: the work goes on detached, under its time limits.
    if (sync_due()) (void)program::go_on_detached([&] { return sync_pull(agent); }, {"sync-pull", "--agent", agent});
    return 0;
}

int sync_pull(const std::string& agent) {
    if (!sync_due()) return 0;
    fs::path worktree = nukery::agent_worktree_dir(agent);
    // On a new machine the agent's worktree is made here, and the pull
    // brings its branch from origin; a name that is neither here nor there
    // (a typo in the host's file) makes nothing.
    if (!tracked::is_provisioned(worktree) && (unknown_agent(agent) || !agent::ensure_agent_worktree(agent))) return 0;
    sync::pull_rebase(branch_of(agent), worktree);
    return 0;
}

int sync_after_commit(const std::string& agent) {
    fs::path worktree = nukery::agent_worktree_dir(agent);
    if (!tracked::is_provisioned(worktree)) return 0;
    sync::sync_after_commit(branch_of(agent), worktree);
    return 0;
}

int sync_enable(const std::string& given) {
    if (!settings_usable("enable sync")) return 1;
    if (text::trim(given).empty()) {
        std::cerr << "nuk: error: sync enable: the remote URL is empty\n";
        return 2;
    }
    std::error_code ec;
    auto stored = sync::remote_to_store(given, fs::current_path(ec));
    if (!stored) {
        std::cerr << "nuk: error: sync enable: " << stored.error() << "\n";
        return 2;
    }
    const std::string& url = *stored;
    std::string shown = sync::redact_credentials(url);
    // The remote must answer before anything is written.
    auto seed = tracked::ensure_seed_repo();
    if (!seed) {
        std::cerr << "nuk: error: " << seed.error().message() << "\n";
        return 1;
    }
    std::optional<TransferNotice> notice(std::in_place, waiting_text(shown));
    notice->transferring(true);
    auto answered = git::run_transfer({"-C", git::path_text(*seed), "ls-remote", "--heads", "--", url}, kNetworkLimit);
    notice.reset();
    if (!answered) {
        std::string reason = sync::failure_reason(answered.error());
        std::cerr << "nuk: error: cannot reach " << shown << ": " << sync::describe_reason(reason)
                  << "; sync is unchanged\n";
        if (auto todo = sync::advice(reason)) std::cerr << "nuk: what to do: " << sync::redact_credentials(*todo) << "\n";
        return 1;
    }
    SyncSettings settings = nukery::load_sync_settings();
    settings.state = SyncState::Enabled;
    settings.remote_url = url;
    settings.acked_ts = tracked::now_timestamp();
    settings.consecutive_failures = 0;
    settings.last_failure_ts.reset();
    settings.last_failure_reason.reset();
    settings.next_retry_after_ts.reset();
    if (!save(settings)) return 1;
    // origin follows at once: what its former URL said is no status of this one.
    sync::wire_origin(*seed);
    if (!quiet()) std::cout << "sync enabled with " << shown << "; nuk sync now syncs every agent at once\n";
    return 0;
}

int sync_disable() {
    if (!settings_usable("disable sync")) return 1;
    SyncSettings settings = nukery::load_sync_settings();
    settings.state = SyncState::Declined;
    settings.next_retry_after_ts.reset();
    if (!save(settings)) return 1;
    if (!quiet()) std::cout << "sync disabled\n";
    return 0;
}

std::string synced_text(const std::expected<sync::Synced, std::string>& done) {
    if (!done) return "failed: " + sync::describe_reason(done.error());
    if (done->removed) return *done->removed;
    std::string text = "synced";
    if (done->settled) text += "; " + sync::describe_settled(*done->settled);
    for (const auto& replaced : done->replaced) text += "; " + sync::describe_replaced(replaced);
    return text;
}

// One line per agent as its sync ends, flushed at once: on a terminal with
// how far the whole has come ("3/50"). A failure goes to standard error as
// an error of nuk's; the summary ends the whole.
class AgentLines {
public:
    explicit AgentLines(std::size_t total) : total_(total), counted_(program::stdout_is_terminal()) {}
    void print(const std::string& id, const std::expected<sync::Synced, std::string>& done) {
        ++done_;
        std::string count = counted_ ? std::to_string(done_) + "/" + std::to_string(total_) + " " : "";
        if (done) {
            if (quiet()) return;
            std::string line = synced_text(done);
            // A change the sync left owed for a writer holding its file is told with it.
            for (const auto& open : sync::owed_open_for_writing(nukery::agent_worktree_dir(id))) {
                line += "; " + sync::describe_open_for_writing(open);
            }
            std::cout << count << id << ": " << line << std::endl;
        } else {
            ++failed_;
            std::cout.flush();
            std::cerr << "nuk: error: " << count << id << ": " << synced_text(done) << std::endl;
        }
    }
    bool failed() const { return failed_ > 0; }
    void summary(const std::string& remote) const {
        auto agents = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " agent" : " agents"); };
        if (failed_ == 0) {
            if (!quiet()) std::cout << agents(done_) << " synced with " << remote << "\n";
            return;
        }
        std::cerr << "nuk: error: " << failed_ << " of " << agents(done_) << " could not be synced with " << remote
                  << " (see above); nuk sync status shows where each stands\n";
    }

private:
    std::size_t total_;
    std::size_t done_ = 0;
    std::size_t failed_ = 0;
    bool counted_;
};

int sync_now(const std::optional<std::string>& agent) {
    if (!settings_usable("sync")) return 1;
    SyncSettings settings = nukery::load_sync_settings();
    if ((settings.state != SyncState::Enabled && settings.state != SyncState::Failing) || !settings.remote_url) {
        std::cerr << "nuk: error: sync is not enabled (run: nuk sync enable URL)\n";
        return 1;
    }
    if (agent) {
        // Nothing is made or pushed for a typo.
        if (auto unknown = unknown_agent(*agent)) {
            std::cerr << "nuk: error: " << *unknown << "\n";
            return 1;
        }
        auto worktree = agent::ensure_agent_worktree(*agent);
        if (!worktree) {
            AgentLines(1).print(*agent, std::unexpected(worktree.error().message()));
            return 1;
        }
        std::optional<TransferNotice> notice(std::in_place, waiting_text("the remote"));
        auto done = sync::sync_now(branch_of(*agent), *worktree, notice->watcher());
        notice.reset();
        AgentLines(1).print(*agent, done);
        return done ? 0 : 1;
    }

    // Every agent: one fetch, then each agent's branch settled, then one push.
    std::optional<TransferNotice> notice(std::in_place, waiting_text("the remote"));
    auto remote = sync::fetch_agents(notice->watcher());
    notice.reset();
    if (!remote) {
        // What failed here (a full disk, a git that cannot start) is not the remote's.
        if (remote.error().starts_with("io: ") || remote.error() == "spawn-failed") {
            std::cerr << "nuk: error: cannot sync: " << sync::describe_reason(remote.error()) << "; no agent was synced\n";
        } else {
            std::cerr << "nuk: error: remote: failed: " << sync::describe_reason(remote.error())
                      << "; no agent was synced\n";
        }
        return 1;
    }
    auto local = sync::local_agents();
    std::set<std::string> all(local.begin(), local.end());
    all.insert(remote->begin(), remote->end());
    if (all.empty()) {
        if (!quiet()) std::cout << "no agents to sync\n";
        return 0;
    }
    AgentLines lines(all.size());
    std::vector<std::string> ready;
    for (const auto& id : all) {
        // origin lives in the configuration every worktree shares, and
        // fetch_agents has wired it. Most worktrees are there already; one
        // that is a link is refused by ensure_worktree.
        fs::path dir = nukery::agent_worktree_dir(id);
        std::error_code ec;
        bool there = !fs::is_symlink(fs::symlink_status(dir, ec)) && tracked::is_provisioned(dir);
        auto worktree = there ? tracked::Result<fs::path>(dir) : tracked::ensure_worktree(nukery::WorktreeKind::Agent, id);
        if (worktree) {
            ready.push_back(id);
        } else {
            lines.print(id, std::unexpected(worktree.error().message()));
        }
    }
    {
        TransferNotice pushing(waiting_text("the remote"));
        sync::sync_agents(ready, [&](const sync::AgentSynced& synced) {
            lines.print(synced.id, synced.outcome ? std::expected<sync::Synced, std::string>(
                                                        sync::Synced{synced.settled, synced.removed, synced.replaced})
                                                  : std::unexpected(synced.outcome.error()));
        }, pushing.watcher());
    }
    lines.summary(sync::redact_credentials(*settings.remote_url));
    return lines.failed() ? 1 : 0;
}

// What agents removed on the remote left of this machine's own work.
std::vector<std::string> kept_after_removals() {
    std::vector<std::string> places;
    std::error_code ec;
    for (fs::directory_iterator it(nukery::tracked_dir() / ".removed", ec), end; !ec && it != end; it.increment(ec)) {
        places.push_back(nukery::display_path(it->path()));
    }
    std::ranges::sort(places);
    return places;
}

int sync_status(bool as_json) {
    auto problem = nukery::sync_settings_problem();
    SyncSettings settings = nukery::load_sync_settings();
    std::vector<sync::AgentStanding> standings = sync::agent_standings();
    bool unreadable = problem.has_value() ||
                      std::ranges::any_of(standings, [](const auto& standing) { return standing.last_problem.has_value(); });
    auto retry = sync::next_retry(settings, tracked::now_timestamp());
    auto wait = seconds_until(retry);
    auto redacted = [](const std::optional<std::string>& text) {
        return text ? json(sync::redact_credentials(*text)) : json(nullptr);
    };

    if (as_json) {
        json report = {{"settings_file", nukery::display_path(nukery::settings_path())},
                       {"problem", problem ? json(*problem) : json(nullptr)},
                       {"state", problem ? json(nullptr) : json(nukery::sync_state_text(settings.state))},
                       {"remote_url", redacted(settings.remote_url)},
                       {"consecutive_failures", settings.consecutive_failures},
                       {"last_failure_ts", redacted(settings.last_failure_ts)},
                       {"last_failure_reason", redacted(settings.last_failure_reason)},
                       {"advice", settings.last_failure_reason ? redacted(sync::advice(*settings.last_failure_reason))
                                                               : json(nullptr)},
                       {"next_retry_after_ts", redacted(retry)},
                       {"next_retry_in_seconds", wait ? json(std::max<std::int64_t>(*wait, 0)) : json(nullptr)}};
        // The agents' objects are made a batch at a time (each batch on
        // every processor) and written in turn, laid out as the whole
        // document would be: the document is never built whole.
        constexpr std::size_t kBatch = 512;
        std::string head = dump(report, 0);
        std::cout << std::string_view(head).substr(0, head.size() - 2) << ",\n  \"agents\": [";
        for (std::size_t start = 0; start < standings.size(); start += kBatch) {
            auto batch = std::span(standings).subspan(start, std::min(kBatch, standings.size() - start));
            auto texts = sync::render_each(batch, [](const sync::AgentStanding& agent) { return dump(agent_json(agent), 2); });
            for (std::size_t i = 0; i < texts.size(); ++i) {
                std::cout << (start + i == 0 ? "\n    " : ",\n    ") << texts[i];
            }
        }
        std::cout << (standings.empty() ? "]" : "\n  ]") << ",\n  \"kept_after_removal\": "
                  << dump(json(kept_after_removals()), 1) << "\n}\n";
        return unreadable ? 1 : 0;
    }

    if (problem) std::cout << "problem: " << *problem << "\n";
    // A record that cannot be read says nothing of the state: not "unset".
    // The record's own words for a state are for scripts (--json); a
    // person reads what they mean.
    std::string_view state = nukery::sync_state_text(settings.state);
    if (settings.state == SyncState::Unset) state = "off";
    if (settings.state == SyncState::Declined) state = "off (turned off by nuk sync disable)";
    if (settings.state == SyncState::RemindLater) state = "off";
    std::cout << "sync: " << (problem ? "unknown until the file is mended" : state);
    if (!problem && (settings.state == SyncState::Unset || settings.state == SyncState::Declined ||
                     settings.state == SyncState::RemindLater)) {
        std::cout << " (turn it on with: nuk sync enable URL)";
    } else if (!problem && settings.state == SyncState::Failing) {
        std::cout << " (stopped; fix the remote, then run: nuk sync enable URL)";
    }
    std::cout << "\n";
    std::cout << "remote: " << (settings.remote_url ? sync::redact_credentials(*settings.remote_url) : "none") << "\n";
    if (settings.last_failure_reason) {
        std::cout << "last failure: " << settings.last_failure_ts.value_or("(no time)") << ": "
                  << sync::describe_reason(*settings.last_failure_reason);
        if (settings.consecutive_failures > 1) std::cout << " (" << settings.consecutive_failures << " in a row)";
        std::cout << "\n";
        if (auto todo = sync::advice(*settings.last_failure_reason)) std::cout << "what to do: " << *todo << "\n";
    } else {
        std::cout << "last failure: none\n";
    }
    if (retry && settings.state == SyncState::Enabled) {
        std::cout << "next retry: " << *retry;
        if (wait) std::cout << " (" << sync::time_from_now(*wait) << ")";
        std::cout << "\n";
    }
    std::cout << "agents:" << (standings.empty() ? " none" : "") << "\n";
    for (const auto& standing : standings) std::cout << agent_line(standing) << "\n";
    for (const auto& place : kept_after_removals()) {
        std::cout << "kept from an agent the remote removed: " << place << " (take what you need, then remove it)\n";
    }
    return unreadable ? 1 : 0;
}

int sync_record() {
    // A record that cannot be read would print as "unset": the problem is told instead.
    if (auto problem = nukery::sync_settings_problem()) {
        std::cerr << "nuk: error: " << *problem << "\n";
        return 1;
    }
    SyncSettings settings = nukery::load_sync_settings();
    if (settings.remote_url) settings.remote_url = sync::redact_credentials(*settings.remote_url);
    if (settings.last_failure_reason) {
        settings.last_failure_reason = sync::redact_credentials(*settings.last_failure_reason);
    }
    std::cout << nukery::render_sync_settings(settings) << "\n";
    return 0;
}

}  // namespace qor::cli
