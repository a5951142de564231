// nuk killed (SIGKILL) at random moments of its syncs and commits, while
// the agent goes on writing, on one machine of two: nothing written is lost
// or hidden, no worktree is left wedged, and no git outlives its nuk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <qor/nukery.hpp>
#include <qor/text.hpp>
#include "support.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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
using qor::test::eventually;
using qor::test::Transport;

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
    // As an agent appends (">>"): a rewrite of the whole file would drop
    // whatever a pull landed between its read and its write.
    void append(const std::string& file, const std::string& line) const {
        std::ofstream(worktree / file, std::ios::app | std::ios::binary) << line << "\n";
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
        a_.append("notes.md", "A " + n);
        auto committed =
            a_.nuk({"commit", "--agent", "pelk", "-m", "A " + n, "a-" + n + ".md", "daemon.log", "notes.md"});
        ASSERT_EQ(committed.code, 0) << committed.err;
        auto pushed = a_.nuk({"sync", "now", "--agent", "pelk"});
        ASSERT_EQ(pushed.code, 0) << pushed.out << pushed.err;
        notes.insert("a-" + n + ".md");
        lines.push_back("A " + n);

        write_file(b_.worktree / ("b-" + n + ".md"), "b " + n + "\n");
        b_.append("notes.md", "B " + n);
        committed = b_.nuk({"commit", "--agent", "pelk", "-m", "B " + n, "b-" + n + ".md", "notes.md"});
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
    commit_all.push_back("notes.md");
    auto rest = b_.nuk(commit_all);
    EXPECT_TRUE(rest.code == 0 || rest.err.find("no changes to record") != std::string::npos) << rest.err;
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
    // Both machines' lines of the note, each once, on the tip.
    std::map<std::string, int> noted;
    std::istringstream note_lines(git(remote, {"show", "a-pelk:notes.md"}));
    for (std::string line; std::getline(note_lines, line);) ++noted[line];
    for (const auto& line : lines) EXPECT_EQ(noted[line], 1) << line << " in notes.md on the tip";
    for (const Machine* m : {&a_, &b_}) {
        fs::path git_dir(git(m->worktree, {"rev-parse", "--absolute-git-dir"}));
        EXPECT_EQ(git(m->worktree, {"symbolic-ref", "HEAD"}), "refs/heads/a-pelk");
        EXPECT_EQ(git(m->worktree, {"rev-parse", "HEAD"}), git(remote, {"rev-parse", "a-pelk"}));
        EXPECT_FALSE(fs::exists(git_dir / "rebase-merge") || fs::exists(git_dir / "rebase-apply"));
        EXPECT_FALSE(fs::exists(git_dir / "index.lock"));
        EXPECT_FALSE(fs::exists(git_dir / "nuk-move"));
        EXPECT_EQ(git(m->worktree, {"for-each-ref", "refs/worktree/nuk/"}), "") << "changes hidden in a ref";
        EXPECT_FALSE(fs::exists(m->root.path() / "psyches" / "tracked" / ".aside")) << "changes set aside";
        // A log only grows at its end, so the other machine's lines may
        // stand in another order than the branch's; it holds every line.
        std::string status = git(m->worktree, {"status", "--porcelain"});
        EXPECT_TRUE(status.empty() || status == "M daemon.log") << status;
        std::multiset<std::string> live, branch;
        std::istringstream live_lines(read_file(m->worktree / "daemon.log")), branch_lines(git(m->worktree, {"show", "HEAD:daemon.log"}));
        for (std::string line; std::getline(live_lines, line);) live.insert(line);
        for (std::string line; std::getline(branch_lines, line);) branch.insert(line);
        EXPECT_EQ(live, branch);
        for (const auto& note : notes) EXPECT_TRUE(fs::exists(m->worktree / note)) << note;
    }
}

