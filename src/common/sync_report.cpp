#include <qor/sync_report.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <qor/git.hpp>
#include <qor/nukery.hpp>
#include <qor/text.hpp>
#include <qor/tracked/tracked.hpp>
#include "sync_worktree.hpp"
#include "tracked/gitdir.hpp"
#include "json_error.hpp"

namespace qor::sync {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kOutcomeFile = "nuk-sync.json";

std::optional<fs::path> entry_of(const fs::path& worktree) {
    return tracked::gitdir::own_entry(nukery::seed_repo_dir(), worktree);
}

std::optional<std::uint32_t> count(const std::string& text) {
    std::uint32_t value = 0;
    std::istringstream in(text);
    if (!(in >> value)) return std::nullopt;
    return value;
}

}  // namespace

std::string redact_credentials(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos;
         scheme = text.find("://", at)) {
        std::size_t start = scheme + 3;
        std::size_t end = text.find_first_of("/ \t\r\n'\"<>", start);
        std::string_view authority = text.substr(start, end == std::string_view::npos ? end : end - start);
        out.append(text.substr(at, start - at));
        at = start;
        if (auto user = authority.rfind('@'); user != std::string_view::npos) {
            out.append("***");
            at = start + user;
        }
    }
    out.append(text.substr(at));
    return out;
}

std::string describe_reason(std::string_view reason) {
    if (reason == "remote-404") return "the remote repository was not found";
    if (reason == "timeout") return "git timed out";
    if (reason == "spawn-failed") return "git could not be started";
    std::string_view detail = reason;
    for (std::string_view prefix : {"nonzero: ", "io: "}) {
        if (detail.starts_with(prefix)) detail.remove_prefix(prefix.size());
    }
    std::istringstream lines{std::string(detail)};
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        if (!text::trim(line).empty()) all.push_back(std::string(text::trim(line)));
    }
    // The cause is in the lines of ssh, of the HTTP layer, of the server and
    // in git's specific "fatal:" and "error:" lines. git's closing words on
    // every failed connection, its report of what it transferred ("From URL",
    // " * branch ..."), its paragraph on lock files, warnings and hints say
    // nothing of it.
    auto generic = [](const std::string& line) {
        std::string lower = text::ascii_lower(line);
        static constexpr std::array<std::string_view, 13> kNoise{
            "warning:", "hint:", "please make sure you have the correct access rights",
            "error: failed to push some refs", "from ", "to ", "* ", "= ", "another git process seems",
            "an editor opened by", "are terminated then try again", "may have crashed in this repository",
            "remove the file manually"};
        return std::ranges::any_of(kNoise, [&](std::string_view prefix) { return lower.starts_with(prefix); }) ||
               lower == "fatal: could not read from remote repository." || lower == "and the repository exists." ||
               lower == "fatal: the remote end hung up unexpectedly";
    };
    std::string chosen;
    std::size_t kept = 0;
    for (const auto& line : all) {
        if (generic(line) || kept == 2) continue;
        chosen += (kept++ ? "; " : "") + line;
    }
    if (chosen.empty()) {
        for (const auto& line : all) {
            if (line.starts_with("fatal:") || line.starts_with("error:")) {
                chosen = line;
                break;
            }
        }
    }
    if (chosen.empty() && !all.empty()) chosen = all.front();
    if (chosen.empty()) chosen = detail.empty() ? std::string_view("no reason given") : detail;
    return redact_credentials(chosen);
}

