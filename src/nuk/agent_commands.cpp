// nuk worktree, commit, agents and log.
#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>

#include <qor/agent.hpp>
#include <qor/git.hpp>
#include <qor/nukery.hpp>
#include <qor/sync.hpp>
#include <qor/sync_report.hpp>
#include <qor/text.hpp>
#include <qor/tracked/timestamp.hpp>
#include <qor/tracked/tracked.hpp>
#include "commands.hpp"
#include "records.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// What a failed commit tells: a sentence for what a person runs into (a
// file with nothing new, a name that is not there), git's line otherwise.
std::string commit_problem(const std::string& agent, const std::vector<std::string>& files,
                           const tracked::TrackedError& error) {
    if (error.kind != tracked::TrackedErrorKind::GitFailed) return one_line(error.message());
    if (error.text == "nothing to commit") {
        return "commit: " + some_of(files, 3) + (files.size() == 1 ? " has" : " have") +
               " no changes to record for " + agent;
    }
    // git names the first name that matched nothing: "pathspec 'x.md' did
    // not match any files" (matched lower-cased, quoted as given).
    constexpr std::string_view kBefore = "pathspec '";
    constexpr std::string_view kAfter = "' did not match any files";
    std::string lower = text::ascii_lower(error.text);
    auto start = lower.find(kBefore);
    auto end = lower.rfind(kAfter);
    if (start != std::string::npos && end != std::string::npos && end >= start + kBefore.size()) {
        std::string name = error.text.substr(start + kBefore.size(), end - start - kBefore.size());
        return "commit: " + name + " is not in " + agent + "'s worktree (" +
               nukery::display_path(nukery::agent_worktree_dir(agent)) + ")";
    }
    return one_line(error.message());
}

}  // namespace

std::string one_line(std::string text) {
    auto end = text.find_last_not_of(" \n\r\t");
    text.erase(end == std::string::npos ? 0 : end + 1);
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

std::string some_of(const std::vector<std::string>& names, std::size_t shown) {
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) list += (i ? ", " : "") + names[i];
    if (names.size() > shown) list += " and " + std::to_string(names.size() - shown) + " more";
    return list;
}

std::string branch_of(const std::string& agent) {
    return nukery::worktree_branch(nukery::WorktreeKind::Agent, agent);
}

int worktree(const std::string& agent) {
    // Made on purpose: an agent the remote removed lives again, and its next
    // sync ends the removal there.
    bool revived = sync::removed_on_remote(agent);
    auto path = agent::ensure_agent_worktree(agent);
    if (!path) {
        std::cerr << "nuk: error: " << path.error().message() << "\n";
        return 1;
    }
    if (revived) {
        sync::revive(agent);
        std::cerr << "nuk: " << agent << " was removed on the remote; it is made again here, and its next sync "
                  << "ends the removal there\n";
    }
    // The path is only worth printing when git can work there: its HEAD and
    // its index read (exit 1 says only that the index differs from HEAD).
    auto readable = git::run_git({"--no-optional-locks", "-C", git::path_text(*path), "diff-index", "--quiet",
                                  "--cached", "HEAD", "--"},
                                 std::nullopt, 10s);
    if (!readable && readable.error().exit_code != 1) {
        std::string why(text::trim(readable.error().text));
        std::cerr << "nuk: error: git cannot read the worktree of " << agent << " ("
                  << nukery::display_path(*path) << ")" << (why.empty() ? "" : ": " + why)
                  << "; nuk sync status shows what is wrong with it\n";
        return 1;
    }
    std::cout << path->string() << "\n";
    if (auto problem = record_last_used(agent)) std::cerr << "nuk: warning: " << *problem << "\n";
    return 0;
}

