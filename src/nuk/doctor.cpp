// nuk doctor: everything nuk depends on, checked in turn and told in one
// line each, with what to do about each problem found.
#include <algorithm>
#include <charconv>
#include <iostream>
#include <nlohmann/json.hpp>

#include <qor/damage.hpp>
#include <qor/git.hpp>
#include <qor/nukery.hpp>
#include <qor/program.hpp>
#include <qor/sync.hpp>
#include <qor/sync_report.hpp>
#include <qor/text.hpp>
#include <qor/tracked/timestamp.hpp>
#include "commands.hpp"
#include "hook.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The oldest git nuk works with: pathspecs from standard input
// (--pathspec-from-file) came with 2.25.
constexpr int kGitMajor = 2;
constexpr int kGitMinor = 25;
// Less room than this on the data root's disk fails commits and pulls soon.
constexpr std::uintmax_t kLowDisk = std::uintmax_t{100} << 20;
// A lock file of git's this old belongs to no git that still runs.
constexpr auto kStaleLock = 1h;

// One line of the report. A passing check leaves `fix` empty; a problem may leave it empty too,
// and then no advice is printed and the JSON holds null.
struct Check {
    std::string name;
    bool ok = true;
    std::string detail;
    std::string fix;  // what to do, for a problem
};

// Passing checks are built with bare braces in the order name, ok, detail, fix, so a change in the
// order of Check's fields must be made there as well as here.
Check problem(std::string name, std::string detail, std::string fix) {
    return {std::move(name), false, std::move(detail), std::move(fix)};
}

// Fails when git does not run or its version reads as older than the minimum. A version that
// cannot be read passes: only a number known to be too low is a problem.
Check check_git() {
    auto answer = git::run_git({"--version"}, std::nullopt, 10s);
    if (!answer) {
        return problem("git", "git cannot be run: " + one_line(git::describe(answer.error())),
                       "install git " + std::to_string(kGitMajor) + "." + std::to_string(kGitMinor) +
                           " or later and put it on PATH");
    }
    // "git version 2.39.5", "git version 2.45.1.windows.1"
    std::string_view version = *answer;
    // Keeps the last word: "git version 2.39.5" becomes "2.39.5". The view points into *answer,
    // which must outlive it.
    if (auto space = version.rfind(' '); space != std::string_view::npos) version.remove_prefix(space + 1);
    int major = 0;
    int minor = 0;
    auto dot = version.find('.');
    // from_chars stops at the first character that is no digit, so "2.45.1.windows.1" gives 2 and
    // 45. Without a dot the && ends here, before npos could be used as an offset.
    bool read = dot != std::string_view::npos &&
                std::from_chars(version.data(), version.data() + dot, major).ec == std::errc() &&
                std::from_chars(version.data() + dot + 1, version.data() + version.size(), minor).ec == std::errc();
    // The minor number counts only within the same major: 2.24 is too old, 3.0 is not.
    if (read && (major < kGitMajor || (major == kGitMajor && minor < kGitMinor))) {
        return problem("git", *answer + ", older than nuk needs",
                       "install git " + std::to_string(kGitMajor) + "." + std::to_string(kGitMinor) + " or later");
    }
    return {"git", true, *answer, {}};
}

// QOR_HOME when it is set and not empty, else the default; an empty value counts as unset.
fs::path data_root() {
    if (auto given = program::env_path("QOR_HOME"); given && !given->empty()) return *given;
    return nukery::default_qor_home();
}

// Tells the first problem it meets, as a Check holds just one: what stands at the path, then the
// sync settings, then the permissions.
Check check_data_root(const fs::path& root) {
    std::string shown = nukery::display_path(root);
    std::error_code ec;
    // Looks at the path itself without following a link, so a symbolic link is reported below as
    // not a directory, even when it leads to one.
    auto status = fs::symlink_status(root, ec);
    if (status.type() == fs::file_type::not_found) {
        return {"data root", true, shown + " (not made yet: the first nuk worktree makes it)", {}};
    }
    if (status.type() != fs::file_type::directory) {
        return problem("data root", shown + " is not a directory", "move it away; nuk makes the directory itself");
    }
    if (auto settings = nukery::sync_settings_problem()) {
        return problem("data root", *settings,
                       "mend the file, or run nuk doctor --repair, which sets it aside and writes the record again");
    }
    // Permission bits for group and others say who may enter only on POSIX systems. Any one bit is
    // enough: 0750 leaves 0050 and is a problem, 0700 leaves none.
    if constexpr (!program::kWindows) {
        auto others = status.permissions() & (fs::perms::group_all | fs::perms::others_all);
        if (others != fs::perms::none) {
            return problem("data root", shown + " can be read by other users; its settings.json holds the remote's URL",
                           "chmod 700 " + shown);
        }
    }
    return {"data root", true, shown + " (only you can read it)", {}};
}

