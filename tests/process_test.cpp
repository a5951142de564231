// The process layer and the git runner, against fake git scripts.
#include <gtest/gtest.h>

#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

#include <qor/git.hpp>
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using qor::git::GitErrorKind;
using qor::git::git_query;
using qor::git::run_git;
using qor::test::FakeGit;
using qor::test::TempDir;

using Clock = std::chrono::steady_clock;

// A hang's limit, and the time by which the call returns: the limit as
// run_git stretches it, and a second for the kill.
constexpr auto kHangLimit = 300ms;
std::chrono::nanoseconds hang_bound() { return qor::git::git_limit(kHangLimit) + std::chrono::seconds(1); }

TEST(RunGit, HangIsKilledAtTheLimit) {
    FakeGit git("exec sleep 30");
    auto start = Clock::now();
    auto result = run_git({"status"}, std::nullopt, kHangLimit);
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, GitErrorKind::TimedOut);
    EXPECT_GE(elapsed, qor::git::git_limit(kHangLimit));
    EXPECT_LT(elapsed, hang_bound());
}

TEST(RunGit, HangWithBackgroundGrandchildHoldingStdoutTimesOutPromptly) {
    // The grandchild keeps standard output open; the whole group goes.
    FakeGit git("sleep 30 &\necho started\nsleep 30");
    auto start = Clock::now();
    auto result = run_git({"fetch"}, std::nullopt, kHangLimit);
    EXPECT_LT(Clock::now() - start, hang_bound());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, GitErrorKind::TimedOut);
}

TEST(RunGit, DetachedGrandchildHoldingStdoutDoesNotHoldTheCall) {
    // A grandchild in a session of its own survives the group kill and keeps
    // the pipe open; the call still returns soon after the limit.
    FakeGit git("setsid sleep 5 &\nsleep 30");
    auto start = Clock::now();
    auto result = run_git({"fetch"}, std::nullopt, kHangLimit);
    EXPECT_LT(Clock::now() - start, hang_bound());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, GitErrorKind::TimedOut);
}

TEST(RunGit, MissingGitIsSpawnFailedAndQueryIsAbsent) {
    qor::test::NoGitOnPath no_git;
    auto result = run_git({"--version"}, std::nullopt, 2s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, GitErrorKind::SpawnFailed);
    EXPECT_EQ(git_query({"rev-parse", "HEAD"}, "."), std::nullopt);
}

TEST(RunGit, ExitStatusAndOutputs) {
    struct Case {
        const char* script;
        bool ok;
        std::string text;  // success value, or the NonZero text
    };
    const Case cases[] = {
        {"printf 'abc\\n'", true, "abc"},
        {"printf '  two\\nlines \\n\\n'", true, "two\nlines"},
        {"true", true, ""},
        {"exit 1", false, ""},
        {"printf ' out'; printf ' why\\n' >&2; exit 3", false, " why\n"},
        {"printf 'a\\377b'", true, "a\xEF\xBF\xBD" "b"},
        {"printf '\\377\\n' >&2; exit 1", false, "\xEF\xBF\xBD\n"},
    };
    for (const auto& c : cases) {
        FakeGit git(c.script);
        auto result = run_git({"x"}, std::nullopt, 5s);
        ASSERT_EQ(result.has_value(), c.ok) << c.script;
        if (c.ok) {
            EXPECT_EQ(*result, c.text) << c.script;
        } else {
            EXPECT_EQ(result.error().kind, GitErrorKind::NonZero) << c.script;
            EXPECT_EQ(result.error().text, c.text) << c.script;
        }
    }
}

TEST(GitQuery, AbsentUnlessSuccessWithValidUtf8) {
    struct Case {
        const char* script;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"printf ' main \\n'", "main"},
        {"true", ""},
        {"printf 'a\\377b'", std::nullopt},
        {"echo fine; exit 128", std::nullopt},
        {"echo late; exec sleep 5", std::nullopt},
    };
    for (const auto& c : cases) {
        FakeGit git(c.script);
        EXPECT_EQ(git_query({"rev-parse", "HEAD"}, "."), c.expected) << c.script;
    }
}

TEST(GitQuery, PassesDirectoryFirst) {
    FakeGit git("printf '%s|' \"$@\"");
    EXPECT_EQ(git_query({"log", "-1"}, "/some/dir"), "-C|/some/dir|log|-1|");
}

