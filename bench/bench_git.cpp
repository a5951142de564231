// run_git against a bare spawn-and-wait of the same git command: what the
// runner's time limit, pipes and decoding cost on top of starting git.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <qor/git.hpp>

extern char** environ;

namespace {

// Baseline for BM_RunGitVersion: the same git command with no pipe and no time limit, so the gap
// between the two results is the runner's own cost.
void BM_BareSpawnGitVersion(benchmark::State& state) {
    char arg0[] = "git";
    char arg1[] = "--version";
    char* argv[] = {arg0, arg1, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // git's version line goes to /dev/null, so the loop has no output to drain.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 01, 0);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "git", &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("git cannot be started");
            break;
        }
        int status;
        // The wait is timed too, so an iteration covers git's whole life, and it reaps the child
        // before the next one starts.
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}
// The work happens in a child process, which this process's CPU time would miss, hence real time.
BENCHMARK(BM_BareSpawnGitVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunGitVersion(benchmark::State& state) {
    for (auto _ : state) {
        auto result = qor::git::run_git({"--version"}, std::nullopt, std::chrono::seconds(5));
        if (!result) {
            state.SkipWithError("run_git failed");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_RunGitVersion)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
