// The git runner and the provenance stamp.
//
// Every git command of the library runs through run_git or git_query: "git"
// from PATH, every argument separate, under a time limit chosen by the caller.
// Neither runner prints anything or changes our environment.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <qor/text.hpp>

#pragma GCC visibility push(default)
namespace qor::git {

enum class GitErrorKind {
    SpawnFailed,  // git could not be started
    TimedOut,     // the limit ran out and git was killed
    NonZero,      // git ended unsuccessfully; text is its whole standard error
    Io,           // waiting for git or reading its output failed, or it printed more than was asked for
};

struct GitError {
    GitErrorKind kind;
    std::string text;      // NonZero: standard error, U+FFFD-replaced, untrimmed; Io: what failed, when known
    std::error_code code;  // Io, and SpawnFailed when the system said why
    int exit_code = 0;     // NonZero only: git's exit status, -1 when a signal ended it
    std::chrono::nanoseconds limit{};  // TimedOut only: the limit that ran out
    std::string output{};  // NonZero only: standard output, U+FFFD-replaced (a push's per-ref report)
};

// What went wrong, for people; never empty: git's own text when it printed
// one, else "git timed out after 10 s", "git could not be started: ...",
// "git exited with status 1 and printed nothing", ...
std::string describe(const GitError& error);

// When git's words say a file of the repository is damaged (an empty or
// unreadable object, a missing one, a cut-short index), one sentence that
// says so and what mends it; nullopt otherwise. describe uses it.
std::optional<std::string> damage_said(std::string_view text);

using GitResult = std::expected<std::string, GitError>;

inline constexpr std::chrono::milliseconds GIT_QUERY_LIMIT{500};

// The limit a git runs under: the one given, four times over under an
// emulator, where each git start costs a process of the emulator besides
// git's own.
std::chrono::nanoseconds git_limit(std::chrono::nanoseconds limit);

// Changes to git's environment: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// What every git child runs with, whatever the caller's environment holds:
// - no variable that selects or redirects a repository (GIT_DIR,
//   GIT_INDEX_FILE, GIT_WORK_TREE, ... as "git rev-parse --local-env-vars"
//   lists them) and no author or committer variable;
// - git's messages in English (the tool matches some of them);
// - no prompt of any kind: no terminal prompt, no askpass program (from the
//   environment or core.askPass), no editor; ssh keeps the user's command,
//   keys and agent but gets no askpass and, without a terminal, cannot ask;
// - no template directory, default hash, trace or hook of the user's;
// - nothing of the user's configuration that changes what is stored or read
//   back: payload bytes as on disk (no line-end conversion, attributes,
//   filters or excludes), messages as given (no cleanup, no encoding
//   header), nothing signed, no fsmonitor or rerere, plain log output, and
//   the bare seed usable under safe.bareRepository=explicit.
// What reaching a remote needs stays the user's: credential helpers,
// url.*.insteadOf, http.* and proxies, core.sshCommand, ssh's own
// configuration. `extra` comes last.
EnvChanges git_environment(const EnvChanges& extra = {});

// The standard output a git may print before its answer is refused.
inline constexpr std::size_t DEFAULT_OUTPUT_CAP = std::size_t{16} << 20;

// How one git runs, beside its arguments.
struct Call {
    // nullopt gives git the null device; a value is written in full and
    // then closed.
    std::optional<std::string> input;
    std::chrono::nanoseconds limit{};
    // On top of git_environment().
    EnvChanges env;
    // Standard output beyond this many bytes is a failure (Io,
    // value_too_large, saying so), never an answer cut short.
    std::size_t output_cap = DEFAULT_OUTPUT_CAP;
    // For a transfer: the limit counts silence, not time, so a git that
    // keeps reporting progress is never cut off and one that stops is.
    bool limit_is_silence = false;
    // git's standard error as it comes (its progress), from any thread.
    std::function<void(std::string_view)> on_stderr;
    // Standard output exactly as git wrote it: neither trimmed nor made
    // valid UTF-8 (file contents).
    bool raw_output = false;
};

// Success: standard output, U+FFFD-replaced and trimmed at both ends
// (unless raw_output). A time-out wins over the exit status.
GitResult run_git(const std::vector<std::string>& args, const Call& call);
// The same with the input, the limit and (below) the environment alone.
GitResult run_git(const std::vector<std::string>& args,
                  const std::optional<std::string>& stdin_bytes,
                  std::chrono::nanoseconds limit);
GitResult run_git(const std::vector<std::string>& args,
                  const std::optional<std::string>& stdin_bytes,
                  std::chrono::nanoseconds limit, const EnvChanges& extra_env);

// A git that talks to a remote (fetch, push, ls-remote): `silence` is how
// long it may go without a word, so a transfer that moves is never cut off
// and a server that stops answering fails within it; fetch and push report
// their progress (--progress), which goes to `progress` as it comes, and a
// failure's text keeps git's messages without it.
GitResult run_transfer(std::vector<std::string> args, std::chrono::nanoseconds silence,
                       const std::function<void(std::string_view)>& progress = {});

// git with its standard output on ours, written as git goes: output of any
// length, never held in memory. Standard error is kept for the failure. A
// reader that stops reading ends the output early; that is no failure.
std::expected<void, GitError> stream_git(const std::vector<std::string>& args, std::chrono::nanoseconds limit);
// git with its standard output handed to `piece` as it comes, in pieces of
// any size (never held in memory); standard error as for run_git. When
// `piece` answers false, git is ended: that is no failure.
std::expected<void, GitError> stream_git(const std::vector<std::string>& args, std::chrono::nanoseconds limit,
                                         const std::function<bool(std::string_view)>& piece);

// "git -C dir args..." under GIT_QUERY_LIMIT; present only when git succeeded
// and printed valid UTF-8 (trimmed, possibly empty).
std::optional<std::string> git_query(const std::vector<std::string>& args,
                                     const std::filesystem::path& dir);

// Each git the library runs, once it has ended, for a program that shows
// them (nuk --verbose). The arguments as given to git; how long it took;
// its exit status (-1: ended by a signal, killed at its limit, or never
// started, which `started` tells).
struct Trace {
    const std::vector<std::string>& args;
    std::chrono::nanoseconds took;
    int exit_code;
    bool started;
    bool timed_out;
};
// Called from whichever thread ran the git; set before any git runs, or
// nullptr to stop.
void set_trace(std::function<void(const Trace&)> observer);

// SIGKILL to the process group of pid; silent on failure.
void kill_process(int pid);

// The identity of every commit the tool makes, given on the command line and
// never written into a git configuration.
inline constexpr std::string_view COMMITTER_NAME = "qor-bootstrap";
inline constexpr std::string_view COMMITTER_EMAIL = "qor-bootstrap@localhost";
// "-c" "user.name=..." "-c" "user.email=...", and the same for author.* and
// committer.*, which a configuration could otherwise set.
std::vector<std::string> identity_args();

// A path for git's command line: the path itself on POSIX, whatever its
// bytes (see platform::path_argument).
std::string path_text(const std::filesystem::path& path);

// --- provenance stamp ---

// Why a stamp has no head commit, as its warning says.
enum class NoHead {
    GitUnavailable,     // git is missing, slow, or failed otherwise
    OutsideRepository,  // the directory is in no git repository
    NoCommit,           // its repository has no commit yet
};

struct ProvenanceInfo {
    std::string machine;
    std::string project;
    std::optional<std::string> branch;
    std::optional<std::string> head_sha;
    std::optional<std::string> head_subject;
    NoHead no_head = NoHead::GitUnavailable;  // meaningful while head_sha is absent
};

ProvenanceInfo collect_provenance(const std::filesystem::path& dir);
ProvenanceInfo provenance_for_current_dir();
// collect_provenance in halves, for a caller that queries while it does
// other work: the queries, which print nothing, and the warning of a stamp
// without a head (once per process, saying why: git unavailable or slow,
// not inside a repository, or a repository without commits). provenance_dir is the directory
// provenance_for_current_dir describes.
ProvenanceInfo query_provenance(const std::filesystem::path& dir);
void warn_if_unstamped(const ProvenanceInfo& info);
std::filesystem::path provenance_dir();
std::string render_stamp(const ProvenanceInfo& info, bool omit_project);
std::string machine_name();
std::optional<std::string> project_name(const std::filesystem::path& dir);
std::string shorten_subject(std::string_view text);
std::string stamp_value(std::string_view text);

}  // namespace qor::git
#pragma GCC visibility pop
