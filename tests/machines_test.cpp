// Two data roots ("machines") keep one agent's memory in step through one
// remote, served by path and by git daemon on 127.0.0.1. Every scenario
// counts what each side wrote and finds it afterwards; no worktree may be
// left mid-rebase, with unmerged files or on a detached HEAD.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include <qor/agent.hpp>
#include <qor/nukery.hpp>
#include <qor/sync.hpp>
#include <qor/tracked/timestamp.hpp>
#include <qor/tracked/tracked.hpp>
#include "file_lock.hpp"
#include "platform.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor::nukery;
using qor::test::EnvGuard;
using qor::test::git;
using qor::test::read_file;
using qor::test::TempDir;
using qor::test::Transport;
using qor::test::write_file;
using namespace std::chrono_literals;

std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

// One machine: a data root of its own, with the agent pelk provisioned.
struct Machine {
    TempDir root;
    fs::path worktree;

    // QOR_HOME points at this machine while the object lives.
    EnvGuard on() const { return EnvGuard("QOR_HOME", root.path().string()); }
};

class TwoMachines : public testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        // Over git daemon nuk runs the code it runs over a path: the
        // transport is git's. Under the emulator or a sanitizer, where every
        // scenario costs many times more (nine minutes of the emulator's
        // suite), one scenario keeps a daemon's URL going through this code;
        // the debug build runs them all.
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        if ((qor::test::under_wine() || qor::test::sanitized()) && GetParam() == Transport::Daemon &&
            !name.starts_with("MissingRepositoryFailsAndACorrectedUrlTakesEffect/")) {
            GTEST_SKIP() << "over git daemon only the URL scenario runs in this build";
        }
        // git has no identity of its own: the tool must bring one everywhere.
        write_file(remotes_ / "gitconfig", "[user]\n\tuseConfigOnly = true\n");
        remote_.emplace(remotes_.path(), GetParam());
        for (Machine* m : {&a_, &b_}) {
            auto on = m->on();
            set_remote(*m, remote_->url());
            auto worktree = qor::agent::ensure_agent_worktree("pelk");
            ASSERT_TRUE(worktree) << worktree.error().message();
            m->worktree = *worktree;
        }
    }

    static void set_remote(const Machine& m, const std::string& url) {
        auto on = m.on();
        SyncSettings s = load_sync_settings();
        s.state = SyncState::Enabled;
        s.remote_url = url;
        s.next_retry_after_ts.reset();
        ASSERT_TRUE(save_sync_settings(s));
    }

    // Writes (or with nullopt deletes) the file and commits it through the
    // payload commit, which then pulls and pushes.
    static void commit(const Machine& m, const std::string& file, const std::optional<std::string>& content,
                       const std::string& message) {
        auto on = m.on();
        if (content) {
            write_file(m.worktree / file, *content);
        } else {
            fs::remove(m.worktree / file);
        }
        auto done = qor::agent::commit_agent_payload("pelk", {file}, message);
        ASSERT_TRUE(done) << done.error().message();
    }

    static void pull(const Machine& m) {
        auto on = m.on();
        qor::sync::pull_rebase("a-pelk", m.worktree);
    }

    static SyncSettings settings(const Machine& m) {
        auto on = m.on();
        return load_sync_settings();
    }

    // On its branch, no rebase state, no unmerged file, no failure recorded.
    static void expect_healthy(const Machine& m) {
        fs::path git_dir(git(m.worktree, {"rev-parse", "--absolute-git-dir"}));
        EXPECT_FALSE(fs::exists(git_dir / "rebase-merge") || fs::exists(git_dir / "rebase-apply"));
        EXPECT_EQ(git(m.worktree, {"symbolic-ref", "HEAD"}), "refs/heads/a-pelk");
        EXPECT_EQ(git(m.worktree, {"ls-files", "-u"}), "");
        auto s = settings(m);
        EXPECT_FALSE(s.last_failure_reason) << *s.last_failure_reason;
        EXPECT_EQ(s.state, SyncState::Enabled);
    }

    std::string remote_head() { return git(remotes_ / "remote.git", {"rev-parse", "a-pelk"}); }
    static std::string head(const Machine& m) { return git(m.worktree, {"rev-parse", "HEAD"}); }

    TempDir remotes_;
    EnvGuard no_identity_{"GIT_CONFIG_GLOBAL", (remotes_ / "gitconfig").string()};
    std::optional<qor::test::ServedRemote> remote_;
    Machine a_;
    Machine b_;
};

