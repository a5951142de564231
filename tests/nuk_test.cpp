// The nuk command line: usage, and the silent paths of the sync subcommands.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include <qor/agent.hpp>
#include <qor/nukery.hpp>
#include <qor/text.hpp>
#include <qor/tracked/tracked.hpp>
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using qor::test::DataRoot;
using qor::test::run;

constexpr const char* kEvent = R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})";

bool single_line(const std::string& text) {
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

TEST(Nuk, HelpAndVersion) {
    for (const std::vector<std::string>& asked : {std::vector<std::string>{NUK_BIN, "--help"},
                                                  std::vector<std::string>{NUK_BIN},
                                                  std::vector<std::string>{NUK_BIN, "help"}}) {
        auto help = run(asked);
        EXPECT_EQ(help.code, 0);
        EXPECT_EQ(help.out.find("Usage: nuk [OPTIONS]"), help.out.find('\n') + 1) << help.out;
        // For people first, then for hooks and scripts; what nuk starts itself is not shown.
        EXPECT_LT(help.out.find("  commit "), help.out.find("Commands for hooks and scripts:\n")) << help.out;
        EXPECT_GT(help.out.find("  hook-prompt "), help.out.find("Commands for hooks and scripts:\n")) << help.out;
        EXPECT_EQ(help.out.find("sync-after-commit"), std::string::npos) << help.out;
    }
    auto one = run({NUK_BIN, "help", "sync", "now"});
    EXPECT_EQ(one.code, 0);
    EXPECT_NE(one.out.find("Usage: nuk sync now [OPTIONS]"), std::string::npos) << one.out;
    auto version = run({NUK_BIN, "--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("nuk ", 0), 0u) << version.out;
}

TEST(Nuk, UsageErrorsExitTwoWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        std::string names;  // a part of the line; empty: any one line
    };
    const std::vector<Case> cases = {
        {{"no-such-command"}, ""},
        {{"help", "no-such-command"}, "nuk: error: help: no command \"no-such-command\""},
        {{"worktree", "--agnet", "x"}, "nuk: error: unknown option \"--agnet\" for \"worktree\"; did you mean \"--agent\"?"},
        {{"sync", "now", "--agnet=x"}, "nuk: error: unknown option \"--agnet\" for \"sync now\"; did you mean \"--agent\"?"},
        {{"--verison"}, "nuk: error: unknown option \"--verison\"; did you mean \"--version\"?"},
        {{"sync-pull-async"}, ""},
        {{"sync-pull-async", "--agent"}, ""},
        {{"sync-pull-async", "--agent", "a b"}, ""},
        {{"sync-pull-async", "--agent", "../x"}, ""},
        {{"hook-prompt", "extra"}, "nuk: error: the following argument was not expected: extra"},
        {{"commit", "--agent", "pelk", "f.md"}, "nuk: error: --message is required"},
        // An empty value is a value, and an empty agent id names none.
        {{"commit", "--agent=", "-m", "x", "f.md"}, "nuk: error: --agent: the agent id is empty"},
        {{"commit", "--agent", "", "-m", "x", "f.md"}, "nuk: error: --agent: the agent id is empty"},
        {{"worktree", "--agent="}, "nuk: error: --agent: the agent id is empty"},
        {{"sync-pull-async", "--agent="}, "nuk: error: --agent: the agent id is empty"},
        {{"sync", "now", "--agent="}, "nuk: error: --agent: the agent id is empty"},
        {{"commit", "--agent", "pelk", "-m", "x", ""}, "nuk: error: commit: a FILE is empty"},
        {{"log", "--agent", "pelk", "-n", "-1"}, "nuk: error: --max-count: expected a whole number, 0 or more, not \"-1\""},
        {{"log", "--agent", "pelk", "--max-count=-1"}, "nuk: error: --max-count: expected a whole number"},
        {{"log", "--agent", "pelk", "--max-count="}, "nuk: error: --max-count: expected a whole number"},
        {{"log", "--agent", "pelk", "-n", "2x"}, "nuk: error: --max-count: expected a whole number"},
        {{"sync"}, "nuk: error: sync needs a command: enable, disable, now or status (see nuk help sync)"},
        {{"hook", "-v"}, "nuk: error: hook needs a command: install or uninstall (see nuk help hook)"},
        {{"sync", "now", "--agent"}, "nuk: error: --agent needs a value"},
        {{"agents", "-q", "-v"}, "nuk: error: --quiet and --verbose ask for opposites; give one of them"},
        {{"show"}, "nuk: error: --agent is required"},
        {{"show", "--agent", "pelk", "--", "-p"}, "nuk: error: show: \"-p\" names no commit"},
        {{"show", "--agent", "pelk", ""}, "nuk: error: show: \"\" names no commit"},
        {{"show", "--agent", "pelk", "HEAD", "../x.md"}, "nuk: error: show: FILE is a path relative to the agent's"},
        {{"show", "--agent", "pelk", "HEAD", "a/../../x.md"}, "nuk: error: show: FILE is a path relative"},
        {{"show", "--agent", "pelk", "HEAD", "/etc/passwd"}, "nuk: error: show: FILE is a path relative"},
        {{"show", "--agent", "pelk", "HEAD", "."}, "nuk: error: show: FILE is a path relative"},
        {{"grep"}, "nuk: error: pattern is required"},
        {{"grep", ""}, "nuk: error: grep: the PATTERN is empty"},
        {{"grep", "x", "--agent="}, "nuk: error: --agent: the agent id is empty"},
        {{"grep", "x", "--agent", "_x"}, "nuk: error: --agent: an agent id begins with a letter or a digit"},
    };
    DataRoot root;
    for (const auto& c : cases) {
        std::vector<std::string> argv{NUK_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto ran = run(argv, "");
        EXPECT_EQ(ran.code, 2) << ran.err;
        EXPECT_TRUE(single_line(ran.err)) << ran.err;
        EXPECT_EQ(ran.err.rfind(c.names, 0), 0u) << ran.err;
    }
    auto invalid = run({NUK_BIN, "sync-pull-async", "--agent", "a b"});
    EXPECT_EQ(invalid.err, "nuk: error: invalid id: a b (must match [A-Za-z0-9_-]+)\n");
    EXPECT_FALSE(fs::exists(root.path() / "psyches")) << "a usage error touches nothing";
}

// An empty message is a message: "--message=" takes no FILE for it.
// A message of nothing but white space is refused before anything is made;
// one that begins with a dash is a message, not an option.
TEST(Nuk, AnEmptyMessageIsRefusedAndADashIsAMessage) {
    DataRoot root;
    auto path = run({NUK_BIN, "worktree", "--agent", "pelk"});
    ASSERT_EQ(path.code, 0) << path.err;
    fs::path worktree(std::string(qor::text::trim(path.out)));
    qor::test::write_file(worktree / "f.md", "f\n");
    const std::string before = qor::test::git(worktree, {"rev-parse", "HEAD"});
    for (const char* blank : {"--message=", "--message= \n\t"}) {
        SCOPED_TRACE(blank);
        auto refused = run({NUK_BIN, "commit", "--agent", "pelk", blank, "f.md"});
        EXPECT_EQ(refused.code, 2);
        EXPECT_EQ(refused.err,
                  "nuk: error: commit: the message (-m) is empty; say in a few words what the files record\n");
    }
    EXPECT_EQ(qor::test::git(worktree, {"rev-parse", "HEAD"}), before);
    auto committed = run({NUK_BIN, "commit", "--agent", "pelk", "-m", "--- notes", "f.md"});
    EXPECT_EQ(committed.code, 0) << committed.err;
    EXPECT_EQ(qor::test::git(worktree, {"log", "-1", "--format=%s"}), "--- notes");
}

// A commit says what it recorded, or in a sentence why it recorded nothing.
TEST(Nuk, CommitSaysWhatItRecordedOrWhyNot) {
    DataRoot root;
    auto path = run({NUK_BIN, "worktree", "--agent", "pelk"});
    ASSERT_EQ(path.code, 0) << path.err;
    fs::path worktree(std::string(qor::text::trim(path.out)));
    const std::string where = qor::nukery::display_path(worktree);
    struct Step {
        std::vector<std::string> writes;  // files changed first
        std::vector<std::string> args;    // after "nuk commit --agent pelk -m step"
        int code;
        std::string out;  // "{head}": the short id of the commit made
        std::string err;
    };
    const std::vector<Step> steps = {
        {{"notes.md", "daemon.log"}, {"notes.md", "daemon.log"}, 0, "pelk: recorded {head} (notes.md, daemon.log)\n", ""},
        {{}, {"notes.md"}, 1, "", "nuk: error: commit: notes.md has no changes to record for pelk\n"},
        {{}, {"notes.md", "daemon.log"}, 1, "", "nuk: error: commit: notes.md, daemon.log have no changes to record for pelk\n"},
        {{"notes.md"}, {"notes.md", "x.md"}, 1, "", "nuk: error: commit: x.md is not in pelk's worktree (" + where + ")\n"},
        {{}, {"notes.md", "-q"}, 0, "", ""},
        {{"a.md", "b.md", "c.md", "d.md", "e.md", "f.md"}, {"a.md", "b.md", "c.md", "d.md", "e.md", "f.md", "notes.md"}, 0,
         "pelk: recorded {head} (a.md, b.md, c.md, d.md, e.md and 2 more)\n", ""},
        {{}, {"a.md", "b.md", "c.md", "d.md", "e.md", "f.md", "notes.md"}, 1, "",
         "nuk: error: commit: a.md, b.md, c.md and 4 more have no changes to record for pelk\n"},
        // Every file that changed or is new, and only those.
        {{"notes.md", "new.md"}, {"--all"}, 0, "pelk: recorded {head} (new.md, notes.md)\n", ""},
        {{}, {"--all"}, 1, "", "nuk: error: commit: nothing in pelk's worktree has changes to record\n"},
        {{"notes.md"}, {"--all", "notes.md"}, 2, "",
         "nuk: error: commit: name the FILEs to commit, or --all for every changed file, not both (see nuk help "
         "commit)\n"},
    };
    for (const auto& step : steps) {
        std::vector<std::string> argv{NUK_BIN, "commit", "--agent", "pelk", "-m", "step"};
        argv.insert(argv.end(), step.args.begin(), step.args.end());
        SCOPED_TRACE(argv.back());
        const std::string before = qor::test::git(worktree, {"rev-parse", "HEAD"});
        for (const auto& file : step.writes) qor::test::write_file(worktree / file, file + before + "\n");
        auto ran = run(argv);
        EXPECT_EQ(ran.code, step.code) << ran.err;
        std::string out = step.out;
        if (auto at = out.find("{head}"); at != std::string::npos) {
            out.replace(at, 6, qor::test::git(worktree, {"rev-parse", "--short=7", "HEAD"}));
        }
        EXPECT_EQ(ran.out, out);
        EXPECT_EQ(ran.err, step.err);
        EXPECT_EQ(qor::test::git(worktree, {"rev-parse", "HEAD"}) != before, step.code == 0);
    }
}

// Writes the files into the agent's worktree (made first) and commits them
// with nuk; the commit's id.
std::string commit_files(const std::string& agent, const std::vector<std::pair<std::string, std::string>>& files,
                         const std::vector<std::string>& removed = {}) {
    auto path = run({NUK_BIN, "worktree", "--agent", agent});
    EXPECT_EQ(path.code, 0) << path.err;
    fs::path worktree(std::string(qor::text::trim(path.out)));
    std::vector<std::string> argv{NUK_BIN, "commit", "--agent", agent, "-m", "notes of " + agent};
    for (const auto& [name, bytes] : files) {
        qor::test::write_file(worktree / name, bytes);
        argv.push_back(name);
    }
    for (const auto& name : removed) {
        fs::remove(worktree / name);
        argv.push_back(name);
    }
    auto committed = run(argv);
    EXPECT_EQ(committed.code, 0) << committed.err;
    return qor::test::git(worktree, {"rev-parse", "HEAD"});
}

struct Expected {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
};

void expect_each(const std::vector<std::string>& command, const std::vector<Expected>& cases) {
    for (const auto& c : cases) {
        std::vector<std::string> argv{NUK_BIN};
        argv.insert(argv.end(), command.begin(), command.end());
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const auto& word : c.args) shown += "[" + word + "]";
        SCOPED_TRACE(shown);
        auto ran = run(argv);
        EXPECT_EQ(ran.code, c.code) << ran.err;
        EXPECT_EQ(ran.out, c.out);
        EXPECT_EQ(ran.err, c.err);
    }
}

// nuk show: a commit of the agent's, as nuk log writes it, with the files it
// changed; or a file's bytes as a commit holds it. Read from the branch, so
// also without the worktree.
TEST(Nuk, ShowPrintsACommitOrAFileAsTheCommitHoldsIt) {
    DataRoot root;
    const std::string bytes("\0\xff\r\nraw", 7);
    const std::string first = commit_files("pelk", {{"notes.md", "one\n"}, {"daemon.log", "log\n"}});
    const std::string second = commit_files("pelk", {{"notes.md", "two\n"}, {"data.bin", bytes}}, {"daemon.log"});
    const std::string other = commit_files("rune", {{"r.md", "r\n"}});
    // The commits as nuk log writes them.
    const std::string latest = run({NUK_BIN, "log", "--agent", "pelk", "-n", "1"}).out;
    const std::string earlier = run({NUK_BIN, "log", "--agent", "pelk"}).out.substr(latest.size() + 1);
    ASSERT_EQ(latest.rfind("commit " + second + "\n", 0), 0u) << latest;
    ASSERT_EQ(earlier.rfind("commit " + first + "\n", 0), 0u) << earlier;
    const std::vector<Expected> cases = {
        {{}, 0, latest + "\nremoved  daemon.log\nadded    data.bin\nchanged  notes.md\n", ""},
        {{first.substr(0, 7)}, 0, earlier + "\nadded    daemon.log\nadded    notes.md\n", ""},
        {{first, "notes.md"}, 0, "one\n", ""},
        {{"HEAD", "./notes.md"}, 0, "two\n", ""},
        {{"HEAD~1", "daemon.log"}, 0, "log\n", ""},
        {{second.substr(0, 10), "data.bin"}, 0, bytes, ""},
        {{"1234567"}, 1, "", "nuk: error: show: pelk has no commit 1234567 (nuk log --agent pelk lists them)\n"},
        // Another agent's commit, and the seed commit every branch starts from.
        {{other.substr(0, 7), "r.md"}, 1, "",
         "nuk: error: show: pelk has no commit " + other.substr(0, 7) + " (nuk log --agent pelk lists them)\n"},
        {{"HEAD~2"}, 1, "", "nuk: error: show: pelk has no commit HEAD~2 (nuk log --agent pelk lists them)\n"},
        {{"notes.md"}, 1, "",
         "nuk: error: show: pelk has no commit notes.md (nuk log --agent pelk lists them; the latest notes.md is: "
         "nuk show --agent pelk HEAD notes.md)\n"},
        {{"HEAD", "daemon.log"}, 1, "",
         "nuk: error: show: daemon.log is not in pelk's commit " + second.substr(0, 7) +
             " (it holds: data.bin, notes.md)\n"},
    };
    expect_each({"show", "--agent", "pelk"}, cases);
    qor::test::remove_tree(qor::nukery::agent_worktree_dir("pelk"));
    expect_each({"show", "--agent", "pelk"}, {{{"HEAD", "notes.md"}, 0, "two\n", ""}});
    expect_each({"show"}, {{{"--agent", "pelkk"},
                            1,
                            "",
                            "nuk: error: no agent pelkk here; did you mean pelk? (nuk worktree --agent pelkk makes a "
                            "new one)\n"}});
}

// nuk grep: what every agent (or one) committed, never what is only in a
// worktree; grep's exit status.
TEST(Nuk, GrepSearchesWhatTheAgentsCommitted) {
    DataRoot root;
    commit_files("pelk", {{"notes.md", "Build flags: -O2\nnothing\n"},
                          {"odd name.md", "build again\n"},
                          {"data.bin", std::string("Build\0", 6)}});
    commit_files("rune", {{"r.md", "BUILD\n"}});
    ASSERT_EQ(run({NUK_BIN, "worktree", "--agent", "empty"}).code, 0);
    qor::test::write_file(qor::nukery::agent_worktree_dir("pelk") / "notes.md", "uncommitted build\n");
    const std::vector<Expected> cases = {
        {{"Build"}, 0, "pelk:notes.md:1:Build flags: -O2\n", ""},
        {{"-i", "build"}, 0, "pelk:notes.md:1:Build flags: -O2\npelk:odd name.md:1:build again\nrune:r.md:1:BUILD\n", ""},
        {{"build", "-i", "--agent", "rune"}, 0, "rune:r.md:1:BUILD\n", ""},
        {{"-E", "^b.*n$"}, 0, "pelk:odd name.md:1:build again\n", ""},
        {{"--", "-O2"}, 0, "pelk:notes.md:1:Build flags: -O2\n", ""},
        // The text as it is, not a pattern; not what is only in the worktree.
        {{"b.*n"}, 1, "", ""},
        {{"uncommitted"}, 1, "", ""},
        {{"--agent", "empty", "Build"}, 1, "", ""},
        {{"--agent", "pelkk", "Build"}, 2, "",
         "nuk: error: no agent pelkk here; did you mean pelk? (nuk worktree --agent pelkk makes a new one)\n"},
    };
    expect_each({"grep"}, cases);
    auto refused = run({NUK_BIN, "grep", "-E", "("});
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(single_line(refused.err)) << refused.err;
    EXPECT_EQ(refused.err.rfind("nuk: error: grep: ", 0), 0u) << refused.err;
}

// --quiet leaves the answer alone; --verbose adds each git nuk runs, with
// its time and exit status, credentials hidden. Either goes before or after
// the command's name.
TEST(Nuk, QuietKeepsTheAnswerAndVerboseShowsEachGit) {
    DataRoot root;
    auto made = run({NUK_BIN, "-q", "worktree", "--agent", "pelk"});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(fs::path(std::string(qor::text::trim(made.out))), root.path() / "psyches" / "tracked" / "agents" / "pelk");
    qor::test::write_file(root.path() / "psyches" / "tracked" / "agents" / "pelk" / "notes.md", "x\n");
    auto quiet = run({NUK_BIN, "commit", "--agent", "pelk", "-m", "x", "notes.md", "--quiet"});
    EXPECT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");

    auto verbose = run({NUK_BIN, "agents", "--verbose"});
    EXPECT_EQ(verbose.code, 0) << verbose.err;
    EXPECT_EQ(verbose.out.rfind("pelk  ", 0), 0u) << verbose.out;
    EXPECT_NE(verbose.err.find("nuk: git -C "), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find(" for-each-ref "), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find(" ms, exit 0)\n"), std::string::npos) << verbose.err;
#ifndef _WIN32
    // A remote that refuses the connection, its password in the URL.
    auto refused = run({NUK_BIN, "-v", "sync", "enable", "http://me:s3cret@127.0.0.1:1/memory.git"});
    EXPECT_NE(refused.code, 0);
    EXPECT_NE(refused.err.find("ls-remote"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("exit 128)"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("s3cret"), std::string::npos) << refused.err;
#endif
}

TEST(Nuk, SilentWhileSyncIsNotEnabled) {
    for (auto state : {qor::nukery::SyncState::Unset, qor::nukery::SyncState::Declined,
                       qor::nukery::SyncState::RemindLater, qor::nukery::SyncState::Failing}) {
        DataRoot root;
        if (state != qor::nukery::SyncState::Unset) {
            qor::nukery::SyncSettings settings;
            settings.state = state;
            ASSERT_TRUE(qor::nukery::save_sync_settings(settings));
        }
        auto before = fs::exists(qor::nukery::settings_path())
                          ? qor::test::read_file(qor::nukery::settings_path())
                          : "";
        auto pull = run({NUK_BIN, "sync-pull-async", "--agent", "pelk"});
        auto hook = run({NUK_BIN, "hook-prompt"}, kEvent);
        for (const auto& ran : {pull, hook}) {
            EXPECT_EQ(ran.code, 0);
            EXPECT_EQ(ran.out, "");
            EXPECT_EQ(ran.err, "");
        }
        auto after = fs::exists(qor::nukery::settings_path())
                         ? qor::test::read_file(qor::nukery::settings_path())
                         : "";
        EXPECT_EQ(after, before);
        EXPECT_FALSE(fs::exists(root.path() / "psyches"));
    }
}

TEST(Nuk, MalformedEventGetsOneWarningAndExitZero) {
    DataRoot root;
    const std::string oversized = "{\"prompt\":\"" + std::string(std::size_t{1024} * 1024, 'x') + "\"}";
    for (const std::string& event : {std::string("not json"), std::string("[1,2]"),
                                     std::string(""), std::string("\"text\""), oversized}) {
        auto ran = run({NUK_BIN, "hook-prompt"}, event);
        EXPECT_EQ(ran.code, 0);
        EXPECT_TRUE(single_line(ran.err)) << ran.err;
        EXPECT_EQ(ran.err.rfind("WARNING: ", 0), 0u) << ran.err;
        for (const char* marker : {"sync-pull", "fetch origin", "rebase", "push origin",
                                   "git fetch", "git push", "remote-404", "FAILING"}) {
            EXPECT_EQ(ran.err.find(marker), std::string::npos) << ran.err;
        }
    }
}

TEST(Nuk, FatalDataRootErrorExitsOneButTheHostsCommandsWarnAndExitZero) {
    qor::test::TempDir dir;
    qor::test::write_file(dir / "file", "x");
    struct Case {
        std::string home;
        std::string reason;
    };
    std::vector<Case> cases{{(dir / "file" / "sub").string(), "Not a directory"}};
#ifndef _WIN32
    // Nobody, root included, creates a directory in /proc.
    cases.push_back({"/proc/nuk-no-such-dir/qor", "No such file or directory"});
#endif
    for (const auto& [home, reason] : cases) {
        SCOPED_TRACE(home);
        std::vector<std::pair<std::string, std::optional<std::string>>> env{{"QOR_HOME", home}};
        auto worktree = run({NUK_BIN, "worktree", "--agent", "pelk"}, std::nullopt, env);
        EXPECT_EQ(worktree.code, 1);
        EXPECT_EQ(worktree.err, "nuk: error: Failed to create QOR_HOME directory: " + reason + "\n");
        auto pull = run({NUK_BIN, "sync-pull-async", "--agent", "pelk"}, std::nullopt, env);
        EXPECT_EQ(pull.code, 0);
        EXPECT_EQ(pull.out, "");
        EXPECT_EQ(pull.err, "WARNING: sync-pull-async: Failed to create QOR_HOME directory: " + reason + "\n");
        auto hook = run({NUK_BIN, "hook-prompt"}, kEvent, env);
        EXPECT_EQ(hook.code, 0);
        EXPECT_EQ(hook.out, "");
        EXPECT_EQ(hook.err, "WARNING: hook-prompt: Failed to create QOR_HOME directory: " + reason + "\n");
    }
}

// nuk worktree prints a path only where git can work.
TEST(Nuk, AWorktreeGitCannotReadIsAnErrorNotAPath) {
    DataRoot root;
    auto made = run({NUK_BIN, "worktree", "--agent", "pelk"});
    ASSERT_EQ(made.code, 0) << made.err;
    fs::path entry = qor::nukery::seed_repo_dir() / ".git" / "worktrees" / "pelk";
    if (!fs::exists(entry)) entry = qor::nukery::seed_repo_dir() / "worktrees" / "pelk";
    ASSERT_TRUE(fs::exists(entry / "HEAD"));
    qor::test::write_file(entry / "HEAD", "ref: refs/heads/a-pelk\n");
    qor::test::write_file(entry / "index", "not an index");
    auto broken = run({NUK_BIN, "worktree", "--agent", "pelk"});
    EXPECT_EQ(broken.code, 1);
    EXPECT_EQ(broken.out, "");
    EXPECT_EQ(broken.err.rfind("nuk: error: git cannot read the worktree of pelk (", 0), 0u) << broken.err;
}

#ifndef _WIN32
// The hook names the very program that installed it, or nothing is written.
TEST(Nuk, TheHookNamesNuksOwnPathOrNothing) {
    DataRoot root;
    qor::test::TempDir dir;
    const std::string event = kEvent;
    for (const std::string& place : {std::string("a\\b"), std::string("caf\xe9")}) {
        SCOPED_TRACE(place);
        fs::path copy = dir / place / "nuk";
        fs::create_directories(copy.parent_path());
        fs::copy_file(NUK_BIN, copy);
        fs::path settings = dir / (place == "a\\b" ? "backslash.json" : "latin1.json");
        auto installed = run({copy.string(), "hook", "install", "--settings", settings.string()});
        if (place == "a\\b") {
            ASSERT_EQ(installed.code, 0) << installed.err;
            auto command = nlohmann::json::parse(qor::test::read_file(settings))["hooks"]["UserPromptSubmit"][0]["hooks"][0]
                               ["command"].get<std::string>();
            EXPECT_EQ(command, "'" + copy.string() + "' hook-prompt");
            // The shell the host runs it with finds the program.
            auto hooked = run({"/bin/sh", "-c", command}, event);
            EXPECT_EQ(hooked.code, 0) << hooked.err;
            EXPECT_EQ(hooked.out + hooked.err, "");
        } else {
            EXPECT_EQ(installed.code, 1);
            EXPECT_NE(installed.err.find("is not UTF-8 text"), std::string::npos) << installed.err;
            EXPECT_FALSE(fs::exists(settings));
        }
    }
}
#endif

#ifndef _WIN32
// Modes, chmod and a writer in place: what a POSIX home does.
// The assistant's settings keep their mode and every byte beside the hook,
// a file beside them named as an editor's leftover is not touched, and a
// host that rewrites the file in place while nuk edits it never loses a
// member to it.
TEST(Nuk, TheAssistantsSettingsAreEditedAndNothingElse) {
    DataRoot root;
    qor::test::TempDir home;
    qor::test::EnvGuard home_guard("HOME", home.path().string());
    fs::path settings = home.path() / ".claude" / "settings.json";
    fs::create_directories(settings.parent_path());
    const std::string host = "{\n    \"env\": {\"API_TOKEN\": \"t\"},\n    \"big\": 123456789012345678901234567890\n}\n";
    qor::test::write_file(settings, host);
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
    qor::test::write_file(settings.string() + ".tmp", "the user's");
    auto installed = run({NUK_BIN, "hook", "install"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    EXPECT_EQ(fs::status(settings).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(qor::test::read_file(settings.string() + ".tmp"), "the user's");
    std::string text = qor::test::read_file(settings);
    EXPECT_EQ(text.rfind(host.substr(0, host.size() - 3), 0), 0u) << text;
    EXPECT_EQ(run({NUK_BIN, "hook", "uninstall", "-q"}).out, "");

    // The host writes its file in place now and then: truncated, a moment
    // empty, then whole. Each of its writes first reads what is there.
    std::atomic<bool> done{false};
    std::atomic<int> clobbered{0};
    std::thread writer([&] {
        while (!done) {
            std::string seen = qor::test::read_file(settings);
            if (seen.find("API_TOKEN") == std::string::npos) ++clobbered;
            FILE* file = std::fopen(settings.c_str(), "w");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::fputs(host.c_str(), file);
            std::fclose(file);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    int added = 0;
    for (int i = 0; i < 20; ++i) {
        auto edited = run({NUK_BIN, "hook", i % 2 == 0 ? "install" : "uninstall"});
        added += edited.code == 0 ? 1 : 0;
        EXPECT_TRUE(edited.code == 0 || edited.err.find("kept changing") != std::string::npos) << edited.err;
    }
    done = true;
    writer.join();
    EXPECT_EQ(clobbered, 0);
    EXPECT_GT(added, 0);
}

// nuk doctor: each problem on its check's line with what to do, exit 1;
// nothing wrong, exit 0 and the same facts as JSON.
TEST(Nuk, DoctorNamesEachProblemWithWhatToDo) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& home, const fs::path& data)> make;
        std::string line;  // the start of the problem's line
        std::string fix;   // in its "what to do"
    };
    auto hooked = [](const fs::path& home, const std::string& command) {
        qor::test::write_file(home / ".claude" / "settings.json",
                              nlohmann::json{{"hooks", {{"UserPromptSubmit", {{{"hooks", {{{"type", "command"},
                                                                                              {"command", command}}}}}}}}}}
                                  .dump());
    };
    auto enabled = [](const fs::path& data, const fs::path& remote, const std::string& more) {
        qor::test::write_file(data / "settings.json", R"({"sync": {"state": "enabled", "remote_url": )" +
                                                          nlohmann::json(remote.string()).dump() + more + "}}");
    };
    const Case cases[] = {
        {"no hook", [](const fs::path&, const fs::path&) {}, "PROBLEM  hook: ", "nuk hook install"},
        {"another nuk's hook", [&](const fs::path& home, const fs::path&) { hooked(home, "/opt/old/nuk hook-prompt"); },
         "PROBLEM  hook: ", "nuk hook install"},
        {"a data root others read",
         [](const fs::path&, const fs::path& data) { fs::permissions(data, fs::perms::group_read | fs::perms::others_read,
                                                                     fs::perm_options::add); },
         "PROBLEM  data root: ", "chmod 700 "},
        {"a remote that is gone",
         [&](const fs::path& home, const fs::path& data) { enabled(data, home / "gone.git", ""); },
         "PROBLEM  remote: ", "check the URL"},
        {"a back-off",
         [&](const fs::path& home, const fs::path& data) {
             qor::test::git(home, {"init", "-q", "--bare", (home / "remote.git").string()});
             enabled(data, home / "remote.git",
                     R"(, "consecutive_failures": 2, "last_failure_reason": "remote-404", "last_failure_ts": "2026-12-17T02:00:03Z")");
         },
         "PROBLEM  back-off: the last 2 syncs failed (the remote repository was not found)", "check the remote's URL"},
        {"a lock git left",
         [](const fs::path&, const fs::path& data) {
             fs::path lock = data / "psyches" / "tracked" / "seed" / "packed-refs.lock";
             qor::test::write_file(lock, "");
             fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::hours(2));
         },
         "PROBLEM  locks: left for over an hour: ", "the next sync removes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qor::test::TempDir home;
        fs::path data = home.path() / "data";
        std::vector<std::pair<std::string, std::optional<std::string>>> env{{"HOME", home.path().string()},
                                                                            {"QOR_HOME", data.string()}};
        ASSERT_EQ(run({NUK_BIN, "worktree", "--agent", "pelk"}, std::nullopt, env).code, 0);
        if (std::string(c.name) != "no hook") {
            ASSERT_EQ(run({NUK_BIN, "hook", "install"}, std::nullopt, env).code, 0);
        }
        c.make(home.path(), data);
        auto doctor = run({NUK_BIN, "doctor"}, std::nullopt, env);
        EXPECT_EQ(doctor.code, 1) << doctor.out << doctor.err;
        auto at = doctor.out.find("\n" + c.line);
        ASSERT_NE(at, std::string::npos) << doctor.out;
        std::string line = doctor.out.substr(at + 1, doctor.out.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find("; what to do: " + c.fix), std::string::npos) << line;
        EXPECT_TRUE(doctor.out.ends_with("1 problem found\n")) << doctor.out;
    }

    qor::test::TempDir home;
    fs::path data = home.path() / "data";
    std::vector<std::pair<std::string, std::optional<std::string>>> env{{"HOME", home.path().string()},
                                                                        {"QOR_HOME", data.string()}};
    qor::test::git(home.path(), {"init", "-q", "--bare", (home.path() / "remote.git").string()});
    ASSERT_EQ(run({NUK_BIN, "hook", "install"}, std::nullopt, env).code, 0);
    ASSERT_EQ(run({NUK_BIN, "sync", "enable", (home.path() / "remote.git").string()}, std::nullopt, env).code, 0);
    auto fine = run({NUK_BIN, "doctor"}, std::nullopt, env);
    EXPECT_EQ(fine.code, 0) << fine.out;
    EXPECT_TRUE(fine.out.ends_with("no problem found\n")) << fine.out;
    EXPECT_EQ(run({NUK_BIN, "doctor", "-q"}, std::nullopt, env).out, "");
    auto report = nlohmann::json::parse(run({NUK_BIN, "doctor", "--json"}, std::nullopt, env).out);
    EXPECT_EQ(report["problems"], 0);
    std::vector<std::string> names;
    for (const auto& check : report["checks"]) names.push_back(check["check"]);
    EXPECT_EQ(names, (std::vector<std::string>{"git", "data root", "hook", "remote", "back-off", "agents", "damage",
                                               "locks", "disk"}));
}

#endif

// Signals: what the POSIX build promises. Windows has no counterpart that
// Wine delivers to a console program started without a console.
#ifndef _WIN32
TEST(Nuk, TerminatingNukEndsTheGitItWaitsFor) {
    DataRoot root;
    qor::nukery::SyncSettings settings;
    settings.state = qor::nukery::SyncState::Enabled;
    settings.remote_url = "/nowhere";
    ASSERT_TRUE(qor::nukery::save_sync_settings(settings));
    ASSERT_TRUE(qor::agent::ensure_agent_worktree("pelk"));
    auto pid_file = root.path() / "git.pid";
    qor::test::FakeGit hanging("echo $$ > '" + pid_file.string() + "'\nexec sleep 30");

    // SIGKILL leaves nuk no time to act: the child asked for the
    // parent-death signal when it started.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove(pid_file);
        pid_t nuk = ::fork();
        ASSERT_GE(nuk, 0);
        if (nuk == 0) {
            ::execl(NUK_BIN, NUK_BIN, "sync-pull", "--agent", "pelk", nullptr);
            ::_exit(127);
        }
        std::string git_pid;
        for (int i = 0; i < 200 && git_pid.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            if (fs::exists(pid_file)) git_pid = std::string(qor::text::trim(qor::test::read_file(pid_file)));
        }
        ASSERT_FALSE(git_pid.empty()) << "git never started";
        ::kill(nuk, sig);
        int status = 0;
        ::waitpid(nuk, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
        // The git child is gone (a zombie until init reaps it counts as gone).
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            std::string stat = qor::test::read_file("/proc/" + git_pid + "/stat");
            gone = stat.empty() || stat.find(") Z ") != std::string::npos;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone);
    }
}

TEST(Nuk, ADataRootThatIsNotUtf8IsUsedAsItIs) {
    qor::test::TempDir dir;
    const std::string root = dir.path().string() + "/q\xff\xfe";
    std::vector<std::pair<std::string, std::optional<std::string>>> env{
        {"QOR_HOME", root}, {"HOME", (dir / "home").string()}, {"XDG_DATA_HOME", std::nullopt}};
    auto worktree = run({NUK_BIN, "worktree", "--agent", "pelk"}, std::nullopt, env);
    EXPECT_EQ(worktree.code, 0) << worktree.err;
    EXPECT_EQ(worktree.out, root + "/psyches/tracked/agents/pelk\n");
    qor::test::write_file(fs::path(root) / "psyches" / "tracked" / "agents" / "pelk" / "n.md", "n\n");
    auto committed = run({NUK_BIN, "commit", "--agent", "pelk", "-m", "kept", "n.md"}, std::nullopt, env);
    EXPECT_EQ(committed.code, 0) << committed.err;
    auto log = run({NUK_BIN, "log", "--agent", "pelk"}, std::nullopt, env);
    EXPECT_EQ(log.code, 0) << log.err;
    EXPECT_NE(log.out.find("\n    kept\n"), std::string::npos) << log.out;
    EXPECT_FALSE(fs::exists(dir / "home")) << "the default data root was used";
}

TEST(Nuk, AnInheritedIgnoredSigchldDoesNotBreakGit) {
    DataRoot root;
    // An ignored signal stays ignored across exec.
    auto ran = qor::test::run({"/bin/sh", "-c", "trap '' CHLD; exec \"$0\" worktree --agent pelk", NUK_BIN});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(fs::exists(qor::nukery::agent_worktree_dir("pelk") / ".git"));
}

#endif

}  // namespace
