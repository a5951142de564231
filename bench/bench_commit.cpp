// `nuk commit` of one file in a provisioned worktree (sync unset) against a
// shell script that runs the same git commands, with 1,000 provisioned
// agents against one, and with sync enabled (against a server that accepts
// connections and never answers, and against a bare repository on this
// machine) against sync unset.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <qor/agent.hpp>
#include <qor/git.hpp>
#include <qor/nukery.hpp>
#include <qor/tracked/tracked.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;

int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A data root with `agents` provisioned agents, the benchmark's project (a
// repository with one commit, the current directory), and the script that
// replays nuk's git commands.
struct Setup {
    fs::path base;
    fs::path worktree;
    fs::path script;
    fs::path lean_script;
    fs::path durable_lean_script;

    Setup(int agents, const std::optional<std::string>& remote_url) {
        char pattern[] = "/tmp/bench-commit-XXXXXX";
        base = ::mkdtemp(pattern);
        ::setenv("QOR_HOME", (base / "qor").c_str(), 1);
        ::setenv("HOME", base.c_str(), 1);
        ::setenv("COMPUTERNAME", "bench", 1);
        fs::path project = base / "project";
        fs::create_directories(project);
        fs::current_path(project);
        run({"git", "init", "-q"});
        run({"git", "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "--allow-empty", "-m", "p"});
        if (remote_url) {
            qor::nukery::SyncSettings settings;
            settings.state = qor::nukery::SyncState::Enabled;
            settings.remote_url = *remote_url;
            (void)qor::nukery::save_sync_settings(settings);
        }
        for (int i = 1; i < agents; ++i) (void)qor::agent::ensure_agent_worktree("a" + std::to_string(i));
        worktree = *qor::agent::ensure_agent_worktree("pelk");
        script = base / "commit.sh";
        // The git commands of one nuk commit, one after another.
        std::ofstream(script) << "#!/bin/sh\n"
                              << "printf 'notes.md\\0' | git -C '" << worktree.string()
                              << "' --literal-pathspecs add --pathspec-from-file=- --pathspec-file-nul\n"
                              << "git -C . rev-parse --show-toplevel >/dev/null\n"
                              << "git -C . rev-parse HEAD >/dev/null\n"
                              << "git -C . rev-parse --abbrev-ref HEAD >/dev/null\n"
                              << "git -C . log -1 --pretty=%s >/dev/null\n"
                              << "printf 'notes.md\\0' | git -C '" << worktree.string()
                              << "' --literal-pathspecs -c user.name=qor-bootstrap -c user.email=qor-bootstrap@localhost "
                                 "-c author.name=qor-bootstrap -c author.email=qor-bootstrap@localhost "
                                 "-c committer.name=qor-bootstrap -c committer.email=qor-bootstrap@localhost "
                                 "commit --quiet --allow-empty-message -m \"note\n\nMachine: bench\" "
                                 "--only --pathspec-from-file=- --pathspec-file-nul\n";
        fs::permissions(script, fs::perms::owner_all);
        // The least a hand-written script needs for the same commit: the
        // stamp's three queries in two gits, the add and the commit.
        lean_script = base / "commit-lean.sh";
        std::ofstream(lean_script) << "#!/bin/sh\n"
                                   << "printf 'notes.md\\0' | git -C '" << worktree.string()
                                   << "' --literal-pathspecs add --pathspec-from-file=- --pathspec-file-nul\n"
                                   << "git rev-parse --show-toplevel HEAD --abbrev-ref HEAD >/dev/null\n"
                                   << "git log -1 --pretty=%s >/dev/null\n"
                                   << "git -C '" << worktree.string()
                                   << "' -c user.name=qor-bootstrap -c user.email=qor-bootstrap@localhost "
                                      "commit --quiet -m \"note\n\nMachine: bench\" notes.md\n";
        fs::permissions(lean_script, fs::perms::owner_all);
        // The same four gits made as durable as nuk's commit: git flushes
        // every file it writes (in one batch where it can), then the
        // directories that name them are flushed: the object directories
        // the commit changed, the ref, object and pack directories, the seed,
        // the worktree's entry and its index.
        fs::path seed = base / "qor" / "psyches" / "tracked" / "seed";
        fs::path entry = seed / "worktrees" / "pelk";
        std::string durable = "-c core.fsync=all -c core.fsyncMethod=batch";
        durable_lean_script = base / "commit-lean-durable.sh";
        std::ofstream(durable_lean_script)
            << "#!/bin/sh\n"
            << "touch -d '-2 seconds' '" << (base / "mark").string() << "'\n"
            << "printf 'notes.md\\0' | git -C '" << worktree.string() << "' " << durable
            << " --literal-pathspecs add --pathspec-from-file=- --pathspec-file-nul\n"
            << "git rev-parse --show-toplevel HEAD --abbrev-ref HEAD >/dev/null\n"
            << "git log -1 --pretty=%s >/dev/null\n"
            << "git -C '" << worktree.string() << "' " << durable
            << " -c user.name=qor-bootstrap -c user.email=qor-bootstrap@localhost "
               "commit --quiet -m \"note\n\nMachine: bench\" notes.md\n"
            << "sync $(find '" << (seed / "objects").string() << "' -mindepth 1 -maxdepth 1 -type d -newer '"
            << (base / "mark").string() << "') '" << (seed / "objects" / "pack").string() << "' '"
            << (seed / "objects").string() << "' '" << (seed / "refs" / "heads").string() << "' '"
            << (seed / "refs").string() << "' '" << (seed / "worktrees").string() << "' '" << seed.string()
            << "' '" << (seed / "config").string() << "' '" << entry.string() << "' '" << (entry / "index").string()
            << "'\n";
        fs::permissions(durable_lean_script, fs::perms::owner_all);
    }
    ~Setup() {
        fs::current_path("/");
        fs::remove_all(base);
    }
    // A new content every time, so that every commit has something to commit.
    void change() { std::ofstream(worktree / "notes.md") << ++changes << "\n"; }
    long changes = 0;
};

Setup& setup(int agents, const std::optional<std::string>& remote_url = std::nullopt) {
    static std::map<std::pair<int, std::optional<std::string>>, std::unique_ptr<Setup>> setups;
    auto& s = setups[{agents, remote_url}];
    if (!s) s = std::make_unique<Setup>(agents, remote_url);
    ::setenv("QOR_HOME", (s->base / "qor").c_str(), 1);
    fs::current_path(s->base / "project");
    return *s;
}

void BM_NukCommit(benchmark::State& state) {
    auto& s = setup(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        s.change();
        if (run({NUK_BIN, "commit", "-q", "--agent", "pelk", "-m", "note", "notes.md"}) != 0) {
            state.SkipWithError("nuk commit failed");
            break;
        }
    }
}
BENCHMARK(BM_NukCommit)->Arg(1)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A server on 127.0.0.1 that accepts every connection and never answers.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 64);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Accepted connections are kept open, unanswered, until the end.
        std::thread([fd = fd_] {
            while (::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) >= 0) {
            }
        }).detach();
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// nuk commit with sync enabled: 0 against a server that never answers,
// 1 against a bare repository on this machine.
void BM_NukCommitSyncEnabled(benchmark::State& state) {
    static SilentServer server;
    std::string url;
    if (state.range(0) == 0) {
        url = "git://127.0.0.1:" + std::to_string(server.port()) + "/memory.git";
    } else {
        static fs::path remote = [] {
            char pattern[] = "/tmp/bench-remote-XXXXXX";
            fs::path dir = ::mkdtemp(pattern);
            run({"git", "init", "-q", "--bare", (dir / "memory.git").string()});
            return dir / "memory.git";
        }();
        url = remote.string();
    }
    auto& s = setup(1, url);
    for (auto _ : state) {
        s.change();
        if (run({NUK_BIN, "commit", "-q", "--agent", "pelk", "-m", "note", "notes.md"}) != 0) {
            state.SkipWithError("nuk commit failed");
            break;
        }
    }
}
BENCHMARK(BM_NukCommitSyncEnabled)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs one of the setup's scripts as one commit.
void script_loop(benchmark::State& state, fs::path Setup::*script) {
    auto& s = setup(1);
    for (auto _ : state) {
        s.change();
        if (run({(s.*script).string()}) != 0) {
            state.SkipWithError("script failed");
            break;
        }
    }
}

