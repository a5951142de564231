// Agent info records and the migration of the older flat layout.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include <qor/agent.hpp>
#include <qor/nukery.hpp>
#include <qor/tracked/tracked.hpp>
#include <qor/types.hpp>
#include "file_lock.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor::tracked;
using namespace qor::nukery;
using qor::agent::ensure_agent_worktree;
using qor::test::git;
using qor::test::read_file;
using qor::test::StderrCapture;
using qor::test::write_file;

// Runs f on a thread of its own, so that the once-per-thread migration runs.
template <typename F>
void on_new_thread(F f) {
    std::thread(f).join();
}

void set_mtime(const fs::path& path, std::time_t seconds, long nanoseconds) {
    auto time = std::chrono::system_clock::from_time_t(seconds) +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanoseconds));
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(time));
}

class AgentInfo : public testing::Test {
protected:
    void SetUp() override { fs::create_directories(agent_worktree_dir("pelk")); }

    nlohmann::json migrated(const std::string& source) {
        fs::create_directories(legacy_agent_dir("pelk"));
        write_file(legacy_agent_info_path("pelk"), source);
        set_mtime(legacy_agent_info_path("pelk"), 1'773'543'845, 900'000'000);  // 2026-03-15T03:04:05.9Z
        EXPECT_TRUE(migrate_agent_info("pelk"));
        return nlohmann::json::parse(read_file(agent_info_path("pelk")));
    }

    qor::test::DataRoot root_;
    qor::test::EnvGuard machine_{"COMPUTERNAME", "box"};
};

constexpr const char* kT = "2026-03-15T03:04:05Z";

TEST_F(AgentInfo, ProjectNamesAsStrings) {
    migrated(R"({"project_history": ["alpha", "beta"], "other": 1})");
    EXPECT_EQ(read_file(agent_info_path("pelk")),
              std::string(R"({"agent_id":"pelk","last_started":")") + kT +
                  R"(","last_machine_name":"box","last_project_name":"alpha","machine_history":[{"name":"box","first_seen":")" +
                  kT + R"(","last_seen":")" + kT +
                  R"("}],"project_history":[{"name":"alpha","branch":"","first_seen":")" + kT +
                  R"(","last_seen":")" + kT + R"("},{"name":"beta","branch":"","first_seen":")" +
                  kT + R"(","last_seen":")" + kT + R"("}]})");
    EXPECT_EQ(read_file(legacy_agent_info_path("pelk")),
              R"({"project_history": ["alpha", "beta"], "other": 1})");
}

TEST_F(AgentInfo, ProjectObjectsAreCopiedOrDropped) {
    auto info = migrated(R"({"project_history": [
        {"last_seen": "L", "name": "site", "first_seen": "F", "branch": "main", "x": 1},
        {"name": "nobranch", "first_seen": "F", "last_seen": "L"},
        {"name": "nullbranch", "branch": null, "first_seen": "F", "last_seen": "L"},
        null, 5, true, ["a"]]})");
    ASSERT_EQ(info["project_history"].size(), 1u);
    EXPECT_EQ(info["project_history"][0].dump(),
              R"({"branch":"main","first_seen":"F","last_seen":"L","name":"site"})");
    EXPECT_EQ(info["last_project_name"], "site");
}