TEST_P(TwoMachines, ModifyDeleteSettlesForTheLocalSide) {
    commit(a_, "f.md", "base\n", "base");
    commit(a_, "g.md", "g\n", "g");
    pull(b_);
    ASSERT_EQ(read_file(b_.worktree / "f.md"), "base\n");

    // A deletes what B edits: B's edit wins on B, and reaches A.
    commit(a_, "f.md", std::nullopt, "A deletes f");
    commit(b_, "f.md", "base\nB edit\n", "B edits f");
    expect_healthy(b_);
    EXPECT_EQ(read_file(b_.worktree / "f.md"), "base\nB edit\n");
    EXPECT_EQ(remote_head(), head(b_));
    pull(a_);
    expect_healthy(a_);
    EXPECT_EQ(read_file(a_.worktree / "f.md"), "base\nB edit\n");

    // A edits what B deletes: B's deletion wins on B.
    commit(a_, "g.md", "g\nA edit\n", "A edits g");
    commit(b_, "g.md", std::nullopt, "B deletes g");
    expect_healthy(b_);
    EXPECT_FALSE(fs::exists(b_.worktree / "g.md"));
    EXPECT_EQ(remote_head(), head(b_));

    // Both go on committing and syncing.
    commit(b_, "h.md", "h\n", "h");
    commit(a_, "i.md", "i\n", "i");
    pull(b_);
    for (const Machine* m : {&a_, &b_}) {
        expect_healthy(*m);
        EXPECT_EQ(git(m->worktree, {"ls-files"}), "f.md\nh.md\ni.md");
    }
}

TEST_P(TwoMachines, SameLineEditedOnBothSidesLocalWins) {
    commit(a_, "notes.md", "one\ntwo\n", "base");
    pull(b_);
    commit(a_, "notes.md", "one from A\ntwo\n", "A");
    commit(b_, "notes.md", "one from B\ntwo\n", "B");
    expect_healthy(b_);
    EXPECT_EQ(read_file(b_.worktree / "notes.md"), "one from B\ntwo\n");
    EXPECT_EQ(git(b_.worktree, {"log", "--format=%s", "-3"}), "B\nA\nbase");
    pull(a_);
    expect_healthy(a_);
    EXPECT_EQ(read_file(a_.worktree / "notes.md"), "one from B\ntwo\n");
}

TEST_P(TwoMachines, BothMachinesAppendingToTheLogKeepEveryLine) {
    std::string a_log, b_log;
    std::set<std::string> written;
    // Every round crosses both machines' appends; under the emulator each git
    // costs a tenth of a second, and a sanitizer slows every nuk, so fewer
    // rounds make the same point there.
    const int rounds = qor::test::under_wine() || qor::test::sanitized() ? 6 : 20;
    for (int round = 0; round < rounds; ++round) {
        std::string a_line = "A " + std::to_string(round), b_line = "B " + std::to_string(round);
        a_log = read_file(a_.worktree / "daemon.log") + a_line + "\n";
        commit(a_, "daemon.log", a_log, "A log " + std::to_string(round));
        b_log = read_file(b_.worktree / "daemon.log") + b_line + "\n";
        commit(b_, "daemon.log", b_log, "B log " + std::to_string(round));
        written.insert(a_line);
        written.insert(b_line);
    }
    pull(a_);
    for (const Machine* m : {&a_, &b_}) {
        expect_healthy(*m);
        EXPECT_EQ(lines_of(read_file(m->worktree / "daemon.log")), written);
    }
    EXPECT_EQ(written.size(), static_cast<std::size_t>(2 * rounds));
}

// notes.md as the agents keep it: each machine appends its lines at the
// end and commits; every line either wrote is on the remote's tip, once.
TEST_P(TwoMachines, BothMachinesAppendingToNotesKeepEveryLineOnTheTip) {
    commit(a_, "notes.md", "# notes\n", "start");
    pull(b_);
    std::vector<std::string> written{"# notes"};
    const int rounds = qor::test::under_wine() || qor::test::sanitized() ? 4 : 12;
    for (int round = 0; round < rounds; ++round) {
        for (Machine* m : {&a_, &b_}) {
            std::string line = std::string(m == &a_ ? "A" : "B") + " learnt " + std::to_string(round);
            commit(*m, "notes.md", read_file(m->worktree / "notes.md") + line + "\n", line);
            written.push_back(line);
        }
    }
    pull(a_);
    std::string tip = git(remotes_ / "remote.git", {"show", "a-pelk:notes.md"});
    std::vector<std::string> on_tip;
    std::istringstream in(tip);
    for (std::string line; std::getline(in, line);) on_tip.push_back(line);
    std::vector<std::string> sorted_tip = on_tip, sorted_written = written;
    std::ranges::sort(sorted_tip);
    std::ranges::sort(sorted_written);
    EXPECT_EQ(sorted_tip, sorted_written);
    for (const Machine* m : {&a_, &b_}) {
        expect_healthy(*m);
        EXPECT_EQ(read_file(m->worktree / "notes.md"), tip + "\n");
    }
}

