// A pull that meets an agent writing its files: every live file ends up with
// the pulled commit's content plus the agent's own change to it, and the
// branch and the index never claim a change that the file does not hold
// unless the worktree's ledger names the file as still owing it.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <qor/agent.hpp>
#include <qor/nukery.hpp>
#include <qor/sync.hpp>
#include <qor/sync_report.hpp>
#include "platform.hpp"
#include "support.hpp"
#include "sync_worktree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qor::nukery;
using qor::test::git;
using qor::test::read_file;
using qor::test::write_file;

std::multiset<std::string> lines_of(const std::string& text) {
    std::multiset<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

bool holds_all(const std::string& text, const std::multiset<std::string>& wanted) {
    auto have = lines_of(text);
    for (const auto& line : wanted) {
        if (have.count(line) < wanted.count(line)) return false;
    }
    return true;
}

// A file another program of the agent's holds open, as that program
// opened it, until it closes it (or the end of the scope). The nuk and git
// this test starts do not inherit it.
class HeldOpen {
public:
#ifdef _WIN32
    static constexpr int kOwn = O_NOINHERIT | O_BINARY;
#else
    static constexpr int kOwn = O_CLOEXEC;
#endif
    HeldOpen(const fs::path& path, int flags) : fd_(::open(path.string().c_str(), flags | kOwn)) {
        EXPECT_GE(fd_, 0) << path;
        // Where it writes: after what the file holds now.
        if (fd_ >= 0 && (flags & O_ACCMODE) != O_RDONLY) ::lseek(fd_, 0, SEEK_END);
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    ~HeldOpen() { close(); }
    // Writes at its own offset, as a program that does not append does.
    void write(std::string_view bytes) {
        ASSERT_EQ(::write(fd_, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<long>(bytes.size()));
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class Land : public testing::Test {
protected:
    void SetUp() override {
        write_file(remotes_ / "gitconfig", "[user]\n\tuseConfigOnly = true\n");
        git(remotes_.path(), {"init", "-q", "--bare", "remote.git"});
        SyncSettings s = load_sync_settings();
        s.state = SyncState::Enabled;
        s.remote_url = (remotes_ / "remote.git").string();
        ASSERT_TRUE(save_sync_settings(s));
        auto provisioned = qor::agent::ensure_agent_worktree("pelk");
        ASSERT_TRUE(provisioned) << provisioned.error().message();
        worktree_ = *provisioned;
        git_dir_ = seed_repo_dir() / "worktrees" / "pelk";
    }

    // The agent commits through the tool, which pulls and pushes.
    void commit(const std::vector<std::string>& files, const std::string& message) {
        auto done = qor::agent::commit_agent_payload("pelk", files, message);
        ASSERT_TRUE(done) << done.error().message();
    }

    // The other machine: a clone of the agent's branch that commits and pushes.
    fs::path other() {
        fs::path clone = remotes_ / "other";
        if (!fs::exists(clone)) git(remotes_.path(), {"clone", "-q", "-b", "a-pelk", (remotes_ / "remote.git").string(), "other"});
        git(clone, {"pull", "-q", "--no-rebase", "origin", "a-pelk"});
        return clone;
    }
    void push_other(const std::string& message) {
        fs::path clone = remotes_ / "other";
        git(clone, {"add", "-A"});
        git(clone, {"commit", "-q", "-m", message});
        git(clone, {"push", "-q", "origin", "a-pelk"});
    }

    // notes.md committed as `base`, the other machine's `theirs` pushed, and
    // `mine` in the live file, not committed.
    void both_change_notes(const std::string& base, const std::string& theirs, const std::string& mine) {
        write_file(worktree_ / "notes.md", base);
        commit({"notes.md"}, "base");
        write_file(other() / "notes.md", theirs);
        push_other("other");
        write_file(worktree_ / "notes.md", mine);
    }

    void pull() { qor::sync::pull_rebase("a-pelk", worktree_); }
    std::string committed(const std::string& file) { return git(worktree_, {"show", "HEAD:" + file}); }
    std::vector<std::string> owed() { return qor::sync::local::owed_paths(worktree_).value_or(std::vector<std::string>{}); }

    qor::test::DataRoot root_;
    qor::test::TempDir remotes_;
    qor::test::EnvGuard no_identity_{"GIT_CONFIG_GLOBAL", (remotes_ / "gitconfig").string()};
    fs::path worktree_;
    fs::path git_dir_;
};

// One pull that brings every kind of change onto a worktree where the
// agent changed, added, deleted and half wrote files of its own.
TEST_F(Land, EveryKindOfChangeFindsTheAgentsWorkInItsFile) {
    const std::string binary_base("\0\1", 2), binary_theirs("\0\2", 2), binary_mine("\0\3", 2);
    struct Case {
        std::string path;
        std::optional<std::string> base, theirs, mine;  // nullopt: no file
        std::optional<std::string> expected;
        bool owed = false;
        bool held_open = false;  // a process of the agent's keeps it open
    };
    const std::vector<Case> cases{
        {"untouched.md", "p\n", "p2\n", "p\n", "p2\n"},
        {"both-edited.md", "a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n", "A\nb\nC\n"},
        {"conflict.md", "x\n", "theirs\n", "mine\n", "mine\n"},
        // A log nobody holds open takes the branch's order, the agent's own
        // lines after it; one held open only grows at its end.
        {"daemon.log", "s\n", "s\nT1\nT2\n", "s\nA1\n", "s\nT1\nT2\nA1\n"},
        {"open.log", "s\n", "s\nT1\nT2\n", "s\nA1\n", "s\nA1\nT1\nT2\n", false, true},
        {"half.log", "h\n", "h\nT\n", "h\npartial", "h\npartial", true},
        {"new-on-both.log", std::nullopt, "T\n", "A\n", "T\nA\n"},
        // Lines both sides write alike (separators) are kept for each side.
        {"sections.log", "# L\n", "# L\nT1\n---\nT2\n---\n", "# L\n---\nA1\n---\nA2\n",
         "# L\nT1\n---\nT2\n---\n---\nA1\n---\nA2\n"},
        {"open-sections.log", "# L\n", "# L\nT1\n---\nT2\n---\n", "# L\n---\nA1\n---\nA2\n",
         "# L\n---\nA1\n---\nA2\nT1\n---\nT2\n---\n", false, true},
        // A line the other side took out goes from a log nobody holds open;
        // one held open never loses a line.
        {"tidy.log", "a\nb\nc\n", "a\nc\nd\n", "a\nb\nc\n", "a\nc\nd\n"},
        {"open-tidy.log", "a\nb\nc\n", "a\nc\nd\n", "a\nb\nc\n", "a\nb\nc\nd\n", false, true},
        // Committed without a last line end: the agent is not writing it.
        {"unended.log", "a", "a\nb\n", "a", "a\nb\n"},
        {"gone.md", "g\n", std::nullopt, "g\n", std::nullopt},
        {"kept-where-deleted.md", "k\n", std::nullopt, "k2\n", "k2\n"},
        {"deleted-here.md", "d\n", "d2\n", std::nullopt, std::nullopt},
        {"new.md", std::nullopt, "n\n", std::nullopt, "n\n"},
        {"new-on-both.md", std::nullopt, "theirs\n", "mine\n", "theirs\nmine\n"},
        {"binary.dat", binary_base, binary_theirs, binary_mine, binary_mine},
    };
    fs::path clone;
    std::vector<std::string> files{"sub"};
    for (const auto& c : cases) {
        if (!c.base) continue;
        write_file(worktree_ / c.path, *c.base);
        files.push_back(c.path);
    }
    write_file(worktree_ / "sub", "a file where the other side makes a directory\n");
    fs::create_directories(worktree_ / "linked");
    write_file(worktree_ / "linked" / "x.md", "x\n");
    files.push_back("linked/x.md");
    commit(files, "base");
    clone = other();
    for (const auto& c : cases) {
        if (c.theirs) write_file(clone / c.path, *c.theirs);
        else if (fs::exists(clone / c.path)) fs::remove(clone / c.path);
    }
    fs::remove(clone / "sub");
    fs::create_directories(clone / "sub");
    write_file(clone / "sub" / "inner.md", "inner\n");
    write_file(clone / "dir", "a file where the agent has a directory\n");
    write_file(clone / "linked" / "x.md", "X\n");
    push_other("the other machine");

    for (const auto& c : cases) {
        if (c.mine) write_file(worktree_ / c.path, *c.mine);
        else if (fs::exists(worktree_ / c.path)) fs::remove(worktree_ / c.path);
    }
    fs::create_directories(worktree_ / "dir");
    write_file(worktree_ / "dir" / "mine.md", "the agent's own\n");
    // A link where a directory was: nothing is written through it.
    qor::test::TempDir outside;
    write_file(outside / "x.md", "outside\n");
    bool links = qor::test::symbolic_links_work();
    if (links) {
        fs::remove_all(worktree_ / "linked");
        fs::create_directory_symlink(outside.path(), worktree_ / "linked");
    }
    std::vector<std::unique_ptr<std::ofstream>> open_logs;
    for (const auto& c : cases) {
        if (c.held_open) open_logs.push_back(std::make_unique<std::ofstream>(worktree_ / c.path, std::ios::app | std::ios::binary));
    }
    pull();
    open_logs.clear();
    EXPECT_EQ(read_file(outside / "x.md"), "outside\n");
    if (!links) {
        EXPECT_EQ(read_file(worktree_ / "linked" / "x.md"), "X\n");
    }

    EXPECT_EQ(git(worktree_, {"rev-parse", "HEAD"}), git(remotes_ / "remote.git", {"rev-parse", "a-pelk"}));
    std::vector<std::string> expected_owed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Windows cannot tell a program that appends from one that may
        // overwrite: a log held open there keeps its change owed until it is closed.
        bool waits = c.owed || (qor::platform::kWindows && c.held_open);
        if (waits && c.mine) {
            EXPECT_EQ(read_file(worktree_ / c.path), *c.mine);
        } else if (c.expected) {
            EXPECT_EQ(read_file(worktree_ / c.path), *c.expected);
        } else {
            EXPECT_FALSE(fs::exists(worktree_ / c.path));
        }
        if (waits) expected_owed.push_back(c.path);
    }
    std::ranges::sort(expected_owed);
    EXPECT_EQ(owed(), expected_owed);
    EXPECT_EQ(read_file(worktree_ / "sub" / "inner.md"), "inner\n");
    EXPECT_EQ(read_file(worktree_ / "dir"), "a file where the agent has a directory\n");
    // What stood in the way is kept, named, inside the data root.
    auto standing = qor::sync::agent_standing("pelk");
    ASSERT_EQ(standing.set_aside.size(), 1U);
    EXPECT_EQ(read_file(standing.set_aside[0] / "dir" / "mine.md"), "the agent's own\n");
    EXPECT_EQ(standing.owed, expected_owed);

    // The agent finishes its line and commits: the other side's line follows it.
    std::ofstream(worktree_ / "half.log", std::ios::app | std::ios::binary) << " line\n";
    commit({"half.log"}, "half");
    EXPECT_EQ(committed("half.log"), "h\nT\npartial line");
    EXPECT_TRUE(owed().empty());
}

// How another program holds a file open decides when the other machine's
// change lands in it: a reader never holds it back, so a sync and a commit
// take the change at once; an appender takes it only at its end; a program
// that may write anywhere in it takes nothing under it (what was appended
// would be written over), is named with its process by the sync, the
// commit it refuses and the status, and the change lands once it closes.
TEST_F(Land, HowAProgramHoldsAFileOpenDecidesWhenTheOtherMachinesChangeLands) {
    QOR_SKIP_ON_WINDOWS("a file the C runtime holds open cannot be renamed, and its writers are not told from its appenders");
    const std::string note_base = "one\ntwo\n", note_theirs = "ONE\ntwo\n", note_mine = "one\ntwo\nmine\n";
    const std::string note_landed = "ONE\ntwo\nmine\n";
    struct Case {
        std::string file;
        int flags;  // how the program opened it
        std::string base, theirs, mine;
        bool waits;            // the change waits until the program closes the file
        std::string at_once;   // the file right after the sync
        std::string writes;    // what the program writes at its own offset before it closes the file
        std::string recorded;  // what the commit after that records
    };
    const std::vector<Case> cases{
        {"read.md", O_RDONLY, note_base, note_theirs, note_mine, false, note_landed, "", note_landed},
        {"read.log", O_RDONLY, "s\n", "s\nT\n", "s\nA\n", false, "s\nA\nT\n", "", "s\nA\nT\n"},
        {"append.log", O_WRONLY | O_APPEND, "s\n", "s\nT\n", "s\nA\n", false, "s\nA\nT\n", "A2\n", "s\nA\nT\nA2\n"},
        // The merge is no append: a swap would leave the appender writing into the file it displaced.
        {"append.md", O_WRONLY | O_APPEND, note_base, note_theirs, note_mine, true, note_mine, "more\n",
         "ONE\ntwo\nmine\nmore\n"},
        {"write.md", O_WRONLY, note_base, note_theirs, note_mine, true, note_mine, "", note_landed},
        // Lines appended under it would be written over by its next write.
        {"write.log", O_RDWR, "s\n", "s\nT\n", "s\nA\n", true, "s\nA\n", "A2\n", "s\nT\nA\nA2\n"},
    };
    std::vector<std::string> files;
    for (const auto& c : cases) {
        write_file(worktree_ / c.file, c.base);
        files.push_back(c.file);
    }
    commit(files, "base");
    fs::path clone = other();
    for (const auto& c : cases) write_file(clone / c.file, c.theirs);
    push_other("the other machine");
    std::vector<std::unique_ptr<HeldOpen>> held;
    std::vector<std::string> waiting;
    for (const auto& c : cases) {
        write_file(worktree_ / c.file, c.mine);
        held.push_back(std::make_unique<HeldOpen>(worktree_ / c.file, c.flags));
        if (c.waits) waiting.push_back(c.file);
    }
    std::ranges::sort(waiting);
    const std::string by_us = " is open for writing by " + std::to_string(qor::platform::process_id());

    auto synced = qor::test::run({NUK_BIN, "sync", "now"});
    EXPECT_EQ(synced.code, 0) << synced.err;
    EXPECT_EQ(synced.err.find("waiting for"), std::string::npos) << synced.err;
    EXPECT_EQ(owed(), waiting);
    EXPECT_EQ(qor::sync::agent_standing("pelk").owed, waiting);
    auto status = qor::test::run({NUK_BIN, "sync", "status"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(read_file(worktree_ / c.file), c.at_once);
        bool named = synced.out.find(c.file + by_us) != std::string::npos;
        EXPECT_EQ(named, c.waits) << synced.out;
        EXPECT_EQ(status.out.find(c.file + by_us) != std::string::npos, c.waits) << status.out;
        if (c.waits) {
            auto refused = qor::test::run({NUK_BIN, "commit", "--agent", "pelk", "-m", "while held", c.file});
            EXPECT_EQ(refused.code, 1);
            EXPECT_NE(refused.err.find(c.file + by_us), std::string::npos) << refused.err;
            EXPECT_NE(refused.err.find("nothing was committed"), std::string::npos) << refused.err;
            EXPECT_EQ(committed(c.file) + "\n", c.theirs);
        } else {
            auto done = qor::agent::commit_agent_files("pelk", {c.file}, "while read", std::chrono::seconds(60));
            EXPECT_TRUE(done) << done.error().message();
            EXPECT_EQ(committed(c.file) + "\n", c.at_once);
        }
    }
    EXPECT_EQ(status.out.find("being written"), std::string::npos) << status.out;

    std::vector<std::string> later;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].writes.empty()) held[i]->write(cases[i].writes);
        held[i]->close();
        if (cases[i].waits || !cases[i].writes.empty()) later.push_back(cases[i].file);
    }
    commit(later, "once closed");
    for (const auto& c : cases) EXPECT_EQ(committed(c.file) + "\n", c.recorded) << c.file;
    EXPECT_TRUE(owed().empty());
}

// A sync whose own work in the worktree is slow (here each merge) is not
// told as a wait for the remote: only a step with the remote is.
TEST_F(Land, ASlowLandingIsNotToldAsAWaitForTheRemote) {
    QOR_SKIP_ON_WINDOWS("the merge is slowed by a shell script named git");
    both_change_notes("one\ntwo\n", "ONE\ntwo\n", "one\ntwo\nmine\n");
    qor::test::FakeGit slow_merge("if [ \"$4\" = --no-index ]; then sleep 3; fi\nexec \"$REAL_GIT\" \"$@\"");
    auto synced = qor::test::run({NUK_BIN, "sync", "now"});
    EXPECT_EQ(synced.code, 0) << synced.err;
    EXPECT_EQ(synced.err.find("waiting for"), std::string::npos) << synced.err;
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "ONE\ntwo\nmine\n");
    EXPECT_TRUE(owed().empty());
}

// The agent writes the file between the merge and the swap that puts the
// merge in its place: its file comes back and the merge is made again.
TEST_F(Land, AWriteBetweenTheMergeAndTheSwapIsMergedAgain) {
    QOR_SKIP_ON_WINDOWS("the file is written from a shell script named git");
    both_change_notes("one\ntwo\nthree\n", "ONE\ntwo\nthree\n", "one\ntwo\nthree\nmine\n");
    {
        // The merge's first diff is the moment the agent writes.
        qor::test::FakeGit writing("if [ \"$4\" = --no-index ] && [ ! -e \"" + qor::test::unix_path(remotes_ / "wrote") +
                                   "\" ]; then touch \"" + qor::test::unix_path(remotes_ / "wrote") +
                                   "\"; echo late >> \"" + qor::test::unix_path(worktree_ / "notes.md") +
                                   "\"; fi\nexec \"$REAL_GIT\" \"$@\"");
        pull();
    }
    ASSERT_TRUE(fs::exists(remotes_ / "wrote"));
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "ONE\ntwo\nthree\nmine\nlate\n");
    EXPECT_TRUE(owed().empty());
}

