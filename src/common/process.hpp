// The one place that starts child processes.
//
// A child is started from an argument list (never through a shell) in a new
// session of its own: its own process group and no controlling terminal, so a
// credential prompt fails at once instead of waiting on a terminal nobody
// watches. Every descriptor we open is close-on-exec. A time limit kills the
// child's whole process group, so helpers it started cannot outlive the limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qor::process {

struct Command {
    // A path, or a bare name looked up on the PATH of this process.
    std::string program;
    std::vector<std::string> args;
    // Changes to the inherited environment, applied in order: a value sets the
    // variable, nullopt removes it. Our own environment is never touched.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Start from an empty environment instead of inheriting ours.
    bool clear_env = false;
};

enum class Input {
    Null,     // the null device
    Closed,   // a pipe that carries nothing and is closed at once
    Bytes,    // a pipe that carries RunOptions::stdin_bytes, then is closed
    Inherit,  // our own standard input; the null device when we have none
};

enum class Output {
    Capture,  // read into the outcome
    Null,     // the null device
    // Our own stream, written by the child as it goes (output of any length,
    // never held here); the null device when we have none, so the child
    // never finds that descriptor free for a file of its own.
    Inherit,
};

enum class AfterExit {
    // The child's process group is ended with it (helpers it left behind go
    // too), and pipes still held by a descendant outside the group are
    // waited for only briefly.
    EndGroup,
    // Everything its descendants write is read, until every writer has
    // closed the pipes or the limit runs out.
    ReadToEnd,
};

inline constexpr std::size_t DEFAULT_CAPTURE_LIMIT = std::size_t{16} << 20;

struct RunOptions {
    Input stdin_mode = Input::Null;
    std::string stdin_bytes;
    Output stdout_mode = Output::Capture;
    Output stderr_mode = Output::Capture;
    // Without a limit the run waits for the child however long it takes.
    std::optional<std::chrono::nanoseconds> limit;
    // The limit counts silence, not time: it starts again whenever the child
    // writes to a captured stream (a transfer's progress), so a child that
    // goes on working is never cut off and one that stops is.
    bool limit_is_silence = false;
    // Each piece of captured standard error as it arrives (on Windows from
    // a thread of its own): what a child says of its progress.
    std::function<void(std::string_view)> on_stderr;
    // When set, captured standard output goes to it as it arrives (from the
    // same thread as on_stderr) and is not kept: output of any length. When
    // it answers false it wants no more: the child's group ends, as for a
    // reader that stops reading, and the outcome says broken_pipe.
    std::function<bool(std::string_view)> on_stdout;
    AfterExit after_exit = AfterExit::EndGroup;
    // At most this much of each captured stream is kept; the rest is read
    // and dropped (and the outcome says so), so a flood costs neither memory
    // nor the time limit.
    std::size_t capture_limit = DEFAULT_CAPTURE_LIMIT;
};

struct Outcome {
    // The exit code, or -1 when the child ended by a signal.
    int exit_code = -1;
    // The child ended by SIGPIPE: it wrote to a pipe nobody reads any more
    // (POSIX; Windows has no such end).
    bool broken_pipe = false;
    // The limit ran out and the child's process group was killed.
    bool timed_out = false;
    std::string out;
    std::string err;
    // Bytes beyond capture_limit were dropped from out or err.
    bool out_cut = false;
    bool err_cut = false;

    bool success() const { return exit_code == 0; }
};

enum class FailureKind {
    SpawnFailed,  // the child could not be started
    Io,           // waiting for the child or reading its output failed
};

struct Failure {
    FailureKind kind;
    std::error_code code;
};

// Runs the command to its end (or its limit). Standard output and standard
// error are drained together, so a child writing a lot never blocks. The call
// returns no later than the limit plus the time to kill; with EndGroup also
// no later than a short grace after the child is gone. An argument list or
// environment the system refuses (E2BIG) is an Io failure, not a failed start.
std::expected<Outcome, Failure> run(const Command& command, const RunOptions& options);

// Starts the command detached: its own session, standard streams on the null
// device and no other descriptor of ours, not waited for and never left
// behind as a zombie of ours.
std::expected<void, Failure> spawn_detached(const Command& command);

// The same start for a caller that ends right after it (a hook that must
// return to its host at once): one posix_spawn, no middle process. The child
// is ours until we end and init's after; a caller that lives on must reap
// the pid it returns.
std::expected<int, Failure> spawn_before_exit(const Command& command);

#ifndef _WIN32
// A copy of this process that goes on detached: its own process group and
// session (only the group when the system has no process to spare for the
// session), standard streams on the null device, no other descriptor of ours. Returns in both
// processes (Copy in the copy); it asks no new program to be loaded, which
// costs more than all the rest of a hook's run. Only for a process with no
// other thread running.
enum class Forked { Caller, Copy, Failed };
Forked fork_detached();
#endif

// SIGKILL to the process group led by pid; failures are silent.
void kill_process(int pid);

// On SIGINT, SIGTERM, SIGHUP or SIGQUIT, kill the process groups of the
// children that run() is waiting for, then end this process by the same
// signal. A signal that was ignored when we started stays ignored.
void forward_termination_signals();

// SIGCHLD back to its default: an inherited SIG_IGN would have the kernel
// reap our children before run() can wait for them. Called at start.
void restore_default_sigchld();

// SIGXFSZ and SIGPIPE ignored: a write past the file-size limit (ulimit -f)
// fails with EFBIG, which the writer reports, instead of ending this process
// halfway; a write to a pipe whose reader has gone fails with EPIPE, so our
// own output to a reader that stopped early ends quietly. Children still
// start with every signal at its default. Called at start.
void ignore_output_signals();

// The absolute path of the running executable.
std::expected<std::string, std::error_code> self_executable();

}  // namespace qor::process