// Each kind of change both machines make to one file, committed on both or
// uncommitted on B: what the tip holds, what B (whose pull settles it) says,
// and what A learns at its next pull.
TEST_P(TwoMachines, EachKindOfChangeOnBothSidesKeepsAndTellsWhatItShould) {
    struct Case {
        std::string file;
        std::optional<std::string> base, a, b;  // nullopt: no file
        std::optional<std::string> tip;
        bool told;  // B's version stood over lines A changed
        bool b_uncommitted = false;
    };
    const std::string bin_base("b\0ase", 5), bin_a("A\0side", 6), bin_b("B\0side", 6);
    const std::vector<Case> cases{
        {"append.md", "# n\n", "# n\nA\n", "# n\nB\n", "# n\nA\nB\n", false},
        {"insert.md", "x\nz\n", "x\nA\nz\n", "x\nB\nz\n", "x\nA\nB\nz\n", false},
        {"edit-and-append.md", "x\ny\n", "x\ny\nA\n", "x\nB\n", "x\nB\nA\n", false},
        {"same-line.md", "x\ny\n", "x\nA\n", "x\nB\n", "x\nB\n", true},
        {"edit-vs-delete.md", "x\n", std::nullopt, "x\nB\n", "x\nB\n", true},
        {"unended.md", "x", "x\nA", "x\nB", "x\nA\nB", false},
        {"crlf.md", "x\r\n", "x\r\nA\r\n", "x\r\nB\r\n", "x\r\nA\r\nB\r\n", false},
        {"empty.md", "", "A\n", "B\n", "A\nB\n", false},
        {"binary.dat", bin_base, bin_a, bin_b, bin_b, true},
        {"daemon.log", "s\n", "s\nA\n", "s\nB\n", "s\nA\nB\n", false},
        {"live-append.md", "# n\n", "# n\nA\n", "# n\nB\n", "# n\nA\nB\n", false, true},
        {"live-same-line.md", "x\ny\n", "x\nA\n", "x\nB\n", "x\nB\n", true, true},
    };
    auto write_side = [](const Machine& m, const std::vector<Case>& all, auto side, bool uncommitted) {
        std::vector<std::string> files;
        for (const auto& c : all) {
            if (c.b_uncommitted != uncommitted) continue;
            const auto& content = side(c);
            if (content) {
                write_file(m.worktree / c.file, *content);
            } else {
                fs::remove(m.worktree / c.file);
            }
            files.push_back(c.file);
        }
        return files;
    };
    auto commit_all = [](const Machine& m, const std::string& name, const std::vector<std::string>& files) {
        auto on = m.on();
        EnvGuard machine("COMPUTERNAME", name);
        auto done = qor::agent::commit_agent_payload("pelk", files, name);
        ASSERT_TRUE(done) << done.error().message();
    };
    std::vector<std::string> all;
    for (const auto& c : cases) write_file(a_.worktree / c.file, *c.base), all.push_back(c.file);
    commit_all(a_, "machine-a", all);
    pull(b_);
    for (bool live : {false, true}) {
        commit_all(a_, "machine-a", write_side(a_, cases, [](const Case& c) { return c.a; }, live));
    }
    // B's live files are written before its commit pulls A's.
    write_side(b_, cases, [](const Case& c) { return c.b; }, true);
    commit_all(b_, "machine-b", write_side(b_, cases, [](const Case& c) { return c.b; }, false));
    ASSERT_EQ(remote_head(), head(b_));
    std::set<std::string> b_told, a_told, want_b, want_a;
    {
        auto on = b_.on();
        auto last = qor::sync::last_outcome(b_.worktree);
        ASSERT_TRUE(last && *last && (*last)->settled);
        b_told.insert((*last)->settled->files.begin(), (*last)->settled->files.end());
    }
    // B commits its live files; A then pulls everything.
    std::vector<std::string> live;
    for (const auto& c : cases) {
        if (c.b_uncommitted) live.push_back(c.file);
    }
    commit_all(b_, "machine-b", live);
    {
        auto on = a_.on();
        EnvGuard machine("COMPUTERNAME", "machine-a");
        qor::sync::pull_rebase("a-pelk", a_.worktree);
        auto last = qor::sync::last_outcome(a_.worktree);
        ASSERT_TRUE(last && *last);
        for (const auto& item : (*last)->replaced) a_told.insert(item.file);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto on_tip = qor::test::try_git(remotes_ / "remote.git", {"cat-file", "blob", "a-pelk:" + c.file});
        if (c.tip) {
            EXPECT_TRUE(on_tip);
            EXPECT_EQ(read_file(a_.worktree / c.file), *c.tip);
            EXPECT_EQ(read_file(b_.worktree / c.file), *c.tip);
        } else {
            EXPECT_FALSE(on_tip);
        }
        if (c.told) want_b.insert(c.file), want_a.insert(c.file);
    }
    EXPECT_EQ(b_told, want_b);
    EXPECT_EQ(a_told, want_a);
    expect_healthy(a_);
    expect_healthy(b_);
}