// Goes from what the hook depends on to the hook itself (HOME, nuk's own path, the settings file,
// its JSON, the command), and stops at the first that fails. Only the settings file under HOME is
// looked at, not one named to nuk hook install.
Check check_hook() {
    auto home = program::env_path("HOME");
    if (!home || home->empty()) return problem("hook", "HOME is not set", "set HOME, then run nuk hook install");
    fs::path settings = *home / ".claude" / "settings.json";
    std::string shown = nukery::display_path(settings);
    auto self = program::self_executable();
    if (!self) return problem("hook", "nuk cannot find its own path: " + self.error().message(), "reinstall nuk");
    // Built with the quoting a shell needs, since it is compared below as a whole string: a nuk in
    // "/opt/my tools" gives '/opt/my tools/nuk' hook-prompt on POSIX.
    std::string ours = hook::prompt_hook_command(*self);
    std::error_code ec;
    if (!fs::exists(settings, ec)) return problem("hook", shown + " does not exist", "nuk hook install");
    auto text = nukery::read_whole_file(settings);
    if (!text) return problem("hook", "cannot read " + shown + ": " + text.error().message(), "make it readable");
    // An error means text that is no JSON object. A blank file, or one without prompt hooks, gives
    // an empty list instead and is told as a missing hook.
    auto commands = hook::prompt_hooks_in(*text);
    if (!commands) return problem("hook", shown + ": " + commands.error(), "mend the file, then run nuk hook install");
    if (commands->empty()) return problem("hook", "no prompt hook of nuk's in " + shown, "nuk hook install");
    // Hooks are found by the program's name, whatever its directory, so the hook of another copy
    // of nuk, or of this one before it moved, ends up here. Only the first one found is compared.
    if (commands->front() != ours) {
        return problem("hook", shown + " runs " + commands->front() + ", not this nuk (" + *self + ")",
                       "nuk hook install");
    }
    return {"hook", true, shown + " runs " + ours, {}};
}

// Failing counts as on, so that a sync that has stopped is still reported. True also means that
// remote_url holds a value, which check_remote relies on when it dereferences it.
bool sync_on(const nukery::SyncSettings& settings) {
    return settings.remote_url &&
           (settings.state == nukery::SyncState::Enabled || settings.state == nukery::SyncState::Failing);
}

Check check_remote(const nukery::SyncSettings& settings) {
    if (!sync_on(settings)) return {"remote", true, "sync is off (nuk sync enable URL turns it on)", {}};
    // For display only: the remote is asked with the URL as stored, credentials included.
    std::string url = sync::redact_credentials(*settings.remote_url);
    auto agents = remote_agents(*settings.remote_url);
    if (!agents) {
        return problem("remote", url + " does not answer: " + agents.error(),
                       "check the URL and your access to it; nuk sync enable URL sets another");
    }
    std::size_t count = agents->size();
    return {"remote", true, url + " answers; it holds " + std::to_string(count) + (count == 1 ? " agent" : " agents"), {}};
}

// Any failure since the last success is a problem, with one of two endings: in the Failing state
// sync has stopped and must be enabled again; otherwise it will be tried again, and the time is
// added when there is one.
Check check_backoff(const nukery::SyncSettings& settings) {
    if (!sync_on(settings)) return {"back-off", true, "none (sync is off)", {}};
    if (settings.consecutive_failures == 0) return {"back-off", true, "none: the last sync succeeded", {}};
    std::string reason = sync::describe_reason(settings.last_failure_reason.value_or(""));
    std::string detail = "the last " + std::to_string(settings.consecutive_failures) +
                         (settings.consecutive_failures == 1 ? " sync" : " syncs") + " failed (" +
                         sync::redact_credentials(reason) + ")";
    // Empty when no reason was recorded or there is no advice for it; the texts below then name
    // just the nuk command.
    std::string fix = settings.last_failure_reason ? sync::advice(*settings.last_failure_reason).value_or("") : "";
    if (settings.state == nukery::SyncState::Failing) {
        return problem("back-off", detail + "; sync has stopped",
                       (fix.empty() ? "" : fix + "; then ") + std::string("nuk sync enable URL"));
    }
    if (auto retry = sync::next_retry(settings, tracked::now_timestamp())) detail += "; next try at " + *retry;
    return problem("back-off", detail, fix.empty() ? "nuk sync now tries at once" : fix + "; nuk sync now tries at once");
}