// A file the agent writes under every try keeps what it wrote, owes the
// change, and is not committed without it.
TEST_F(Land, AFileThatNeverHoldsStillIsNeverCommittedWithoutTheChange) {
    QOR_SKIP_ON_WINDOWS("the file is written from a shell script named git");
    both_change_notes("one\ntwo\n", "ONE\ntwo\n", "one\ntwo\nmine\n");
    const std::string every_merge = "if [ \"$4\" = --no-index ]; then echo busy >> \"" +
                                    qor::test::unix_path(worktree_ / "notes.md") + "\"; fi\nexec \"$REAL_GIT\" \"$@\"";
    {
        qor::test::FakeGit writing(every_merge);
        pull();
        EXPECT_EQ(owed(), std::vector<std::string>{"notes.md"});
        auto refused = qor::agent::commit_agent_files("pelk", {"notes.md"}, "mine", std::chrono::seconds(10));
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find("nothing was committed"), std::string::npos) << refused.error().message();
    }
    EXPECT_EQ(committed("notes.md"), "ONE\ntwo");
    EXPECT_TRUE(lines_of(read_file(worktree_ / "notes.md")).contains("mine"));
    // Once the file holds still, the commit brings both.
    commit({"notes.md"}, "mine");
    std::string text = committed("notes.md");
    EXPECT_TRUE(text.starts_with("ONE\ntwo\nmine\n")) << text;
    EXPECT_TRUE(owed().empty());
}