// A replay settles a conflict as git would have merged around it: a file
// whose name is no UTF-8 is merged under its own name (not a look-alike that
// leaves the real one unmerged), and the other machine's executable bit
// stands where this machine kept the base's.
TEST_P(TwoMachines, AReplaySettlesAFileByItsOwnNameAndKeepsTheOtherMachinesModeChange) {
#ifdef _WIN32
    GTEST_SKIP() << "file names are UTF-16 and files have no executable bit here";
#else
    const std::string latin1 = "caf\xe9.md";
    auto commit_files = [](const Machine& m, const std::vector<std::string>& files, const std::string& message) {
        auto on = m.on();
        auto done = qor::agent::commit_agent_payload("pelk", files, message);
        ASSERT_TRUE(done) << done.error().message();
    };
    write_file(a_.worktree / latin1, "x\n");
    write_file(a_.worktree / "run.sh", "one\ntwo\n");
    commit_files(a_, {latin1, "run.sh"}, "base");
    pull(b_);
    write_file(b_.worktree / latin1, "x\nB\n");
    write_file(b_.worktree / "run.sh", "ONE\ntwo\n");
    fs::permissions(b_.worktree / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    commit_files(b_, {latin1, "run.sh"}, "b");
    ASSERT_EQ(remote_head(), head(b_));
    // A's commit is replayed onto B's: both are merged line by line.
    write_file(a_.worktree / latin1, "x\nA\n");
    write_file(a_.worktree / "run.sh", "one\nTWO\n");
    commit_files(a_, {latin1, "run.sh"}, "a");
    ASSERT_EQ(remote_head(), head(a_));
    EXPECT_EQ(git(a_.worktree, {"show", "HEAD:" + latin1}), "x\nB\nA");
    EXPECT_EQ(git(a_.worktree, {"show", "HEAD:run.sh"}), "ONE\nTWO");
    EXPECT_EQ(git(a_.worktree, {"ls-tree", "HEAD", "run.sh"}).substr(0, 6), "100755");
    EXPECT_EQ(git(a_.worktree, {"ls-files", "--others", "--exclude-standard"}), "");
    expect_healthy(a_);
#endif
}

// A replayed commit keeps its message byte for byte and gains the replay's
// trailers at its end, in the block git reads as trailers, and nothing else:
// whatever the message holds and whatever the user's trailer configuration says.
TEST_P(TwoMachines, AReplayedCommitKeepsItsMessageAndGainsOnlyItsTrailers) {
    struct Case {
        std::string name;
        std::string message;
        std::string config;  // the user's git configuration meanwhile
    };
    const std::vector<Case> cases{
        {"divider", "a's notes\n\nwhat changed:\n---\nthe list", ""},
        {"command", "a's notes", "[trailer \"x\"]\n\tkey = Injected\n\tcommand = echo injected\n"},
        {"alias", "a's notes", "[trailer \"n\"]\n\tkey = Nuk-Replaced\n\tifExists = replace\n"},
    };
    const std::string quiet = read_file(remotes_ / "gitconfig");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> files{c.name + "-1.md", c.name + "-2.md"};
        auto commit_files = [&](const Machine& m, const std::string& text, const std::string& message) {
            for (const auto& file : files) write_file(m.worktree / file, text);
            auto on = m.on();
            auto done = qor::agent::commit_agent_payload("pelk", files, message);
            ASSERT_TRUE(done) << done.error().message();
        };
        commit_files(a_, "base\n", "base");
        pull(b_);
        commit_files(b_, "b's\n", "b's");
        write_file(remotes_ / "gitconfig", quiet + c.config);
        commit_files(a_, "a's\n", c.message);
        write_file(remotes_ / "gitconfig", quiet);
        ASSERT_EQ(remote_head(), head(a_));
        std::string replayed = git(a_.worktree, {"log", "-1", "--format=%B"});
        auto at = replayed.find("Nuk-Replayed-From: ");
        ASSERT_NE(at, std::string::npos) << replayed;
        std::string from = replayed.substr(at + 19, 40);
        std::string original = git(a_.worktree, {"log", "-1", "--format=%B", from});
        ASSERT_TRUE(original.starts_with(c.message)) << original;
        std::string expected = original;
        expected.append("\nNuk-Replayed-From: ").append(from).append("\nNuk-Replaced: ");
        EXPECT_TRUE(replayed.starts_with(expected)) << replayed;
        EXPECT_EQ(std::ranges::count(replayed.substr(original.size()), '\n'), 3) << replayed;
        std::string replaced = git(a_.worktree, {"log", "-1", "--format=%(trailers:key=Nuk-Replaced,valueonly)"});
        for (const auto& file : files) EXPECT_NE(replaced.find("\"" + file + "\""), std::string::npos) << replaced;
    }
}