std::optional<std::string> advice(std::string_view reason) {
    std::string lower = text::ascii_lower(reason);
    auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    if (has("no space left on device")) {
        return "make room on that disk; nothing is lost meanwhile, and the next sync goes on from where this one stopped";
    }
    if (reason == "remote-404" || has("repository not found") || has("does not appear to be a git repository")) {
        return "check the remote's URL; with the right one, run: nuk sync enable URL";
    }
    if (has("host key verification failed") || has("no matching host key") ||
        has("remote host identification has changed")) {
        return "ssh does not know the server's host key: connect once with ssh to check and accept it "
               "(it goes to ~/.ssh/known_hosts), then try again";
    }
    if (has("passphrase") || has("can't open /dev/tty") || has("permission denied (publickey")) {
        // ssh says the same of a key the server does not know and of one it
        // could not unlock: nothing can ask for a passphrase here.
        return "the server took none of the ssh keys offered: a key locked by a passphrase needs an ssh agent "
               "that holds it (run ssh-add), and a new key's public half must be in the server's "
               "authorized_keys; then try again";
    }
    if (has("could not read username") || has("could not read password")) {
        return "the server asks for a user name and password and none is stored: store them with a credential "
               "helper (see git help credentials; git ls-remote URL once asks for them), then try again";
    }
    if (has("permission denied") || has("authentication failed") || has("error: 401") || has("error: 403")) {
        return "the server refused the credentials: check the stored password or token (git credential reject "
               "forgets a wrong one), then try again";
    }
    if (has("connection refused") || has("couldn't connect to server") || has("could not connect")) {
        return "nothing answers at the remote's address: check that the server runs and the port is right";
    }
    if (has("could not resolve")) return "the remote's host name is not known: check the URL and the network";
    if (reason == "timeout" || has("timed out")) {
        return "the remote did not answer in time: check the network and the server, then try again";
    }
    return std::nullopt;
}

std::string describe_settled(const SettledConflict& settled) {
    std::string files;
    for (const auto& file : settled.files) files += (files.empty() ? "" : ", ") + file;
    return "kept this machine's " + files + ", the other version is in " + settled.other.substr(0, 7);
}

std::string time_from_now(std::int64_t seconds) {
    if (seconds <= 0) return "now";
    auto unit = [](std::int64_t n, std::string_view one, std::string_view many) {
        return "in " + std::to_string(n) + " " + std::string(n == 1 ? one : many);
    };
    if (seconds < 60) return unit(seconds, "s", "s");
    if (seconds < 3600) return unit((seconds + 59) / 60, "min", "min");
    if (seconds < 86400) return unit((seconds + 3599) / 3600, "h", "h");
    return unit((seconds + 86399) / 86400, "day", "days");
}