int commit(const std::string& agent, const std::string& message, std::vector<std::string> files, bool all) {
    // An agent another machine removed takes no commit: it would only be
    // set aside again by the next sync.
    if (auto refused = agent::removal_refusal(agent)) {
        std::cerr << "nuk: error: " << *refused << "\n";
        return 1;
    }
    // A typo makes no agent: only nuk worktree does.
    if (auto unknown = unknown_agent(agent)) {
        std::cerr << "nuk: error: " << *unknown << "\n";
        return 1;
    }
    // Provisioning without wiring origin: the detached sync sets origin
    // before it fetches, so the commit itself never waits for that.
    auto worktree = tracked::ensure_worktree(nukery::WorktreeKind::Agent, agent);
    if (worktree && all) {
        auto changed = tracked::changed_files(*worktree);
        if (!changed) {
            std::cerr << "nuk: error: " << commit_problem(agent, files, changed.error()) << "\n";
            return 1;
        }
        if (changed->empty()) {
            std::cerr << "nuk: error: commit: nothing in " << agent << "'s worktree has changes to record\n";
            return 1;
        }
        files = std::move(*changed);
    }
    auto committed = worktree ? agent::commit_in_agent_worktree(*worktree, files, message,
                                                                   tracked::PAYLOAD_GIT_LIMIT)
                              : tracked::Result<std::string>(std::unexpected(worktree.error()));
    if (!committed) {
        std::cerr << "nuk: error: " << commit_problem(agent, files, committed.error()) << "\n";
        return 1;
    }
    if (!quiet()) {
        std::cout << agent << ": recorded " << (committed->empty() ? "" : committed->substr(0, 7) + " ") << "("
                  << some_of(files, 5) << ")\n"
                  << std::flush;
    }
    if (auto problem = record_last_used(agent)) std::cerr << "nuk: warning: " << *problem << "\n";
    warn_about_sync();
    // The commit is made: the pull and the push go on without the caller.
    start_sync_after_commit(agent);
    return 0;
}

int agents(bool as_json) {
    fs::path seed = nukery::seed_repo_dir();
    // Each branch's last commit: the seed commit itself means none yet.
    std::map<std::string, records::CommitText> last;
    std::string listed;
    if (nukery::path_exists(seed / "HEAD")) {
        auto main = tracked::ref_commit(seed, "refs/heads/main").value_or("");
        auto answer = git::run_git({"-C", git::path_text(seed), "for-each-ref", std::string(records::REFS_FORMAT),
                                    "refs/heads/a-*"},
                                   std::nullopt, READ_LIMIT);
        // Without git's answer every agent would look as if it had no commits.
        if (!answer) {
            std::cerr << "nuk: error: cannot list the agents' commits: " << one_line(git::describe(answer.error()))
                      << "\n";
            return 1;
        }
        listed = std::move(*answer);
        for (const auto& ref : records::split_refs(listed)) {
            constexpr std::string_view kAgents = "refs/heads/a-";
            if (ref.ref.starts_with(kAgents) && ref.text.commit != main) {
                last[std::string(ref.ref.substr(kAgents.size()))] = ref.text;
            }
        }
    }
    auto ids = sync::local_agents();
    if (as_json) {
        records::json list = records::json::array();
        for (const auto& id : ids) {
            auto found = last.find(id);
            list.push_back({{"id", id},
                            {"worktree", tracked::is_provisioned(nukery::agent_worktree_dir(id))},
                            {"last_commit", found == last.end() ? records::json(nullptr)
                                                                : records::commit_json(found->second)}});
        }
        std::cout << list.dump(2, ' ', false, records::json::error_handler_t::replace) << "\n";
        return 0;
    }
    std::size_t width = 0;
    for (const auto& id : ids) width = std::max(width, id.size());
    for (const auto& id : ids) {
        std::cout << id << std::string(width - id.size() + 2, ' ');
        auto found = last.find(id);
        if (found == last.end()) {
            std::cout << "no commits yet\n";
            continue;
        }
        std::cout << records::time_text(found->second.unix_time).value_or("(no time)") << "  "
                  << git::stamp_value(found->second.message) << "\n";
    }
    return 0;
}