TEST_P(TwoMachines, UncommittedAndUntrackedFilesSurviveASync) {
    commit(a_, "notes.md", "one\n", "one");
    pull(b_);
    commit(a_, "from-a.md", "a\n", "from A");

    write_file(b_.worktree / "scratch.md", "untracked\n");
    write_file(b_.worktree / "notes.md", "one\nuncommitted\n");
    auto before = qor::platform::file_stamp(b_.worktree / "scratch.md");
    ASSERT_TRUE(before);
    commit(b_, "new.md", "new\n", "from B");

    // An untracked file is never even moved while the pull has no file of
    // its name (an agent may be writing it at that moment).
    auto after = qor::platform::file_stamp(b_.worktree / "scratch.md");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->same_file(*before));

    expect_healthy(b_);
    EXPECT_EQ(read_file(b_.worktree / "scratch.md"), "untracked\n");
    EXPECT_EQ(read_file(b_.worktree / "notes.md"), "one\nuncommitted\n");
    EXPECT_EQ(read_file(b_.worktree / "from-a.md"), "a\n");
    EXPECT_EQ(git(b_.worktree, {"stash", "list"}), "");
    EXPECT_EQ(remote_head(), head(b_));
}

// An uncommitted edit that conflicts with the pull is settled as a committed
// one is: this machine's content stays in the file, the other version is in
// the history, and nothing is set aside.
TEST_P(TwoMachines, LocalChangesThatConflictStayInTheWorktree) {
    commit(a_, "notes.md", "one\n", "one");
    pull(b_);
    commit(a_, "notes.md", "one\nfrom A\n", "A");
    commit(a_, "gone.md", "gone\n", "A adds gone");
    commit(a_, "daemon.log", "start\n", "A starts its log");
    pull(b_);
    commit(a_, "gone.md", std::nullopt, "A deletes gone");
    commit(a_, "daemon.log", "start\nA line\n", "A logs");

    write_file(b_.worktree / "notes.md", "one\nuncommitted on B\n");
    write_file(b_.worktree / "gone.md", "gone\nedited on B\n");
    write_file(b_.worktree / "daemon.log", "start\nB line\n");
    commit(b_, "x.md", "x\n", "B commits x");
    // A log keeps both machines' lines: the branch's, then this machine's
    // own that it has not committed.
    EXPECT_EQ(read_file(b_.worktree / "daemon.log"), "start\nA line\nB line\n");

    expect_healthy(b_);
    EXPECT_EQ(remote_head(), head(b_));
    EXPECT_EQ(read_file(b_.worktree / "notes.md"), "one\nuncommitted on B\n");
    EXPECT_EQ(read_file(b_.worktree / "gone.md"), "gone\nedited on B\n");
    EXPECT_EQ(git(b_.worktree, {"show", "HEAD:notes.md"}), "one\nfrom A");
    EXPECT_EQ(git(b_.worktree, {"for-each-ref", "refs/worktree/nuk/"}), "");
    EXPECT_EQ(git(b_.worktree, {"stash", "list"}), "") << "the shared stash list is not used";
    EXPECT_EQ(git(b_.worktree, {"status", "--porcelain"}), "M daemon.log\n M notes.md\n?? gone.md");

    // The agent's next commit of either file succeeds and wins on A too.
    commit(b_, "notes.md", "one\nuncommitted on B\n", "B keeps its notes");
    commit(b_, "gone.md", "gone\nedited on B\n", "B keeps gone");
    expect_healthy(b_);
    pull(a_);
    EXPECT_EQ(read_file(a_.worktree / "notes.md"), "one\nuncommitted on B\n");
    EXPECT_EQ(read_file(a_.worktree / "gone.md"), "gone\nedited on B\n");
}

