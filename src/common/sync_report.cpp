#include <qor/sync_report.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include <qor/git.hpp>
#include <qor/nukery.hpp>
#include <qor/text.hpp>
#include <qor/tracked/tracked.hpp>
#include "parallel.hpp"
#include "platform.hpp"
#include "sync_worktree.hpp"
#include "tracked/gitdir.hpp"
#include "json_error.hpp"

namespace qor::sync {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kOutcomeFile = "nuk-sync.json";
constexpr std::string_view kOutcomeCopies = "nuk-sync";

std::optional<fs::path> entry_of(const fs::path& worktree) {
    return tracked::gitdir::own_entry(nukery::seed_repo_dir(), worktree);
}

// A copy of the agent's record outside its worktree's entry, which goes with
// the worktree (git prunes the entry of a worktree whose directory was
// deleted): when the agent last synced here stays told, also once its
// worktree is made again.
fs::path outcome_copy(const fs::path& worktree) {
    return nukery::seed_repo_dir() / std::string(kOutcomeCopies) / (worktree.filename().string() + ".json");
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

std::string describe_replaced(const ReplacedVersion& replaced) {
    return replaced.file + " of this machine's " + replaced.mine.substr(0, 7) +
           " was replaced by the other machine's version in " + replaced.by.substr(0, 7) + " (this machine's is still in " +
           replaced.mine.substr(0, 7) + ")";
}

std::string describe_settled(const SettledConflict& settled) {
    std::string files;
    for (const auto& file : settled.files) files += (files.empty() ? "" : ", ") + file;
    return "kept this machine's " + files + ", the other version is in " + settled.other.substr(0, 7);
}

std::string describe_open_for_writing(const OpenForWriting& open) {
    std::string by = open.pid > 0 ? std::to_string(open.pid) + (open.program.empty() ? "" : " (" + open.program + ")")
                                  : "another program";
    return open.file + " is open for writing by " + by + "; the other machine's change lands when it closes";
}

namespace {

std::vector<OpenForWriting> open_for_writing_of(const fs::path& worktree, const std::vector<std::string>& owed) {
    std::vector<OpenForWriting> held;
    for (const auto& file : owed) {
        auto use = platform::file_use(worktree / file);
        if (use.kind >= platform::FileUse::Kind::Appending) held.push_back({file, use.pid, std::move(use.program)});
    }
    return held;
}

}  // namespace

std::vector<OpenForWriting> owed_open_for_writing(const fs::path& worktree) {
    auto owed = local::owed_paths(worktree);
    return owed ? open_for_writing_of(worktree, *owed) : std::vector<OpenForWriting>{};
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

// The record in the file `file`, as read from it (`content`).
std::expected<std::optional<AgentOutcome>, std::string> outcome_from(
    const fs::path& file, const std::expected<std::string, std::error_code>& content) {
    std::string shown = nukery::display_path(file);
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
    if (auto replaced = record.find("replaced"); replaced != record.end()) {
        auto entry_ok = [](const json& item) {
            auto commit = [&](const char* key) {
                auto found = item.find(key);
                return found != item.end() && found->is_string() && local::is_object_id(found->get<std::string>());
            };
            auto file = item.find("file");
            return item.is_object() && file != item.end() && file->is_string() && commit("mine") && commit("by");
        };
        if (!replaced->is_array() || !std::ranges::all_of(*replaced, entry_ok)) {
            return std::unexpected(shown + ": replaced is not [{\"file\": string, \"mine\": commit, \"by\": commit}]");
        }
        for (const auto& item : *replaced) {
            outcome.replaced.push_back(
                {item["file"].get<std::string>(), item["mine"].get<std::string>(), item["by"].get<std::string>()});
        }
    }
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

std::expected<std::optional<AgentOutcome>, std::string> outcome_in(const fs::path& file) {
    return outcome_from(file, nukery::read_whole_file(file));
}

// The record of a worktree that is not there (its directory deleted, or not
// a worktree any more): its copy; else, while its entry is not pruned yet,
// the entry's (a record written before the copies were).
std::expected<std::optional<AgentOutcome>, std::string> outcome_elsewhere(const fs::path& worktree) {
    auto copied = outcome_in(outcome_copy(worktree));
    if (!copied || *copied) return copied;
    fs::path entry = nukery::seed_repo_dir() / "worktrees" / worktree.filename();
    if (!tracked::gitdir::points_back(entry, worktree)) return std::nullopt;
    return outcome_in(entry / kOutcomeFile);
}

}  // namespace

std::expected<std::optional<AgentOutcome>, std::string> last_outcome(const fs::path& worktree) {
    auto entry = entry_of(worktree);
    if (!entry) return outcome_elsewhere(worktree);
    auto own = outcome_in(*entry / kOutcomeFile);
    if (!own || *own) return own;
    // A worktree made again: its last sync here is in the copy.
    return outcome_in(outcome_copy(worktree));
}

void forget_outcome(const fs::path& worktree) {
    std::error_code ec;
    fs::remove(outcome_copy(worktree), ec);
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
    if (!outcome.replaced.empty()) {
        json replaced = json::array();
        for (const auto& item : outcome.replaced) {
            replaced.push_back({{"file", item.file}, {"mine", item.mine}, {"by", item.by}});
        }
        record["replaced"] = std::move(replaced);
    }
    std::string text = record.dump(-1, ' ', false, json::error_handler_t::replace);
    (void)nukery::write_atomic(*entry / kOutcomeFile, text);
    fs::path copy = outcome_copy(worktree);
    std::error_code ec;
    fs::create_directories(copy.parent_path(), ec);
    (void)nukery::write_atomic(copy, text);
}

namespace {

// Where the agents' branches of the seed repository ("refs/heads/a-ID") and
// origin's ("refs/remotes/origin/a-ID") point, from one git; nullopt where
// git fails.
using Tips = tracked::gitdir::RefTips;
std::optional<Tips> tips_from_git(const fs::path& seed) {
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

// The branches, listed from the files git keeps (each read when it is asked
// for), or else from one git; neither where there is no seed or git fails.
struct Branches {
    std::optional<tracked::gitdir::BranchFiles> files;
    std::optional<Tips> tips;

    static Branches of(const fs::path& seed) {
        Branches branches;
        if (!nukery::path_exists(seed / "HEAD")) return branches;
        branches.files = tracked::gitdir::branch_files(seed, {"refs/heads/a-", "refs/remotes/origin/a-"});
        if (!branches.files) branches.tips = tips_from_git(seed);
        return branches;
    }
    std::vector<std::string> names() const {
        if (files) return files->names();
        std::vector<std::string> all;
        if (tips) {
            for (const auto& [ref, id] : *tips) all.push_back(ref);
        }
        return all;
    }
    // Where a branch points (nullopt: there is none); unknown (the outer
    // nullopt) when it cannot be told.
    std::optional<std::optional<std::string>> tip(const std::string& ref) const {
        if (files) {
            auto read = files->tip(ref);
            if (!read) return std::nullopt;
            return *read;
        }
        if (!tips) return std::nullopt;
        auto it = tips->find(ref);
        return it == tips->end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    }
};

// Where an agent's branch and origin's point (nullopt: no such branch).
struct AgentTips {
    std::optional<std::string> ours, theirs;
};
std::optional<AgentTips> tips_of(const Branches& branches, std::string_view id) {
    std::string name = nukery::worktree_branch(nukery::WorktreeKind::Agent, id);
    auto ours = branches.tip("refs/heads/" + name);
    auto theirs = branches.tip("refs/remotes/origin/" + name);
    if (!ours || !theirs) return std::nullopt;
    return AgentTips{std::move(*ours), std::move(*theirs)};
}

// An agent's worktree and its entry in the seed repository, found once,
// with what the entry holds and the record of the agent's last sync.
struct Place {
    fs::path worktree;
    std::optional<tracked::gitdir::OpenedEntry> opened;  // none: not provisioned, or a place is a link
    bool rebasing = false;
    bool on(const std::string& ref) const { return opened && !rebasing && opened->entry.head_ref == ref; }
};

// What every agent's standing is read from when all are asked for at once:
// the tips of all branches, what each agent's salvage left beside the
// worktrees, and the names in .aside, each listed once.
struct Shared {
    fs::path tracked;
    Branches branches;
    std::map<std::string, std::vector<fs::path>, std::less<>> salvaged;
    std::set<std::string, std::less<>> aside;
};

// `agents`: the directory of the agents' worktrees, open (none: it cannot be opened).
Place place_of(std::string_view id, const fs::path& agents, const std::optional<platform::Directory>& open_agents,
               const fs::path& seed, bool linked) {
    Place place{.worktree = agents / id, .opened = std::nullopt};
    if (!linked && open_agents) {
        place.opened =
            tracked::gitdir::own_entry_opened(seed, *open_agents, place.worktree, kOutcomeFile, nukery::MAX_RECORD_BYTES);
    }
    place.rebasing = place.opened && (place.opened->has("rebase-merge") || place.opened->has("rebase-apply"));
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

// An agent whose branch and origin's differ (HEAD on it, no rebase): its
// ahead and behind are counted with all the others at once.
struct Differing {
    std::string ours, theirs;
};

// Ahead and behind of each differing agent (index, tips): two gits for all
// of them; false when git gives no answer.
bool count_differing(std::vector<AgentStanding>& standings, const std::vector<std::pair<std::size_t, Differing>>& differing) {
    std::vector<std::pair<std::string, std::string>> ahead, behind;
    for (const auto& [index, tips] : differing) {
        ahead.emplace_back(tips.ours, tips.theirs);
        behind.emplace_back(tips.theirs, tips.ours);
    }
    fs::path seed = nukery::seed_repo_dir();
    auto aheads = reachable_counts(seed, ahead);
    auto behinds = reachable_counts(seed, behind);
    if (!aheads || !behinds) return false;
    for (std::size_t i = 0; i < differing.size(); ++i) {
        AgentStanding& standing = standings[differing[i].first];
        standing.on_origin = true;
        standing.ahead = (*aheads)[i];
        standing.behind = (*behinds)[i];
    }
    return true;
}

// Ahead and behind origin, from a git of the agent's own.
void count_with_git(AgentStanding& standing, const fs::path& worktree) {
    std::string origin = "refs/remotes/origin/" + nukery::worktree_branch(nukery::WorktreeKind::Agent, standing.id);
    auto counts = git::git_query({"rev-list", "--left-right", "--count", origin + "...HEAD"}, worktree);
    if (!counts) return;
    std::istringstream in(*counts);
    std::string behind, ahead;
    in >> behind >> ahead;
    standing.on_origin = true;
    standing.behind = count(behind).value_or(0);
    standing.ahead = count(ahead).value_or(0);
}

// Ahead and behind origin. Where HEAD is on the agent's branch, the tips
// (when known) say without a git of the agent's own that it is where
// origin's is, or that origin has none; a branch that differs from origin's
// is left to `deferred` (counted with the others) when there is one.
void count_against_origin(AgentStanding& standing, const Place& place, const std::optional<AgentTips>& tips,
                          std::optional<Differing>* deferred) {
    if (tips && place.on("refs/heads/" + nukery::worktree_branch(nukery::WorktreeKind::Agent, standing.id))) {
        if (!tips->theirs) return;
        if (tips->ours == tips->theirs) {
            standing.on_origin = true;
            return;
        }
        if (tips->ours && deferred) {
            *deferred = Differing{*tips->ours, *tips->theirs};
            return;
        }
    }
    count_with_git(standing, place.worktree);
}

// The changes a pull set aside as refs of the worktree's own. Those refs are
// always loose files (git packs only the shared ones): no directory, none.
void find_kept(AgentStanding& standing, const fs::path& worktree, const tracked::gitdir::OpenedEntry& opened) {
    if (!opened.has("refs") || !nukery::path_exists(opened.entry.dir / "refs/worktree/nuk/kept")) return;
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

// `place` as place_of found it; `deferred` as for count_against_origin.
AgentStanding standing_of(std::string_view id, const Place& place, const Shared* shared,
                          std::optional<Differing>* deferred) {
    AgentStanding standing;
    standing.id = std::string(id);
    const fs::path& worktree = place.worktree;
    standing.provisioned = place.opened.has_value();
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
        if (auto last = outcome_elsewhere(worktree)) {
            standing.last = *last;
        } else {
            standing.last_problem = last.error();
        }
        return standing;
    }
    const auto& opened = *place.opened;
    const fs::path& entry = opened.entry.dir;
    standing.rebase_in_progress = place.rebasing;
    auto tips = shared ? tips_of(shared->branches, id) : std::nullopt;
    auto last = outcome_from(entry / kOutcomeFile, opened.extra);
    if (last && !*last) last = outcome_in(outcome_copy(worktree));
    if (last) {
        standing.last = *last;
        if (*last && (*last)->settled) {
            std::string branch = "refs/heads/" + nukery::worktree_branch(nukery::WorktreeKind::Agent, id);
            auto tip = tips ? tips->ours : local::ref_commit(worktree, branch).value_or("");
            if (tip && *tip == (*last)->settled->tip) standing.settled = (*last)->settled;
        }
    } else {
        standing.last_problem = last.error();
    }
    count_against_origin(standing, place, tips, deferred);
    find_kept(standing, worktree, opened);
    // Neither of a pull's records there: nothing owed, no move cut short.
    if (opened.has(local::kLedgerFile) || opened.has(local::kMoveJournal)) {
        auto ledger = local::ledger_view(entry);
        standing.move_interrupted = ledger.move_interrupted;
        standing.owed = std::move(ledger.owed);
        standing.open_for_writing = open_for_writing_of(worktree, standing.owed);
    }
    standing.index_locked = opened.has("index.lock");
    // With hundreds of agents, .aside is listed once, not once for each.
    std::string name = entry.filename().string();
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
    fs::path agents = nukery::tracked_dir() / "agents";
    auto dir = platform::Directory::open(agents);
    auto listed = dir ? dir->list() : std::unexpected(dir.error());
    if (!listed) return {};
    for (const auto& entry : *listed) {
        if (auto salvaged = salvaged_agent(entry.name); shared && salvaged) {
            shared->salvaged[*salvaged].push_back(agents / entry.name);
        }
        if (!tracked::is_valid_id(entry.name)) continue;
        std::error_code ec;
        // A link to a directory counts as one, as it would to a listing by path.
        bool directory = entry.kind == platform::Directory::Kind::Directory ||
                         (entry.kind != platform::Directory::Kind::Regular && fs::is_directory(agents / entry.name, ec));
        if (directory) ids.insert(entry.name);
    }
    return {ids.begin(), ids.end()};
}

// The agents listed and those that have a branch, sorted, without duplicates.
std::vector<std::string> with_branch_agents(const std::vector<std::string>& listed, const Branches& branches) {
    std::set<std::string> ids(listed.begin(), listed.end());
    constexpr std::string_view kAgents = "refs/heads/a-";
    for (const auto& ref : branches.names()) {
        std::string id = ref.substr(std::min(kAgents.size(), ref.size()));
        if (ref.starts_with(kAgents) && tracked::is_valid_id(id)) ids.insert(id);
    }
    return {ids.begin(), ids.end()};
}

}  // namespace

AgentStanding agent_standing(std::string_view id) {
    fs::path agents = nukery::tracked_dir() / nukery::kind_dir_name(nukery::WorktreeKind::Agent);
    auto opened = platform::Directory::open(agents);
    Place place = place_of(id, agents, opened ? std::optional(std::move(*opened)) : std::nullopt,
                           nukery::seed_repo_dir(), nukery::linked_place_problem().has_value());
    return standing_of(id, place, nullptr, nullptr);
}

std::vector<AgentStanding> agent_standings() {
    Shared shared;
    shared.tracked = nukery::tracked_dir();
    fs::path seed = nukery::seed_repo_dir();
    // The branches are listed while the worktrees are.
    auto branches = std::async(std::launch::async, [&] { return Branches::of(seed); });
    std::error_code ec;
    for (fs::directory_iterator it(shared.tracked / ".aside", ec), end; !ec && it != end; it.increment(ec)) {
        shared.aside.insert(it->path().filename().string());
    }
    bool linked = nukery::linked_place_problem().has_value();
    fs::path agents = shared.tracked / nukery::kind_dir_name(nukery::WorktreeKind::Agent);
    auto listed = listed_agents(&shared);
    shared.branches = branches.get();
    // The agents with a worktree directory, and those that have only a branch here.
    auto ids = with_branch_agents(listed, shared.branches);
    auto opened = platform::Directory::open(agents);
    auto open_agents = opened ? std::optional(std::move(*opened)) : std::nullopt;
    std::vector<AgentStanding> standings(ids.size());
    std::vector<std::optional<Differing>> deferred(ids.size());
    std::vector<fs::path> worktrees(ids.size());
    parallel::for_each_index(ids.size(), [&](std::size_t i) {
        Place place = place_of(ids[i], agents, open_agents, seed, linked);
        standings[i] = standing_of(ids[i], place, &shared, &deferred[i]);
        worktrees[i] = std::move(place.worktree);
    });
    std::vector<std::pair<std::size_t, Differing>> differing;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (deferred[i]) differing.emplace_back(i, std::move(*deferred[i]));
    }
    if (!differing.empty() && !count_differing(standings, differing)) {
        for (const auto& [index, tips] : differing) count_with_git(standings[index], worktrees[index]);
    }
    return standings;
}

std::vector<std::string> render_each(std::span<const AgentStanding> standings,
                                     const std::function<std::string(const AgentStanding&)>& each) {
    std::vector<std::string> texts(standings.size());
    parallel::for_each_index(standings.size(), [&](std::size_t i) { texts[i] = each(standings[i]); });
    return texts;
}

std::vector<std::string> local_agents() {
    return with_branch_agents(listed_agents(), Branches::of(nukery::seed_repo_dir()));
}

}  // namespace qor::sync
