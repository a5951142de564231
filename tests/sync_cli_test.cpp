// The sync commands people run (nuk sync enable, disable, now, status), the
// agents and their log, and usage errors, against the real git and bare
// remotes in temporary directories. Each machine is a data root of its own.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <qor/git.hpp>
#include <qor/nukery.hpp>
#include <qor/sync_report.hpp>
#include "file_lock.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using qor::test::git;
using qor::test::read_file;
using qor::test::Ran;
using qor::test::TempDir;
using qor::test::write_file;

// A data root run through nuk.
class Machine {
public:
    Ran nuk(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
            std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
        args.insert(args.begin(), NUK_BIN);
        env.insert(env.end(), env_.begin(), env_.end());
        env.emplace_back("QOR_HOME", root_.path().string());
        env.emplace_back("HOME", home_.path().string());
        return qor::test::run(args, std::move(input), std::move(env));
    }
    // A shell script with this machine's data root, "$0" being nuk.
    Ran nuk_in_shell(const std::string& script) const {
        return qor::test::run({"/bin/sh", "-c", script, NUK_BIN}, std::nullopt,
                              {{"QOR_HOME", root_.path().string()}, {"HOME", home_.path().string()}});
    }
    fs::path settings() const { return root_.path() / "settings.json"; }
    fs::path root() const { return root_.path(); }
    fs::path home() const { return home_.path(); }
    fs::path tracked() const { return root_.path() / "psyches" / "tracked"; }
    fs::path worktree(const std::string& agent) const { return tracked() / "agents" / agent; }

    // Writes a note into the agent's worktree and commits it with nuk.
    Ran note(const std::string& agent, const std::string& name, const std::string& text) const {
        auto path = nuk({"worktree", "--agent", agent});
        EXPECT_EQ(path.code, 0) << path.err;
        write_file(worktree(agent) / name, text);
        return nuk({"commit", "--agent", agent, "-m", name, name});
    }

    // Writes a note and commits it with git itself: no sync starts.
    void commit_with_git(const std::string& agent, const std::string& name, const std::string& text) const {
        write_file(worktree(agent) / name, text);
        git(worktree(agent), {"add", name});
        git(worktree(agent), {"commit", "-q", "-m", name});
    }
    // A shell command that runs nuk ARGS as this machine, silently.
    std::string shell_nuk(const std::string& args) const {
        return "QOR_HOME='" + root_.path().string() + "' HOME='" + home_.path().string() + "' '" + NUK_BIN + "' " + args +
               " >/dev/null 2>&1";
    }

    nlohmann::json sync_record() const { return nlohmann::json::parse(read_file(settings()))["sync"]; }

    // A variable every later nuk of this machine gets (nullopt removes it).
    void set_env(const std::string& name, std::optional<std::string> value) {
        std::erase_if(env_, [&](const auto& entry) { return entry.first == name; });
        env_.emplace_back(name, std::move(value));
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> env_;
    TempDir root_;
    TempDir home_;
};

// A git first on PATH while the object lives: the first time it is given
// `arg`, it runs `then` (shell commands, with the PATH it was started with:
// another machine's nuk, say), then does what git does.
class GitThatFirst {
public:
    GitThatFirst(const std::string& arg, const std::string& then)
        : git_("ran=\"$(dirname \"$0\")/ran\"\n"
               "for arg; do\n"
               "  if [ \"$arg\" = '" + arg + "' ] && [ ! -e \"$ran\" ]; then\n"
               "    : > \"$ran\"\n"
               "    (PATH=\"${PATH#*:}\"; " + then + ")\n"
               "  fi\n"
               "done\n"
               "exec \"$REAL_GIT\" \"$@\"\n") {}
    bool ran() const { return fs::exists(git_.dir() / "ran"); }

private:
    qor::test::FakeGit git_;
};

class SyncCli : public testing::Test {
protected:
    SyncCli() { git(remotes_.path(), {"init", "-q", "--bare", "remote.git"}); }
    std::string remote() const { return (remotes_ / "remote.git").string(); }
    std::string missing() const { return (remotes_ / "missing.git").string(); }

    // Two machines, each named for its stamps, on the remote, with a's first
    // notes.md there and on b.
    void share_notes(Machine& a, Machine& b, const std::string& text) const {
        a.set_env("COMPUTERNAME", "machine-a");
        b.set_env("COMPUTERNAME", "machine-b");
        for (const Machine* m : {&a, &b}) ASSERT_EQ(m->nuk({"sync", "enable", remote()}).code, 0);
        ASSERT_EQ(a.note("pelk", "notes.md", text).code, 0);
        EXPECT_TRUE(qor::test::eventually([&] { return pushed(a, "pelk"); }));
        ASSERT_EQ(b.nuk({"sync", "now"}).code, 0);
    }

    // Both machines on the remote, with a's first file of pelk on both.
    void both_have(const Machine& a, const Machine& b, const std::string& name, const std::string& text) const {
        for (const Machine* m : {&a, &b}) ASSERT_EQ(m->nuk({"sync", "enable", remote()}).code, 0);
        ASSERT_EQ(a.note("pelk", name, text).code, 0);
        ASSERT_EQ(a.nuk({"sync", "now"}).code, 0);
        ASSERT_EQ(b.nuk({"sync", "now"}).code, 0);
    }

    // Whether the remote's branch of the agent is at the worktree's HEAD, and
    // the sync that pushed it has ended (its record written).
    bool pushed(const Machine& m, const std::string& agent) const {
        if (qor::test::try_git(fs::path(remote()), {"rev-parse", "a-" + agent}) !=
            qor::test::try_git(m.worktree(agent), {"rev-parse", "HEAD"})) {
            return false;
        }
        auto idle = qor::filelock::FileLock::acquire(m.tracked() / ".locks" / "sync.lock", qor::filelock::Wait::Try);
        return idle && idle->has_value();
    }

    // Rewrites the sync record's remote the way a careful editor does: a new
    // file moved into place.
    static void set_remote(const Machine& m, const std::string& url) {
        auto record = nlohmann::json::parse(read_file(m.settings()));
        record["sync"]["remote_url"] = url;
        write_file(m.settings().string() + ".new", record.dump());
        fs::rename(m.settings().string() + ".new", m.settings());
    }

    TempDir remotes_;
};

TEST_F(SyncCli, EnableChecksThatTheRemoteAnswersBeforeWritingAnything) {
    Machine m;
    int port = qor::test::free_port();
    for (const std::string& url : {missing(), "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/x.git"}) {
        SCOPED_TRACE(url);
        auto ran = m.nuk({"sync", "enable", url});
        EXPECT_EQ(ran.code, 1);
        EXPECT_EQ(ran.err.rfind("nuk: error: cannot reach ", 0), 0u) << ran.err;
        EXPECT_NE(ran.err.find("; sync is unchanged\n"), std::string::npos) << ran.err;
        EXPECT_EQ(ran.err.find("s3cret"), std::string::npos) << ran.err;
        EXPECT_FALSE(fs::exists(m.settings()));
    }

    // A failing record from before is cleared by a remote that answers.
    write_file(m.settings(), R"({"theme": "dark", "sync": {"state": "failing", "remote_url": )" +
                                 nlohmann::json(missing()).dump() +
                                 R"(, "consecutive_failures": 4, "last_failure_reason": "remote-404"}})");
    auto ran = m.nuk({"sync", "enable", remote()});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "sync enabled with " + remote() + "; nuk sync now syncs every agent at once\n");
    auto record = m.sync_record();
    EXPECT_EQ(record["state"], "enabled");
    EXPECT_EQ(record["remote_url"], remote());
    EXPECT_EQ(record["consecutive_failures"], 0);
    EXPECT_TRUE(record["last_failure_reason"].is_null());
    EXPECT_EQ(nlohmann::json::parse(read_file(m.settings()))["theme"], "dark");

    ran = m.nuk({"sync", "disable"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, "sync disabled\n");
    EXPECT_EQ(m.sync_record()["state"], "declined");
    // Off means off: a commit starts no sync.
    ASSERT_EQ(m.note("pelk", "a.md", "a\n").code, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(qor::test::try_git(fs::path(remote()), {"rev-parse", "--verify", "-q", "a-pelk"}), std::nullopt);
}

// A new remote knows none of the agents the former one had: status says so
// until they sync there, and the next sync brings them.
TEST_F(SyncCli, ANewRemoteStartsWithNoAgentOnIt) {
    Machine m;
    ASSERT_EQ(m.nuk({"sync", "enable", remote()}).code, 0);
    // Committed with git: no sync of a commit's runs behind the test's back
    // once the remote changes.
    ASSERT_EQ(m.nuk({"worktree", "--agent", "pelk"}).code, 0);
    m.commit_with_git("pelk", "a.md", "a\n");
    ASSERT_EQ(m.nuk({"sync", "now"}).code, 0);
    auto agent = [&] { return nlohmann::json::parse(m.nuk({"sync", "status", "--json"}).out)["agents"][0]; };
    ASSERT_EQ(agent()["on_origin"], true);

    git(remotes_.path(), {"init", "-q", "--bare", "other.git"});
    std::string other = (remotes_ / "other.git").string();
    ASSERT_EQ(m.nuk({"sync", "enable", other}).code, 0);
    EXPECT_EQ(agent()["on_origin"], false);
    EXPECT_NE(m.nuk({"sync", "status"}).out.find("pelk: not on the remote yet"), std::string::npos);
    ASSERT_EQ(m.nuk({"sync", "now"}).code, 0);
    EXPECT_EQ(agent()["on_origin"], true);
    EXPECT_EQ(agent()["ahead"], 0);
    EXPECT_EQ(qor::test::try_git(fs::path(other), {"rev-parse", "a-pelk"}),
              qor::test::try_git(m.worktree("pelk"), {"rev-parse", "HEAD"}));
}

#ifndef _WIN32
// A path is read from where it was typed and stored absolute; the data root,
// or anything in it, is no remote of its own.
TEST_F(SyncCli, APathIsTheCallersAndTheDataRootIsNoRemote) {
    Machine m;
    fs::create_directories(remotes_ / "work");
    auto ran = m.nuk_in_shell("cd '" + (remotes_ / "work").string() + "' && exec \"$0\" sync enable ../remote.git/.");
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, "sync enabled with " + remote() + "; nuk sync now syncs every agent at once\n");
    EXPECT_EQ(m.sync_record()["remote_url"], remote());
    std::string before = read_file(m.settings());
    for (std::string where : {".", "psyches/tracked/seed", "psyches/tracked/../tracked/seed/."}) {
        SCOPED_TRACE(where);
        ran = m.nuk_in_shell("cd '" + m.root().string() + "' && exec \"$0\" sync enable " + where);
        EXPECT_EQ(ran.code, 2);
        EXPECT_NE(ran.err.find("is in nuk's own data root"), std::string::npos) << ran.err;
        EXPECT_EQ(read_file(m.settings()), before) << "nothing is written";
    }
}
#endif

TEST_F(SyncCli, BrokenSettingsAreNamedAndNeverWrittenOver) {
    struct Case {
        std::string content;
        std::string named;
    };
    const std::vector<Case> cases{
        {R"({"sync": {"state": "enabled",}})", "is not valid JSON ("},
        {R"({"sync": {"state": "on"}})",
         R"(: sync.state is "on"; expected one of "unset", "enabled", "declined", "remind-later", "failing")"},
        {R"({"sync": {"state": "enabled", "consecutive_failures": -1}})",
         ": sync.consecutive_failures is -1; expected a whole number from 0 to 4294967295"},
        {R"(["sync"])", " holds array; expected a JSON object"},
        {R"({"sync": {"state": "enabled", "remote_url": 5}})", ": sync.remote_url is 5; expected a string or null"},
        // What no double holds, in a member that is not the tool's.
        {R"({"window": {"width": 1e400}, "sync": {"state": "enabled"}})", "number overflow parsing '1e400'"},
        {"{\"sync\": {\"state\": \"enabled\"}, \"name\": \"\xFF\"}", " is not UTF-8 text"},
        // Too large to read: never taken for a file that says "unset".
        {R"({"sync": {"state": "enabled"}, "pad": ")" + std::string(5 << 20, 'x') + "\"}",
         " cannot be read (File too large); expected a regular file of at most 4 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        Machine m;
        write_file(m.settings(), c.content);
        auto status = m.nuk({"sync", "status"});
        EXPECT_EQ(status.code, 1);
        EXPECT_EQ(status.out.rfind("problem: " + qor::nukery::display_path(m.settings()), 0), 0u) << status.out;
        EXPECT_NE(status.out.find(c.named), std::string::npos) << status.out;
        EXPECT_NE(status.out.find("\nsync: unknown until the file is mended\n"), std::string::npos) << status.out;
        auto as_json = nlohmann::json::parse(m.nuk({"sync", "status", "--json"}).out);
        EXPECT_NE(as_json["problem"].get<std::string>().find(c.named), std::string::npos);
        EXPECT_TRUE(as_json["state"].is_null());
        // A commit is made, and says that nothing is synced while the file is so.
        auto committed = m.note("pelk", "n.md", "n\n");
        EXPECT_EQ(committed.code, 0) << committed.err;
        EXPECT_NE(committed.err.find("nuk: warning: nothing is synced while " +
                                     qor::nukery::display_path(m.settings())),
                  std::string::npos)
            << committed.err;
        for (const auto& args : std::vector<std::vector<std::string>>{{"sync", "enable", remote()},
                                                                      {"sync", "disable"},
                                                                      {"sync", "now"},
                                                                      {"sync-status"}}) {
            auto ran = m.nuk(args);
            EXPECT_EQ(ran.code, 1) << args.back();
            EXPECT_NE(ran.err.find(c.named), std::string::npos) << ran.err;
        }
        EXPECT_TRUE(read_file(m.settings()) == c.content);
    }
}

// The record of an agent's last sync that cannot be read as written is
// named, with what is wrong, instead of the agent looking never synced.
TEST_F(SyncCli, AnUnreadableRecordOfTheLastSyncIsNamed) {
    Machine m;
    ASSERT_EQ(m.note("pelk", "a.md", "a\n").code, 0);
    fs::path record = m.tracked() / "seed" / "worktrees" / "pelk" / "nuk-sync.json";
    struct Case {
        std::string content;
        std::string named;  // empty: the record reads
    };
    const std::vector<Case> cases{
        {R"({"ts": "2026-03-01T08:30:00Z", "ok": true, "reason": null})", ""},
        {R"({"ts": "2026-03-01T08:30:00Z", "ok": true, "retries": 1e400})", "number overflow parsing '1e400'"},
        {R"({"ts": 5, "ok": true})", ": ts is missing or not a string"},
        {R"({"ts": "2026-03-01T08:30:00Z", "ok": "yes"})", ": ok is missing or not true or false"},
        {R"({"ts": "2026-03-01T08:30:00Z", "ok": false, "reason": ["x"]})", ": reason is array;"},
        {"{\"ts\": \"2026\", \"ok\": false, \"reason\": \"\xFF\"}", " is not UTF-8 text"},
        {"[]", " holds array; expected a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(record, c.content);
        auto status = m.nuk({"sync", "status"});
        auto as_json = m.nuk({"sync", "status", "--json"});
        auto report = nlohmann::json::parse(as_json.out, nullptr, false);
        ASSERT_TRUE(report.is_object()) << as_json.out << as_json.err;
        const auto& agent = report["agents"][0];
        if (c.named.empty()) {
            EXPECT_EQ(status.code, 0);
            EXPECT_NE(status.out.find("  pelk: not on the remote yet; last sync 2026-03-01T08:30:00Z ok\n"),
                      std::string::npos)
                << status.out;
            EXPECT_EQ(as_json.code, 0);
            EXPECT_TRUE(agent["last_sync_problem"].is_null());
            continue;
        }
        std::string prefix = "last sync unknown: " + qor::nukery::display_path(record);
        EXPECT_EQ(status.code, 1);
        EXPECT_NE(status.out.find(prefix), std::string::npos) << status.out;
        EXPECT_NE(status.out.find(c.named), std::string::npos) << status.out;
        EXPECT_EQ(as_json.code, 1);
        EXPECT_TRUE(agent["last_sync"].is_null());
        EXPECT_NE(agent["last_sync_problem"].get<std::string>().find(c.named), std::string::npos);
    }
}

#ifndef _WIN32
// Under a file-size limit of 0 a write fails (nuk ignores SIGXFSZ): the
// command says why and leaves settings.json as it was, with no temporary
// file beside it.
TEST_F(SyncCli, AFileSizeLimitIsReportedAndLeavesNothingHalfWritten) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "under the thread sanitizer a file-size limit of 0 ends every program before main (SIGXFSZ)";
#endif
    Machine m;
    ASSERT_EQ(m.nuk({"worktree", "--agent", "pelk"}).code, 0);
    ASSERT_EQ(m.nuk({"sync", "enable", remote()}).code, 0);
    auto beside_settings = [&m] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m.settings().parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::string before = read_file(m.settings());
    const auto entries = beside_settings();
    for (const std::string& command : {std::string("sync disable"), "sync enable '" + remote() + "'"}) {
        SCOPED_TRACE(command);
        auto ran = m.nuk_in_shell("ulimit -f 0 && exec \"$0\" " + command);
        EXPECT_EQ(ran.code, 1) << ran.err;
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, "nuk: error: cannot write " + qor::nukery::display_path(m.settings()) + ": File too large\n");
        EXPECT_EQ(read_file(m.settings()), before);
        EXPECT_EQ(beside_settings(), entries);
    }
}
#endif