// Where the pull brings a directory, an untracked file of that name moves
// to a named place inside the data root, and the sync completes.
TEST_P(TwoMachines, AnUntrackedPathInThePullsWayMovesAsideAndTheSyncCompletes) {
    fs::create_directories(a_.worktree / "dir");
    commit(a_, "dir/inside.md", "from A\n", "A adds a directory");
    write_file(b_.worktree / "dir", "untracked file on B\n");
    commit(b_, "x.md", "x\n", "B commits x");

    expect_healthy(b_);
    EXPECT_EQ(remote_head(), head(b_));
    EXPECT_EQ(read_file(b_.worktree / "dir/inside.md"), "from A\n");
    auto aside = b_.root.path() / "psyches" / "tracked" / ".aside";
    std::vector<fs::path> kept;
    for (const auto& entry : fs::recursive_directory_iterator(aside)) {
        if (entry.is_regular_file()) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].filename(), "dir");
    EXPECT_EQ(read_file(kept[0]), "untracked file on B\n");
}

TEST_P(TwoMachines, UntrackedFileThePullAlsoBringsKeepsBothSidesLines) {
    commit(a_, "same.md", "committed on A\n", "A");
    write_file(b_.worktree / "same.md", "untracked on B\n");
    write_file(b_.worktree / "other.md", "other untracked\n");
    commit(b_, "x.md", "x\n", "B commits x");

    // Both sides added their lines: A's first, then the local ones, still
    // uncommitted; A's version is in the history.
    expect_healthy(b_);
    EXPECT_EQ(remote_head(), head(b_));
    EXPECT_EQ(read_file(b_.worktree / "same.md"), "committed on A\nuntracked on B\n");
    EXPECT_EQ(read_file(b_.worktree / "other.md"), "other untracked\n");
    EXPECT_EQ(git(b_.worktree, {"show", "HEAD:same.md"}), "committed on A");
    EXPECT_EQ(git(b_.worktree, {"status", "--porcelain"}), "M same.md\n?? other.md");
}

TEST_P(TwoMachines, LeftoverRebaseThatAbortCannotClearIsRecoveredBeforeACommit) {
    commit(b_, "notes.md", "keep\n", "keep");
    fs::path git_dir(git(b_.worktree, {"rev-parse", "--absolute-git-dir"}));
    // What a crash at the start of a rebase leaves: an empty state directory.
    fs::create_directories(git_dir / "rebase-merge");
    write_file(b_.worktree / "notes.md", "keep\nuncommitted\n");
    write_file(b_.worktree / "staged.md", "staged\n");
    git(b_.worktree, {"add", "staged.md"});

    commit(b_, "after.md", "after\n", "after the crash");
    expect_healthy(b_);
    EXPECT_EQ(settings(b_).recovered_aborts, 1u);
    EXPECT_EQ(read_file(b_.worktree / "notes.md"), "keep\nuncommitted\n");
    EXPECT_EQ(git(b_.worktree, {"log", "-1", "--format=%s"}), "after the crash");
    // The commit holds the file named, and only that one; the staged file
    // is still there for a commit of its own.
    EXPECT_EQ(git(b_.worktree, {"show", "--format=", "--name-only", "HEAD"}), "after.md");
    EXPECT_EQ(read_file(b_.worktree / "staged.md"), "staged\n");
    EXPECT_EQ(remote_head(), head(b_));
}

// A sync killed in the middle of a conflicted rebase, with the agent's edits
// made on top of it: the recovery before the next commit puts the branch
// back and keeps the edits. With state --abort cannot read, HEAD still goes
// back onto its branch.
TEST_P(TwoMachines, InterruptedConflictedRebaseKeepsTheEditsMadeSince) {
    for (bool abort_works : {true, false}) {
        SCOPED_TRACE(abort_works ? "abort works" : "abort fails");
        std::string round = abort_works ? "1" : "2";
        commit(a_, "notes.md", "base " + round + "\n", "base " + round);
        commit(b_, "live.md", "live " + round + "\n", "live " + round);
        commit(a_, "notes.md", "theirs " + round + "\n", "theirs " + round);
        auto on = b_.on();
        write_file(b_.worktree / "notes.md", "ours " + round + "\n");
        ASSERT_TRUE(qor::agent::commit_agent_files("pelk", {"notes.md"}, "ours " + round, 5s));
        git(b_.worktree, {"fetch", "-q", "origin", "a-pelk"});
        auto stopped = qor::test::run({qor::test::real_git(), "-C", b_.worktree.string(), "-c", "user.name=T",
                                       "-c", "user.email=t@x", "rebase", "origin/a-pelk"});
        ASSERT_NE(stopped.code, 0);
        fs::path git_dir(git(b_.worktree, {"rev-parse", "--absolute-git-dir"}));
        if (!abort_works) fs::remove(git_dir / "rebase-merge" / "orig-head");
        write_file(b_.worktree / "live.md", "live " + round + "\nedited after the crash\n");

        commit(b_, "x" + round + ".md", "x\n", "after the crash " + round);
        expect_healthy(b_);
        EXPECT_EQ(read_file(b_.worktree / "live.md"), "live " + round + "\nedited after the crash\n");
        EXPECT_EQ(read_file(b_.worktree / "notes.md"), "ours " + round + "\n");
        EXPECT_EQ(git(b_.worktree, {"status", "--porcelain", "--untracked-files=no"}), "M live.md");
        EXPECT_EQ(remote_head(), head(b_));
        commit(b_, "live.md", "live " + round + "\nsettled\n", "live again " + round);
        pull(a_);
    }
}