// An agent without a last sync is no problem for that alone, while one whose last sync succeeded
// still is when that sync replaced something. Being ahead or behind is not considered.
bool has_problem(const sync::AgentStanding& agent) {
    return agent.damaged || agent.rebase_in_progress || agent.move_interrupted || agent.index_locked ||
           !agent.owed.empty() || !agent.kept_restore.empty() || !agent.set_aside.empty() || !agent.salvaged.empty() ||
           agent.last_problem || (agent.last && (!agent.last->ok || !agent.last->replaced.empty()));
}

// One entry for each agent in trouble, or a single passing entry when there is none: with two of
// five agents in trouble, two entries, and the other three go unmentioned.
std::vector<Check> check_agents(bool root_exists) {
    if (!root_exists) return {{"agents", true, "none yet", {}}};
    auto standings = sync::agent_standings();
    std::vector<Check> checks;
    for (const auto& agent : standings) {
        if (!has_problem(agent)) continue;
        // The trim takes off the indentation that agent_line puts before the id for nuk sync
        // status.
        checks.push_back(problem("agent " + agent.id, std::string(text::trim(agent_line(agent))),
                                 "nuk sync now --agent " + agent.id + " finishes what a sync left; the line says "
                                 "where anything kept aside is"));
    }
    if (checks.empty()) {
        std::size_t count = standings.size();
        checks.push_back({"agents", true,
                          std::to_string(count) + (count == 1 ? " agent" : " agents") +
                              ", none damaged, stuck in a rebase or half moved",
                          {}});
    }
    return checks;
}

// Lock files of git's in the tracked repository that no git has touched
// for an hour.
Check check_locks(const fs::path& root) {
    // Before the first worktree this directory is missing; the loop then finds nothing and the
    // check passes.
    fs::path tracked = root / "psyches" / "tracked";
    std::vector<std::string> stale;
    std::error_code ec;
    auto now = fs::file_time_type::clock::now();
    for (const fs::path& dir : {tracked / "seed", tracked / "seed" / "refs", tracked / "seed" / "worktrees"}) {
        if (!fs::is_directory(dir, ec)) continue;
        // An error of the walk itself ends it, and what was found until then is kept. An error
        // from looking at one entry does not, because increment sets `ec` anew before the
        // condition is tested.
        for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            // Entries directly in `dir` have depth 0, so those down to depth 4 are looked at and
            // nothing below: refs/heads/a/b/c.lock under seed is still seen.
            if (it.depth() > 3) it.disable_recursion_pending();
            if (it->path().extension() != ".lock" || !it->is_regular_file(ec)) continue;
            auto written = fs::last_write_time(it->path(), ec);
            // A file removed since it was listed sets `ec`; the time returned is then the smallest
            // possible and must not be taken for an age.
            if (!ec && now - written > kStaleLock) stale.push_back(nukery::display_path(it->path()));
        }
        if (dir == tracked / "seed") break;
    }
    // A directory is listed in no set order: sorting gives the same text at each run and puts
    // equal paths side by side, as std::unique needs.
    std::ranges::sort(stale);
    stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
    if (stale.empty()) return {"locks", true, "no lock file older than an hour", {}};
    std::string list;
    for (const auto& file : stale) list += (list.empty() ? "" : ", ") + file;
    return problem("locks", "left for over an hour: " + list,
                   "the next sync removes those no process holds; a git you run by hand may hold one");
}