// A server on 127.0.0.1 that accepts every connection and never says a
// word: a remote that stalls, over HTTP or ssh alike.
class SilentServer {
public:
    SilentServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no silent server";
        }
        port_ = ntohs(address.sin_port);
        accepting_ = std::thread([this] {
            for (;;) {
                int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) return;
                std::lock_guard lock(mutex_);
                connections_.push_back(connection);
            }
        });
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    ~SilentServer() {
        ::shutdown(listener_, SHUT_RDWR);
        accepting_.join();
        ::close(listener_);
        for (int connection : connections_) ::close(connection);
    }
    int port() const { return port_; }

private:
    int listener_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::thread accepting_;
};

// nuk killed at random moments while its git waits on a server that stalls:
// no git and no helper of git's (a remote helper, an ssh) outlives it.
TEST(KilledNuk, NoGitAndNoHelperOutlivesItAgainstAStalledServer) {
    SilentServer server;
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> delay_ms(100, 1500);
    const std::string port = std::to_string(server.port());
    const std::vector<std::pair<std::string, std::string>> remotes{
        {"http", "http://127.0.0.1:" + port + "/remote.git"},
        {"ssh", "ssh://git@127.0.0.1:" + port + "/remote.git"},
    };
    qor::test::EnvGuard ssh("GIT_SSH_COMMAND",
                            "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null");
    for (const auto& [name, url] : remotes) {
        Machine m;
        auto made = m.nuk({"worktree", "--agent", "pelk"});
        ASSERT_EQ(made.code, 0) << made.err;
        {
            qor::test::EnvGuard on("QOR_HOME", m.root.path().string());
            auto s = qor::nukery::load_sync_settings();
            s.state = qor::nukery::SyncState::Enabled;
            s.remote_url = url;
            ASSERT_TRUE(qor::nukery::save_sync_settings(s));
        }
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(name + " " + std::to_string(round));
            pid_t victim = m.start({"sync", "now", "--agent", "pelk"});
            ASSERT_GT(victim, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
            ::kill(victim, SIGKILL);
            int status = 0;
            ::waitpid(victim, &status, 0);
            EXPECT_TRUE(eventually([&] { return processes_of(m) == 0; }, 10s)) << processes_of(m) << " left";
        }
    }
}