// The stash list belongs to the whole repository, so it is every agent's:
// a sync leaves entries there alone, also another agent's.
TEST_P(TwoMachines, SyncNeverTouchesTheSharedStashList) {
    auto on = b_.on();
    auto other = qor::agent::ensure_agent_worktree("other");
    ASSERT_TRUE(other);
    write_file(*other / "x.md", "x\n");
    ASSERT_TRUE(qor::agent::commit_agent_files("other", {"x.md"}, "x", 5s));
    write_file(*other / "x.md", "x\nuser's own stash\n");
    git(*other, {"stash", "push", "-q", "-m", "mine"});
    auto stash = git(*other, {"rev-parse", "refs/stash"});

    commit(a_, "notes.md", "from A\n", "A");
    write_file(b_.worktree / "draft.md", "draft\n");
    commit(b_, "draft.md", "draft\n", "B");
    write_file(b_.worktree / "notes.md", "from A\nuncommitted\n");
    commit(a_, "more.md", "more\n", "A more");
    commit(b_, "y.md", "y\n", "B y");

    expect_healthy(b_);
    EXPECT_EQ(read_file(b_.worktree / "notes.md"), "from A\nuncommitted\n");
    EXPECT_EQ(git(*other, {"rev-parse", "refs/stash"}), stash);
    EXPECT_EQ(git(*other, {"stash", "list", "--format=%s"}), "On a-other: mine");
    EXPECT_EQ(read_file(*other / "x.md"), "x\n");
}

// A server that says the repository does not exist stops sync until the
// person mends the URL; a path that is not there (a disk not mounted yet)
// backs off like a server that cannot be reached, and comes back by itself.
TEST_P(TwoMachines, MissingRepositoryFailsAndACorrectedUrlTakesEffect) {
    set_remote(b_, remote_->url("no-such-repository.git"));
    commit(b_, "notes.md", "one\n", "one");
    auto s = settings(b_);
    if (GetParam() == Transport::Path) {
        EXPECT_EQ(s.state, SyncState::Enabled);
        EXPECT_EQ(s.consecutive_failures, 1U);
        EXPECT_TRUE(s.next_retry_after_ts);
        EXPECT_NE(s.last_failure_reason.value_or("").find("does not appear to be a git repository"), std::string::npos)
            << s.last_failure_reason.value_or("");
    } else {
        EXPECT_EQ(s.state, SyncState::Failing);
        EXPECT_EQ(s.last_failure_reason, "remote-404");
    }

    set_remote(b_, remote_->url());
    commit(b_, "notes.md", "two\n", "two");
    expect_healthy(b_);
    EXPECT_EQ(git(b_.worktree, {"remote", "get-url", "origin"}), qor::test::unix_path(remote_->url()));
    EXPECT_EQ(remote_head(), head(b_));
}

INSTANTIATE_TEST_SUITE_P(Remote, TwoMachines, testing::Values(Transport::Path, Transport::Daemon),
                         [](const auto& info) { return qor::test::transport_name(info.param); });

TEST(RemoteDown, PortWith404IsAnOrdinaryFailureCountedOnce) {
    // A server on a port with "404" in it that is down: back-off, not Failing.
    int port = 0;
    for (int candidate : {14040, 14041, 14042, 14043, 24040, 24041, 34040, 44040}) {
        if (!qor::test::accepts_connections(candidate)) {
            port = candidate;
            break;
        }
    }
    ASSERT_NE(port, 0) << "no free port with 404 in it";
    qor::test::DataRoot root;
    SyncSettings s;
    s.state = SyncState::Enabled;
    s.remote_url = "http://127.0.0.1:" + std::to_string(port) + "/404/remote.git";
    ASSERT_TRUE(save_sync_settings(s));
    auto worktree = qor::agent::ensure_agent_worktree("pelk");
    ASSERT_TRUE(worktree);
    write_file(*worktree / "notes.md", "one\n");
    ASSERT_TRUE(qor::agent::commit_agent_payload("pelk", {"notes.md"}, "one"));

    s = load_sync_settings();
    EXPECT_EQ(s.state, SyncState::Enabled);
    EXPECT_EQ(s.consecutive_failures, 1u) << "one attempt, one failure";
    EXPECT_EQ(s.last_failure_reason.value_or("").rfind("nonzero: ", 0), 0u)
        << s.last_failure_reason.value_or("<none>");
    EXPECT_NE(s.last_failure_reason.value_or("").find("unable to access"), std::string::npos)
        << "the first failing step's reason";
    EXPECT_EQ(s.next_retry_after_ts, qor::tracked::add_seconds(*s.last_failure_ts, 60));
}

}  // namespace

