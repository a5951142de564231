// nuk worktree, commit, agents and log.
#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>
#include <sstream>

#include "agent.hpp"
#include "commands.hpp"
#include "git.hpp"
#include "nukery.hpp"
#include "sync_report.hpp"
#include "text.hpp"
#include "tracked/gitdir.hpp"
#include "tracked/timestamp.hpp"
#include "tracked/tracked.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kReadLimit = 10s;
// A log goes to its reader as git writes it, and a reader may take its time
// (a pager, a person): only a git stuck for this long is stopped.
constexpr auto kStreamLimit = 1h;

// One line, whatever git printed.
std::string one_line(std::string text) {
    auto end = text.find_last_not_of(" \n\r\t");
    text.erase(end == std::string::npos ? 0 : end + 1);
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace

std::string branch_of(const std::string& agent) {
    return nukery::worktree_branch(nukery::WorktreeKind::Agent, agent);
}

int worktree(const std::string& agent) {
    auto path = agent::ensure_agent_worktree(agent);
    if (!path) {
        std::cerr << "nuk: " << path.error().message() << "\n";
        return 1;
    }
    std::cout << path->string() << "\n";
    if (auto problem = record_last_used(agent)) std::cerr << "nuk: warning: " << *problem << "\n";
    return 0;
}

int commit(const std::string& agent, const std::string& message, const std::vector<std::string>& files) {
    // Provisioning without wiring origin: the detached sync sets origin
    // before it fetches, so the commit itself never waits for that.
    auto worktree = tracked::ensure_worktree(nukery::WorktreeKind::Agent, agent);
    auto committed = worktree ? agent::commit_in_agent_worktree(*worktree, files, message,
                                                                   tracked::PAYLOAD_GIT_LIMIT)
                              : tracked::Result<void>(std::unexpected(worktree.error()));
    if (!committed) {
        std::cerr << "nuk: " << one_line(committed.error().message()) << "\n";
        return 1;
    }
    if (auto problem = record_last_used(agent)) std::cerr << "nuk: warning: " << *problem << "\n";
    warn_about_sync();
    // The commit is made: the pull and the push go on without the caller.
    start_detached_sync({"sync-after-commit", "--agent", agent});
    return 0;
}

int agents() {
    fs::path seed = nukery::seed_repo_dir();
    // Each branch's last commit: the seed commit itself means none yet.
    std::map<std::string, std::string> last;
    if (nukery::path_exists(seed / "HEAD")) {
        auto main = tracked::gitdir::ref_commit(seed, "refs/heads/main").value_or("");
        auto listed = git::run_git({"-C", git::path_text(seed), "for-each-ref",
                                    "--format=%(refname:short)%09%(objectname)%09%(committerdate:unix)%09%(subject)",
                                    "refs/heads/a-*"},
                                   std::nullopt, kReadLimit);
        // Without git's answer every agent would look as if it had no commits.
        if (!listed) {
            std::cerr << "nuk: cannot list the agents' commits: " << one_line(git::describe(listed.error())) << "\n";
            return 1;
        }
        std::istringstream lines(*listed);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string ref, id, unix_time, subject;
            std::getline(fields, ref, '\t');
            std::getline(fields, id, '\t');
            std::getline(fields, unix_time, '\t');
            std::getline(fields, subject);
            if (!ref.starts_with("a-") || id == main) continue;
            long long seconds = 0;
            std::from_chars(unix_time.data(), unix_time.data() + unix_time.size(), seconds);
            last[ref.substr(2)] = tracked::format_timestamp(std::chrono::sys_seconds(std::chrono::seconds(seconds))) +
                                  "  " + git::stamp_value(subject);
        }
    }
    auto ids = sync::local_agents();
    std::size_t width = 0;
    for (const auto& id : ids) width = std::max(width, id.size());
    for (const auto& id : ids) {
        auto found = last.find(id);
        std::cout << id << std::string(width - id.size() + 2, ' ')
                  << (found == last.end() ? std::string("no commits yet") : found->second) << "\n";
    }
    return 0;
}

int log(const std::string& agent, std::optional<std::size_t> max_count) {
    fs::path seed = nukery::seed_repo_dir();
    std::string branch = "refs/heads/" + branch_of(agent);
    if (!nukery::path_exists(seed / "HEAD") || !tracked::gitdir::ref_commit(seed, branch)) {
        std::cerr << "nuk: agent " << agent << " has no commits on this machine (no branch " << branch_of(agent)
                  << "; nuk sync now --agent " << agent << " brings it from the remote)\n";
        return 1;
    }
    // A git that cannot answer at all (missing, hanging, a configuration it
    // cannot read) is told within the read limit, before the log's own.
    std::string where = git::path_text(seed);
    if (auto asked = git::run_git({"-C", where, "rev-parse", "--verify", "-q", branch}, std::nullopt, kReadLimit);
        !asked) {
        std::cerr << "nuk: git log failed: " << one_line(git::describe(asked.error())) << "\n";
        return 1;
    }
    // Every line of the output is chosen here: no pager, no colour, no
    // signature check or decoration, whatever the user's configuration says.
    // Entries are separated by a blank line, the last ends with its message.
    std::vector<std::string> args{"--no-pager", "-C", where, "log", "--no-color", "--no-show-signature",
                                  "--no-decorate", "--no-mailmap",
                                  "--format=format:commit %H%nDate:   %cI%n%n%w(0,4,4)%B"};
    if (max_count) args.push_back("--max-count=" + std::to_string(*max_count));
    args.insert(args.end(), {branch, "--not", "main", "--"});
    if (auto shown = git::stream_git(args, kStreamLimit); !shown) {
        std::cerr << "nuk: git log failed: " << one_line(git::describe(shown.error())) << "\n";
        return 1;
    }
    return 0;
}

}  // namespace qor::cli