// A source that cannot be read as a record gives no projects, and one
// warning that names it and says what is wrong.
TEST_F(AgentInfo, UnusableSourcesGiveNoProjects) {
    struct Case {
        std::string source;
        std::string problem;
    };
    const std::vector<Case> cases{
        {R"({"project_history": {"a": 1}})", "project_history is object; expected an array"},
        {R"({"project_history": "alpha"})", "project_history is string; expected an array"},
        {"not json", "is not valid JSON ("},
        {"[1]", "holds array; expected a JSON object"},
        {R"({"project_history": ["alpha"], "size": 1e400})", "number overflow parsing '1e400'"},
        {"{\"project_history\": [\"caf\xE9\"]}", "is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        fs::remove(agent_info_path("pelk"));
        StderrCapture capture;
        auto info = migrated(c.source);
        std::string warned = capture.text();
        EXPECT_EQ(info["project_history"], nlohmann::json::array());
        EXPECT_FALSE(info.contains("last_project_name"));
        EXPECT_EQ(info["last_started"], kT) << "the source's time, even when it does not parse";
        EXPECT_EQ(warned.rfind("WARNING: " + display_path(legacy_agent_info_path("pelk")) + " ", 0), 0u) << warned;
        EXPECT_NE(warned.find(c.problem), std::string::npos) << warned;
        EXPECT_TRUE(warned.ends_with("; pelk's project history starts empty\n")) << warned;
    }
}

TEST_F(AgentInfo, WithoutSourceTheTimeIsNow) {
    ASSERT_TRUE(migrate_agent_info("pelk"));
    auto info = nlohmann::json::parse(read_file(agent_info_path("pelk")));
    auto started = info["last_started"].get<std::string>();
    EXPECT_EQ(started.size(), 20u);
    EXPECT_EQ(info["machine_history"][0]["first_seen"], started);
    EXPECT_EQ(info["machine_history"][0]["last_seen"], started);
    EXPECT_EQ(info["project_history"], nlohmann::json::array());
    EXPECT_FALSE(info.contains("last_project_name"));
}

TEST_F(AgentInfo, ExistingTargetAndMissingWorktreeWriteNothing) {
    write_file(agent_info_path("pelk"), "keep me");
    fs::create_directories(legacy_agent_dir("pelk"));
    write_file(legacy_agent_info_path("pelk"), R"({"project_history": ["a"]})");
    EXPECT_FALSE(migrate_agent_info("pelk"));
    EXPECT_EQ(read_file(agent_info_path("pelk")), "keep me");
    EXPECT_EQ(read_file(legacy_agent_info_path("pelk")), R"({"project_history": ["a"]})");

    EXPECT_FALSE(migrate_agent_info("ghost"));
    EXPECT_FALSE(fs::exists(agent_worktree_dir("ghost")));
}

class Migration : public testing::Test {
protected:
    fs::path tracked() { return tracked_dir(); }
    qor::test::DataRoot root_;
    qor::test::EnvGuard machine_{"COMPUTERNAME", "box"};
};

TEST_F(Migration, FlatFilesMoveIntoTheWorktreeOnFirstProvisioning) {
    write_file(tracked() / "pelk.log", "log\n");
    write_file(tracked() / "pelk.md", "context\n");
    write_file(tracked() / "pelk-memformat.xml", "<m/>\n");
    StderrCapture capture;
    ASSERT_TRUE(ensure_agent_worktree("someone"));
    EXPECT_NE(capture.text().find("migrated 1 agents to forked layout\n"), std::string::npos);

    auto w = agent_worktree_dir("pelk");
    EXPECT_EQ(read_file(w / "daemon.log"), "log\n");
    EXPECT_EQ(read_file(w / "live_context.md"), "context\n");
    EXPECT_EQ(read_file(w / "memformat.xml"), "<m/>\n");
    EXPECT_TRUE(fs::exists(w / "info.json"));
    for (const char* flat : {"pelk.log", "pelk.md", "pelk-memformat.xml"}) {
        EXPECT_FALSE(fs::exists(tracked() / flat)) << flat;
    }
    EXPECT_EQ(git(w, {"rev-list", "--count", "a-pelk"}), "2");
    auto message = git(w, {"log", "-1", "--format=%B"});
    EXPECT_EQ(message.rfind("migrate: pelk \u2014 import legacy flat layout\n\nMachine: box", 0), 0u)
        << message;
    EXPECT_EQ(git(w, {"show", "--name-only", "--format=", "HEAD"}),
              "daemon.log\ninfo.json\nlive_context.md\nmemformat.xml");
}

TEST_F(Migration, FilesAppearingLaterAreRecoveredByTheNextProvisioning) {
    ASSERT_TRUE(ensure_agent_worktree("someone"));
    write_file(tracked() / "pelk-memformat.xml", "<m/>\n");
    // This thread has migrated already.
    ASSERT_TRUE(ensure_agent_worktree("someone"));
    EXPECT_TRUE(fs::exists(tracked() / "pelk-memformat.xml"));

    auto ran = qor::test::run({NUK_BIN, "worktree", "--agent", "someone"}, std::nullopt,
                              {{"COMPUTERNAME", "box"}});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.err, "migrated 1 agents to forked layout\n");
    auto w = agent_worktree_dir("pelk");
    EXPECT_FALSE(fs::exists(tracked() / "pelk-memformat.xml"));
    EXPECT_EQ(git(w, {"show", "--name-only", "--format=%s", "HEAD"}),
              "migrate: pelk \u2014 import legacy flat layout (orphan recovery)\n\ninfo.json\nmemformat.xml");
}

