// nuk hook-prompt on its silent path (sync never configured) against
// /bin/true: what the hook adds to every prompt a user types.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A sandbox home with the host's files and the hook event, made once.
struct Sandbox {
    fs::path home;
    fs::path event;
    Sandbox() {
        char pattern[] = "/tmp/bench-hook-XXXXXX";
        home = ::mkdtemp(pattern);
        fs::create_directories(home / ".claude");
        std::ofstream(home / ".claude" / "LIVE_AGENT_IDS.json") << R"({"ids":[],"last_used":""})";
        event = home / "event.json";
        std::ofstream(event) << R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})";
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("QOR_HOME", (home / ".qor").c_str(), 1);
    }
    ~Sandbox() { fs::remove_all(home); }
};

Sandbox& sandbox() {
    static Sandbox instance;
    return instance;
}

void spawn_loop(benchmark::State& state, const std::string& program, const std::string& arg) {
    auto& box = sandbox();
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
    }
    posix_spawn_file_actions_destroy(&actions);
}

void BM_BinTrue(benchmark::State& state) { spawn_loop(state, "/bin/true", ""); }
BENCHMARK(BM_BinTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_NukHookPrompt(benchmark::State& state) { spawn_loop(state, NUK_BIN, "hook-prompt"); }
BENCHMARK(BM_NukHookPrompt)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