TEST(RunGit, StandardInputReachesTheChildInFull) {
    FakeGit git("exec cat");
    std::string input;
    for (int i = 0; input.size() < 3'000'000; ++i) input += std::to_string(i) + ",";
    auto result = run_git({"hash-object"}, input, 30s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::string(qor::text::trim(input)));

    // Without input the child reads end of input at once.
    auto empty = run_git({"hash-object"}, std::nullopt, 5s);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
}

TEST(RunGit, ChildThatStopsReadingDoesNotKillUs) {
    FakeGit git("exec true");
    auto result = run_git({"x"}, std::string(4'000'000, 'x'), 5s);
    EXPECT_TRUE(result);
}

// An answer past the cap is never taken for the whole answer: it is a
// failure that says so, and a caller that expects that much gets all of it.
TEST(RunGit, HundredMegabytesOnBothStreamsAreReadAndOutputPastTheCapIsAFailure) {
    FakeGit git("head -c 100000000 /dev/zero | tr '\\0' a; head -c 1000000 /dev/zero >&2");
    auto result = run_git({"-C", "x", "cat-file"}, std::nullopt, 60s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, qor::git::GitErrorKind::Io);
    EXPECT_EQ(qor::git::describe(result.error()), "git cat-file printed more than 16 MiB, more than nuk reads of it");
    qor::git::Call call;
    call.limit = 60s;
    call.output_cap = 200'000'000;
    auto whole = run_git({"cat-file"}, call);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 100'000'000U);
}

// A limit on silence: a transfer that keeps reporting is never cut off,
// however long it takes, and one that falls silent stops within the limit.
TEST(RunGit, ALimitOnSilenceLetsAMovingTransferRunAndStopsASilentOne) {
    qor::git::Call call;
    call.limit = 1s;
    call.limit_is_silence = true;
    std::string heard;
    std::mutex hearing;
    call.on_stderr = [&](std::string_view piece) {
        std::lock_guard lock(hearing);
        heard += piece;
    };
    const auto limit = qor::git::git_limit(call.limit);
    {
        FakeGit moving("for i in 1 2 3 4 5 6 7 8; do echo \"Writing objects: $i\" >&2; sleep 0.4; done; echo done");
        auto start = std::chrono::steady_clock::now();
        auto result = run_git({"push"}, call);
        ASSERT_TRUE(result) << qor::git::describe(result.error());
        EXPECT_EQ(*result, "done");
        if (!qor::test::under_wine()) {
            EXPECT_GT(std::chrono::steady_clock::now() - start, limit + 1s);
        }
        std::lock_guard lock(hearing);
        EXPECT_NE(heard.find("Writing objects: 8"), std::string::npos) << heard;
    }
    FakeGit falls_silent("echo 'Writing objects: 1' >&2; sleep 30");
    auto start = std::chrono::steady_clock::now();
    auto result = run_git({"push"}, call);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, qor::git::GitErrorKind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 10s);
}

