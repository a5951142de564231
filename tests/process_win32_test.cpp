// The Windows process layer against a Windows child (tests/wine/child.cpp):
// command-line quoting, job objects, pipes, inheritance and detached starts.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform.hpp"
#include "process.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::process::Command;
using qor::process::RunOptions;
using qor::test::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kChild = CHILD_BIN;

// The arguments leave out the program name. With env empty and clear_env false the child sees the
// test's own environment; a test that needs another one changes the returned Command.
Command child(std::vector<std::string> args) {
    return {.program = kChild, .args = std::move(args), .env = {}, .clear_env = false};
}

// The process is gone (or was never there) within the limit.
bool ended(DWORD pid, std::chrono::milliseconds limit) {
    // SYNCHRONIZE is the one right a wait needs. While the handle is open, Windows does not give
    // the pid to another process.
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return true;
    bool done = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return done;
}

TEST(Win32Process, ArgumentsRoundTripThroughTheCommandLine) {
    // A backslash is special only in front of a quote. "trailing \\" is the hard case: its blank
    // forces quotes around it, so its last backslash has to be doubled or it would escape the
    // closing quote.
    const std::vector<std::string> args = {
        "plain",   "",          "two words",   "tab\there",        "quote\"inside", "\"",
        "end\\",   "end\\\\",   "space end\\ ", "\\\\server\\share", "a\\\"b",        "a\\\\\"b",
        "\\",      "trailing \\", "new\nline",  "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "--opt=\"x y\"",
    };
    // The leading "args" picks what the child does and is not echoed, so the output is compared
    // with args and not with argv.
    std::vector<std::string> argv = {"args"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = qor::process::run(child(argv), {});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->exit_code, 0) << result->err;
    std::vector<std::string> seen;
    std::size_t start = 0;
    // A NUL ends each argument, because one of them holds a line break. An empty argument shows up
    // as two NULs in a row and is kept as "".
    for (std::size_t end; (end = result->out.find('\0', start)) != std::string::npos; start = end + 1) {
        seen.push_back(result->out.substr(start, end - start));
    }
    EXPECT_EQ(seen, args);
}

TEST(Win32Process, TheLimitEndsTheChildWithWhatItStarted) {
    TempDir dir;
    auto pid_file = dir / "grandchild";
    RunOptions options;
    options.limit = 500ms;
    auto start = Clock::now();
    auto result = qor::process::run(child({"tree", pid_file.string(), "hang"}), options);
    // Ten times the limit: far from tight, yet it fails if run waits for the hanging processes
    // instead of ending them.
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->exit_code, -1);
    ASSERT_TRUE(qor::test::eventually([&] { return fs::exists(pid_file); }, 5s));
    EXPECT_TRUE(ended(static_cast<DWORD>(std::stoul(qor::test::read_file(pid_file))), 5000ms));
}

TEST(Win32Process, HelpersLeftBehindEndWithTheChild) {
    TempDir dir;
    auto pid_file = dir / "grandchild";
    // Here the child exits by itself with 0, so the limit plays no part: its normal end alone must
    // take the grandchild along.
    auto result = qor::process::run(child({"tree", pid_file.string(), "exit"}), {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_FALSE(result->timed_out);
    EXPECT_TRUE(ended(static_cast<DWORD>(std::stoul(qor::test::read_file(pid_file))), 5000ms));
}

TEST(Win32Process, AFloodOnBothStreamsStopsAtTheLimitWithinTheCap) {
    // The flood never ends: the limit only has to leave time to fill the
    // cap, also on a busy machine (in one second under load, 770 KB came).
    RunOptions options;
    options.limit = 4s;
    // The cap, 1,048,576 bytes, holds for each stream on its own. The sizes must match it exactly,
    // so both pipes have to be read side by side up to the cap and cut there.
    options.capture_limit = 1 << 20;
    auto start = Clock::now();
    auto result = qor::process::run(child({"flood"}), options);
    EXPECT_LT(Clock::now() - start, 15s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->timed_out);
    EXPECT_EQ(result->out.size(), options.capture_limit);
    EXPECT_EQ(result->err.size(), options.capture_limit);
}

TEST(Win32Process, InputModesAndALargeInput) {
    RunOptions options;
    options.stdin_mode = qor::process::Input::Bytes;
    // Counting numbers make a lost or repeated block visible. Three million bytes are more than a
    // pipe holds, so run has to write the input and read the echo at the same time, or both sides
    // would block.
    for (int i = 0; options.stdin_bytes.size() < 3'000'000; ++i) options.stdin_bytes += std::to_string(i) + ",";
    auto result = qor::process::run(child({"cat"}), options);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, options.stdin_bytes);

    // Either mode must give the child an end of input at once, without a byte before it.
    for (auto mode : {qor::process::Input::Closed, qor::process::Input::Null}) {
        RunOptions empty;
        empty.stdin_mode = mode;
        result = qor::process::run(child({"cat"}), empty);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->out, "");
    }

    RunOptions quiet;
    quiet.stdin_mode = qor::process::Input::Bytes;
    quiet.stdin_bytes = "hidden";
    quiet.stdout_mode = qor::process::Output::Null;
    result = qor::process::run(child({"cat"}), quiet);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "");
    EXPECT_TRUE(result->success());
}

