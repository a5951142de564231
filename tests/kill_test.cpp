// nuk killed (SIGKILL) at random moments of its syncs and commits, while
// the agent goes on writing, on one machine of two: nothing written is lost
// or hidden, no worktree is left wedged, and no git outlives its nuk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <qor/text.hpp>
#include "support.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::test::git;
using qor::test::read_file;
using qor::test::TempDir;
using qor::test::write_file;

// Under a sanitizer a round takes four seconds.
constexpr int kRounds = qor::test::sanitized() ? 12 : 30;

#ifndef _WIN32

// One machine: a data root and a home of its own, with sync enabled.
struct Machine {
    TempDir root;
    fs::path worktree;

    std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
        return {{"QOR_HOME", root.path().string()}, {"HOME", root.path().string()}};
    }
    qor::test::Ran nuk(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{NUK_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return qor::test::run(argv, std::nullopt, env());
    }
    // nuk started in the background; the caller kills and reaps it.
    pid_t start(const std::vector<std::string>& args) const {
        std::vector<std::string> environment;
        for (char** var = environ; *var != nullptr; ++var) {
            std::string entry(*var);
            if (!entry.starts_with("QOR_HOME=") && !entry.starts_with("HOME=")) environment.push_back(entry);
        }
        for (const auto& [name, value] : env()) environment.push_back(name + "=" + *value);
        std::vector<std::string> argv{NUK_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        auto pointers = [](std::vector<std::string>& strings) {
            std::vector<char*> out;
            out.reserve(strings.size() + 1);
            for (auto& s : strings) out.push_back(s.data());
            out.push_back(nullptr);
            return out;
        };
        auto argp = pointers(argv);
        auto envp = pointers(environment);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execve(NUK_BIN, argp.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }
    void append(const std::string& file, const std::string& line) const {
        std::string text = fs::exists(worktree / file) ? read_file(worktree / file) : "";
        write_file(worktree / file, text + line + "\n");
    }
};

// Processes whose environment names this data root: every nuk and git of
// the machine.
int processes_of(const Machine& m) {
    std::string wanted = "QOR_HOME=" + m.root.path().string();
    int found = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid())) continue;
        std::string environment = read_file(entry.path() / "environ");
        std::string stat = read_file(entry.path() / "stat");
        if (stat.find(") Z ") != std::string::npos) continue;
        for (std::size_t at = 0; at < environment.size();) {
            auto end = environment.find('\0', at);
            if (environment.compare(at, end - at, wanted) == 0) {
                ++found;
                break;
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return found;
}

class KilledNuk : public testing::TestWithParam<qor::test::Transport> {
protected:
    void SetUp() override {
        // Over git daemon and HTTP nuk runs the code it runs over a path (the
        // transport is git's), and the debug build kills it there at random.
        if (qor::test::sanitized() && GetParam() != qor::test::Transport::Path) {
            GTEST_SKIP() << "the other transports are killed at random in the debug build";
        }
        write_file(remotes_ / "gitconfig", "[user]\n\tuseConfigOnly = true\n");
        remote_.emplace(remotes_.path(), GetParam());
        for (Machine* m : {&a_, &b_}) {
            auto made = m->nuk({"worktree", "--agent", "pelk"});
            ASSERT_EQ(made.code, 0) << made.err;
            m->worktree = std::string(qor::text::trim(made.out));
            auto enabled = m->nuk({"sync", "enable", remote_->url()});
            ASSERT_EQ(enabled.code, 0) << enabled.out << enabled.err;
        }
    }

    TempDir remotes_;
    qor::test::EnvGuard no_identity_{"GIT_CONFIG_GLOBAL", (remotes_ / "gitconfig").string()};
    std::optional<qor::test::ServedRemote> remote_;
    Machine a_, b_;
};

TEST_P(KilledNuk, LosesHidesAndWedgesNothingAndLeavesNoGit) {
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> delay_ms(0, 400);
    std::set<std::string> notes;
    std::vector<std::string> lines;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string n = std::to_string(round);
        // The other machine moves on, so that every sync here replays and moves.
        write_file(a_.worktree / ("a-" + n + ".md"), "a " + n + "\n");
        a_.append("daemon.log", "A " + n);
        auto committed = a_.nuk({"commit", "--agent", "pelk", "-m", "A " + n, "a-" + n + ".md", "daemon.log"});
        ASSERT_EQ(committed.code, 0) << committed.err;
        auto pushed = a_.nuk({"sync", "now", "--agent", "pelk"});
        ASSERT_EQ(pushed.code, 0) << pushed.out << pushed.err;
        notes.insert("a-" + n + ".md");
        lines.push_back("A " + n);

        write_file(b_.worktree / ("b-" + n + ".md"), "b " + n + "\n");
        committed = b_.nuk({"commit", "--agent", "pelk", "-m", "B " + n, "b-" + n + ".md"});
        ASSERT_EQ(committed.code, 0) << committed.err;
        notes.insert("b-" + n + ".md");
        // The agent keeps writing while its nuk is killed.
        write_file(b_.worktree / ("u-" + n + ".md"), "u " + n + "\n");
        b_.append("daemon.log", "B " + n);
        notes.insert("u-" + n + ".md");
        lines.push_back("B " + n);
        pid_t victim = round % 3 == 2 ? b_.start({"commit", "--agent", "pelk", "-m", "u " + n, "u-" + n + ".md"})
                                      : b_.start({"sync", "now", "--agent", "pelk"});
        ASSERT_GT(victim, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        ::kill(victim, SIGKILL);
        int status = 0;
        ::waitpid(victim, &status, 0);
    }

    // No git outlives the nuk killed; the detached syncs end on their own.
    EXPECT_TRUE(qor::test::eventually([&] { return processes_of(b_) == 0 && processes_of(a_) == 0; }));
    EXPECT_EQ(processes_of(b_), 0);

    // The agent commits what it wrote; both machines sync once more.
    std::vector<std::string> commit_all{"commit", "--agent", "pelk", "-m", "the rest"};
    for (int round = 0; round < kRounds; ++round) commit_all.push_back("u-" + std::to_string(round) + ".md");
    commit_all.push_back("daemon.log");
    auto rest = b_.nuk(commit_all);
    EXPECT_TRUE(rest.code == 0 || rest.err.find("nothing to commit") != std::string::npos) << rest.err;
    for (const Machine* m : {&b_, &a_, &b_}) {
        auto synced = m->nuk({"sync", "now", "--agent", "pelk"});
        EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
    }

    fs::path remote = remote_->repository();
    for (const auto& note : notes) {
        auto content = qor::test::try_git(remote, {"show", "a-pelk:" + note});
        EXPECT_TRUE(content) << note << " is not on the remote";
    }
    std::set<std::string> logged;
    std::istringstream log(git(remote, {"show", "a-pelk:daemon.log"}));
    for (std::string line; std::getline(log, line);) logged.insert(line);
    for (const auto& line : lines) EXPECT_TRUE(logged.contains(line)) << line << " lost";
    for (const Machine* m : {&a_, &b_}) {
        fs::path git_dir(git(m->worktree, {"rev-parse", "--absolute-git-dir"}));
        EXPECT_EQ(git(m->worktree, {"symbolic-ref", "HEAD"}), "refs/heads/a-pelk");
        EXPECT_EQ(git(m->worktree, {"rev-parse", "HEAD"}), git(remote, {"rev-parse", "a-pelk"}));
        EXPECT_FALSE(fs::exists(git_dir / "rebase-merge") || fs::exists(git_dir / "rebase-apply"));
        EXPECT_FALSE(fs::exists(git_dir / "index.lock"));
        EXPECT_FALSE(fs::exists(git_dir / "nuk-move"));
        EXPECT_EQ(git(m->worktree, {"for-each-ref", "refs/worktree/nuk/"}), "") << "changes hidden in a ref";
        EXPECT_FALSE(fs::exists(m->root.path() / "psyches" / "tracked" / ".aside")) << "changes set aside";
        EXPECT_EQ(git(m->worktree, {"status", "--porcelain"}), "");
        for (const auto& note : notes) EXPECT_TRUE(fs::exists(m->worktree / note)) << note;
    }
}

using qor::test::Transport;
INSTANTIATE_TEST_SUITE_P(Transports, KilledNuk,
                         testing::Values(Transport::Path, Transport::Daemon, Transport::Http,
                                         Transport::HttpPassword),
                         [](const auto& info) { return qor::test::transport_name(info.param); });

#else

TEST(KilledNuk, LosesHidesAndWedgesNothingAndLeavesNoGit) {
    GTEST_SKIP() << "killing a process at random moments is measured on POSIX; on Windows the job object ends "
                    "its git";
}

#endif

}  // namespace