// A step with the remote asks git for its progress, and a failure's text
// keeps git's messages without it.
TEST(RunGit, ATransferReportsProgressAndFailsWithoutIt) {
    FakeGit git("echo \"$*\"; printf 'Counting objects: 50%%\\rCounting objects: 100%%, done.\\n' >&2; "
                "printf 'remote: Resolving deltas: 100%%\\nfatal: the disk is full\\n' >&2; exit 128");
    std::string heard;
    auto result = qor::git::run_transfer({"-C", "dir", "push", "origin", "a-pelk"}, 5s,
                                         [&](std::string_view piece) { heard += piece; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "fatal: the disk is full\n");
    EXPECT_EQ(result.error().output, "-C dir push --progress origin a-pelk\n");
    EXPECT_NE(heard.find("Counting objects: 100%, done."), std::string::npos) << heard;
}

TEST(RunGit, AFloodThatNeverEndsStopsAtTheLimit) {
    QOR_SKIP_ON_WINDOWS("the Wine shim relays a Linux child's output through files, which a flood would fill "
                        "without end; process_win32_test floods from a Windows child");
    // Both streams flooded without end: the deadline is still seen.
    FakeGit git("yes flood >&2 & exec yes flood");
    auto start = std::chrono::steady_clock::now();
    auto result = run_git({"fetch"}, std::nullopt, 1s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, qor::git::GitErrorKind::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(RunGit, AnArgumentListTheSystemRefusesIsNotAMissingGit) {
    auto result = run_git({"commit", "-m", std::string(std::size_t{4} << 20, 'x')}, std::nullopt, 5s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, qor::git::GitErrorKind::Io);
    EXPECT_EQ(result.error().code, std::errc::argument_list_too_long);
}

TEST(RunGit, ThousandRunsLeaveNoZombieAndNoDescriptor) {
    FakeGit git("echo ok");
    // Warm up lazily opened descriptors before counting.
    ASSERT_TRUE(run_git({"x"}, std::nullopt, 5s));
    int before = qor::test::open_descriptor_count();
    // Under Wine every run starts the shim and a Linux git, and a sanitizer
    // slows every run: fewer runs still show a leak of one handle per run.
    const int runs = qor::test::under_wine() ? 100 : qor::test::sanitized() ? 250 : 1000;
    for (int i = 0; i < runs; ++i) {
        auto result = i % 2 ? run_git({"x"}, std::nullopt, 5s) : run_git({"x"}, "in", 5s);
        ASSERT_TRUE(result) << i;
    }
    EXPECT_EQ(qor::test::open_descriptor_count(), before);
    EXPECT_TRUE(qor::test::no_children());
}

TEST(Process, SpawnFailureIsReportedAsSuch) {
    auto result = qor::process::run(
        {.program = "/nonexistent/program", .args = {}, .env = {}, .clear_env = false}, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, qor::process::FailureKind::SpawnFailed);
    EXPECT_EQ(result.error().code, std::errc::no_such_file_or_directory);

    auto detached = qor::process::spawn_detached(
        {.program = "/nonexistent/program", .args = {}, .env = {}, .clear_env = false});
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().code, std::errc::no_such_file_or_directory);
}

// Sessions, descriptors and process groups: what the POSIX layer promises.
// The Windows layer's counterparts are in process_win32_test.cpp.
#ifndef _WIN32
TEST(RunGit, HelpersLeftInGitsGroupEndWithIt) {
    qor::test::TempDir dir;
    auto pid_file = dir / "helper.pid";
    FakeGit git("sleep 300 & echo $! > '" + pid_file.string() + "'; exit 0");
    ASSERT_TRUE(run_git({"status"}, std::nullopt, 5s));
    pid_t helper = std::stoi(qor::test::read_file(pid_file));
    EXPECT_TRUE(qor::test::eventually([&] { return ::kill(helper, 0) != 0; }, 5s));
}

TEST(Process, DetachedChildKeepsOnlyTheStandardDescriptors) {
    TempDir dir;
    // A descriptor the host left open in us, not close-on-exec.
    int opened = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(opened, 3);
    int leaked = ::dup2(opened, 47);
    ::close(opened);
    ASSERT_EQ(leaked, 47);
    auto out = dir / "fds";
    ASSERT_TRUE(qor::process::spawn_detached(
        {.program = "/bin/sh",
         .args = {"-c", "ls /proc/$$/fd > '" + out.string() + ".tmp'; mv '" + out.string() + ".tmp' '" +
                            out.string() + "'"},
         .env = {},
         .clear_env = false}));
    ASSERT_TRUE(qor::test::eventually([&] { return std::filesystem::exists(out); }, 10s));
    ::close(leaked);
    // The shell's own descriptors aside, 47 is not among them.
    auto listed = qor::test::read_file(out);
    EXPECT_EQ(listed.find("\n47\n"), std::string::npos) << listed;
    EXPECT_EQ(listed.rfind("0\n1\n", 0), 0u) << listed;
}

TEST(Process, ChildStartedBeforeExitHasASessionAndOnlyTheStandardDescriptors) {
    TempDir dir;
    int opened = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(opened, 3);
    int leaked = ::dup2(opened, 47);
    ::close(opened);
    auto out = dir / "seen";
    auto pid = qor::process::spawn_before_exit(
        {.program = "sh",
         .args = {"-c", "read -r p c s pp pg sid rest < /proc/$$/stat; { echo \"$sid $$\"; ls /proc/$$/fd; } > \"$0\"",
                  out.string()},
         .env = {},
         .clear_env = false});
    ::close(leaked);
    ASSERT_TRUE(pid);
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid) << "the child is ours until we end";
    std::istringstream seen(qor::test::read_file(out));
    std::string sid, self, fds((std::istreambuf_iterator<char>(seen)), {});
    std::istringstream first(fds);
    first >> sid >> self;
    EXPECT_EQ(sid, self) << "a session of its own";
    EXPECT_EQ(fds.find("\n47\n"), std::string::npos) << fds;

    auto missing = qor::process::spawn_before_exit(
        {.program = "/nonexistent/program", .args = {}, .env = {}, .clear_env = false});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST(Process, ChildEnvironmentChangesLeaveOursAlone) {
    qor::test::EnvGuard keep("QOR_TRACE", "1");
    qor::process::Command command{.program = "/bin/sh",
                                  .args = {"-c", "echo \"$A|${QOR_TRACE-unset}|${HOME-none}\""},
                                  .env = {{"A", "x"}, {"QOR_TRACE", std::nullopt}},
                                  .clear_env = false};
    auto result = qor::process::run(command, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, std::string("x|unset|") + std::getenv("HOME") + "\n");
    EXPECT_STREQ(std::getenv("QOR_TRACE"), "1");
    EXPECT_EQ(std::getenv("A"), nullptr);

    command.clear_env = true;
    command.env = {{"A", "y"}};
    result = qor::process::run(command, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "y|unset|none\n");
}

TEST(Process, ChildRunsInANewSessionWithoutTerminal) {
    auto result = qor::process::run(
        {.program = "/bin/sh", .args = {"-c", "read -r p c s pp pg sid rest < /proc/$$/stat; echo $sid $$"}, .env = {},
         .clear_env = false},
        {});
    ASSERT_TRUE(result);
    std::istringstream lines(result->out);
    std::string sid, pid;
    lines >> sid >> pid;
    EXPECT_EQ(sid, pid);
}

TEST(Process, InputModes) {
    qor::process::Command cat{.program = "cat", .args = {}, .env = {}, .clear_env = false};
    qor::process::RunOptions closed;
    closed.stdin_mode = qor::process::Input::Closed;
    auto result = qor::process::run(cat, closed);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "");

    qor::process::RunOptions null_out;
    null_out.stdin_mode = qor::process::Input::Bytes;
    null_out.stdin_bytes = "hidden";
    null_out.stdout_mode = qor::process::Output::Null;
    result = qor::process::run(cat, null_out);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "");
    EXPECT_TRUE(result->success());
}

