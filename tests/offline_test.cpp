// Syncs after a long time apart: hundreds of commits made offline, and a
// log of tens of megabytes. The replay's limit grows with its work, so the
// sync finishes, and the worktree ends consistent with nothing lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <qor/text.hpp>
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using qor::test::git;
using qor::test::read_file;
using qor::test::TempDir;
using qor::test::write_file;

struct Machine {
    TempDir root;
    fs::path worktree;

    qor::test::Ran nuk(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{NUK_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return qor::test::run(argv, std::nullopt, {{"QOR_HOME", root.path().string()}});
    }
};

std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

class LongApart : public testing::Test {
protected:
    void SetUp() override {
        write_file(remotes_ / "gitconfig", "[user]\n\tname = T\n\temail = t@x\n");
        git(remotes_.path(), {"init", "-q", "--bare", "remote.git"});
        for (Machine* m : {&a_, &b_}) {
            auto made = m->nuk({"worktree", "--agent", "pelk"});
            ASSERT_EQ(made.code, 0) << made.err;
            m->worktree = std::string(qor::text::trim(made.out));
            auto enabled = m->nuk({"sync", "enable", (remotes_ / "remote.git").string()});
            ASSERT_EQ(enabled.code, 0) << enabled.out << enabled.err;
        }
    }

    void sync(const Machine& m) {
        auto synced = m.nuk({"sync", "now", "--agent", "pelk"});
        ASSERT_EQ(synced.code, 0) << synced.out << synced.err;
    }

    // Both at the remote's commit, on the branch, nothing set aside or left half done.
    void expect_consistent(const Machine& m) {
        fs::path git_dir(git(m.worktree, {"rev-parse", "--absolute-git-dir"}));
        EXPECT_EQ(git(m.worktree, {"symbolic-ref", "HEAD"}), "refs/heads/a-pelk");
        EXPECT_EQ(git(m.worktree, {"rev-parse", "HEAD"}), git(remotes_ / "remote.git", {"rev-parse", "a-pelk"}));
        for (const char* leftover : {"rebase-merge", "rebase-apply", "index.lock", "nuk-move"}) {
            EXPECT_FALSE(fs::exists(git_dir / leftover)) << leftover;
        }
        EXPECT_FALSE(fs::exists(m.root.path() / "psyches" / "tracked" / ".aside"));
        EXPECT_EQ(git(m.worktree, {"for-each-ref", "refs/worktree/nuk/"}), "");
    }

    // 48 MB of log; under the emulator 8 MB, where each byte costs more and
    // the limits that grow with it are the same code.
    const int lines_ = qor::test::under_wine() ? 80'000 : 500'000;
    TempDir remotes_;
    qor::test::EnvGuard identity_{"GIT_CONFIG_GLOBAL", (remotes_ / "gitconfig").string()};
    Machine a_, b_;
};

TEST_F(LongApart, SixHundredOfflineCommitsAllArrive) {
    // Under the emulator, where every file the move writes costs many times
    // more, a hundred make the same point.
    const int commits = qor::test::under_wine() ? 100 : 600;
    write_file(a_.worktree / "log.log", "start\n");
    ASSERT_EQ(a_.nuk({"commit", "--agent", "pelk", "-m", "start", "log.log"}).code, 0);
    sync(a_);
    sync(b_);

    // Six hundred commits on B's branch in one go, each a note and a log line.
    std::string base = git(b_.worktree, {"rev-parse", "HEAD"});
    std::string stream;
    std::string log = "start\n";
    for (int i = 1; i <= commits; ++i) {
        log += "b " + std::to_string(i) + "\n";
        std::string note = "note " + std::to_string(i) + "\n";
        std::string message = "b " + std::to_string(i);
        stream += "commit refs/heads/a-pelk\ncommitter T <t@x> " + std::to_string(1700000000 + i) + " +0000\n";
        stream += "data " + std::to_string(message.size()) + "\n" + message + "\n";
        if (i == 1) stream += "from " + base + "\n";
        stream += "M 100644 inline log.log\ndata " + std::to_string(log.size()) + "\n" + log + "\n";
        stream += "M 100644 inline n" + std::to_string(i) + ".md\ndata " + std::to_string(note.size()) + "\n" + note + "\n";
    }
    auto imported = qor::test::run({qor::test::real_git(), "-C", b_.worktree.string(), "fast-import", "--quiet"}, stream);
    ASSERT_EQ(imported.code, 0) << imported.err;
    git(b_.worktree, {"reset", "-q", "--hard"});

    write_file(a_.worktree / "log.log", "start\na 1\n");
    write_file(a_.worktree / "a.md", "from A\n");
    ASSERT_EQ(a_.nuk({"commit", "--agent", "pelk", "-m", "a", "log.log", "a.md"}).code, 0);
    sync(a_);
    sync(b_);
    sync(a_);

    expect_consistent(b_);
    expect_consistent(a_);
    auto lines = lines_of(read_file(b_.worktree / "log.log"));
    EXPECT_TRUE(lines.contains("a 1"));
    for (int i = 1; i <= commits; ++i) {
        EXPECT_TRUE(lines.contains("b " + std::to_string(i))) << i;
        EXPECT_EQ(read_file(a_.worktree / ("n" + std::to_string(i) + ".md")), "note " + std::to_string(i) + "\n");
    }
    // The same lines on both: each machine's log only grows at its end, so
    // the other machine's lines may stand in another order.
    auto sorted_lines = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::ranges::sort(lines);
        return lines;
    };
    EXPECT_EQ(sorted_lines(read_file(a_.worktree / "log.log")), sorted_lines(read_file(b_.worktree / "log.log")));
    EXPECT_EQ(git(b_.worktree, {"rev-list", "--count", "HEAD"}), std::to_string(commits + 3));
}

TEST_F(LongApart, ALogOfFortyEightMegabytesKeepsBothSidesAndTheUncommittedLines) {
    {
        std::ofstream big(a_.worktree / "big.log", std::ios::binary);
        std::string line(95, 'x');
        for (int i = 0; i < lines_; ++i) big << i << ' ' << line << '\n';
    }
    ASSERT_GT(fs::file_size(a_.worktree / "big.log"), static_cast<std::uintmax_t>(lines_) * 96);
    ASSERT_EQ(a_.nuk({"commit", "--agent", "pelk", "-m", "big", "big.log"}).code, 0);
    sync(a_);
    sync(b_);

    auto append = [](const Machine& m, const std::string& line) {
        std::ofstream(m.worktree / "big.log", std::ios::app | std::ios::binary) << line << "\n";
    };
    append(a_, "from A");
    ASSERT_EQ(a_.nuk({"commit", "--agent", "pelk", "-m", "A", "big.log"}).code, 0);
    sync(a_);
    append(b_, "from B");
    ASSERT_EQ(b_.nuk({"commit", "--agent", "pelk", "-m", "B", "big.log"}).code, 0);
    append(b_, "not committed on B");
    sync(b_);

    expect_consistent(b_);
    std::string tail = read_file(b_.worktree / "big.log").substr(fs::file_size(b_.worktree / "big.log") - 200);
    for (const char* line : {"from A\n", "from B\n", "not committed on B\n"}) {
        EXPECT_NE(tail.find(line), std::string::npos) << line << " in\n" << tail;
    }
    EXPECT_EQ(git(b_.worktree, {"status", "--porcelain"}), "M big.log");
}

}  // namespace
