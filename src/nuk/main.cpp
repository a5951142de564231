// nuk: the tool's command line, a thin layer over the library.
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "hook.hpp"
#include "nukery.hpp"
#include "process.hpp"
#include "sync.hpp"
#include "text.hpp"
#include "tracked/error.hpp"
#include "tracked/timestamp.hpp"
#include "tracked/tracked.hpp"

namespace {

namespace fs = std::filesystem;
using qor::nukery::SyncSettings;

// Sync may run now: the state is Enabled and no retry time lies ahead.
bool sync_due() {
    SyncSettings settings = qor::nukery::load_sync_settings();
    return qor::sync::gate_open(settings) &&
           !qor::sync::in_backoff(settings, qor::tracked::now_timestamp());
}

// Starts "nuk ARGS..." detached, when sync may run now; silent on failure.
void start_detached_sync(std::vector<std::string> args) {
    if (!sync_due()) return;
    auto self = qor::process::self_executable();
    if (!self) return;
    (void)qor::process::spawn_detached(
        {.program = *self, .args = std::move(args), .env = {}, .clear_env = false});
}

int sync_pull_async(const std::string& agent) {
    if (!sync_due()) return 0;
    fs::path worktree = qor::nukery::agent_worktree_dir(agent);
    if (!qor::tracked::is_provisioned(worktree)) return 0;
    qor::sync::pull_rebase(qor::nukery::worktree_branch(qor::nukery::WorktreeKind::Agent, agent),
                           worktree);
    return 0;
}

// The hook event from standard input: read until its first complete JSON
// object or array has arrived, more than `limit` bytes have (so that an
// oversized event can be told apart), the input ends, or nothing arrives for
// a moment. A host that keeps standard input open never holds the prompt.
std::string read_event(std::size_t limit) {
    // A busy host may be slow to start writing; once it has, a pause this
    // long means it is done.
    constexpr int kFirstByteMs = 2000;
    constexpr int kIdleMs = 500;
    std::string data;
    char buffer[65536];
    while (data.size() <= limit) {
        pollfd input{0, POLLIN, 0};
        int ready = ::poll(&input, 1, data.empty() ? kFirstByteMs : kIdleMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = ::read(0, buffer, std::min(sizeof buffer, limit + 1 - data.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (auto end = qor::text::json_value_end(data)) {
            data.resize(*end);
            break;
        }
    }
    return data;
}

// The agent the host used last, from HOME/.claude/LIVE_AGENT_IDS.json.
std::optional<std::string> last_used_agent() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    auto live = qor::nukery::read_whole_file(fs::path(home) / ".claude" / "LIVE_AGENT_IDS.json");
    if (!live) return std::nullopt;
    return qor::hook::last_used_agent(*live);
}

int hook_prompt() {
    switch (qor::hook::check_event(read_event(qor::hook::MAX_EVENT_BYTES))) {
        case qor::hook::EventCheck::Object: break;
        case qor::hook::EventCheck::TooLarge:
            std::fputs("WARNING: hook-prompt: event on standard input is larger than 1 MiB; ignored\n",
                       stderr);
            return 0;
        case qor::hook::EventCheck::NotObject:
            std::fputs("WARNING: hook-prompt: event on standard input is not a JSON object; ignored\n",
                       stderr);
            return 0;
    }
    if (!sync_due()) return 0;
    auto agent = last_used_agent();
    if (!agent) return 0;
    // Fire and forget: the user's prompt must never wait for a pull.
    start_detached_sync({"sync-pull-async", "--agent", *agent});
    return 0;
}

int worktree(const std::string& agent) {
    auto path = qor::tracked::ensure_agent_worktree(agent);
    if (!path) {
        std::cerr << "nuk: " << path.error().message() << "\n";
        return 1;
    }
    std::cout << path->string() << "\n";
    return 0;
}

int commit(const std::string& agent, const std::string& message,
           const std::vector<std::string>& files) {
    // Provisioning without wiring origin: the detached sync sets origin
    // before it fetches, so the commit itself never waits for that.
    auto worktree = qor::tracked::ensure_worktree(qor::nukery::WorktreeKind::Agent, agent);
    auto committed =
        worktree ? qor::tracked::commit_in_worktree(*worktree, files, message, false,
                                                    qor::tracked::PAYLOAD_GIT_LIMIT)
                 : qor::tracked::Result<void>(std::unexpected(worktree.error()));
    if (!committed) {
        // One line, whatever git printed; git's refusal to commit nothing
        // comes with an empty standard error.
        const auto& error = committed.error();
        std::string reason = error.message();
        if (error.kind == qor::tracked::TrackedErrorKind::GitFailed &&
            qor::text::trim(error.text).empty()) {
            reason += "nothing to commit";
        }
        auto end = reason.find_last_not_of(" \n\r\t");
        reason.erase(end == std::string::npos ? 0 : end + 1);
        for (char& c : reason) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        std::cerr << "nuk: " << reason << "\n";
        return 1;
    }
    // The commit is made: the pull and the push go on without the caller.
    start_detached_sync({"sync-after-commit", "--agent", agent});
    return 0;
}

int sync_after_commit(const std::string& agent) {
    fs::path worktree = qor::nukery::agent_worktree_dir(agent);
    if (!qor::tracked::is_provisioned(worktree)) return 0;
    qor::sync::sync_after_commit(qor::nukery::worktree_branch(qor::nukery::WorktreeKind::Agent, agent),
                                 worktree);
    return 0;
}

int sync_status() {
    std::cout << qor::nukery::render_sync_settings(qor::nukery::load_sync_settings()) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qor::process::restore_default_sigchld();
    qor::process::forward_termination_signals();

    CLI::App app{"nuk: persistent memory for coding agents"};
    app.set_version_flag("--version", std::string("nuk ") + QOR_VERSION);
    app.require_subcommand(1);

    std::string agent;
    auto* pull = app.add_subcommand("sync-pull-async", "Pull the agent's branch from origin");
    pull->add_option("--agent", agent, "Agent id")->required();
    auto* hook = app.add_subcommand("hook-prompt", "Handle the host's prompt-submit hook event");
    auto* show_worktree = app.add_subcommand("worktree", "Print the agent's worktree path");
    show_worktree->add_option("--agent", agent, "Agent id")->required();
    std::string message;
    std::vector<std::string> files;
    auto* commit_cmd = app.add_subcommand("commit", "Commit payload files of the agent's worktree");
    commit_cmd->add_option("--agent", agent, "Agent id")->required();
    commit_cmd->add_option("-m,--message", message, "Commit message");
    commit_cmd->add_option("files", files, "Files, relative to the worktree")->required();
    auto* status = app.add_subcommand("sync-status", "Print the sync record as JSON");
    // Started detached by "commit"; not for people.
    auto* after_commit = app.add_subcommand("sync-after-commit", "Pull and push the agent's branch");
    after_commit->add_option("--agent", agent, "Agent id")->required();
    after_commit->group("");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "nuk: " << e.what() << " (see nuk --help)\n";
        return 2;
    }

    bool takes_agent = pull->parsed() || show_worktree->parsed() || commit_cmd->parsed() ||
                       after_commit->parsed();
    if (takes_agent && !qor::tracked::is_valid_id(agent)) {
        std::cerr << "nuk: " << qor::tracked::invalid_id(agent).message() << "\n";
        return 2;
    }

    try {
        if (pull->parsed()) return sync_pull_async(agent);
        if (hook->parsed()) return hook_prompt();
        if (show_worktree->parsed()) return worktree(agent);
        if (commit_cmd->parsed()) return commit(agent, message, files);
        if (status->parsed()) return sync_status();
        if (after_commit->parsed()) return sync_after_commit(agent);
    } catch (const qor::nukery::FatalError& e) {
        // The prompt hook must never block the user's prompt; the detached
        // sync has no one to tell.
        for (const auto* quiet : {hook, after_commit}) {
            if (quiet->parsed()) {
                std::cerr << "WARNING: " << quiet->get_name() << ": " << e.what() << "\n";
                return 0;
            }
        }
        std::cerr << "nuk: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