// A sync killed before each of its renames, one point after another, and
// before each of its git starts, while the agent keeps appending to its log:
// the next sync finishes what the killed one began, and no line of either
// machine is dropped from the remote's tip, lost or hidden.
TEST(KillSweep, EveryRenameAndEveryGitStartOfAPull) {
    if (qor::test::sanitized()) GTEST_SKIP() << "swept in the debug build: the points are the same";
    ASSERT_EQ(qor::test::run({"strace", "-V"}).code, 0) << "strace kills nuk at each point (install-deps.sh test)";
    TempDir remotes;
    write_file(remotes / "gitconfig", "[user]\n\tuseConfigOnly = true\n");
    qor::test::EnvGuard no_identity("GIT_CONFIG_GLOBAL", (remotes / "gitconfig").string());
    qor::test::ServedRemote remote(remotes.path(), Transport::Path);
    Machine a, b;
    for (Machine* m : {&a, &b}) {
        auto made = m->nuk({"worktree", "--agent", "pelk"});
        ASSERT_EQ(made.code, 0) << made.err;
        m->worktree = std::string(qor::text::trim(made.out));
        ASSERT_EQ(m->nuk({"sync", "enable", remote.url()}).code, 0);
    }
    // B's own commits are made with sync off (a commit would start a
    // detached sync): the sync killed is the one that replays them.
    auto set_sync = [&](const Machine& m, const char* state) {
        qor::test::EnvGuard on("QOR_HOME", m.root.path().string());
        auto s = qor::nukery::load_sync_settings();
        s.state = std::string_view(state) == "enabled" ? qor::nukery::SyncState::Enabled : qor::nukery::SyncState::Declined;
        ASSERT_TRUE(qor::nukery::save_sync_settings(s));
    };
    std::vector<std::string> lines;
    std::set<std::string> notes;
    int round = 0;
    for (const char* points : {"rename,renameat,renameat2", "vfork"}) {
        for (int at = 1;; ++at) {
            SCOPED_TRACE(std::string(points) + " " + std::to_string(at));
            std::string n = std::to_string(round++);
            // Both machines append to one note as agents do: the replay
            // merges it, and the live file takes the merge under the agent's
            // own uncommitted line.
            a.append("daemon.log", "A " + n);
            a.append("notes.md", "A " + n);
            write_file(a.worktree / ("a-" + n + ".md"), "a\n");
            ASSERT_EQ(a.nuk({"commit", "--agent", "pelk", "-m", "A", "daemon.log", "notes.md", "a-" + n + ".md"}).code, 0);
            ASSERT_EQ(a.nuk({"sync", "now", "--agent", "pelk"}).code, 0);
            set_sync(b, "declined");
            b.append("daemon.log", "B " + n);
            b.append("notes.md", "B " + n);
            write_file(b.worktree / ("b-" + n + ".md"), "b\n");
            ASSERT_EQ(b.nuk({"commit", "--agent", "pelk", "-m", "B", "daemon.log", "notes.md", "b-" + n + ".md"}).code, 0);
            set_sync(b, "enabled");
            b.append("daemon.log", "U " + n);
            b.append("notes.md", "U " + n);
            for (const char* who : {"A ", "B ", "U "}) lines.push_back(who + n);
            notes.insert("a-" + n + ".md");
            notes.insert("b-" + n + ".md");

            std::vector<std::string> killed{"strace", "-o", "/dev/null", "-e",
                                            "inject=" + std::string(points) + ":signal=KILL:when=" + std::to_string(at),
                                            NUK_BIN, "sync", "now", "--agent", "pelk"};
            auto ran = qor::test::run(killed, std::nullopt, b.env());
            ASSERT_TRUE(eventually([&] { return processes_of(b) == 0; })) << "a git outlived its nuk";
            auto again = b.nuk({"sync", "now", "--agent", "pelk"});
            ASSERT_EQ(again.code, 0) << again.out << again.err;
            // Every line whole and once: none glued to another, none twice.
            for (const char* file : {"daemon.log", "notes.md"}) {
                std::map<std::string, int> logged;
                std::istringstream log(read_file(b.worktree / file));
                for (std::string line; std::getline(log, line);) ++logged[line];
                for (const auto& line : lines) EXPECT_EQ(logged[line], 1) << line << " in B's " << file;
            }
            if (ran.code == 0) break;  // past the last point of that kind
            // strace ends by the signal that ended nuk.
            ASSERT_EQ(ran.code, -1) << ran.out << ran.err;
        }
    }
    EXPECT_GT(round, 10);
    std::cout << "killed at " << round << " points\n";

    ASSERT_EQ(b.nuk({"commit", "--agent", "pelk", "-m", "the rest", "daemon.log", "notes.md"}).code, 0);
    for (const Machine* m : {&b, &a, &b}) {
        auto synced = m->nuk({"sync", "now", "--agent", "pelk"});
        EXPECT_EQ(synced.code, 0) << synced.out << synced.err;
    }
    fs::path bare = remote.repository();
    for (const char* file : {"daemon.log", "notes.md"}) {
        std::map<std::string, int> at_tip;
        std::istringstream tip(git(bare, {"show", std::string("a-pelk:") + file}));
        for (std::string line; std::getline(tip, line);) ++at_tip[line];
        for (const auto& line : lines) EXPECT_EQ(at_tip[line], 1) << line << " in " << file << " on the tip";
    }
    for (const auto& note : notes) EXPECT_TRUE(qor::test::try_git(bare, {"cat-file", "-e", "a-pelk:" + note})) << note;
    for (const Machine* m : {&a, &b}) {
        EXPECT_EQ(git(m->worktree, {"for-each-ref", "refs/worktree/nuk/"}), "") << "changes hidden in a ref";
        EXPECT_FALSE(fs::exists(m->root.path() / "psyches" / "tracked" / ".aside")) << "changes set aside";
    }
}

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