void BM_ShellCommit(benchmark::State& state) { script_loop(state, &Setup::script); }
BENCHMARK(BM_ShellCommit)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LeanShellCommit(benchmark::State& state) { script_loop(state, &Setup::lean_script); }
BENCHMARK(BM_LeanShellCommit)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DurableLeanShellCommit(benchmark::State& state) { script_loop(state, &Setup::durable_lean_script); }
BENCHMARK(BM_DurableLeanShellCommit)->UseRealTime()->Unit(benchmark::kMillisecond);

// How many git processes one nuk commit starts.
void BM_GitProcessesPerCommit(benchmark::State& state) {
    auto& s = setup(1);
    fs::path wrapper_dir = s.base / "wrapper";
    fs::create_directories(wrapper_dir);
    fs::path log = s.base / "git.log";
    std::string path = std::getenv("PATH");
    std::string real = "git";
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (::access((dir + "/git").c_str(), X_OK) == 0) {
            real = dir + "/git";
            break;
        }
    }
    std::ofstream(wrapper_dir / "git") << "#!/bin/sh\necho x >> '" << log.string() << "'\nexec "
                                       << real << " \"$@\"\n";
    fs::permissions(wrapper_dir / "git", fs::perms::owner_all);
    ::setenv("PATH", (wrapper_dir.string() + ":" + path).c_str(), 1);
    double count = 0;
    for (auto _ : state) {
        s.change();
        fs::remove(log);
        run({NUK_BIN, "commit", "-q", "--agent", "pelk", "-m", "note", "notes.md"});
        std::ifstream in(log);
        count = static_cast<double>(std::count(std::istreambuf_iterator<char>(in),
                                               std::istreambuf_iterator<char>(), '\n'));
    }
    ::setenv("PATH", path.c_str(), 1);
    state.counters["git_processes"] = count;
}
BENCHMARK(BM_GitProcessesPerCommit)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