int agents_remove(const std::string& agent, bool force, bool remote) {
    auto local = sync::local_agents();
    if (std::find(local.begin(), local.end(), agent) == local.end()) {
        // Only a branch the remote holds is left to remove, and only when asked.
        auto settings = nukery::load_sync_settings();
        std::vector<std::string> there;
        if (settings.remote_url && settings.state != nukery::SyncState::Unset) {
            if (auto listed = remote_agents(*settings.remote_url)) there = std::move(*listed);
        }
        bool on_remote = std::find(there.begin(), there.end(), agent) != there.end();
        if (on_remote && !remote) {
            std::cerr << "nuk: error: " << agent << " is only on the remote; --remote removes it there\n";
            return 1;
        }
        if (!on_remote) {
            local.insert(local.end(), there.begin(), there.end());
            std::cerr << "nuk: error: there is no agent " << agent << " here or on the remote (known: " << id_list(local)
                      << ")\n";
            return 1;
        }
    }
    auto removed = agent::remove_agent(agent, {.force = force, .remote = remote});
    if (!removed) {
        const auto& error = removed.error();
        using Kind = agent::RemovalError::Kind;
        if (error.kind == Kind::WouldLose) {
            std::cerr << "nuk: error: " << agent << " is kept: it has " << error.text << "; --force removes it anyway\n";
        } else if (error.kind == Kind::NoRemote) {
            std::cerr << "nuk: error: --remote: " << error.text << "\n";
        } else {
            std::cerr << "nuk: error: " << agent << ": " << error.text << "\n";
        }
        return 1;
    }
    if (auto problem = forget_last_used(agent)) std::cerr << "nuk: warning: " << *problem << "\n";
    if (!quiet()) std::cout << "removed " << agent << (remote ? " here and on the remote" : " here") << "\n";
    return 0;
}

int log(const std::string& agent, std::optional<std::size_t> max_count, bool as_json) {
    fs::path seed = nukery::seed_repo_dir();
    std::string branch = "refs/heads/" + branch_of(agent);
    if (!nukery::path_exists(seed / "HEAD") || !tracked::ref_commit(seed, branch)) {
        std::cerr << "nuk: error: agent " << agent << " has no commits on this machine (no branch " << branch_of(agent)
                  << "; nuk sync now --agent " << agent << " brings it from the remote)\n";
        return 1;
    }
    // A git that cannot answer at all (missing, hanging, a configuration it
    // cannot read) is told within the read limit, before the log's own.
    std::string where = git::path_text(seed);
    if (auto asked = git::run_git({"-C", where, "rev-parse", "--verify", "-q", branch}, std::nullopt, READ_LIMIT);
        !asked) {
        std::cerr << "nuk: error: git log failed: " << one_line(git::describe(asked.error())) << "\n";
        return 1;
    }
    // The agent's commits are those above the seed commit, where every
    // branch starts: it is left out here instead of by "--not", which would
    // have git walk the whole history before the first commit it prints.
    std::string seed_commit = tracked::ref_commit(seed, "refs/heads/main").value_or("");
    std::vector<std::string> args{"-C", where, "log", "-z", "--no-color", "--no-show-signature", "--no-decorate",
                                  "--no-mailmap", std::string(records::LOG_FORMAT)};
    if (max_count) args.push_back("--max-count=" + std::to_string(*max_count + 1));
    args.insert(args.end(), {branch, "--"});
    std::size_t shown = 0;
    bool first = true;
    records::LogReader reader([&](const records::CommitText& commit) {
        if (commit.commit == seed_commit || (max_count && shown == *max_count)) return;
        ++shown;
        if (as_json) {
            // The elements of one JSON array, printed as they come.
            std::string element = records::commit_json(commit).dump(2, ' ', false, records::json::error_handler_t::replace);
            std::cout << (first ? "[\n  " : ",\n  ") << records::indented(element, "  ");
        } else {
            // Entries are separated by a blank line.
            std::cout << (first ? "" : "\n") << records::commit_text(commit);
        }
        first = false;
    });
    // A reader of ours that has gone (a pipe into head) ends the log quietly.
    auto walked = git::stream_git(args, STREAM_LIMIT, [&](std::string_view piece) {
        reader.feed(piece);
        return static_cast<bool>(std::cout);
    });
    if (walked) reader.finish();
    if (as_json) std::cout << (first ? "[]\n" : "\n]\n");
    std::cout << std::flush;
    std::cout.clear();
    if (!walked) {
        std::cerr << "nuk: error: git log failed: " << one_line(git::describe(walked.error())) << "\n";
        return 1;
    }
    return 0;
}

}  // namespace qor::cli