// An inherited stream is ours; when we have none, the child gets the null
// device there, never a free descriptor it could open a file of its own on.
TEST(Process, InheritedOutputIsOursOrTheNullDevice) {
    TempDir dir;
    qor::process::Command where{.program = "/bin/sh",
                                .args = {"-c", "echo written; to=$(readlink /proc/$$/fd/1); echo \"$to\" >&2"},
                                .env = {},
                                .clear_env = false};
    qor::process::RunOptions inherit;
    inherit.stdout_mode = qor::process::Output::Inherit;
    int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    int file = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, 1);
    ::close(file);
    auto to_file = qor::process::run(where, inherit);
    ::close(1);
    auto to_none = qor::process::run(where, inherit);
    ::dup2(saved, 1);
    ::close(saved);
    ASSERT_TRUE(to_file);
    EXPECT_EQ(to_file->out, "");
    EXPECT_EQ(to_file->err, (dir / "out").string() + "\n");
    EXPECT_EQ(qor::test::read_file(dir / "out"), "written\n");
    ASSERT_TRUE(to_none);
    EXPECT_TRUE(to_none->success());
    EXPECT_EQ(to_none->err, "/dev/null\n");
}

TEST(Process, DetachedChildRunsOnWithoutBeingOurs) {
    TempDir dir;
    auto marker = dir / "marker";
    auto started = qor::process::spawn_detached(
        {.program = "sh",
         .args = {"-c", "sleep 0.2; read -r p c s pp pg sid rest < /proc/$$/stat; echo \"$sid $$\" > \"$0\"", marker.string()},
         .env = {},
         .clear_env = false});
    ASSERT_TRUE(started);
    EXPECT_TRUE(qor::test::no_children());
    for (int i = 0; i < 100 && qor::test::read_file(marker).empty(); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    std::istringstream fields(qor::test::read_file(marker));
    std::string sid, pid;
    fields >> sid >> pid;
    ASSERT_FALSE(pid.empty());
    // A session other than ours, led by a process that is already gone.
    EXPECT_NE(sid, std::to_string(::getsid(0)));
    EXPECT_NE(sid, pid);
}
#endif

}  // namespace