// An agent appends to its log all the time while pulls bring the other
// machine's lines: after every pull the log holds them or the ledger names
// it, and the commit at the end holds every line of both.
TEST_F(Land, AnAgentAppendingAllTheTimeLosesNoLineToAnyPull) {
    write_file(worktree_ / "daemon.log", "start\n");
    commit({"daemon.log"}, "start");
    const int rounds = qor::test::under_wine() || qor::test::sanitized() ? 5 : 15;
    std::atomic<bool> stop{false};
    std::atomic<int> appended{0};
    std::thread agent([&] {
        while (!stop) {
            // Now and then the agent opens the log a moment before it
            // writes: a pull may put another file in its place meanwhile.
            // (Not on Windows, where a file held open cannot be exchanged
            // back: there the agent's lines can still be set aside.)
            std::ofstream log(worktree_ / "daemon.log", std::ios::app | std::ios::binary);
            if (appended % 2 == 0 && !qor::test::under_wine()) std::this_thread::sleep_for(1ms);
            log << "A " << appended << "\n" << std::flush;
            log.close();
            ++appended;
            std::this_thread::sleep_for(200us);
        }
    });
    std::multiset<std::string> theirs{"start"};
    for (int round = 0; round < rounds; ++round) {
        fs::path clone = other();
        std::ofstream(clone / "daemon.log", std::ios::app | std::ios::binary) << "T " << round << "\n";
        write_file(clone / ("t" + std::to_string(round) + ".md"), "t\n");
        push_other("T " + std::to_string(round));
        theirs.insert("T " + std::to_string(round));
        pull();
        auto owes = owed();
        bool named = std::find(owes.begin(), owes.end(), "daemon.log") != owes.end();
        EXPECT_TRUE(named || holds_all(read_file(worktree_ / "daemon.log"), theirs)) << "round " << round;
        // A note the agent commits meanwhile pulls as well.
        if (round % 3 == 1) {
            write_file(worktree_ / ("a" + std::to_string(round) + ".md"), "a\n");
            commit({"a" + std::to_string(round) + ".md"}, "note");
        }
    }
    stop = true;
    agent.join();
    commit({"daemon.log"}, "the log");
    auto in_tip = lines_of(git(remotes_ / "remote.git", {"show", "a-pelk:daemon.log"}));
    for (const auto& line : theirs) EXPECT_TRUE(in_tip.contains(line)) << line;
    for (int i = 0; i < appended; ++i) EXPECT_TRUE(in_tip.contains("A " + std::to_string(i))) << "A " << i;
    EXPECT_TRUE(owed().empty());
}

}  // namespace