// Files a power cut or a failing disk left damaged: one line each.
std::vector<Check> check_damage(bool root_exists) {
    // Adds no line at all without a data root, unlike check_agents, which says "none yet".
    if (!root_exists) return {};
    std::vector<Check> checks;
    for (const auto& found : damage::find(damage::Depth::Full)) {
        checks.push_back(problem(found.agent.empty() ? "damage" : "damage of " + found.agent, found.what,
                                 damage::fix_for(found.kind)));
    }
    if (checks.empty()) checks.push_back({"damage", true, "every object, ref, index and record reads", {}});
    return checks;
}

// Measures the disk the data root is on, or would be on once made.
Check check_disk(const fs::path& root) {
    // Climbs to the nearest directory that exists, since free space can be asked only of an
    // existing path: for /data/a/b with only /data there, it ends at /data. The comparison with
    // the parent stops it at the root, which is its own parent.
    fs::path place = root;
    std::error_code ec;
    while (!fs::exists(place, ec) && place.has_parent_path() && place.parent_path() != place) place = place.parent_path();
    auto space = fs::space(place, ec);
    if (ec) return problem("disk", "cannot tell the free space of " + nukery::display_path(place) + ": " + ec.message(), "");
    // Rounded down to whole MiB, so one byte below the limit shows as 99 MiB and is a problem,
    // while exactly 100 MiB passes.
    std::string free = std::to_string(space.available >> 20) + " MiB free";
    if (space.available < kLowDisk) {
        return problem("disk", free + " on the disk of " + nukery::display_path(place) + "; commits and pulls will fail",
                       "make room on that disk");
    }
    return {"disk", true, free + " on the disk of " + nukery::display_path(place), {}};
}

}  // namespace

// Runs every check whatever the others found, so one run tells all problems. The exit status is 0
// without a problem and 1 with any, in both forms of output.
int doctor(bool as_json, bool repair) {
    fs::path root = data_root();
    std::error_code ec;
    bool root_exists = fs::is_directory(root, ec);
    // Comes before the settings are loaded and the checks run, so that the report shows the state
    // after the repair.
    if (repair && root_exists) {
        auto repaired = sync::repair_damage();
        // On standard error, so that standard output holds nothing but the report and --json stays
        // readable by a parser.
        for (const auto& line : repaired.done) std::cerr << "nuk: repaired: " << line << "\n";
        for (const auto& line : repaired.left) std::cerr << "nuk: warning: not repaired: " << line << "\n";
    }
    // Only an existing data root is read: a doctor makes nothing.
    nukery::SyncSettings settings = root_exists ? nukery::load_sync_settings() : nukery::SyncSettings{};
    std::vector<Check> checks{check_git(), check_data_root(root), check_hook(), check_remote(settings),
                              check_backoff(settings)};
    for (auto& agent : check_agents(root_exists)) checks.push_back(std::move(agent));
    for (auto& found : check_damage(root_exists)) checks.push_back(std::move(found));
    checks.push_back(check_locks(root));
    checks.push_back(check_disk(root));
    // Counts entries, not agents: one agent with a stuck rebase and two damaged files counts three
    // times.
    std::size_t problems = std::ranges::count_if(checks, [](const Check& check) { return !check.ok; });

    if (as_json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& check : checks) {
            list.push_back({{"check", check.name},
                            {"ok", check.ok},
                            {"detail", check.detail},
                            {"fix", check.ok || check.fix.empty() ? nlohmann::ordered_json(nullptr)
                                                                  : nlohmann::ordered_json(check.fix)}});
        }
        nlohmann::ordered_json report = {{"problems", problems}, {"checks", list}};
        // Paths and git's messages may hold bytes that are no UTF-8; `replace` puts a replacement
        // character there, where the default handler would throw.
        std::cout << report.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
        return problems == 0 ? 0 : 1;
    }
    for (const auto& check : checks) {
        // With --quiet only the problems are printed, without the total; the JSON form above lists
        // every check regardless.
        if (check.ok && quiet()) continue;
        std::cout << (check.ok ? "ok       " : "PROBLEM  ") << check.name << ": " << check.detail;
        if (!check.ok && !check.fix.empty()) std::cout << "; what to do: " << check.fix;
        std::cout << "\n";
    }
    if (!quiet()) {
        std::cout << (problems == 0 ? std::string("no problem found")
                                    : std::to_string(problems) + (problems == 1 ? " problem" : " problems") + " found")
                  << "\n";
    }
    return problems == 0 ? 0 : 1;
}

}  // namespace qor::cli