namespace {

// The payload files and commits of one agent, as its branch holds them:
// commit subject -> files the commit changed.
std::map<std::string, std::string> commits_by_subject(const fs::path& worktree) {
    std::map<std::string, std::string> commits;
    std::istringstream log(git(worktree, {"log", "--format=@%s", "--name-only", "a-pelk"}));
    std::string subject;
    for (std::string line; std::getline(log, line);) {
        if (line.starts_with("@")) {
            subject = line.substr(1);
            commits[subject];
        } else if (!line.empty()) {
            commits[subject] += (commits[subject].empty() ? "" : " ") + line;
        }
    }
    return commits;
}

bool lock_free(const fs::path& path) {
    auto lock = qor::filelock::FileLock::acquire(path, qor::filelock::Wait::Try);
    return lock && lock->has_value();
}

}  // namespace

TEST(OneAgentManyWriters, EveryFileAndEveryCommitArrives) {
    qor::test::DataRoot root;
    TempDir remotes;
    git(remotes.path(), {"init", "-q", "--bare", "remote.git"});
    SyncSettings s;
    s.state = SyncState::Enabled;
    s.remote_url = (remotes / "remote.git").string();
    ASSERT_TRUE(save_sync_settings(s));
    auto worktree = qor::agent::ensure_agent_worktree("pelk");
    ASSERT_TRUE(worktree);
    TempDir home;
    fs::create_directories(home / ".claude");
    write_file(home / ".claude" / "LIVE_AGENT_IDS.json",
               nlohmann::json{{"ids", {"pelk"}}, {"last_used", "pelk"}, {"last_used_data_root", root.path().string()}}.dump());

    constexpr int kWriters = 4;
    const int per_writer = qor::test::under_wine() ? 6 : qor::test::sanitized() ? 8 : 15;
    std::vector<std::thread> threads;
    threads.reserve(kWriters + 1);
    std::vector<int> failed(kWriters, 0);
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < per_writer; ++i) {
                std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
                write_file(*worktree / (name + ".md"), "note " + name + "\n");
                auto ran = qor::test::run({NUK_BIN, "commit", "--agent", "pelk", "-m", name, name + ".md"});
                if (ran.code != 0) ++failed[w];
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            (void)qor::test::run({NUK_BIN, "hook-prompt"}, R"({"prompt":"next"})",
                                 {{"HOME", home.path().string()}});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (auto& t : threads) t.join();
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failed[w], 0) << "writer " << w;

    // The detached syncs settle: nothing holds the sync locks and the remote
    // has what the branch has, for half a second in a row.
    fs::path locks = root.path() / "psyches" / "tracked" / ".locks";
    auto settled = [&] {
        return lock_free(locks / "agents-pelk.sync") && lock_free(locks / "agents-pelk.sync-queue") &&
               lock_free(locks / "agents-pelk.pull-queue") &&
               qor::test::try_git(remotes / "remote.git", {"rev-parse", "a-pelk"}) ==
                   qor::test::try_git(*worktree, {"rev-parse", "HEAD"});
    };
    EXPECT_TRUE(qor::test::eventually([&] {
        for (int i = 0; i < 25; ++i) {
            if (!settled()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }));

    auto commits = commits_by_subject(*worktree);
    auto tree = lines_of(git(*worktree, {"ls-tree", "-r", "--name-only", "HEAD"}));
    int files_lost = 0, commits_lost = 0;
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < per_writer; ++i) {
            std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
            if (read_file(*worktree / (name + ".md")) != "note " + name + "\n" || !tree.contains(name + ".md")) {
                ++files_lost;
            }
            // Each commit holds exactly the file it names.
            if (commits[name] != name + ".md") ++commits_lost;
        }
    }
    EXPECT_EQ(files_lost, 0);
    EXPECT_EQ(commits_lost, 0);
    EXPECT_EQ(git(*worktree, {"stash", "list"}), "");
    EXPECT_EQ(git(*worktree, {"status", "--porcelain"}), "");
    s = load_sync_settings();
    EXPECT_FALSE(s.last_failure_reason) << *s.last_failure_reason;
}