// From nothing to a prompt hook that pulls: the hook installed in the
// assistant's settings, sync enabled, and the agent worked with last known
// to the hook without editing any file by hand.
TEST_F(SyncCli, ThreeCommandsWireTheHookAndItPullsTheAgentLastUsed) {
    Machine a, b;
    fs::path settings = b.home() / ".claude" / "settings.json";
    fs::create_directories(settings.parent_path());
    const std::string theirs =
        R"({"model": "m", "hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "true"}]}]}})";
    write_file(settings, theirs);

    auto installed = b.nuk({"hook", "install"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    auto again = b.nuk({"hook", "install"});
    EXPECT_EQ(again.code, 0);
    EXPECT_NE(again.out.find("already"), std::string::npos) << again.out;
    auto host = nlohmann::json::parse(read_file(settings));
    EXPECT_EQ(host["model"], "m");
    EXPECT_EQ(host["hooks"]["PreToolUse"], nlohmann::json::parse(theirs)["hooks"]["PreToolUse"]);
    ASSERT_EQ(host["hooks"]["UserPromptSubmit"].size(), 1u);
    std::string command = host["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"];
    EXPECT_TRUE(command.ends_with(" hook-prompt")) << command;

    ASSERT_EQ(a.nuk({"sync", "enable", remote()}).code, 0);
    ASSERT_EQ(a.note("pelk", "first.md", "first\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(a, "pelk"); }));
    ASSERT_EQ(b.nuk({"sync", "enable", remote()}).code, 0);
    ASSERT_EQ(b.nuk({"sync", "now", "--agent", "pelk"}).code, 0);
    // Working with pelk makes it the agent the hook pulls for.
    ASSERT_EQ(b.nuk({"worktree", "--agent", "pelk"}).code, 0);
    EXPECT_EQ(nlohmann::json::parse(read_file(b.home() / ".claude" / "LIVE_AGENT_IDS.json"))["last_used"], "pelk");

    ASSERT_EQ(a.note("pelk", "second.md", "second\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(a, "pelk"); }));
    // The host runs the command as the settings file has it.
    std::string event = R"({"hook_event_name":"UserPromptSubmit","prompt":"go on"})";
    auto hooked = qor::test::under_wine() ? b.nuk({"hook-prompt"}, event)
                                          : qor::test::run({"/bin/sh", "-c", command}, event,
                                                           {{"QOR_HOME", b.root().string()},
                                                            {"HOME", b.home().string()}});
    EXPECT_EQ(hooked.code, 0) << hooked.err;
    EXPECT_EQ(hooked.out + hooked.err, "");
    EXPECT_TRUE(qor::test::eventually([&] { return fs::exists(b.worktree("pelk") / "second.md"); }));

    // nuk use names another agent; a typo is refused and changes nothing.
    ASSERT_EQ(b.nuk({"worktree", "--agent", "rune"}).code, 0);
    EXPECT_EQ(b.nuk({"use", "pelk"}).code, 0);
    auto typo = b.nuk({"use", "plek"});
    EXPECT_EQ(typo.code, 1);
    EXPECT_NE(typo.err.find("no agent plek here or on the remote; did you mean pelk?"), std::string::npos) << typo.err;
    EXPECT_EQ(nlohmann::json::parse(read_file(b.home() / ".claude" / "LIVE_AGENT_IDS.json"))["last_used"], "pelk");
    // A HOME that is a file has no place for the record: use says so.
    TempDir odd;
    write_file(odd / "home", "a file\n");
    auto homeless = qor::test::run({NUK_BIN, "use", "rune"}, std::nullopt,
                                   {{"QOR_HOME", b.root().string()}, {"HOME", (odd / "home").string()}});
    EXPECT_EQ(homeless.code, 1);
    EXPECT_EQ(homeless.out, "");
    EXPECT_NE(homeless.err.find("is not a directory"), std::string::npos) << homeless.err;

    // Uninstalling takes out nuk's entry and nothing else.
    EXPECT_EQ(b.nuk({"hook", "uninstall"}).code, 0);
    EXPECT_EQ(nlohmann::json::parse(read_file(settings)), nlohmann::json::parse(theirs));
    EXPECT_NE(b.nuk({"hook", "uninstall"}).out.find("no prompt hook"), std::string::npos);

    // A settings file the host could not read either is refused, untouched.
    write_file(settings, "{\"hooks\": [");
    auto refused = b.nuk({"hook", "install"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("not valid JSON; nothing was written"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(settings), "{\"hooks\": [");
}

TEST_F(SyncCli, NowSyncsEveryAgentAndANewMachineInOneStep) {
    Machine a;
    ASSERT_EQ(a.nuk({"sync", "enable", remote()}).code, 0);
    ASSERT_EQ(a.note("pelk", "notes.md", "pelk's\n").code, 0);
    ASSERT_EQ(a.note("rune", "notes.md", "rune's\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(a, "pelk") && pushed(a, "rune"); }));
    auto now = a.nuk({"sync", "now"});
    EXPECT_EQ(now.code, 0) << now.err;
    EXPECT_EQ(now.out, "pelk: synced\nrune: synced\n2 agents synced with " + remote() + "\n");

    // A new machine: enable, then one command brings every agent.
    Machine b;
    ASSERT_EQ(b.nuk({"sync", "enable", remote()}).code, 0);
    now = b.nuk({"sync", "now"});
    EXPECT_EQ(now.code, 0) << now.err;
    EXPECT_EQ(now.out, "pelk: synced\nrune: synced\n2 agents synced with " + remote() + "\n");
    EXPECT_EQ(read_file(b.worktree("pelk") / "notes.md"), "pelk's\n");
    EXPECT_EQ(read_file(b.worktree("rune") / "notes.md"), "rune's\n");

    // One agent by name, and the prompt hook's pull, on machines without it.
    Machine c;
    ASSERT_EQ(c.nuk({"sync", "enable", remote()}).code, 0);
    now = c.nuk({"sync", "now", "--agent", "rune"});
    EXPECT_EQ(now.out, "rune: synced\n");
    EXPECT_EQ(read_file(c.worktree("rune") / "notes.md"), "rune's\n");
    EXPECT_FALSE(fs::exists(c.worktree("pelk")));
    EXPECT_EQ(c.nuk({"sync-pull-async", "--agent", "pelk"}).code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return fs::exists(c.worktree("pelk") / "notes.md"); }));
    EXPECT_EQ(read_file(c.worktree("pelk") / "notes.md"), "pelk's\n");

    // An agent nobody has is a typo: nothing is made here or pushed, by a
    // commit either, and the hook's agent stays.
    write_file(c.worktree("rune") / "typo.md", "t\n");
    auto committed = c.nuk({"commit", "--agent", "plek", "-m", "t", "typo.md"});
    EXPECT_EQ(committed.code, 1);
    EXPECT_EQ(committed.err, "nuk: error: no agent plek here or on the remote; did you mean pelk? "
                             "(nuk worktree --agent plek makes a new one)\n");
    EXPECT_FALSE(fs::exists(c.worktree("plek")));
    for (const char* id : {"-x", "_x"}) {
        auto odd = c.nuk({"worktree", "--agent", id});
        EXPECT_EQ(odd.code, 2);
        EXPECT_EQ(odd.err, "nuk: error: --agent: an agent id begins with a letter or a digit, not \"" + std::string(id) + "\"\n");
    }
    now = c.nuk({"sync", "now", "--agent", "plek"});
    EXPECT_EQ(now.code, 1);
    EXPECT_EQ(now.err, "nuk: error: no agent plek here or on the remote; did you mean pelk? "
                       "(nuk worktree --agent plek makes a new one)\n");
    EXPECT_FALSE(fs::exists(c.worktree("plek")));
    EXPECT_EQ(qor::test::try_git(fs::path(remote()), {"rev-parse", "--verify", "-q", "a-plek"}), std::nullopt);
    // One made here first is synced, and reaches the remote.
    ASSERT_EQ(c.nuk({"worktree", "--agent", "newcomer"}).code, 0);
    now = c.nuk({"sync", "now", "--agent", "newcomer"});
    EXPECT_EQ(now.code, 0) << now.err;
    EXPECT_EQ(now.out, "newcomer: synced\n");

    auto agents = b.nuk({"agents"});
    EXPECT_EQ(agents.code, 0);
    EXPECT_NE(agents.out.find("pelk  "), std::string::npos) << agents.out;
    EXPECT_NE(agents.out.find("  notes.md\n"), std::string::npos) << agents.out;
    auto log = b.nuk({"log", "--agent", "rune"});
    EXPECT_EQ(log.code, 0);
    EXPECT_NE(log.out.find("\n    notes.md\n    \n    Machine: "), std::string::npos) << log.out;
    EXPECT_EQ(log.out.find("init: tracked seed"), std::string::npos) << "the seed commit is nobody's";
}

// Only nuk worktree makes an agent that is neither here nor on the remote:
// the hook's pulls (the agent named by hand, or one the host's file holds
// by mistake) make nothing. And what the prompt hook of the data root in
// daily use (the default one) pulls for is that data root's own: a trial
// with another QOR_HOME leaves it as it was.
TEST_F(SyncCli, TyposAndTrialsMakeNoAgent) {
    if (qor::test::under_wine()) {
        GTEST_SKIP() << "the data root in daily use is HOME's here; Windows keeps it below LOCALAPPDATA";
    }
    Machine a;
    ASSERT_EQ(a.nuk({"sync", "enable", remote()}).code, 0);
    ASSERT_EQ(a.note("pelk", "first.md", "1\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(a, "pelk"); }));

    TempDir home, trial;
    fs::create_directories(home / ".claude");
    const fs::path live = home / ".claude" / "LIVE_AGENT_IDS.json";
    const fs::path daily = home / ".local" / "share" / "qor";
    auto nuk = [&](std::vector<std::string> args, std::optional<std::string> root = std::nullopt,
                   std::optional<std::string> input = std::nullopt) {
        args.insert(args.begin(), NUK_BIN);
        return qor::test::run(args, std::move(input), {{"HOME", home.path().string()}, {"QOR_HOME", std::move(root)}});
    };
    auto agents = [&] {
        auto listed = nuk({"agents", "--json"});
        EXPECT_EQ(listed.code, 0) << listed.err;
        std::vector<std::string> ids;
        for (const auto& agent : nlohmann::json::parse(listed.out)) ids.push_back(agent["id"]);
        return ids;
    };
    ASSERT_EQ(nuk({"sync", "enable", remote()}).code, 0);
    ASSERT_EQ(nuk({"sync", "now", "--agent", "pelk"}).code, 0);
    ASSERT_EQ(nuk({"worktree", "--agent", "pelk"}).code, 0);
    const std::string chosen = read_file(live);
    EXPECT_EQ(nlohmann::json::parse(chosen), nlohmann::json::parse(R"({"ids":[],"last_used":"pelk"})"));

    // Names nobody has, from the hook's commands: silent, exit 0, nothing made.
    auto pulled = nuk({"sync-pull-async", "--agent", "nope"});
    EXPECT_EQ(pulled.code, 0);
    EXPECT_EQ(pulled.out + pulled.err, "");
    auto waited = nuk({"sync-pull", "--agent", "nope"});
    EXPECT_EQ(waited.code, 0);
    EXPECT_EQ(waited.out + waited.err, "");
    write_file(live, R"({"ids":["nope"],"last_used":"nope"})");
    auto hooked = nuk({"hook-prompt"}, std::nullopt, R"({"prompt":"hi"})");
    EXPECT_EQ(hooked.code, 0);
    EXPECT_EQ(hooked.out + hooked.err, "");
    EXPECT_FALSE(fs::exists(daily / "psyches" / "tracked" / "agents" / "nope"));
    EXPECT_EQ(agents(), std::vector<std::string>{"pelk"});
    write_file(live, chosen);

    // A trial makes its agent in its own data root, and the daily root's
    // hook still pulls for pelk: another machine's new note arrives.
    auto tried = nuk({"worktree", "--agent", "ag50"}, trial.path().string());
    ASSERT_EQ(tried.code, 0) << tried.err;
    EXPECT_EQ(tried.out, (trial / "psyches" / "tracked" / "agents" / "ag50").string() + "\n");
    auto record = nlohmann::json::parse(read_file(live));
    EXPECT_EQ(record["last_used"], "pelk");
    EXPECT_EQ(record["last_used_by_data_root"], nlohmann::json({{trial.path().string(), "ag50"}}));
    ASSERT_EQ(a.note("pelk", "second.md", "2\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(a, "pelk"); }));
    hooked = nuk({"hook-prompt"}, std::nullopt, R"({"prompt":"go on"})");
    EXPECT_EQ(hooked.code, 0);
    EXPECT_EQ(hooked.out + hooked.err, "");
    EXPECT_TRUE(qor::test::eventually([&] { return fs::exists(daily / "psyches" / "tracked" / "agents" / "pelk" / "second.md"); }));
    auto now = nuk({"sync", "now"});
    EXPECT_EQ(now.code, 0) << now.err;
    EXPECT_EQ(now.out, "pelk: synced\n1 agent synced with " + remote() + "\n");
    EXPECT_EQ(qor::test::try_git(fs::path(remote()), {"for-each-ref", "--format=%(refname)"}), "refs/heads/a-pelk");

    // The doctor counts the agents nuk agents lists.
    auto doctor = nlohmann::json::parse(nuk({"doctor", "--json"}).out);
    std::string counted;
    for (const auto& check : doctor["checks"]) {
        if (check["check"] == "agents") counted = check["detail"];
    }
    EXPECT_TRUE(counted.starts_with(std::to_string(agents().size()) + " agent,")) << counted;
}

// When an agent last synced here is told after its worktree's directory was
// deleted, after git has pruned the worktree's entry that held the record,
// and once the worktree is made again; removing the agent forgets it.
TEST_F(SyncCli, TheLastSyncHereOutlivesTheWorktree) {
    Machine m;
    // Committed before sync is on: no sync runs in the background.
    ASSERT_EQ(m.note("pelk", "notes.md", "1\n").code, 0);
    ASSERT_EQ(m.nuk({"sync", "enable", remote()}).code, 0);
    ASSERT_EQ(m.nuk({"sync", "now", "--agent", "pelk"}).code, 0);
    auto last_sync = [&]() -> nlohmann::json {
        auto status = m.nuk({"sync", "status", "--json"});
        EXPECT_EQ(status.code, 0) << status.err;
        auto report = nlohmann::json::parse(status.out);
        for (const auto& agent : report["agents"]) {
            if (agent["id"] == "pelk") return agent["last_sync"];
        }
        return "no pelk";
    };
    const nlohmann::json synced = last_sync();
    ASSERT_TRUE(synced.is_object()) << synced;
    const std::string told = "last sync " + synced["ts"].get<std::string>() + " ok";
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* line;  // how status begins pelk's line
    };
    const Step steps[] = {
        {"the worktree's directory deleted", [&] { qor::test::remove_tree(m.worktree("pelk")); },
         "  pelk: no worktree on this machine; "},
        {"its entry pruned as another agent is made", [&] { ASSERT_EQ(m.nuk({"worktree", "--agent", "rune"}).code, 0); },
         "  pelk: no worktree on this machine; "},
        {"the worktree made again", [&] { ASSERT_EQ(m.nuk({"worktree", "--agent", "pelk"}).code, 0); }, "  pelk: "},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(last_sync(), synced);
        auto status = m.nuk({"sync", "status"});
        auto line = status.out.find(step.line);
        ASSERT_NE(line, std::string::npos) << status.out;
        EXPECT_EQ(status.out.substr(line, status.out.find('\n', line) - line).ends_with(told), true) << status.out;
    }
    EXPECT_FALSE(fs::exists(m.tracked() / "seed" / "worktrees" / "pelk" / "nuk-sync.json"));
    ASSERT_EQ(m.nuk({"agents", "remove", "pelk"}).code, 0);
    ASSERT_EQ(m.nuk({"worktree", "--agent", "pelk"}).code, 0);
    EXPECT_EQ(last_sync(), nullptr);
}

// A git killed while it moved a ref leaves the ref's lock, on which every
// later sync of the branch failed. A sync holds the machine's turn and the
// agent's worktree: no git of nuk's can hold the lock of a remote-tracking
// ref then, nor of the agent's branch or HEAD, so such a lock that no
// process has open goes whatever its age; one a process holds open stays.
// The index's lock (a git status run by hand takes it) goes when the sync
// before this one died with it, or once it is an hour old.
TEST_F(SyncCli, ARefLockLeftByAKilledSyncIsClearedAndNoOtherIs) {
    Machine a, b;
    ASSERT_NO_FATAL_FAILURE(both_have(a, b, "first.md", "1\n"));
    const fs::path tracking = b.tracked() / "seed" / "refs" / "remotes" / "origin" / "a-pelk.lock";
    const fs::path branch = b.tracked() / "seed" / "refs" / "heads" / "a-pelk.lock";
    const fs::path index = b.tracked() / "seed" / "worktrees" / "pelk" / "index.lock";
    const fs::path turn = b.tracked() / ".locks" / "sync.lock";
    const fs::path worktree_lock = b.tracked() / ".locks" / "agents-pelk.lock";
    struct Case {
        const char* what;
        const fs::path& lock;
        bool holder_died;
        std::chrono::minutes age;
        bool held;
        bool every_agent;
        bool cleared;
        const char* failure;  // what the sync says when it fails ("": it syncs)
    };
    const char* tracking_failed = "nuk: error: pelk: failed: error: cannot lock ref 'refs/remotes/origin/a-pelk'";
    const char* branch_failed =
        "nuk: error: pelk: failed: fatal: update_ref failed for ref 'refs/heads/a-pelk': cannot lock ref 'refs/heads/a-pelk'";
    const std::vector<Case> cases{
        {"a sync killed a minute ago, one agent", tracking, true, std::chrono::minutes(1), false, false, true, ""},
        {"a sync killed a minute ago, every agent", tracking, true, std::chrono::minutes(1), false, true, true, ""},
        {"nobody died, two hours old", tracking, false, std::chrono::minutes(120), false, false, true, ""},
        {"nobody died, a minute old", tracking, false, std::chrono::minutes(1), false, false, true, ""},
        {"held open", tracking, true, std::chrono::minutes(120), true, false, false, tracking_failed},
        {"the branch's, a minute old, one agent", branch, false, std::chrono::minutes(1), false, false, true, ""},
        {"the branch's, a minute old, every agent", branch, false, std::chrono::minutes(1), false, true, true, ""},
        {"the branch's, held open", branch, false, std::chrono::minutes(120), true, false, false, branch_failed},
        {"the index's, a minute old", index, false, std::chrono::minutes(1), false, false, false, ""},
        {"the index's, its sync died", index, true, std::chrono::minutes(1), false, false, true, ""},
        {"the index's, two hours old", index, false, std::chrono::minutes(120), false, false, true, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        std::string note = "n-" + std::to_string(i) + ".md";
        ASSERT_EQ(a.note("pelk", note, "from a\n").code, 0);
        ASSERT_EQ(a.nuk({"sync", "now"}).code, 0);
        write_file(c.lock, "0123456789012345678901234567890123456789\n");
        fs::last_write_time(c.lock, fs::file_time_type::clock::now() - c.age);
        // A holder that died leaves its note in the lock it held.
        if (c.holder_died) write_file(&c.lock == &index ? worktree_lock : turn, "nuk 999999\n");
        std::optional<std::ifstream> held;
        if (c.held) held.emplace(c.lock);
        auto synced = b.nuk(c.every_agent ? std::vector<std::string>{"sync", "now"}
                                          : std::vector<std::string>{"sync", "now", "--agent", "pelk"});
        EXPECT_EQ(fs::exists(c.lock), !c.cleared);
        if (*c.failure == '\0') {
            EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
            // Every agent's sync ends with the summary; one agent's is its line.
            EXPECT_EQ(synced.out, c.every_agent ? "pelk: synced\n1 agent synced with " + remote() + "\n" : "pelk: synced\n");
            EXPECT_EQ(read_file(b.worktree("pelk") / note), "from a\n");
        } else {
            EXPECT_EQ(synced.code, 1);
            EXPECT_NE(synced.err.find(c.failure), std::string::npos) << synced.out << synced.err;
        }
        held.reset();
        fs::remove(c.lock);
    }
}

// Tags and branches of other names on the remote change nothing: no fetch
// brings a tag, and every ref is named in full, so a tag "main" or one
// named as an agent's branch steers no command.
TEST_F(SyncCli, TagsOnTheRemoteSteerNothing) {
    Machine a, b;
    ASSERT_EQ(a.nuk({"sync", "enable", remote()}).code, 0);
    ASSERT_EQ(a.note("pelk", "notes.md", "one\n").code, 0);
    ASSERT_EQ(a.nuk({"sync", "now"}).code, 0);
    fs::path bare(remote());
    std::string seed_commit = git(a.tracked() / "seed", {"rev-parse", "refs/heads/main"});
    std::string tip = git(bare, {"rev-parse", "refs/heads/a-pelk"});
    git(bare, {"tag", "main", tip});
    git(bare, {"tag", "a-pelk", seed_commit});
    git(bare, {"tag", "origin/a-pelk", seed_commit});
    git(bare, {"update-ref", "refs/heads/refs/heads/a-pelk", seed_commit});

    ASSERT_EQ(b.nuk({"sync", "enable", remote()}).code, 0);
    auto synced = b.nuk({"sync", "now"});
    EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
    EXPECT_EQ(git(b.tracked() / "seed", {"tag", "-l"}), "");
    EXPECT_EQ(read_file(b.worktree("pelk") / "notes.md"), "one\n");
    auto log = nlohmann::json::parse(b.nuk({"log", "--agent", "pelk", "--json"}).out);
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0]["subject"], "notes.md");
    auto agents = nlohmann::json::parse(b.nuk({"agents", "--json"}).out);
    ASSERT_EQ(agents.size(), 1U);
    EXPECT_EQ(agents[0]["last_commit"]["commit"], tip);
    // A new agent starts from the seed commit, whatever "main" names on the remote.
    auto made = b.nuk({"worktree", "--agent", "rune"});
    ASSERT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(git(b.worktree("rune"), {"rev-parse", "HEAD"}), seed_commit);
    // Tags that a seed of an older version fetched change nothing either.
    git(b.tracked() / "seed", {"tag", "main", tip});
    git(b.tracked() / "seed", {"tag", "a-pelk", seed_commit});
    EXPECT_EQ(nlohmann::json::parse(b.nuk({"log", "--agent", "pelk", "--json"}).out).size(), 1U);
    EXPECT_EQ(nlohmann::json::parse(b.nuk({"agents", "--json"}).out)[0]["last_commit"]["commit"], tip);
    auto again = b.nuk({"worktree", "--agent", "tove"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(git(b.worktree("tove"), {"rev-parse", "HEAD"}), seed_commit);
}

// All agents travel in one fetch and one push; a remote that cannot be
// reached is tried once, said once and counted once.
TEST_F(SyncCli, NowCarriesEveryAgentInOneFetchAndOnePush) {
    Machine m;
    ASSERT_EQ(m.nuk({"sync", "enable", remote()}).code, 0);
    const std::vector<std::string> ids{"aa", "bb", "cc", "dd", "ee", "ff"};
    for (const auto& id : ids) ASSERT_EQ(m.note(id, "notes.md", id + "\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] {
        return std::ranges::all_of(ids, [&](const std::string& id) { return pushed(m, id); });
    }));
    for (const auto& id : ids) write_file(m.worktree(id) / "notes.md", id + " again\n");
    for (const auto& id : ids) git(m.worktree(id), {"commit", "-qam", "again"});

    fs::path log = remotes_ / "git.log";
    qor::test::FakeGit logging("echo \"$*\" >> '" + qor::test::unix_path(log) + "'; exec \"$REAL_GIT\" \"$@\"");
    auto now = m.nuk({"sync", "now"});
    EXPECT_EQ(now.code, 0) << now.err;
    EXPECT_EQ(now.out, "aa: synced\nbb: synced\ncc: synced\ndd: synced\nee: synced\nff: synced\n"
                       "6 agents synced with " + remote() + "\n");
    auto count = [&](const std::string& verb) {
        std::istringstream lines(read_file(log));
        int n = 0;
        for (std::string line; std::getline(lines, line);) n += line.find(" " + verb + " ") != std::string::npos;
        return n;
    };
    EXPECT_EQ(count("fetch"), 1) << read_file(log);
    EXPECT_EQ(count("push"), 1) << read_file(log);
    for (const auto& id : ids) EXPECT_TRUE(pushed(m, id)) << id;

    // Nothing listens: one try, one line, one failure on the back-off.
    fs::remove(log);
    set_remote(m, "git://127.0.0.1:" + std::to_string(qor::test::free_port()) + "/remote.git");
    now = m.nuk({"sync", "now"});
    EXPECT_EQ(now.code, 1);
    EXPECT_EQ(now.out, "");
    EXPECT_EQ(now.err.rfind("nuk: error: remote: failed: ", 0), 0u) << now.err;
    EXPECT_NE(now.err.find("; no agent was synced\n"), std::string::npos) << now.err;
    EXPECT_EQ(std::ranges::count(now.err, '\n'), 1) << now.err;
    EXPECT_EQ(count("fetch") + count("push") + count("ls-remote"), 1) << read_file(log);
    EXPECT_EQ(m.sync_record()["consecutive_failures"], 1);
    auto status = m.nuk({"sync", "status"});
    EXPECT_NE(status.out.find("\nwhat to do: nothing answers at the remote's address"), std::string::npos)
        << status.out;
}

// Many branches go in one push by one pattern: the branches themselves when
// every branch that differs from origin's is one the sync settled, else
// staged refs of exactly the tips it settled, never a ref a killed sync left
// staged, and nothing staged is left behind. Branches origin does not have
// yet are known without asking git once for each.
TEST_F(SyncCli, ManyBranchesGoInOnePushOfWhatTheSyncSettled) {
    Machine m;
    std::vector<std::string> ids(45);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = "agent" + std::to_string(100 + i);
    for (const auto& id : ids) ASSERT_EQ(m.note(id, "notes.md", id + "\n").code, 0);
    ASSERT_EQ(m.nuk({"sync", "enable", remote()}).code, 0);
    const fs::path seed = m.tracked() / "seed";
    std::string main = git(seed, {"rev-parse", "refs/heads/main"});
    // A killed sync left these: one for no agent, one for an agent with a
    // tip it no longer has.
    git(seed, {"update-ref", "refs/nuk/outgoing/a-ghost", main});
    git(seed, {"update-ref", "refs/nuk/outgoing/a-agent100", main});

    fs::path log = remotes_ / "git.log";
    qor::test::FakeGit logging("echo \"$*\" >> '" + qor::test::unix_path(log) + "'; exec \"$REAL_GIT\" \"$@\"");
    auto count = [&](const std::string& part) {
        std::string calls = read_file(log);
        std::size_t n = 0;
        for (auto at = calls.find(part); at != std::string::npos; at = calls.find(part, at + 1)) ++n;
        return n;
    };
    auto sync_now = [&] {
        fs::remove(log);
        auto now = m.nuk({"sync", "now"});
        EXPECT_EQ(now.code, 0) << now.err;
        EXPECT_NE(now.out.find("45 agents synced with "), std::string::npos) << now.out;
        EXPECT_EQ(git(seed, {"for-each-ref", "refs/nuk/outgoing/"}), "");
        EXPECT_EQ(count(" push "), 1u) << read_file(log);
        EXPECT_EQ(count("rev-parse"), 0u) << read_file(log);
    };
    sync_now();
    for (const auto& id : ids) EXPECT_TRUE(pushed(m, id)) << id;
    EXPECT_EQ(qor::test::try_git(fs::path(remote()), {"rev-parse", "--verify", "-q", "a-ghost"}), std::nullopt);

    // Every agent one commit ahead: the branches go as they are, nothing staged.
    auto commit_each = [&] {
        for (const auto& id : ids) {
            write_file(m.worktree(id) / "notes.md", read_file(m.worktree(id) / "notes.md") + "more\n");
            git(m.worktree(id), {"commit", "-qam", "more"});
        }
    };
    commit_each();
    sync_now();
    EXPECT_EQ(count("update-ref"), 0u) << read_file(log);
    EXPECT_NE(count("refs/heads/a-*:refs/heads/a-*"), 0u) << read_file(log);
    for (const auto& id : ids) EXPECT_TRUE(pushed(m, id)) << id;

    // One agent's worktree is not on its branch: its branch is not settled,
    // so its new commit stays here and every other one goes.
    commit_each();
    std::string held = git(m.worktree("agent107"), {"rev-parse", "HEAD"});
    git(m.worktree("agent107"), {"checkout", "-q", "--detach"});
    fs::remove(log);
    auto now = m.nuk({"sync", "now"});
    EXPECT_EQ(now.code, 1);
    EXPECT_NE(now.err.find("agent107: failed: "), std::string::npos) << now.err;
    EXPECT_NE(qor::test::try_git(fs::path(remote()), {"rev-parse", "a-agent107"}), held);
    for (const auto& id : ids) {
        if (id != "agent107") {
            EXPECT_TRUE(pushed(m, id)) << id;
        }
    }
    EXPECT_EQ(git(seed, {"for-each-ref", "refs/nuk/outgoing/"}), "");

    // An agent with nothing new is not pushed: another machine may have
    // removed it on the remote since this sync's fetch (as here, just
    // before the push), and its branch must not come back there.
    git(m.worktree("agent107"), {"checkout", "-q", "a-agent107"});
    sync_now();
    commit_each();
    git(m.worktree("agent110"), {"reset", "-q", "--hard", "HEAD~1"});
    {
        qor::test::FakeGit removing("case \" $* \" in *' push '*) \"$REAL_GIT\" -C '" +
                                    qor::test::unix_path(fs::path(remote())) +
                                    "' update-ref -d refs/heads/a-agent110;; esac\nexec \"$REAL_GIT\" \"$@\"");
        auto removed = m.nuk({"sync", "now"});
        EXPECT_EQ(removed.code, 0) << removed.err;
    }
    EXPECT_EQ(qor::test::try_git(fs::path(remote()), {"rev-parse", "--verify", "-q", "a-agent110"}), std::nullopt);
    EXPECT_TRUE(pushed(m, "agent111"));
}

// When both machines changed one file, this machine's version stays and
// the person is told where the other one is, until the agent's next commit.
TEST_F(SyncCli, ASettledConflictIsToldUntilTheNextCommit) {
    Machine a, b;
    share_notes(a, b, "first\n");
    ASSERT_EQ(b.note("pelk", "notes.md", "b's\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(b, "pelk"); }));
    std::string other = git(fs::path(remote()), {"rev-parse", "a-pelk"});

    write_file(a.worktree("pelk") / "notes.md", "a's\n");
    write_file(a.worktree("pelk") / "clean.md", "no conflict\n");
    git(a.worktree("pelk"), {"add", "clean.md"});
    // Written long ago: the replay onto b's commit keeps when it was written.
    git(a.worktree("pelk"), {"commit", "-qam", "a's", "--date=2001-02-03T04:05:06Z"});
    std::string printed = git(a.worktree("pelk"), {"rev-parse", "--short=7", "HEAD"});
    auto now = a.nuk({"sync", "now"});
    EXPECT_EQ(now.code, 0) << now.err;
    // The id the commit had still finds it, replayed, also once git has
    // pruned what no branch holds.
    std::string became = git(a.worktree("pelk"), {"rev-parse", "HEAD"});
    ASSERT_NE(became.substr(0, 7), printed);
    git(a.tracked() / "seed", {"reflog", "expire", "--expire=now", "--all"});
    git(a.tracked() / "seed", {"gc", "-q", "--prune=now"});
    for (const auto& args : {std::vector<std::string>{"show", "--agent", "pelk", printed},
                             std::vector<std::string>{"show", "--agent", "pelk", printed, "notes.md"}}) {
        auto shown = a.nuk(args);
        EXPECT_EQ(shown.code, 0) << shown.err;
        EXPECT_EQ(shown.err, "nuk: " + printed + " became " + became.substr(0, 7) +
                                 " when a sync replayed it onto the other machine's commits\n");
    }
    EXPECT_EQ(a.nuk({"show", "--agent", "pelk", printed, "notes.md"}).out, "a's\n");
    EXPECT_EQ(nlohmann::json::parse(a.nuk({"log", "--agent", "pelk", "-n", "1", "--json"}).out)[0]["ts"],
              "2001-02-03T04:05:06Z");
    EXPECT_NE(a.nuk({"agents"}).out.find("pelk  2001-02-03T04:05:06Z  a's"), std::string::npos);
    std::string told = "kept this machine's notes.md, the other version is in " + other.substr(0, 7);
    EXPECT_EQ(now.out, "pelk: synced; " + told + "\n1 agent synced with " + remote() + "\n");
    EXPECT_EQ(read_file(a.worktree("pelk") / "notes.md"), "a's\n");
    EXPECT_EQ(git(a.worktree("pelk"), {"show", other.substr(0, 7) + ":notes.md"}), "b's");

    // Told by status, by a later sync that settles nothing, and in JSON.
    EXPECT_NE(a.nuk({"sync", "status"}).out.find("the last sync " + told), std::string::npos);
    ASSERT_EQ(a.nuk({"sync", "now"}).out, "pelk: synced\n1 agent synced with " + remote() + "\n");
    auto shown = nlohmann::json::parse(a.nuk({"sync", "status", "--json"}).out)["agents"][0]["settled"];
    EXPECT_EQ(shown["files"], nlohmann::json::array({"notes.md"}));
    EXPECT_EQ(shown["other"], other);

    ASSERT_EQ(a.note("pelk", "later.md", "later\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(a, "pelk"); }));
    auto status = a.nuk({"sync", "status"});
    EXPECT_EQ(status.out.find("kept this machine's"), std::string::npos) << status.out;

    // The machine whose version was replaced learns it at its next pull, in
    // its sync's line, status, JSON and doctor, until it commits the file.
    std::string replayed = git(fs::path(remote()), {"log", "-1", "--format=%H", "--grep=a's", "a-pelk"});
    std::string replaced = "notes.md of this machine's " + other.substr(0, 7) + " was replaced by the other "
                           "machine's version in " + replayed.substr(0, 7) + " (this machine's is still in " +
                           other.substr(0, 7) + ")";
    auto learnt = b.nuk({"sync", "now"});
    EXPECT_EQ(learnt.out, "pelk: synced; " + replaced + "\n1 agent synced with " + remote() + "\n") << learnt.err;
    EXPECT_NE(b.nuk({"sync", "status"}).out.find(replaced), std::string::npos);
    auto listed = nlohmann::json::parse(b.nuk({"sync", "status", "--json"}).out)["agents"][0]["replaced"];
    EXPECT_EQ(listed, nlohmann::json::parse(R"([{"file":"notes.md","mine":")" + other + R"(","by":")" + replayed +
                                            R"("}])"));
    EXPECT_NE(b.nuk({"doctor"}).out.find(replaced), std::string::npos);
    EXPECT_EQ(b.nuk({"sync", "now"}).out, "pelk: synced\n1 agent synced with " + remote() + "\n");
    ASSERT_EQ(b.note("pelk", "notes.md", "a's\nand b's again\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(b, "pelk"); }));
    EXPECT_EQ(b.nuk({"sync", "status"}).out.find("was replaced"), std::string::npos);
    EXPECT_EQ(b.nuk({"sync", "status", "--json"}).out.find(other), std::string::npos);
}

// An uncommitted edit a pull keeps over the other machine's edit of the
// same line is told here at once, and to the other machine once the edit is
// committed and pulled there; a line added beside it is kept.
TEST_F(SyncCli, AnUncommittedEditKeptOverTheOtherMachinesIsToldOnBothSides) {
    Machine a, b;
    share_notes(a, b, "one\ntwo\nend\n");

    write_file(b.worktree("pelk") / "notes.md", "one\ntwo from b\nend\n");
    ASSERT_EQ(a.note("pelk", "notes.md", "one\ntwo from a\nend\nthree from a\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(a, "pelk"); }));
    std::string theirs = git(fs::path(remote()), {"rev-parse", "a-pelk"});
    auto pulled = b.nuk({"sync", "now"});
    EXPECT_EQ(pulled.out, "pelk: synced; kept this machine's notes.md, the other version is in " +
                              theirs.substr(0, 7) + "\n1 agent synced with " + remote() + "\n")
        << pulled.err;
    EXPECT_EQ(read_file(b.worktree("pelk") / "notes.md"), "one\ntwo from b\nend\nthree from a\n");

    ASSERT_EQ(b.nuk({"commit", "--agent", "pelk", "-m", "b's line", "notes.md"}).code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(b, "pelk"); }));
    std::string by = git(fs::path(remote()), {"rev-parse", "a-pelk"});
    auto told = a.nuk({"sync", "now"});
    EXPECT_EQ(told.out, "pelk: synced; notes.md of this machine's " + theirs.substr(0, 7) +
                            " was replaced by the other machine's version in " + by.substr(0, 7) +
                            " (this machine's is still in " + theirs.substr(0, 7) + ")\n1 agent synced with " +
                            remote() + "\n")
        << told.err;
    EXPECT_EQ(read_file(a.worktree("pelk") / "notes.md"), "one\ntwo from b\nend\nthree from a\n");
    // Told once: the next commit of b's carries nothing more.
    ASSERT_EQ(b.note("pelk", "notes.md", "one\ntwo from b\nend\nthree from a\nfour\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(b, "pelk"); }));
    EXPECT_EQ(git(fs::path(remote()), {"log", "-1", "--format=%B", "a-pelk"}).find("Nuk-Replaced"), std::string::npos);
}

// An uncommitted edit kept over the other machine's, in a file a local
// commit of this machine's also changed (replayed onto the other's first):
// the version replaced is still the other machine's, and it is told.
TEST_F(SyncCli, AnUncommittedEditKeptBesideAReplayedCommitIsToldToTheOtherMachine) {
    Machine a, b;
    share_notes(a, b, "one\ntwo\nthree\nfour\nfive\n");
    ASSERT_EQ(b.note("pelk", "notes.md", "one\ntwo\nthree\nfour\nfive from b\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(b, "pelk"); }));
    std::string mine = git(fs::path(remote()), {"rev-parse", "a-pelk"});

    // A commit of a's (made with git: no sync starts) and an edit after it.
    write_file(a.worktree("pelk") / "notes.md", "one from a\ntwo\nthree\nfour\nfive\n");
    git(a.worktree("pelk"), {"commit", "-qam", "a's first line"});
    write_file(a.worktree("pelk") / "notes.md", "one from a\ntwo\nthree\nfour\nfive from a\n");
    auto pulled = a.nuk({"sync", "now"});
    EXPECT_EQ(pulled.out, "pelk: synced; kept this machine's notes.md, the other version is in " + mine.substr(0, 7) +
                              "\n1 agent synced with " + remote() + "\n")
        << pulled.err;
    ASSERT_EQ(a.nuk({"commit", "--agent", "pelk", "-m", "a's last line", "notes.md"}).code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(a, "pelk"); }));
    std::string by = git(fs::path(remote()), {"rev-parse", "a-pelk"});
    auto told = b.nuk({"sync", "now"});
    EXPECT_EQ(told.out, "pelk: synced; notes.md of this machine's " + mine.substr(0, 7) +
                            " was replaced by the other machine's version in " + by.substr(0, 7) +
                            " (this machine's is still in " + mine.substr(0, 7) + ")\n1 agent synced with " +
                            remote() + "\n")
        << told.err;
}

// Every entry below dir with what tree_of says of it and the time it was
// last written.
std::map<std::string, std::string> written_state(const fs::path& dir) {
    auto state = qor::test::tree_of(dir);
    for (auto& [name, seen] : state) {
        std::error_code ec;
        auto when = fs::last_write_time(dir / name, ec);
        auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        seen += " @" + std::to_string(ec ? 0 : since);
    }
    return state;
}

// The names whose entries differ between two states (either way).
std::vector<std::string> changed_between(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after) {
    std::vector<std::string> names;
    for (const auto& [name, seen] : before) {
        auto now = after.find(name);
        if (now == after.end() || now->second != seen) names.push_back(name);
    }
    for (const auto& [name, seen] : after) {
        if (!before.contains(name)) names.push_back(name);
    }
    return names;
}

// A data root moved or copied whole (QOR_HOME naming the new place) goes on
// where it was: its first run prunes the seed's records (a new agent), then
// every agent commits and syncs with all it held: files not committed, a
// pull's change still owed to a file, its last sync's record and a change
// set aside. A copy writes nothing into the data root it was copied from,
// which goes on by itself.
TEST_F(SyncCli, AMovedOrCopiedDataRootGoesOnWhereItWas) {
    struct Case {
        const char* name;
        bool copy;
    };
    for (const Case& c : {Case{"copied", true}, Case{"moved", false}}) {
        SCOPED_TRACE(c.name);
        TempDir remotes;
        git(remotes.path(), {"init", "-q", "--bare", "remote.git"});
        const std::string url = (remotes / "remote.git").string();
        auto tip = [&](const std::string& agent) {
            return qor::test::try_git(remotes / "remote.git", {"rev-parse", "a-" + agent});
        };
        // The remote has the agent's HEAD, and no sync of the machine runs.
        auto level = [&](const Machine& m, const std::string& agent) {
            if (tip(agent) != qor::test::try_git(m.worktree(agent), {"rev-parse", "HEAD"})) return false;
            auto idle =
                qor::filelock::FileLock::acquire(m.tracked() / ".locks" / "sync.lock", qor::filelock::Wait::Try);
            return idle && idle->has_value();
        };
        auto entry = [](const Machine& m, const std::string& agent) {
            return m.tracked() / "seed" / "worktrees" / agent;
        };
        // Agents are told as they end: those new on the remote after the others.
        auto sorted_lines = [](const std::string& out) {
            std::vector<std::string> lines;
            std::istringstream in(out);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            std::ranges::sort(lines);
            return lines;
        };
        const std::vector<std::string> every_agent_synced{"3 agents synced with " + url, "fresh: synced",
                                                          "pelk: synced", "rune: synced"};

        Machine a, b;
        for (const Machine* m : {&a, &b}) ASSERT_EQ(m->nuk({"sync", "enable", url}).code, 0);
        ASSERT_EQ(a.note("pelk", "notes.md", "pelk's\n").code, 0);
        ASSERT_EQ(a.note("rune", "notes.md", "rune's\n").code, 0);
        ASSERT_TRUE(qor::test::eventually([&] { return level(a, "pelk") && level(a, "rune"); }));
        ASSERT_EQ(b.nuk({"sync", "now"}).code, 0);
        ASSERT_EQ(b.note("pelk", "notes.md", "pelk's\nfrom b\n").code, 0);
        ASSERT_TRUE(qor::test::eventually([&] { return level(b, "pelk"); }));
        {
            // A program holds pelk's notes.md open for writing: b's line is owed to it.
            std::fstream held(a.worktree("pelk") / "notes.md", std::ios::in | std::ios::out | std::ios::binary);
            ASSERT_TRUE(held);
            auto pulled = a.nuk({"sync", "now"});
            ASSERT_EQ(pulled.code, 0) << pulled.err;
            EXPECT_NE(pulled.out.find("notes.md is open for writing by "), std::string::npos) << pulled.out;
        }
        ASSERT_TRUE(fs::exists(entry(a, "pelk") / "nuk-owed"));
        EXPECT_EQ(read_file(a.worktree("pelk") / "notes.md"), "pelk's\n");
        write_file(a.worktree("rune") / "notes.md", "rune's\nnot committed\n");
        write_file(a.worktree("rune") / "draft.md", "a draft\n");
        git(a.worktree("rune"), {"update-ref", "refs/worktree/nuk/kept/20270101T000000-1", "HEAD"});
        const std::string synced = read_file(entry(a, "rune") / "nuk-sync.json");
        const std::map<std::string, std::optional<std::string>> tips{{"pelk", tip("pelk")}, {"rune", tip("rune")}};
        const auto before = written_state(a.root());

        Machine m;
        fs::remove(m.root());
        if (c.copy) {
            ASSERT_EQ(qor::test::run(qor::test::shell("cp -a '" + qor::test::unix_path(a.root()) + "' '" +
                                                      qor::test::unix_path(m.root()) + "'")).code,
                      0);
        } else {
            fs::rename(a.root(), m.root());
        }
        // A new agent first: git's prune of the seed's records keeps every
        // other agent's, and all they hold.
        auto fresh = m.nuk({"worktree", "--agent", "fresh"});
        ASSERT_EQ(fresh.code, 0) << fresh.err;
        EXPECT_EQ(fresh.out, m.worktree("fresh").string() + "\n");
        for (const char* agent : {"pelk", "rune"}) ASSERT_EQ(m.nuk({"worktree", "--agent", agent}).code, 0) << agent;
        EXPECT_EQ(git(m.worktree("rune"), {"status", "--porcelain"}), "M notes.md\n?? draft.md");
        auto status = m.nuk({"sync", "status", "--json"});
        ASSERT_EQ(status.code, 0) << status.err;
        auto standing = nlohmann::json::parse(status.out)["agents"];
        ASSERT_EQ(standing.size(), 3u) << status.out;
        for (const auto& agent : standing) {
            EXPECT_EQ(agent["damaged"], false) << agent.dump();
            if (agent["id"] == "pelk") {
                EXPECT_EQ(agent["waiting_to_merge"], nlohmann::json::array({"notes.md"})) << agent.dump();
            }
            if (agent["id"] == "rune") {
                EXPECT_EQ(agent["kept_changes"].size(), 1u) << agent.dump();
                const nlohmann::json::json_pointer ts("/last_sync/ts");
                EXPECT_EQ(agent.contains(ts) ? agent[ts] : nlohmann::json(), nlohmann::json::parse(synced)["ts"])
                    << agent.dump();
            }
        }

        write_file(m.worktree("pelk") / "notes.md", "pelk's\nfrom the " + std::string(c.name) + " one\n");
        auto committed = m.nuk({"commit", "--agent", "pelk", "-m", "a line", "notes.md"});
        ASSERT_EQ(committed.code, 0) << committed.err;
        const std::string pelk_notes = "pelk's\nfrom b\nfrom the " + std::string(c.name) + " one\n";
        EXPECT_EQ(read_file(m.worktree("pelk") / "notes.md"), pelk_notes);
        committed = m.nuk({"commit", "--agent", "rune", "-m", "drafts", "notes.md", "draft.md"});
        ASSERT_EQ(committed.code, 0) << committed.err;
        auto now = m.nuk({"sync", "now"});
        EXPECT_EQ(now.code, 0) << now.err;
        EXPECT_EQ(sorted_lines(now.out), every_agent_synced);
        ASSERT_TRUE(qor::test::eventually([&] { return level(m, "pelk") && level(m, "rune") && level(m, "fresh"); }));
        for (const auto& [agent, was] : tips) {
            ASSERT_TRUE(was);
            EXPECT_TRUE(qor::test::try_git(remotes / "remote.git", {"merge-base", "--is-ancestor", *was, "a-" + agent}))
                << agent << ": every commit is kept";
            EXPECT_EQ(git(m.worktree(agent), {"status", "--porcelain"}), "") << agent;
        }
        EXPECT_EQ(git(remotes / "remote.git", {"show", "a-pelk:notes.md"}) + "\n", pelk_notes);
        EXPECT_EQ(git(remotes / "remote.git", {"show", "a-rune:notes.md"}), "rune's\nnot committed");
        EXPECT_EQ(git(remotes / "remote.git", {"show", "a-rune:draft.md"}), "a draft");
        EXPECT_EQ(git(m.worktree("rune"), {"for-each-ref", "--format=%(refname)", "refs/worktree/"}),
                  "refs/worktree/nuk/kept/20270101T000000-1");
        EXPECT_FALSE(fs::exists(entry(m, "pelk") / "nuk-owed"));
        if (!c.copy) continue;

        EXPECT_EQ(changed_between(before, written_state(a.root())), std::vector<std::string>{})
            << "nothing is written into the data root copied from";
        // The original goes on by itself: its owed line lands, and it syncs
        // with what the copy pushed.
        write_file(a.worktree("pelk") / "notes.md", "pelk's\nfrom the original\n");
        committed = a.nuk({"commit", "--agent", "pelk", "-m", "the original's line", "notes.md"});
        ASSERT_EQ(committed.code, 0) << committed.err;
        now = a.nuk({"sync", "now"});
        EXPECT_EQ(now.code, 0) << now.err;
        EXPECT_EQ(sorted_lines(now.out), every_agent_synced);
        ASSERT_TRUE(qor::test::eventually([&] { return level(a, "pelk") && level(a, "rune"); }));
        EXPECT_EQ(git(remotes / "remote.git", {"show", "a-pelk:notes.md"}),
                  "pelk's\nfrom b\nfrom the copied one\nfrom the original");
        EXPECT_EQ(read_file(a.worktree("rune") / "draft.md"), "a draft\n");
        EXPECT_EQ(git(a.worktree("rune"), {"for-each-ref", "--format=%(refname)", "refs/worktree/"}),
                  "refs/worktree/nuk/kept/20270101T000000-1");
        EXPECT_EQ(fs::canonical(git(a.worktree("pelk"), {"rev-parse", "--git-common-dir"})),
                  fs::canonical(a.tracked() / "seed"));
    }
}

// An agent goes only when nothing would be lost, and a typo names the
// agents there are and makes nothing.
TEST_F(SyncCli, AgentsAreRemovedOnlyWhenNothingWouldBeLost) {
    Machine m;
    fs::create_directories(m.home() / ".claude");
    ASSERT_EQ(m.note("pelk", "a.md", "a\n").code, 0);
    ASSERT_EQ(m.note("rune", "r.md", "r\n").code, 0);
    auto refused = [&](const std::vector<std::string>& args, const std::string& why) {
        auto ran = m.nuk(args);
        EXPECT_EQ(ran.code, 1) << ran.out;
        EXPECT_NE(ran.err.find(why), std::string::npos) << ran.err;
        EXPECT_TRUE(fs::exists(m.worktree("pelk") / "a.md"));
    };
    refused({"agents", "remove", "pelk"}, "nuk: error: pelk is kept: it has 1 commit on no remote (sync is not enabled)");
    ASSERT_EQ(m.nuk({"sync", "enable", remote()}).code, 0);
    refused({"agents", "remove", "pelk"}, "it has 1 commit that is not on the remote (nuk sync now pushes them)");
    ASSERT_EQ(m.nuk({"sync", "now"}).code, 0);
    write_file(m.worktree("pelk") / "draft.md", "not committed\n");
    refused({"agents", "remove", "pelk"}, "it has changes not committed in ");
    fs::remove(m.worktree("pelk") / "draft.md");

    // A typo is told, with the agents there are; nothing is made or pushed.
    auto typo = m.nuk({"agents", "remove", "plek", "--remote"});
    EXPECT_EQ(typo.code, 1);
    EXPECT_EQ(typo.err, "nuk: error: there is no agent plek here or on the remote (known: pelk, rune)\n");
    EXPECT_FALSE(fs::exists(m.worktree("plek")));

    ASSERT_EQ(m.nuk({"use", "pelk"}).code, 0);
    auto removed = m.nuk({"agents", "remove", "pelk"});
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(removed.out, "removed pelk here\n");
    EXPECT_FALSE(fs::exists(m.worktree("pelk")));
    EXPECT_EQ(qor::test::try_git(m.tracked() / "seed", {"rev-parse", "--verify", "-q", "a-pelk"}), std::nullopt);
    EXPECT_EQ(nlohmann::json::parse(read_file(m.home() / ".claude" / "LIVE_AGENT_IDS.json")).count("last_used"), 0u);
    EXPECT_EQ(m.nuk({"agents"}).out.rfind("rune  ", 0), 0u);
    EXPECT_TRUE(qor::test::try_git(fs::path(remote()), {"rev-parse", "--verify", "-q", "a-pelk"}));

    // What is left of it is on the remote, and goes only when asked.
    auto only_there = m.nuk({"agents", "remove", "pelk"});
    EXPECT_EQ(only_there.code, 1);
    EXPECT_EQ(only_there.err, "nuk: error: pelk is only on the remote; --remote removes it there\n");
    ASSERT_EQ(m.nuk({"agents", "remove", "pelk", "--remote"}).code, 0);
    EXPECT_EQ(qor::test::try_git(fs::path(remote()), {"rev-parse", "--verify", "-q", "a-pelk"}), std::nullopt);

    // --force takes what would be lost.
    write_file(m.worktree("rune") / "draft.md", "not committed\n");
    ASSERT_EQ(m.note("rune", "s.md", "s\n").code, 0);
    auto forced = m.nuk({"agents", "remove", "rune", "--force", "--remote"});
    EXPECT_EQ(forced.code, 0) << forced.err;
    EXPECT_EQ(forced.out, "removed rune here and on the remote\n");
    EXPECT_FALSE(fs::exists(m.worktree("rune")));
    EXPECT_EQ(m.nuk({"agents"}).out, "");
    EXPECT_EQ(git(fs::path(remote()), {"for-each-ref", "refs/heads/"}), "");
}

// A removal takes nothing that was never committed (files git ignores
// included), nothing on the remote this machine has not seen, and nothing
// a link in the tool's places points at.
TEST_F(SyncCli, ARemovalTakesNothingItHasNotSeen) {
    QOR_SKIP_WITHOUT_SYMBOLIC_LINKS();
    Machine a, b;
    for (const Machine* m : {&a, &b}) ASSERT_EQ(m->nuk({"sync", "enable", remote()}).code, 0);
    ASSERT_EQ(a.note("pelk", ".gitignore", "*.tmp\n").code, 0);
    ASSERT_EQ(a.nuk({"sync", "now"}).code, 0);
    write_file(a.worktree("pelk") / "cache.tmp", "nothing committed this\n");
    auto ignored = a.nuk({"agents", "remove", "pelk"});
    EXPECT_EQ(ignored.code, 1);
    EXPECT_NE(ignored.err.find("files git ignores, which nothing has committed, in " +
                               qor::nukery::display_path(a.worktree("pelk")) + " (cache.tmp)"),
              std::string::npos)
        << ignored.err;
    fs::remove(a.worktree("pelk") / "cache.tmp");

    // Another machine's commit that this one never fetched stays on the remote.
    ASSERT_EQ(b.nuk({"sync", "now"}).code, 0);
    ASSERT_EQ(b.note("pelk", "b.md", "from b\n").code, 0);
    ASSERT_TRUE(qor::test::eventually([&] { return pushed(b, "pelk"); }));
    const std::string theirs = git(fs::path(remote()), {"rev-parse", "a-pelk"});
    auto unseen = a.nuk({"agents", "remove", "pelk", "--remote"});
    EXPECT_EQ(unseen.code, 1);
    EXPECT_NE(unseen.err.find("commits on the remote's branch a-pelk that this machine has not seen"), std::string::npos)
        << unseen.err;
    EXPECT_EQ(git(fs::path(remote()), {"rev-parse", "a-pelk"}), theirs);
    EXPECT_TRUE(fs::exists(a.worktree("pelk")));
    ASSERT_EQ(a.nuk({"sync", "now"}).code, 0);
    auto seen = a.nuk({"agents", "remove", "pelk", "--remote"});
    EXPECT_EQ(seen.code, 0) << seen.err;

    // A link named as an agent goes itself; what it points at stays.
    ASSERT_EQ(a.note("rune", "r.md", "r\n").code, 0);
    fs::create_directory_symlink(a.worktree("rune"), a.worktree("zed"));
    auto linked = a.nuk({"agents", "remove", "zed", "--force"});
    EXPECT_EQ(linked.code, 0) << linked.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(a.worktree("zed"))));
    EXPECT_EQ(read_file(a.worktree("rune") / "r.md"), "r\n");
    EXPECT_EQ(git(a.worktree("rune"), {"status", "--porcelain"}), "");

    // A link where an older version set files aside is never emptied into
    // the worktree.
    TempDir outside;
    write_file(outside / "secret.txt", "not the agent's\n");
    fs::path entry = a.tracked() / "seed" / "worktrees" / "rune";
    fs::create_directory_symlink(outside.path(), entry / "nuk-aside");
    ASSERT_EQ(a.note("rune", "s.md", "s\n").code, 0);
    ASSERT_EQ(a.nuk({"sync", "now", "--agent", "rune"}).code, 0);
    EXPECT_EQ(read_file(outside / "secret.txt"), "not the agent's\n");
    EXPECT_FALSE(fs::exists(a.worktree("rune") / "secret.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry / "nuk-aside")));
}

// An agent removed with --remote stays removed on every machine: the next
// sync of each takes it off instead of pushing it back, keeping in a named
// place what only that machine had; made again on purpose, it lives again.
TEST_F(SyncCli, ARemovalOnTheRemoteSticksOnEveryMachine) {
    Machine a, b, c;
    for (const Machine* m : {&a, &b, &c}) ASSERT_EQ(m->nuk({"sync", "enable", remote()}).code, 0);
    ASSERT_EQ(a.note("pelk", "a.md", "a\n").code, 0);
    ASSERT_EQ(a.nuk({"sync", "now"}).code, 0);
    for (const Machine* m : {&b, &c}) ASSERT_EQ(m->nuk({"sync", "now"}).code, 0);
    // C has a commit the remote never got, and a file not committed.
    write_file(c.worktree("pelk") / "c.md", "only on c\n");
    git(c.worktree("pelk"), {"add", "c.md"});
    git(c.worktree("pelk"), {"commit", "-q", "-m", "c"});
    write_file(c.worktree("pelk") / "draft.md", "not committed\n");

    auto removed = a.nuk({"agents", "remove", "pelk", "--remote"});
    ASSERT_EQ(removed.code, 0) << removed.err;
    fs::path bare(remote());
    EXPECT_EQ(qor::test::try_git(bare, {"rev-parse", "--verify", "-q", "refs/heads/a-pelk"}), std::nullopt);
    EXPECT_TRUE(qor::test::try_git(bare, {"rev-parse", "--verify", "-q", "refs/nuk/removed/a-pelk"}));

    for (int round = 0; round < 2; ++round) {
        auto followed = b.nuk({"sync", "now"});
        EXPECT_EQ(followed.code, 0) << followed.out << followed.err;
        EXPECT_EQ(followed.out, round == 0 ? "pelk: removed on the remote, so removed here too\n1 agent synced with " +
                                                 remote() + "\n"
                                           : "no agents to sync\n");
        EXPECT_FALSE(fs::exists(b.worktree("pelk")));
        EXPECT_EQ(qor::test::try_git(bare, {"rev-parse", "--verify", "-q", "refs/heads/a-pelk"}), std::nullopt);
    }
    auto kept = c.nuk({"sync", "now", "--agent", "pelk"});
    EXPECT_EQ(kept.code, 0) << kept.out << kept.err;
    std::string place = qor::nukery::display_path(c.tracked() / ".removed") + "/pelk-";
    EXPECT_EQ(kept.out.rfind("pelk: removed on the remote, so removed here too; what only this machine had is kept in " +
                             place, 0), 0U)
        << kept.out;
    EXPECT_FALSE(fs::exists(c.worktree("pelk")));
    std::vector<fs::path> places;
    for (const auto& entry : fs::directory_iterator(c.tracked() / ".removed")) places.push_back(entry.path());
    ASSERT_EQ(places.size(), 1U);
    EXPECT_EQ(read_file(places[0] / "c.md"), "only on c\n");
    EXPECT_EQ(read_file(places[0] / "draft.md"), "not committed\n");
    EXPECT_NE(git(c.tracked() / "seed", {"for-each-ref", "--format=%(refname)", "refs/nuk/kept/"}).find("refs/nuk/kept/a-pelk-"),
              std::string::npos);
    EXPECT_EQ(qor::test::try_git(bare, {"rev-parse", "--verify", "-q", "refs/heads/a-pelk"}), std::nullopt);

    // Made again on purpose, it lives again everywhere.
    auto again = a.nuk({"worktree", "--agent", "pelk"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.err.find("pelk was removed on the remote; it is made again here"), std::string::npos) << again.err;
    ASSERT_EQ(a.note("pelk", "new.md", "new\n").code, 0);
    auto revived = a.nuk({"sync", "now", "--agent", "pelk"});
    EXPECT_EQ(revived.code, 0) << revived.out << revived.err;
    EXPECT_TRUE(qor::test::try_git(bare, {"rev-parse", "--verify", "-q", "refs/heads/a-pelk"}));
    EXPECT_EQ(qor::test::try_git(bare, {"rev-parse", "--verify", "-q", "refs/nuk/removed/a-pelk"}), std::nullopt);
    auto back = b.nuk({"sync", "now"});
    EXPECT_EQ(back.code, 0) << back.out << back.err;
    EXPECT_EQ(read_file(b.worktree("pelk") / "new.md"), "new\n");
}

// Once this machine knows another removed the agent, a commit is refused
// before it records anything, its files left where they are; a push that
// fetched just before the removal never makes the branch again: the remote
// ends with the removal alone, and both machines say so.
TEST_F(SyncCli, ARemovalTellsAndSticksEvenAgainstAPushUnderWay) {
    QOR_SKIP_ON_WINDOWS("the other machine runs from a shell script named git");
    Machine a, b;
    ASSERT_NO_FATAL_FAILURE(both_have(a, b, "a.md", "a\n"));
    // B's commit, made without a sync of its own.
    b.commit_with_git("pelk", "b.md", "b\n");

    // A removes the agent between B's fetch and B's push.
    qor::test::Ran raced;
    {
        GitThatFirst removing("push", "export PATH; " + a.shell_nuk("agents remove pelk --remote --force"));
        raced = b.nuk({"sync", "now"});
        ASSERT_TRUE(removing.ran());
    }
    EXPECT_EQ(raced.code, 0) << raced.out << raced.err;
    EXPECT_EQ(raced.out.rfind("pelk: removed on the remote, so removed here too; what only this machine had is kept in ", 0),
              0U)
        << raced.out;
    EXPECT_NE(raced.out.find("; nuk worktree --agent pelk makes it again"), std::string::npos) << raced.out;
    fs::path bare(remote());
    for (const Machine* m : {&a, &b, &a}) {
        EXPECT_EQ(m->nuk({"sync", "now"}).code, 0);
        EXPECT_EQ(qor::test::try_git(bare, {"rev-parse", "--verify", "-q", "refs/heads/a-pelk"}), std::nullopt);
        EXPECT_TRUE(qor::test::try_git(bare, {"rev-parse", "--verify", "-q", "refs/nuk/removed/a-pelk"}));
    }

    // The agent goes on writing on B: its commit is refused, its file stays.
    fs::create_directories(b.worktree("pelk"));
    write_file(b.worktree("pelk") / "later.md", "later\n");
    auto refused = b.nuk({"commit", "--agent", "pelk", "-m", "later", "later.md"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "nuk: error: pelk was removed on the remote by another machine (nuk agents remove pelk "
                           "--remote), so nothing was committed and its files stay where they are in " +
                               qor::nukery::display_path(b.worktree("pelk")) +
                               "; nuk worktree --agent pelk makes it again here, then commit again\n");
    EXPECT_EQ(read_file(b.worktree("pelk") / "later.md"), "later\n");
    EXPECT_EQ(qor::test::try_git(b.tracked() / "seed", {"rev-parse", "--verify", "-q", "refs/heads/a-pelk"}),
              std::nullopt);
    // Made again on purpose, it commits and lives on the remote again.
    ASSERT_EQ(b.nuk({"worktree", "--agent", "pelk"}).code, 0);
    ASSERT_EQ(b.nuk({"commit", "--agent", "pelk", "-m", "later", "later.md"}).code, 0);
    ASSERT_EQ(b.nuk({"sync", "now"}).code, 0);
    EXPECT_TRUE(qor::test::try_git(bare, {"cat-file", "-e", "a-pelk:later.md"}));
    EXPECT_EQ(qor::test::try_git(bare, {"rev-parse", "--verify", "-q", "refs/nuk/removed/a-pelk"}), std::nullopt);
}

// Another machine's push lands between this sync's fetch and its push, and a
// fetch of someone else's (an editor's, the agent's own git) moves the
// remote-tracking ref meanwhile: the push still never overwrites that
// commit; it is refused, and the sync settles onto it and pushes again.
TEST_F(SyncCli, APushNeverOverwritesWhatArrivedSinceItsFetch) {
    QOR_SKIP_ON_WINDOWS("the other machine runs from a shell script named git");
    Machine a, b;
    ASSERT_NO_FATAL_FAILURE(both_have(a, b, "a.md", "a\n"));
    a.commit_with_git("pelk", "later.md", "a later\n");
    b.commit_with_git("pelk", "b.md", "b\n");
    qor::test::Ran synced;
    {
        GitThatFirst overtaking("push", "export PATH; " + a.shell_nuk("sync now") + "; \"$REAL_GIT\" -C '" +
                                            (b.tracked() / "seed").string() + "' fetch -q origin");
        synced = b.nuk({"sync", "now"});
        ASSERT_TRUE(overtaking.ran());
    }
    EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
    fs::path bare(remote());
    for (const char* file : {"a.md", "later.md", "b.md"}) {
        EXPECT_TRUE(qor::test::try_git(bare, {"cat-file", "-e", std::string("a-pelk:") + file})) << file;
    }
}

// A removal that another machine's push overtakes between the look and the
// deletion removes nothing and says why in nuk's words; --force removes it.
TEST_F(SyncCli, ARemovalOvertakenByAPushSaysSoAndForceRemovesIt) {
    QOR_SKIP_ON_WINDOWS("the other machine runs from a shell script named git");
    Machine a, b;
    ASSERT_NO_FATAL_FAILURE(both_have(a, b, "a.md", "a\n"));
    b.commit_with_git("pelk", "b.md", "b\n");
    qor::test::Ran overtaken;
    {
        GitThatFirst pushing("--atomic", "export PATH; " + b.shell_nuk("sync now"));
        overtaken = a.nuk({"agents", "remove", "pelk", "--remote"});
        ASSERT_TRUE(pushing.ran());
    }
    EXPECT_EQ(overtaken.code, 1);
    EXPECT_EQ(overtaken.err, "nuk: error: pelk: cannot delete the remote's branch a-pelk: another machine pushed to it since "
                             "this machine looked, so nothing was removed (nuk sync now brings that push here; --force "
                             "removes it anyway)\n");
    fs::path bare(remote());
    EXPECT_TRUE(qor::test::try_git(bare, {"cat-file", "-e", "a-pelk:b.md"}));
    EXPECT_TRUE(fs::exists(a.worktree("pelk")));
    auto forced = a.nuk({"agents", "remove", "pelk", "--remote", "--force"});
    EXPECT_EQ(forced.code, 0) << forced.err;
    EXPECT_EQ(qor::test::try_git(bare, {"rev-parse", "--verify", "-q", "refs/heads/a-pelk"}), std::nullopt);
    EXPECT_TRUE(qor::test::try_git(bare, {"rev-parse", "--verify", "-q", "refs/nuk/removed/a-pelk"}));
}

// Changes a pull kept aside are never dropped: a plain removal refuses,
// naming them, and following a removal on the remote keeps them.
TEST_F(SyncCli, KeptAsideChangesOutliveARemoval) {
    Machine a, b;
    ASSERT_NO_FATAL_FAILURE(both_have(a, b, "a.md", "a\n"));
    fs::path w = b.worktree("pelk");
    write_file(w / "a.md", "kept aside\n");
    std::string stash = git(w, {"stash", "create"});
    git(w, {"checkout", "--", "a.md"});
    git(w, {"update-ref", "refs/worktree/nuk/kept/20270101T000000Z-" + stash.substr(0, 12), stash});

    auto refused = b.nuk({"agents", "remove", "pelk"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("changes a pull kept aside in " + qor::nukery::display_path(w) +
                               " (put them back with: git -C " + qor::nukery::display_path(w) + " stash apply " + stash +
                               ")"),
              std::string::npos)
        << refused.err;
    ASSERT_TRUE(fs::exists(w));

    ASSERT_EQ(a.nuk({"agents", "remove", "pelk", "--remote"}).code, 0);
    auto followed = b.nuk({"sync", "now"});
    EXPECT_EQ(followed.code, 0) << followed.err;
    EXPECT_NE(followed.out.find("; the changes a pull had kept aside: "), std::string::npos) << followed.out;
    std::vector<fs::path> places;
    for (const auto& entry : fs::directory_iterator(b.tracked() / ".removed")) places.push_back(entry.path());
    ASSERT_EQ(places.size(), 1U);
    EXPECT_NE(read_file(places[0] / "kept-aside.txt").find("stash apply " + stash), std::string::npos);
    std::string kept = git(b.tracked() / "seed", {"for-each-ref", "--format=%(objectname)", "refs/nuk/kept/*-aside-*"});
    EXPECT_EQ(kept, stash);
}

// Scripts read one vocabulary: "id", and "commit", "ts", "subject",
// "message" and "stamp" for a commit.
TEST_F(SyncCli, AgentsAndLogSpeakJson) {
    Machine m;
    ASSERT_EQ(m.note("pelk", "a.md", "a\n").code, 0);
    write_file(m.worktree("pelk") / "a.md", "b\n");
    ASSERT_EQ(m.nuk({"commit", "--agent", "pelk", "-m", "second\n\nwith a body", "a.md"}).code, 0);
    ASSERT_EQ(m.nuk({"worktree", "--agent", "rune"}).code, 0);

    auto agents = nlohmann::json::parse(m.nuk({"agents", "--json"}).out);
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0]["id"], "pelk");
    EXPECT_EQ(agents[0]["worktree"], true);
    const auto& last = agents[0]["last_commit"];
    EXPECT_EQ(last["commit"], git(m.worktree("pelk"), {"rev-parse", "HEAD"}));
    EXPECT_EQ(last["subject"], "second");
    EXPECT_EQ(last["message"].get<std::string>().rfind("second\n\nwith a body\n\nMachine: ", 0), 0u) << last;
    EXPECT_EQ(last["stamp"]["machine"], qor::git::machine_name());
    EXPECT_TRUE(last["stamp"].contains("head_sha"));
    EXPECT_EQ(last["ts"].get<std::string>().size(), std::string("2026-12-17T02:00:03Z").size());
    EXPECT_EQ(agents[1], nlohmann::json({{"id", "rune"}, {"worktree", true}, {"last_commit", nullptr}}));

    auto log = nlohmann::json::parse(m.nuk({"log", "--agent", "pelk", "--json"}).out);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], last);
    EXPECT_EQ(log[1]["subject"], "a.md");
    EXPECT_EQ(nlohmann::json::parse(m.nuk({"log", "--agent", "pelk", "--json", "-n", "1"}).out).size(), 1u);
}

TEST_F(SyncCli, StatusShowsBackOffFailingAndAStuckAgent) {
    Machine m;
    ASSERT_EQ(m.nuk({"sync", "enable", remote()}).code, 0);
    ASSERT_EQ(m.note("pelk", "a.md", "a\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(m, "pelk"); }));
    auto healthy = m.nuk({"sync", "status"});
    EXPECT_EQ(healthy.code, 0);
    EXPECT_NE(healthy.out.find("sync: enabled\nremote: " + remote() + "\nlast failure: none\nagents:\n  pelk: 0 ahead, 0 behind; last sync "),
              std::string::npos)
        << healthy.out;
    EXPECT_EQ(m.note("pelk", "quiet.md", "q\n").err.find("warning"), std::string::npos);
    EXPECT_TRUE(qor::test::eventually([&] { return pushed(m, "pelk"); }));

    // A remote that does not answer: the commit says so, status shows when
    // the next try comes (and, this being another remote, that nothing of
    // pelk's is known to be there).
    int port = qor::test::free_port();
    set_remote(m, "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/x.git");
    ASSERT_EQ(m.note("pelk", "b.md", "b\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] { return m.sync_record()["consecutive_failures"] == 1; }));
    // The back-off holds further syncs: this commit starts none.
    auto warned = m.note("pelk", "c.md", "c\n");
    EXPECT_EQ(warned.code, 0);
    EXPECT_NE(warned.err.find("warning: the last sync failed ("), std::string::npos) << warned.err;
    EXPECT_NE(warned.err.find("; next try in "), std::string::npos) << warned.err;
    auto backing_off = m.nuk({"sync", "status"});
    EXPECT_NE(backing_off.out.find("\nnext retry: "), std::string::npos) << backing_off.out;
    EXPECT_NE(backing_off.out.find("Z (in "), std::string::npos) << backing_off.out;
    EXPECT_NE(backing_off.out.find("pelk: not on the remote yet; last sync "), std::string::npos) << backing_off.out;
    EXPECT_EQ(backing_off.out.find("s3cret"), std::string::npos);
    auto as_json = nlohmann::json::parse(m.nuk({"sync", "status", "--json"}).out);
    EXPECT_GT(as_json["next_retry_in_seconds"].get<int>(), 0);
    EXPECT_EQ(as_json["agents"][0]["on_origin"], false);
    EXPECT_FALSE(as_json["agents"][0]["last_sync"]["ok"].get<bool>());
    for (const auto& args : std::vector<std::vector<std::string>>{{"sync-status"}, {"sync", "status", "--json"}}) {
        EXPECT_EQ(m.nuk(args).out.find("s3cret"), std::string::npos) << args[0];
    }

    // A stuck agent: a rebase left in progress, changes kept in a ref, files
    // set aside, a pull cut short and a lock left: each named with what to do.
    fs::path entry = m.tracked() / "seed" / "worktrees" / "pelk";
    fs::create_directories(entry / "rebase-merge");
    git(m.worktree("pelk"), {"update-ref", "refs/worktree/nuk/kept/1-x", "HEAD"});
    std::string kept = git(m.worktree("pelk"), {"rev-parse", "HEAD"});
    fs::create_directories(m.tracked() / ".aside" / "pelk" / "20261216T120000");
    write_file(m.tracked() / ".aside" / "pelk" / "20261216T120000" / "dir", "moved\n");
    write_file(entry / "nuk-move", "x y\n");
    write_file(entry / "index.lock", "");
    auto stuck = m.nuk({"sync", "status"});
    for (const std::string& part :
         {std::string("; rebase in progress; "),
          "changes kept aside (put back with: git -C " + qor::nukery::display_path(m.worktree("pelk")) + " stash apply " + kept + ")",
          "files moved out of a pull's way are in " +
              qor::nukery::display_path(m.tracked() / ".aside" / "pelk" / "20261216T120000"),
          std::string("a pull was cut short"), std::string("git's index.lock is present")}) {
        EXPECT_NE(stuck.out.find(part), std::string::npos) << part << " in\n" << stuck.out;
    }
    auto stuck_json = nlohmann::json::parse(m.nuk({"sync", "status", "--json"}).out)["agents"][0];
    EXPECT_EQ(stuck_json["kept_changes"].size(), 1u);
    EXPECT_EQ(stuck_json["set_aside"].size(), 1u);
    EXPECT_TRUE(stuck_json["pull_interrupted"].get<bool>());
    fs::remove_all(entry / "rebase-merge");
    fs::remove(entry / "nuk-move");
    fs::remove(entry / "index.lock");

    // A damaged worktree is said to be one, and what a repair kept is named.
    ASSERT_EQ(m.note("rune", "r.md", "r\n").code, 0);
    write_file(m.worktree("rune") / ".git", "gitdir: /nowhere\n");
    fs::create_directories(m.tracked() / "agents" / "rune.salvage-20261216T120000");
    write_file(m.tracked() / "agents" / "rune.salvage-20261216T120000" / "lost.md", "x\n");
    auto damaged = m.nuk({"sync", "status"});
    for (const std::string& part :
         {"  rune: damaged: " + qor::nukery::display_path(m.worktree("rune")) + " holds files, but its .git does not lead",
          "files of a damaged worktree are kept in " +
              qor::nukery::display_path(m.tracked() / "agents" / "rune.salvage-20261216T120000")}) {
        EXPECT_NE(damaged.out.find(part), std::string::npos) << part << " in\n" << damaged.out;
    }
    EXPECT_TRUE(nlohmann::json::parse(m.nuk({"sync", "status", "--json"}).out)["agents"][1]["damaged"].get<bool>());
    ASSERT_EQ(m.note("rune", "r2.md", "r2\n").code, 0);
    EXPECT_EQ(read_file(m.worktree("rune") / "r.md"), "r\n");
    EXPECT_EQ(m.nuk({"sync", "status"}).out.find("rune: damaged"), std::string::npos);
    fs::remove_all(m.tracked() / "agents" / "rune.salvage-20261216T120000");

    // A path that is not there (a disk not mounted yet) backs off like a
    // server that cannot be reached...
    set_remote(m, missing());
    auto now = m.nuk({"sync", "now"});
    EXPECT_EQ(now.code, 1);
    EXPECT_EQ(now.err.rfind("nuk: error: remote: failed: fatal: '", 0), 0u) << now.err;
    EXPECT_TRUE(now.err.ends_with("missing.git' does not appear to be a git repository; no agent was synced\n")) << now.err;
    auto path_missing = m.nuk({"sync", "status"});
    EXPECT_EQ(path_missing.out.rfind("sync: enabled\n", 0), 0u) << path_missing.out;
    EXPECT_NE(path_missing.out.find("\nnext retry: "), std::string::npos) << path_missing.out;
    // ... and a server that says the repository does not exist stops sync;
    // sync now after the fix turns it on again.
    {
        qor::test::FakeGit not_found("for a; do [ \"$a\" = fetch ] && { echo 'remote: Repository not found.' >&2; exit 128; }; "
                                     "done\nexec \"$REAL_GIT\" \"$@\"");
        now = m.nuk({"sync", "now"});
    }
    EXPECT_EQ(now.code, 1);
    EXPECT_EQ(now.err, "nuk: error: remote: failed: the remote repository was not found; no agent was synced\n");
    auto failing = m.nuk({"sync", "status"});
    EXPECT_EQ(failing.out.rfind("sync: failing (stopped; fix the remote, then run: nuk sync enable URL)\n", 0), 0u)
        << failing.out;
    EXPECT_EQ(failing.out.find("next retry"), std::string::npos);
    auto stopped = m.note("pelk", "d.md", "d\n");
    EXPECT_NE(stopped.err.find("warning: sync is stopped: the remote repository was not found;"), std::string::npos)
        << stopped.err;
    git(remotes_.path(), {"clone", "-q", "--bare", remote(), "missing.git"});
    now = m.nuk({"sync", "now", "--agent", "pelk"});
    EXPECT_EQ(now.out, "pelk: synced\n");
    EXPECT_EQ(m.sync_record()["state"], "enabled");
}

// A git that gives no answer is said to, with its reason, instead of an
// answer as if there were nothing: every agent without commits, an empty log.
TEST(SyncCliGit, AgentsAndLogSayWhyGitGaveNoAnswer) {
    Machine m;
    ASSERT_EQ(m.note("pelk", "a.md", "a\n").code, 0);
    TempDir broken;
#ifndef _WIN32
    fs::create_directories(broken / "directory");
    ASSERT_EQ(::mkfifo((broken / "fifo").c_str(), 0600), 0);
#endif
    // nuk's read limit, as the runner stretches it under an emulator.
    const std::string timed_out =
        "git timed out after " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(qor::git::git_limit(std::chrono::seconds(10)))
                           .count()) +
        " s";
    struct Case {
        std::string name;
        std::function<std::shared_ptr<void>()> setup;  // what it returns lives while the case runs
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"git missing", [] { return std::make_shared<qor::test::NoGitOnPath>(); }, {}, "git could not be started"},
        {"git hangs", [] { return std::make_shared<qor::test::FakeGit>("exec sleep 60"); }, {}, timed_out},
        {"git fails without a word", [] { return std::make_shared<qor::test::FakeGit>("exit 1"); }, {},
         "git exited with status 1 and printed nothing"},
#ifndef _WIN32
        // Files of a kind git cannot read its configuration from.
        {"configuration is a directory", [] { return nullptr; },
         {{"GIT_CONFIG_GLOBAL", (broken / "directory").string()}}, "fatal: unknown error occurred while reading"},
        // git waits for a writer that never comes, until its time limit.
        {"configuration is a FIFO", [] { return nullptr; },
         {{"GIT_CONFIG_GLOBAL", (broken / "fifo").string()}}, timed_out},
        {"configuration is /dev/zero", [] { return nullptr; },
         {{"GIT_CONFIG_GLOBAL", "/dev/zero"}}, "fatal: bad config line 1 in file /dev/zero"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = c.setup();
        // Both at once: a git that hangs holds each until the limit.
        auto asked = std::async(std::launch::async, [&] { return m.nuk({"agents"}, std::nullopt, c.env); });
        auto log = m.nuk({"log", "--agent", "pelk"}, std::nullopt, c.env);
        auto agents = asked.get();
        EXPECT_EQ(agents.code, 1);
        EXPECT_EQ(agents.out, "");
        EXPECT_EQ(agents.err.rfind("nuk: error: cannot list the agents' commits: ", 0), 0u) << agents.err;
        EXPECT_NE(agents.err.find(c.reason), std::string::npos) << agents.err;
        EXPECT_EQ(log.code, 1);
        EXPECT_EQ(log.out, "");
        EXPECT_EQ(log.err.rfind("nuk: error: git log failed: ", 0), 0u) << log.err;
        EXPECT_NE(log.err.find(c.reason), std::string::npos) << log.err;
        for (const auto& ran : {agents, log}) {
            EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << "one line: " << ran.err;
        }
    }
    // And with git back, the answers.
    auto agents = m.nuk({"agents"});
    EXPECT_EQ(agents.code, 0);
    EXPECT_NE(agents.out.find("  a.md\n"), std::string::npos) << agents.out;
}

#ifndef _WIN32
// The log goes to standard output as git writes it: a history of any size
// comes out whole, a reader that stops early ends it quietly, and without a
// standard output there is nothing to fail.
TEST(SyncCliLog, PrintsAllOfItsHistoryAsItComes) {
    Machine m;
    ASSERT_EQ(m.note("pelk", "a.md", "a\n").code, 0);
    // 24 commits of 1 MiB messages: more than any capture of output keeps.
    std::string message;
    for (int line = 0; message.size() < (std::size_t{1} << 20); ++line) message += "line " + std::to_string(line) + "\n";
    TempDir dir;
    write_file(dir / "message", message);
    constexpr int kCommits = 24;
    for (int i = 0; i < kCommits; ++i) {
        git(m.worktree("pelk"), {"commit", "-q", "--allow-empty", "-F", (dir / "message").string()});
    }
    fs::path out = dir / "log";
    auto whole = m.nuk_in_shell("exec \"$0\" log --agent pelk > '" + out.string() + "'");
    EXPECT_EQ(whole.code, 0) << whole.err;
    EXPECT_EQ(whole.err, "");
    std::string shown = read_file(out);
    EXPECT_GT(shown.size(), std::size_t{kCommits} << 20);
    std::size_t entries = 0;
    for (auto at = shown.find("commit "); at != std::string::npos; at = shown.find("\ncommit ", at + 1)) ++entries;
    EXPECT_EQ(entries, kCommits + 1u);
    // The oldest commit, the note, comes last and whole.
    auto note = shown.find("\n\n    a.md\n    \n    Machine: ");
    ASSERT_NE(note, std::string::npos);
    EXPECT_GT(note, shown.rfind("\ncommit "));
    EXPECT_TRUE(shown.ends_with("\n"));

    fs::path status = dir / "status";
    auto early = m.nuk_in_shell("{ \"$0\" log --agent pelk; echo $? > '" + status.string() + "'; } | head -c 1000 > /dev/null");
    EXPECT_EQ(early.code, 0);
    EXPECT_EQ(early.err, "");
    EXPECT_EQ(read_file(status), "0\n");

    auto closed = m.nuk_in_shell("exec \"$0\" log --agent pelk >&-");
    EXPECT_EQ(closed.code, 0) << closed.err;
    EXPECT_EQ(closed.err, "");
}

// A data root on a disk that fills up: the sync says so, naming the data
// root and never the remote, and the record of it is written all the same,
// so that status tells it. The disk is a small file system of the test's
// own, in a mount namespace of its own.
TEST(SyncCliDisk, AFullDiskIsNamedAndRecorded) {
    if (qor::test::run({"unshare", "--user", "--map-root-user", "--mount", "true"}).code != 0) {
        GTEST_SKIP() << "no mount namespace for a small file system here";
    }
    TempDir dir;
    git(dir.path(), {"init", "-q", "--bare", "remote.git"});
    fs::create_directories(dir / "disk");
    fs::create_directories(dir / "out");
    const std::string script = R"(set -e
root="$1/disk"; remote="$1/remote.git"; out="$1/out"
mount -t tmpfs -o size=3m tmpfs "$root"
export QOR_HOME="$root/qor" HOME="$root/home"
mkdir -p "$HOME"
"$0" worktree --agent pelk > /dev/null
"$0" sync enable "$remote" > /dev/null
"$0" sync now > /dev/null
git clone -q -b a-pelk "$remote" "$1/other"
head -c 4000000 /dev/urandom > "$1/other/big.bin"
git -C "$1/other" add big.bin
git -C "$1/other" -c user.name=o -c user.email=o@x commit -q -m big
git -C "$1/other" push -q origin a-pelk
head -c 10000000 /dev/zero > "$root/filler" 2> /dev/null || true
set +e
"$0" sync now > "$out/now.out" 2> "$out/now.err"; echo $? > "$out/now.code"
"$0" sync status > "$out/status.out" 2>&1
)";
    auto ran = qor::test::run({"unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c", script, NUK_BIN,
                               dir.path().string()});
    ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
    const std::string full = "the disk that holds " + qor::nukery::display_path(dir / "disk" / "qor") +
                             " is full (No space left on device)";
    EXPECT_EQ(read_file(dir / "out" / "now.code"), "1\n");
    EXPECT_EQ(read_file(dir / "out" / "now.out"), "");
    EXPECT_NE(read_file(dir / "out" / "now.err").find("nuk: error: cannot sync: " + full), std::string::npos)
        << read_file(dir / "out" / "now.err");
    std::string status = read_file(dir / "out" / "status.out");
    EXPECT_NE(status.find(": " + full + "\nwhat to do: make room on that disk"), std::string::npos) << status;
    EXPECT_EQ(status.find("remote: failed"), std::string::npos) << status;
}

// A history of any length goes out whole, as JSON too: more than any
// capture of git's output keeps, every commit of it.
TEST(SyncCliLog, TwentyThousandCommitsAllComeOutAsJson) {
    Machine m;
    ASSERT_EQ(m.note("pelk", "a.md", "a\n").code, 0);
    constexpr int kCommits = 20000;
    const std::string body(1000, 'x');
    std::string stream;
    std::string base = git(m.worktree("pelk"), {"rev-parse", "HEAD"});
    for (int i = 1; i <= kCommits; ++i) {
        std::string message = "c " + std::to_string(i) + "\n\n" + body + "\n";
        stream += "commit refs/heads/a-pelk\ncommitter T <t@x> " + std::to_string(1700000000 + i) + " +0000\n";
        stream += "data " + std::to_string(message.size()) + "\n" + message + "\n";
        if (i == 1) stream += "from " + base + "\n";
    }
    auto imported = qor::test::run({qor::test::real_git(), "-C", m.worktree("pelk").string(), "fast-import", "--quiet"},
                                   stream);
    ASSERT_EQ(imported.code, 0) << imported.err;
    TempDir dir;
    fs::path out = dir / "log.json";
    auto log = m.nuk_in_shell("exec \"$0\" log --agent pelk --json > '" + out.string() + "'");
    ASSERT_EQ(log.code, 0) << log.err;
    std::string shown = read_file(out);
    EXPECT_GT(shown.size(), std::size_t{20} << 20);
    auto list = nlohmann::json::parse(shown);
    ASSERT_EQ(list.size(), kCommits + 1U);
    EXPECT_EQ(list[0]["subject"], "c " + std::to_string(kCommits));
    EXPECT_EQ(list[kCommits]["subject"], "a.md");
    auto ten = nlohmann::json::parse(m.nuk({"log", "--agent", "pelk", "--json", "-n", "10"}).out);
    EXPECT_EQ(ten.size(), 10U);
}
#endif

TEST(SyncCliUsage, UnknownCommandsAreNamedWithTheClosestOne) {
    Machine m;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases{
        {{"comit"}, "nuk: error: unknown command \"comit\"; did you mean \"commit\"? (see nuk --help)\n"},
        {{"sync", "stat"}, "nuk: error: unknown command \"sync stat\"; did you mean \"sync status\"? (see nuk --help)\n"},
        {{"sync", "enabel", "x"}, "nuk: error: unknown command \"sync enabel\"; did you mean \"sync enable\"? (see nuk --help)\n"},
        {{"xyzzy"}, "nuk: error: unknown command \"xyzzy\" (see nuk --help)\n"},
    };
    for (const auto& c : cases) {
        auto ran = m.nuk(c.args);
        EXPECT_EQ(ran.code, 2);
        EXPECT_EQ(ran.err, c.err);
    }
    auto not_enabled = m.nuk({"sync", "now"});
    EXPECT_EQ(not_enabled.code, 1);
    EXPECT_EQ(not_enabled.err, "nuk: error: sync is not enabled (run: nuk sync enable URL)\n");
    auto no_agent = m.nuk({"log", "--agent", "pelk"});
    EXPECT_EQ(no_agent.code, 1);
    EXPECT_NE(no_agent.err.find("agent pelk has no commits on this machine"), std::string::npos);
}

// Two machines over each kind of server people use, and the failures they
// meet there, each with its cause and what to do about it.
class Servers : public SyncCli, public testing::WithParamInterface<qor::test::Transport> {
protected:
    void SetUp() override {
        using qor::test::Transport;
        // The servers' protocols are git's and ssh's, on the Linux side:
        // under the emulator (where the servers do not start) the path keeps
        // the tool's own code covered, and under the sanitizers the path and
        // the password server do.
        bool kept = GetParam() == Transport::Path ||
                    (!qor::test::under_wine() && GetParam() == Transport::HttpPassword);
        if ((qor::test::under_wine() || qor::test::sanitized()) && !kept) {
            GTEST_SKIP() << "this server runs in the debug build";
        }
        fs::create_directories(remotes_ / "served");
        served_.emplace(remotes_ / "served", GetParam());
    }
    // A machine that reaches the server the way a person set it up.
    void reach(Machine& m) const {
        if (auto ssh = served_->ssh_command()) m.set_env("GIT_SSH_COMMAND", *ssh);
    }
    std::optional<qor::test::ServedRemote> served_;
};

TEST_P(Servers, TwoMachinesConvergeAndEachFailureSaysWhatToDo) {
    using qor::test::Transport;
    Machine a, b;
    reach(a);
    reach(b);
    ASSERT_EQ(a.note("pelk", "notes.md", "a's\n").code, 0);
    ASSERT_EQ(a.note("rune", "notes.md", "rune's\n").code, 0);
    auto enabled = a.nuk({"sync", "enable", served_->url()});
    ASSERT_EQ(enabled.code, 0) << enabled.err;
    auto now = a.nuk({"sync", "now"});
    const std::string summary = "2 agents synced with " + qor::sync::redact_credentials(served_->url()) + "\n";
    EXPECT_EQ(now.out, "pelk: synced\nrune: synced\n" + summary) << now.err;
    ASSERT_EQ(b.nuk({"sync", "enable", served_->url()}).code, 0);
    now = b.nuk({"sync", "now"});
    EXPECT_EQ(now.out, "pelk: synced\nrune: synced\n" + summary) << now.err;
    EXPECT_EQ(read_file(b.worktree("rune") / "notes.md"), "rune's\n");
    ASSERT_EQ(b.note("pelk", "b.md", "b's\n").code, 0);
    EXPECT_TRUE(qor::test::eventually([&] {
        return qor::test::try_git(served_->repository(), {"rev-parse", "a-pelk"}) ==
               qor::test::try_git(b.worktree("pelk"), {"rev-parse", "HEAD"});
    }));
    now = a.nuk({"sync", "now"});
    EXPECT_EQ(now.code, 0) << now.out;
    EXPECT_EQ(read_file(a.worktree("pelk") / "b.md"), "b's\n");

    // Each failure: the cause in git's, ssh's or the server's words, and
    // what to do; no prompt, no password shown.
    struct Case {
        std::string name;
        std::string url;
        std::optional<qor::test::SshServer::Client> client;
        std::string cause;
        std::string todo;
    };
    std::vector<Case> cases{{"missing repository", served_->url("missing.git"), std::nullopt,
                             "the remote repository was not found", "check the remote's URL"}};
    // A path that is not there is not said to be missing by a sync, which
    // tries it again later: it may be a disk not mounted yet.
    const std::string path_missing_now = "does not appear to be a git repository";
    if (GetParam() == Transport::Ssh) {
        cases.push_back({"unknown host key", served_->url(), qor::test::SshServer::Client::UnknownHost,
                         "Host key verification failed.", "ssh does not know the server's host key"});
        cases.push_back({"key with a passphrase and no agent", served_->url(),
                         qor::test::SshServer::Client::LockedKey, "Permission denied (publickey)",
                         "the server took none of the ssh keys offered: a key locked by a passphrase"});
    }
    if (GetParam() == Transport::HttpPassword) {
        std::string wrong = served_->url();
        wrong.replace(wrong.find(":s3cret@"), 8, ":wrong@");
        cases.push_back({"wrong password", wrong, std::nullopt, "Authentication failed",
                         "the server refused the credentials"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        reach(m);
        if (c.client) m.set_env("GIT_SSH_COMMAND", served_->ssh_command(*c.client));
        auto refused = m.nuk({"sync", "enable", c.url});
        EXPECT_EQ(refused.code, 1);
        EXPECT_NE(refused.err.find(c.cause), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("nuk: what to do: " + c.todo), std::string::npos) << refused.err;
        EXPECT_EQ(refused.err.find(":wrong@"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.err.find("s3cret"), std::string::npos) << refused.err;

        // The same failure met by a sync later on is recorded once, with
        // what to do in the status.
        ASSERT_EQ(a.note("pelk", "later.md", c.name + "\n").code, 0);
        Machine& later = a;
        if (c.client) later.set_env("GIT_SSH_COMMAND", served_->ssh_command(*c.client));
        set_remote(later, c.url);
        now = later.nuk({"sync", "now"});
        EXPECT_EQ(now.code, 1);
        bool path_missing = GetParam() == Transport::Path && c.name == "missing repository";
        EXPECT_NE(now.err.find(path_missing ? path_missing_now : c.cause), std::string::npos) << now.err;
        auto status = later.nuk({"sync", "status"});
        EXPECT_NE(status.out.find("\nwhat to do: " + c.todo), std::string::npos) << status.out;
        EXPECT_EQ(status.out.find("s3cret"), std::string::npos) << status.out;
        // Back to the working remote, sync on again.
        reach(later);
        ASSERT_EQ(later.nuk({"sync", "enable", served_->url()}).code, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Servers,
                         testing::Values(qor::test::Transport::Path, qor::test::Transport::Daemon,
                                         qor::test::Transport::Http, qor::test::Transport::HttpPassword,
                                         qor::test::Transport::Ssh),
                         [](const auto& info) { return qor::test::transport_name(info.param); });

}  // namespace