TEST(Win32Process, EnvironmentChangesReachOnlyTheChild) {
    qor::test::EnvGuard keep("QOR_TRACE", "1");
    Command command = child({"env", "QOR_TRACE"});
    // nullopt takes a variable away, where a string would set it.
    command.env = {{"qor_trace", std::nullopt}};  // names are not case-sensitive
    auto result = qor::process::run(command, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "unset");
    EXPECT_EQ(qor::platform::get_env("QOR_TRACE"), "1");

    command = child({"env", "A"});
    command.env = {{"A", "caf\xC3\xA9"}};
    // The child's environment now starts empty instead of as a copy of ours, and the two UTF-8
    // bytes of the accent must arrive unchanged.
    command.clear_env = true;
    result = qor::process::run(command, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->out, "caf\xC3\xA9");
    EXPECT_EQ(qor::platform::get_env("A"), std::nullopt);
}

TEST(Win32Process, OnlyTheStandardHandlesAreInherited) {
    if (qor::test::under_wine()) {
        GTEST_SKIP() << "Wine 8 ignores PROC_THREAD_ATTRIBUTE_HANDLE_LIST and passes every inheritable handle on";
    }
    // A handle the host left inheritable in us.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE event = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // An inherited handle has the same value in the child as in the parent, so passing the number
    // is enough for the child to probe it.
    auto value = std::to_string(reinterpret_cast<std::uintptr_t>(event));
    // The event stays open until the child has ended, and is closed before the first assertion
    // that could leave the test.
    auto result = qor::process::run(child({"handle", value}), {});
    ::CloseHandle(event);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 1) << "the child holds our handle " << value;
}

TEST(Win32Process, DetachedStartsRunOnTheirOwn) {
    TempDir dir;
    ASSERT_TRUE(qor::process::spawn_detached(child({"touch", (dir / "detached").string()})));
    auto pid = qor::process::spawn_before_exit(child({"touch", (dir / "before-exit").string()}));
    ASSERT_TRUE(pid);
    EXPECT_GT(*pid, 0);
    // Neither start waits for its program, so the files are polled for.
    EXPECT_TRUE(qor::test::eventually([&] { return fs::exists(dir / "detached"); }, 10s));
    EXPECT_TRUE(qor::test::eventually([&] { return fs::exists(dir / "before-exit"); }, 10s));

    auto missing = qor::process::spawn_detached({.program = "Z:\\nonexistent\\program.exe", .args = {}, .env = {},
                                                 .clear_env = false});
    // A program that cannot be started is reported by the call itself, although nobody waits for
    // the child.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

TEST(Win32Process, AProgramInTheCurrentDirectoryIsNotStartedByName) {
    // A project could hold its own git.exe: a bare name is looked up on PATH only.
    TempDir dir;
    fs::copy_file(kChild, dir / "planted.exe");
    auto previous = fs::current_path();
    fs::current_path(dir.path());
    RunOptions options;
    // Ends the planted program soon, should it be started after all.
    options.limit = 2s;
    auto result = qor::process::run({.program = "planted", .args = {"hang"}, .env = {}, .clear_env = false}, options);
    // Restored before the assertions, which may return early: Windows does not remove a directory
    // that is some process's current one, and TempDir has to delete this one.
    fs::current_path(previous);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, qor::process::FailureKind::SpawnFailed);
}

TEST(Win32Process, SelfExecutableIsThisProgram) {
    auto self = qor::process::self_executable();
    ASSERT_TRUE(self);
    // The suffix is the name of this test's executable, so renaming the build target means
    // changing it here.
    EXPECT_TRUE(self->ends_with("process_win32_test.exe")) << *self;
    EXPECT_TRUE(fs::exists(*self));
}

}  // namespace
