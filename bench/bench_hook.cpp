// nuk hook-prompt against /bin/true: what the hook adds to every prompt a
// user types, on its silent path (sync never configured) and with sync
// enabled (it starts a detached pull and returns).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A sandbox home with the host's files and the hook event, made once. With
// sync enabled, the host's last agent is pelk and the remote a bare
// repository on this machine.
struct Sandbox {
    fs::path home;
    fs::path event;
    explicit Sandbox(bool sync_enabled) {
        char pattern[] = "/tmp/bench-hook-XXXXXX";
        home = ::mkdtemp(pattern);
        fs::create_directories(home / ".claude");
        std::ofstream(home / ".claude" / "LIVE_AGENT_IDS.json")
            << (sync_enabled ? R"({"ids":["pelk"],"last_used":"pelk","last_used_data_root":")" + (home / ".qor").string() + "\"}"
                             : std::string(R"({"ids":[],"last_used":""})"));
        event = home / "event.json";
        std::ofstream(event) << R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})";
        if (sync_enabled) {
            fs::create_directories(home / ".qor");
            std::string remote = (home / "remote.git").string();
            std::system(("git init -q --bare '" + remote + "'").c_str());
            std::ofstream(home / ".qor" / "settings.json")
                << R"({"sync":{"state":"enabled","remote_url":")" << remote << R"("}})";
        }
    }
    ~Sandbox() { fs::remove_all(home); }
    void enter() const {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("QOR_HOME", (home / ".qor").c_str(), 1);
    }
};

Sandbox& sandbox(bool sync_enabled) {
    static Sandbox silent(false);
    static Sandbox enabled(true);
    return sync_enabled ? enabled : silent;
}

void spawn_loop(benchmark::State& state, const std::string& program, const std::string& arg,
                bool sync_enabled = false) {
    auto& box = sandbox(sync_enabled);
    box.enter();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, box.event.c_str(), O_RDONLY, 0);
    std::string arg0 = program;
    std::string arg1 = arg;
    char* argv[] = {arg0.data(), arg1.empty() ? nullptr : arg1.data(), nullptr};
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start");
            break;
        }
        int status;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("non-zero exit");
            break;
        }
        // Prompts come seconds apart: the pull a hook started has ended
        // before the next one, and does not compete with it for the CPU.
        // As the subreaper, this process gets the detached pull once its
        // starter has ended, and waits for it here. Every program gets the
        // same pause, so the caches are as cold for /bin/true as for nuk.
        state.PauseTiming();
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        state.ResumeTiming();
    }
    posix_spawn_file_actions_destroy(&actions);
}

void BM_BinTrue(benchmark::State& state) { spawn_loop(state, "/bin/true", ""); }
BENCHMARK(BM_BinTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The nuk a user installs (QOR_BENCH_NUK, as bench/run.sh installs it),
// else the build's own.
std::string nuk() {
    const char* installed = std::getenv("QOR_BENCH_NUK");
    return installed && *installed ? installed : NUK_BIN;
}

void BM_NukHookPrompt(benchmark::State& state) { spawn_loop(state, nuk(), "hook-prompt"); }
BENCHMARK(BM_NukHookPrompt)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_NukHookPromptSyncEnabled(benchmark::State& state) { spawn_loop(state, nuk(), "hook-prompt", true); }
BENCHMARK(BM_NukHookPromptSyncEnabled)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