TEST_F(Migration, OnlyNamesOfTheLayoutAreTaken) {
    for (const char* name : {"seed.md", "agents.log", "projects-memformat.xml", "a.b.md", "notes.txt",
                             ".md", "caf\u00e9.md"}) {
        write_file(tracked() / name, "x");
    }
    write_file(tracked() / "daemon.log", "the daemon agent's log\n");
    StderrCapture capture;
    auto count = migrate_legacy_layout(false);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(capture.text(), "migrated 1 agents to forked layout\n");
    EXPECT_EQ(read_file(agent_worktree_dir("daemon") / "daemon.log"), "the daemon agent's log\n");
    for (const char* name : {"seed.md", "agents.log", "a.b.md", "notes.txt"}) {
        EXPECT_TRUE(fs::exists(tracked() / name)) << name;
    }
    EXPECT_FALSE(fs::exists(agent_worktree_dir("seed")));
    // A second call on the same thread does nothing, even with new files.
    write_file(tracked() / "late.md", "x");
    EXPECT_EQ(migrate_legacy_layout(false).value_or(99), 0u);
    EXPECT_TRUE(fs::exists(tracked() / "late.md"));
}

TEST_F(Migration, NothingIsLost) {
    // This thread provisions first, so the migration below runs on a thread
    // of its own; the worktree holds a directory where daemon.log would go.
    auto w = ensure_agent_worktree("pelk");
    ASSERT_TRUE(w);
    fs::create_directories(*w / "daemon.log" / "inside");
    write_file(tracked() / "pelk.log", "log\n");
    fs::create_directories(tracked() / "pelk.md");
    bool links = qor::test::symbolic_links_work();
    if (links) {
        write_file(tracked() / "real.txt", "target\n");
        fs::create_symlink(tracked() / "real.txt", tracked() / "pelk-memformat.xml");
    }

    StderrCapture capture;
    Result<std::uint32_t> count = 0u;
    on_new_thread([&] { count = migrate_legacy_layout(true); });
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1u);
    auto in_tracked = [&](const char* name) { return (tracked() / name).string(); };
    EXPECT_EQ(capture.text(),
              "WARNING: skipping non-regular legacy file " + in_tracked("pelk.md") + "\n" +
                  (links ? "WARNING: skipping symlinked legacy file " + in_tracked("pelk-memformat.xml") + "\n"
                         : std::string()) +
                  "WARNING: " + (*w / "daemon.log").string() +
                  " has changes that are not committed; legacy file " + in_tracked("pelk.log") +
                  " kept beside it as daemon.legacy.log\n"
                  "migrated 1 agents to forked layout\n");
    EXPECT_TRUE(fs::is_directory(*w / "daemon.log" / "inside"));
    EXPECT_EQ(git(*w, {"show", "HEAD:daemon.legacy.log"}), "log");
    EXPECT_FALSE(fs::exists(tracked() / "pelk.log"));
    EXPECT_EQ(fs::is_symlink(tracked() / "pelk-memformat.xml"), links);
}