namespace {

// The record in the worktree's entry of the seed repository.
std::expected<std::optional<AgentOutcome>, std::string> outcome_in(const fs::path& entry) {
    fs::path file = entry / kOutcomeFile;
    std::string shown = nukery::display_path(file);
    auto content = nukery::read_whole_file(file);
    if (!content) {
        if (content.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::unexpected(shown + " cannot be read (" + content.error().message() + ")");
    }
    if (!text::valid_utf8(*content)) return std::unexpected(shown + " is not UTF-8 text; expected a JSON object");
    if (text::json_depth(*content) > text::MAX_JSON_DEPTH) {
        return std::unexpected(shown + " nests too deep; expected a JSON object");
    }
    json record;
    try {
        record = json::parse(*content);
    } catch (const json::exception& e) {
        return std::unexpected(shown + " is not valid JSON (" + detail::json_error(*content, e) + "); expected a JSON object");
    }
    if (!record.is_object()) return std::unexpected(shown + " holds " + record.type_name() + "; expected a JSON object");
    auto ts = record.find("ts");
    auto ok = record.find("ok");
    auto reason = record.find("reason");
    if (ts == record.end() || !ts->is_string()) return std::unexpected(shown + ": ts is missing or not a string");
    if (ok == record.end() || !ok->is_boolean()) return std::unexpected(shown + ": ok is missing or not true or false");
    if (reason != record.end() && !reason->is_null() && !reason->is_string()) {
        return std::unexpected(shown + ": reason is " + reason->type_name() + "; expected a string or null");
    }
    AgentOutcome outcome{ts->get<std::string>(), ok->get<bool>(), std::nullopt, std::nullopt, 0, std::nullopt};
    if (reason != record.end() && reason->is_string()) outcome.reason = reason->get<std::string>();
    auto own = record.find("own_failures");
    if (own != record.end() && !own->is_number_unsigned()) {
        return std::unexpected(shown + ": own_failures is " + own->type_name() + "; expected a count");
    }
    if (own != record.end()) outcome.own_failures = own->get<std::uint32_t>();
    auto retry = record.find("next_retry_after_ts");
    if (retry != record.end() && !retry->is_string()) {
        return std::unexpected(shown + ": next_retry_after_ts is " + retry->type_name() + "; expected a timestamp");
    }
    if (retry != record.end()) outcome.retry_after = retry->get<std::string>();
    auto settled = record.find("settled");
    if (settled == record.end() || settled->is_null()) return outcome;
    auto expected = shown + ": settled is not {\"files\": [strings], \"other\": commit, \"tip\": commit} or null";
    if (!settled->is_object()) return std::unexpected(expected);
    auto files = settled->find("files");
    auto other = settled->find("other");
    auto tip = settled->find("tip");
    bool commits = other != settled->end() && other->is_string() && local::is_object_id(other->get<std::string>()) &&
                   tip != settled->end() && tip->is_string() && local::is_object_id(tip->get<std::string>());
    if (!commits || files == settled->end() || !files->is_array() ||
        !std::ranges::all_of(*files, [](const json& file) { return file.is_string(); })) {
        return std::unexpected(expected);
    }
    outcome.settled = SettledConflict{files->get<std::vector<std::string>>(), other->get<std::string>(),
                                      tip->get<std::string>()};
    return outcome;
}

}  // namespace

std::expected<std::optional<AgentOutcome>, std::string> last_outcome(const fs::path& worktree) {
    auto entry = entry_of(worktree);
    if (!entry) return std::nullopt;
    return outcome_in(*entry);
}

void save_outcome(const fs::path& worktree, const AgentOutcome& outcome) {
    auto entry = entry_of(worktree);
    if (!entry) return;
    json record = {{"ts", outcome.ts}, {"ok", outcome.ok},
                   {"reason", outcome.reason ? json(*outcome.reason) : json(nullptr)}};
    if (outcome.own_failures > 0) record["own_failures"] = outcome.own_failures;
    if (outcome.retry_after) record["next_retry_after_ts"] = *outcome.retry_after;
    if (outcome.settled) {
        record["settled"] = {{"files", outcome.settled->files},
                             {"other", outcome.settled->other},
                             {"tip", outcome.settled->tip}};
    }
    (void)nukery::write_atomic(*entry / kOutcomeFile, record.dump());
}

namespace {

// Where each branch of the seed repository points: the agents' own
// ("refs/heads/a-ID") and origin's ("refs/remotes/origin/a-ID").
using Tips = std::map<std::string, std::string, std::less<>>;

// All of them from one git; nullopt where there is no seed or git fails.
std::optional<Tips> branch_tips() {
    fs::path seed = nukery::seed_repo_dir();
    if (!nukery::path_exists(seed / "HEAD")) return std::nullopt;
    auto listing = git::git_query(
        {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/a-*", "refs/remotes/origin/a-*"}, seed);
    if (!listing) return std::nullopt;
    Tips tips;
    std::istringstream lines(*listing);
    for (std::string line; std::getline(lines, line);) {
        auto space = line.find(' ');
        if (space == std::string::npos || !local::is_object_id(line.substr(0, space))) continue;
        tips.emplace(line.substr(space + 1), line.substr(0, space));
    }
    return tips;
}

std::optional<std::string> tip_of(const Tips& tips, const std::string& ref) {
    auto it = tips.find(ref);
    if (it == tips.end()) return std::nullopt;
    return it->second;
}

using Counts = std::map<std::string, std::pair<std::uint32_t, std::uint32_t>, std::less<>>;  // ahead, behind

// Calls work(i) for each i below n. Each agent's facts are a few dozen
// small reads of its own files, and the system serves them in parallel:
// with hundreds of agents, one thread per processor (up to eight).
void for_each_index(std::size_t n, const std::function<void(std::size_t)>& work) {
    constexpr std::size_t kAtLeast = 32;  // fewer are read before a thread starts
    std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    threads = std::min(threads, n / kAtLeast);
    std::atomic<std::size_t> next{0};
    std::mutex failed_mutex;
    std::exception_ptr failed;
    auto worker = [&] {
        try {
            for (std::size_t i = next++; i < n; i = next++) work(i);
        } catch (...) {
            std::lock_guard lock(failed_mutex);
            if (!failed) failed = std::current_exception();
            next = n;
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // no thread to be had: the ones there do the work
        }
    }
    worker();
    for (auto& helper : helpers) helper.join();
    if (failed) std::rethrow_exception(failed);
}

// An agent's worktree and its entry in the seed repository, found once.
struct Place {
    fs::path worktree;
    std::optional<fs::path> entry;  // none: not provisioned, or a place is a link
    std::optional<std::string> head_ref;
    bool rebasing = false;
};

// What every agent's standing is read from when all are asked for at once:
// the tips of all branches, what each agent's salvage left beside the
// worktrees, and ahead and behind wherever a branch and origin's differ.
struct Shared {
    fs::path tracked;
    std::optional<Tips> tips;  // none: git gave no answer; each agent asks its own
    std::map<std::string, std::vector<fs::path>, std::less<>> salvaged;
    std::map<std::string, Place, std::less<>> places;
    std::set<std::string, std::less<>> aside;  // the names in .aside, listed once
    Counts counts;
};

Place place_of(std::string_view id, const fs::path& agents, const fs::path& seed, bool linked) {
    Place place{.worktree = agents / id, .entry = std::nullopt, .head_ref = std::nullopt};
    if (auto found = linked ? std::nullopt : tracked::gitdir::own_entry_and_head(seed, place.worktree)) {
        place.entry = std::move(found->dir);
        place.head_ref = std::move(found->head_ref);
    }
    place.rebasing = place.entry && local::rebase_state_in(*place.entry);
    return place;
}

// For each pair (from, not), how many commits `from` reaches that `not`
// does not, all pairs in one git: the commits of every `from` that no `not`
// reaches, with their parents, then each pair's counted from its own
// `from`. Exact because agents' branches share no commit but the seed's
// first, which every `not` reaches; nullopt when git gives no answer.
std::optional<std::vector<std::uint32_t>> reachable_counts(const fs::path& seed,
                                                           const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string input;
    for (const auto& [from, not_from] : pairs) input.append(from).append("\n^").append(not_from).append("\n");
    auto listed = git::run_git({"-C", git::path_text(seed), "rev-list", "--parents", "--stdin"}, input,
                               git::GIT_QUERY_LIMIT * 20);
    if (!listed) return std::nullopt;
    std::map<std::string, std::vector<std::string>, std::less<>> parents;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string commit;
        words >> commit;
        auto& of = parents[commit];
        for (std::string parent; words >> parent;) of.push_back(parent);
    }
    std::vector<std::uint32_t> counts;
    counts.reserve(pairs.size());
    for (const auto& [from, not_from] : pairs) {
        std::set<std::string_view> seen;
        std::vector<std::string_view> todo{from};
        while (!todo.empty()) {
            auto commit = todo.back();
            todo.pop_back();
            auto found = parents.find(commit);
            if (found == parents.end() || !seen.insert(found->first).second) continue;
            for (const auto& parent : found->second) todo.push_back(parent);
        }
        counts.push_back(static_cast<std::uint32_t>(seen.size()));
    }
    return counts;
}

// Ahead and behind of every agent whose branch (HEAD on it, no rebase) and
// origin's both exist and differ: two gits for all of them.
Counts counts_against_origin(const Tips& tips, const std::map<std::string, Place, std::less<>>& places) {
    std::vector<std::string> differing;
    std::vector<std::pair<std::string, std::string>> ahead, behind;
    for (const auto& [id, place] : places) {
        std::string name = nukery::worktree_branch(nukery::WorktreeKind::Agent, id);
        auto ours = tip_of(tips, "refs/heads/" + name);
        auto theirs = tip_of(tips, "refs/remotes/origin/" + name);
        if (!ours || !theirs || ours == theirs) continue;
        const auto& entry = place.entry;
        if (!entry || place.rebasing || place.head_ref != "refs/heads/" + name) continue;
        differing.push_back(id);
        ahead.emplace_back(*ours, *theirs);
        behind.emplace_back(*theirs, *ours);
    }
    Counts counts;
    if (differing.empty()) return counts;
    fs::path seed = nukery::seed_repo_dir();
    auto aheads = reachable_counts(seed, ahead);
    auto behinds = reachable_counts(seed, behind);
    if (!aheads || !behinds) return counts;
    for (std::size_t i = 0; i < differing.size(); ++i) counts[differing[i]] = {(*aheads)[i], (*behinds)[i]};
    return counts;
}

// Ahead and behind origin. Where HEAD is on the agent's branch and that
// branch is where origin's is (or origin has none), the tips say it without
// a git of the agent's own.
void count_against_origin(AgentStanding& standing, const Place& place, const Shared* shared) {
    const fs::path& worktree = place.worktree;
    std::string branch = "refs/heads/" + nukery::worktree_branch(nukery::WorktreeKind::Agent, standing.id);
    std::string origin = "refs/remotes/origin/" + nukery::worktree_branch(nukery::WorktreeKind::Agent, standing.id);
    if (shared) {
        if (auto counted = shared->counts.find(standing.id); counted != shared->counts.end()) {
            standing.on_origin = true;
            standing.ahead = counted->second.first;
            standing.behind = counted->second.second;
            return;
        }
    }
    const Tips* tips = shared && shared->tips ? &*shared->tips : nullptr;
    if (tips && place.entry && !standing.rebase_in_progress && place.head_ref == branch) {
        auto theirs = tip_of(*tips, origin);
        if (!theirs) return;
        if (tip_of(*tips, branch) == theirs) {
            standing.on_origin = true;
            return;
        }
    }
    auto counts = git::git_query({"rev-list", "--left-right", "--count", origin + "...HEAD"}, worktree);
    if (!counts) return;
    std::istringstream in(*counts);
    std::string behind, ahead;
    in >> behind >> ahead;
    standing.on_origin = true;
    standing.behind = count(behind).value_or(0);
    standing.ahead = count(ahead).value_or(0);
}

// The changes a pull set aside as refs of the worktree's own. Those refs are
// always loose files (git packs only the shared ones): no directory, none.
void find_kept(AgentStanding& standing, const fs::path& worktree, const std::optional<fs::path>& entry) {
    if (entry && !nukery::path_exists(*entry / "refs/worktree/nuk/kept")) return;
    auto kept = git::git_query({"for-each-ref", "--format=%(objectname)", "refs/worktree/nuk/kept/"}, worktree);
    if (!kept) return;
    std::istringstream ids(*kept);
    for (std::string id; std::getline(ids, id);) {
        if (!local::is_object_id(id)) continue;
        ++standing.kept_changes;
        standing.kept_restore.push_back("git -C " + nukery::display_path(worktree) + " stash apply " + id);
    }
}

// What a salvage of the agent `id` left beside the worktrees ("ID.salvage-TIME").
std::optional<std::string> salvaged_agent(std::string_view name) {
    auto at = name.find(".salvage-");
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    return std::string(name.substr(0, at));
}

AgentStanding standing_of(std::string_view id, const Shared* shared) {
    AgentStanding standing;
    standing.id = std::string(id);
    // The worktree's entry of the seed repository, found once: every fact
    // below is read from it.
    Place own;
    const Place* found = nullptr;
    if (shared) {
        if (auto at = shared->places.find(id); at != shared->places.end()) found = &at->second;
    }
    if (!found) {
        own = place_of(id, nukery::tracked_dir() / nukery::kind_dir_name(nukery::WorktreeKind::Agent),
                       nukery::seed_repo_dir(), nukery::linked_place_problem().has_value());
        found = &own;
    }
    const fs::path& worktree = found->worktree;
    const auto& entry = found->entry;
    standing.provisioned = entry.has_value();
    std::error_code ec;
    if (shared) {
        if (auto found = shared->salvaged.find(id); found != shared->salvaged.end()) standing.salvaged = found->second;
    } else {
        for (fs::directory_iterator it(worktree.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
            if (salvaged_agent(it->path().filename().string()) == id) standing.salvaged.push_back(it->path());
        }
    }
    std::ranges::sort(standing.salvaged);
    if (!standing.provisioned) {
        standing.damaged = fs::symlink_status(worktree, ec).type() == fs::file_type::directory;
        return standing;
    }
    standing.rebase_in_progress = found->rebasing;
    if (auto last = outcome_in(*entry)) {
        standing.last = *last;
        if (*last && (*last)->settled) {
            std::string branch = "refs/heads/" + nukery::worktree_branch(nukery::WorktreeKind::Agent, id);
            auto tip = shared && shared->tips ? tip_of(*shared->tips, branch)
                                              : local::ref_commit(worktree, branch).value_or("");
            if (tip && *tip == (*last)->settled->tip) standing.settled = (*last)->settled;
        }
    } else {
        standing.last_problem = last.error();
    }
    count_against_origin(standing, *found, shared);
    find_kept(standing, worktree, entry);
    auto ledger = local::ledger_view(*entry);
    standing.move_interrupted = ledger.move_interrupted;
    standing.owed = std::move(ledger.owed);
    standing.index_locked = nukery::path_exists(*entry / "index.lock");
    // With hundreds of agents, .aside is listed once, not once for each.
    std::string name = entry->filename().string();
    if (!shared || shared->aside.contains(name)) {
        fs::path aside = (shared ? shared->tracked : nukery::tracked_dir()) / ".aside" / name;
        for (fs::directory_iterator it(aside, ec), end; !ec && it != end; it.increment(ec)) {
            if (!fs::is_empty(it->path(), ec)) standing.set_aside.push_back(it->path());
        }
    }
    std::ranges::sort(standing.set_aside);
    return standing;
}

// The agents' worktree directories, sorted; with `shared`, what salvages
// left beside the worktrees is noted there.
std::vector<std::string> listed_agents(Shared* shared = nullptr) {
    std::set<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(nukery::tracked_dir() / "agents", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (auto salvaged = salvaged_agent(name); shared && salvaged) shared->salvaged[*salvaged].push_back(it->path());
        if (it->is_directory(ec) && tracked::is_valid_id(name)) ids.insert(name);
    }
    return {ids.begin(), ids.end()};
}

// The agents listed and those that have a branch, sorted, without duplicates.
std::vector<std::string> with_branch_agents(const std::vector<std::string>& listed, const std::optional<Tips>& tips) {
    std::set<std::string> ids(listed.begin(), listed.end());
    constexpr std::string_view kAgents = "refs/heads/a-";
    if (tips) {
        for (const auto& [ref, commit] : *tips) {
            std::string id = ref.substr(std::min(kAgents.size(), ref.size()));
            if (ref.starts_with(kAgents) && tracked::is_valid_id(id)) ids.insert(id);
        }
    }
    return {ids.begin(), ids.end()};
}

}  // namespace

AgentStanding agent_standing(std::string_view id) { return standing_of(id, nullptr); }

std::vector<AgentStanding> agent_standings() {
    Shared shared;
    shared.tracked = nukery::tracked_dir();
    // git lists the branches while the agents' own files are read.
    auto tips = std::async(std::launch::async, branch_tips);
    std::error_code ec;
    for (fs::directory_iterator it(shared.tracked / ".aside", ec), end; !ec && it != end; it.increment(ec)) {
        shared.aside.insert(it->path().filename().string());
    }
    bool linked = nukery::linked_place_problem().has_value();
    fs::path agents = shared.tracked / nukery::kind_dir_name(nukery::WorktreeKind::Agent);
    fs::path seed = nukery::seed_repo_dir();
    std::vector<std::string> here = listed_agents(&shared);
    std::vector<Place*> places;
    places.reserve(here.size());
    for (const auto& id : here) places.push_back(&shared.places[id]);
    for_each_index(here.size(), [&](std::size_t i) { *places[i] = place_of(here[i], agents, seed, linked); });
    shared.tips = tips.get();
    // Agents that have only a branch here (their worktree gone).
    auto ids = with_branch_agents(here, shared.tips);
    for (const auto& id : ids) {
        if (!shared.places.contains(id)) shared.places.emplace(id, place_of(id, agents, seed, linked));
    }
    if (shared.tips) shared.counts = counts_against_origin(*shared.tips, shared.places);
    std::vector<AgentStanding> standings(ids.size());
    for_each_index(ids.size(), [&](std::size_t i) { standings[i] = standing_of(ids[i], &shared); });
    return standings;
}

std::vector<std::string> local_agents() { return with_branch_agents(listed_agents(), branch_tips()); }

}  // namespace qor::sync