TEST_F(Migration, AnEditNoCommitHoldsIsNeverOverwritten) {
    auto w = ensure_agent_worktree("pelk");
    ASSERT_TRUE(w);
    write_file(*w / "live_context.md", "committed\n");
    write_file(*w / "daemon.log", "committed log\n");
    ASSERT_TRUE(commit_in_worktree(*w, {"live_context.md", "daemon.log"}, "c", false, std::chrono::seconds(5)));
    write_file(*w / "live_context.md", "the user's edit\n");
    write_file(*w / "memformat.xml", "<untracked/>\n");
    write_file(tracked() / "pelk.md", "legacy notes\n");
    write_file(tracked() / "pelk.log", "legacy log\n");
    write_file(tracked() / "pelk-memformat.xml", "<legacy/>\n");

    StderrCapture capture;
    on_new_thread([] { (void)migrate_legacy_layout(true); });
    auto text = capture.text();
    EXPECT_NE(text.find("live_context.md has changes that are not committed; legacy file " +
                        (tracked() / "pelk.md").string() + " kept beside it as live_context.legacy.md\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("kept beside it as memformat.legacy.xml\n"), std::string::npos) << text;
    // The edit and the untracked file stay as they are; a file whose content
    // is committed is replaced.
    EXPECT_EQ(read_file(*w / "live_context.md"), "the user's edit\n");
    EXPECT_EQ(read_file(*w / "memformat.xml"), "<untracked/>\n");
    EXPECT_EQ(git(*w, {"show", "HEAD:live_context.legacy.md"}), "legacy notes");
    EXPECT_EQ(git(*w, {"show", "HEAD:memformat.legacy.xml"}), "<legacy/>");
    EXPECT_EQ(git(*w, {"show", "HEAD:daemon.log"}), "legacy log");
    EXPECT_EQ(git(*w, {"show", "HEAD~1:daemon.log"}), "committed log");
    for (const char* flat : {"pelk.md", "pelk.log", "pelk-memformat.xml"}) {
        EXPECT_FALSE(fs::exists(tracked() / flat)) << flat;
    }
}

TEST_F(Migration, LegacyFilesStayUntilTheirCommitIsMade) {
    ASSERT_TRUE(ensure_agent_worktree("someone"));
    write_file(tracked() / "pelk.md", "legacy notes\n");
    {
        // git does everything but commit.
        qor::test::FakeGit no_commit(
            "for a in \"$@\"; do [ \"$a\" = commit ] && exit 1; done\nexec \"$REAL_GIT\" \"$@\"");
        StderrCapture capture;
        on_new_thread([] { (void)migrate_legacy_layout(true); });
        EXPECT_NE(capture.text().find("WARNING: migration commit failed for pelk: "), std::string::npos);
        EXPECT_EQ(read_file(tracked() / "pelk.md"), "legacy notes\n");
    }
    // The next run commits what the failed one placed, and only then lets go.
    StderrCapture capture;
    on_new_thread([] { (void)migrate_legacy_layout(true); });
    EXPECT_EQ(capture.text(), "migrated 1 agents to forked layout\n");
    EXPECT_EQ(git(agent_worktree_dir("pelk"), {"show", "HEAD:live_context.md"}), "legacy notes");
    EXPECT_FALSE(fs::exists(tracked() / "pelk.md"));
    EXPECT_FALSE(fs::exists(agent_worktree_dir("pelk") / "live_context.legacy.md"));
}

TEST_F(Migration, AnAgentWithNothingToMigrateIsNotWaitedFor) {
    QOR_SKIP_WITHOUT_SYMBOLIC_LINKS();
    ASSERT_TRUE(ensure_agent_worktree("someone"));
    write_file(tracked() / "real.txt", "elsewhere\n");
    fs::create_symlink(tracked() / "real.txt", tracked() / "x.md");
    // Another process holds x's worktree for as long as it likes.
    auto held = qor::filelock::FileLock::acquire(tracked() / ".locks" / "agents-x.lock", qor::filelock::Wait::Block);
    ASSERT_TRUE(held);
    auto ran = qor::test::run({NUK_BIN, "worktree", "--agent", "someone"}, std::nullopt, {},
                              std::chrono::seconds(60));
    EXPECT_EQ(ran.code, 0) << "a commit of another agent never waits for x";
    EXPECT_EQ(ran.err, "WARNING: skipping symlinked legacy file " + (tracked() / "x.md").string() + "\n");
}

TEST_F(Migration, GhostRepositoryIsRemoved) {
    fs::create_directories(tracked() / ".git" / "objects");
    StderrCapture capture;
    EXPECT_EQ(migrate_legacy_layout(false).value_or(99), 0u);
    EXPECT_FALSE(fs::exists(tracked() / ".git"));
    EXPECT_EQ(capture.text(), "tracked: removed Phase 23-era ghost .git/ at " +
                                  display_path(tracked() / ".git") + "\n");
}

}  // namespace
