#include <qor/git.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <future>

#include "platform.hpp"
#include "process.hpp"

namespace qor::git {

using text::final_component;
using text::trim;
using text::trim_end;
using text::utf8_lossy;
using text::valid_utf8;
namespace {

// Set by the first warning of warn_if_unstamped and not reset, so one process warns at most once.
std::atomic<bool> provenance_warned{false};

}  // namespace

EnvChanges git_environment(const EnvChanges& extra) {
    static const EnvChanges base = [] {
        EnvChanges env;
        for (const char* name :
             {"GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS",
              "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE", "GIT_IMPLICIT_WORK_TREE",
              "GIT_GRAFT_FILE", "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE",
              "GIT_PREFIX", "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR",
              "GIT_NAMESPACE", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE",
              "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE", "LANGUAGE",
              "GIT_ASKPASS", "SSH_ASKPASS", "GIT_TEMPLATE_DIR", "GIT_DEFAULT_HASH",
              // Traces add to the standard error the tool reads, or block on a FIFO.
              "GIT_TRACE", "GIT_TRACE2", "GIT_TRACE2_EVENT", "GIT_TRACE2_PERF", "GIT_TRACE_PACKET",
              "GIT_TRACE_PERFORMANCE", "GIT_TRACE_SETUP", "GIT_TRACE_SHALLOW", "GIT_TRACE_CURL",
              "GIT_TRACE_PACK_ACCESS", "GIT_TRACE_REFS", "GIT_TRACE_FSMONITOR", "GIT_CURL_VERBOSE",
              // Another git's programs; pathspec magic that our literal
              // names cannot be combined with; a receiving repository's
              // quarantine, where no ref may change; attributes read from
              // a tree of the caller's choosing.
              "GIT_EXEC_PATH", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS",
              "GIT_LITERAL_PATHSPECS", "GIT_QUARANTINE_PATH", "GIT_ATTR_SOURCE"}) {
            env.emplace_back(name, std::nullopt);
        }
        env.emplace_back("LC_ALL", "C");
        env.emplace_back("GIT_TERMINAL_PROMPT", "0");
        env.emplace_back("SSH_ASKPASS_REQUIRE", "never");
        env.emplace_back("GIT_EDITOR", "true");
        env.emplace_back("GIT_SEQUENCE_EDITOR", "true");
        // Over any configuration (system, global, XDG or the repository's).
        // What reaching a remote needs (credential helpers, url.*.insteadOf,
        // http.*, proxies, core.sshCommand) is not touched; everything that
        // would change the bytes or messages stored, sign, run a program of
        // the user's, or change what the tool reads back is.
        constexpr std::array<std::pair<const char*, const char*>, 24> kConfig{{
            // No prompt: an empty program is none.
            {"core.askPass", ""},
            // No hook of the user's, of any kind, and no fsmonitor daemon or hook.
            {"core.hooksPath", "/dev/null"},
            {"core.fsmonitor", "false"},
            // No automatic maintenance in the background: the tool packs the
            // repository itself, in the foreground.
            {"gc.auto", "0"},
            {"maintenance.auto", "false"},
            // Payload bytes are stored as they are on disk: no line-end
            // conversion and no attributes or excludes of the user's (the
            // seed's info/attributes turns off those a payload may carry).
            {"core.autocrlf", "false"},
            {"core.eol", "lf"},
            {"core.safecrlf", "false"},
            {"core.attributesFile", "/dev/null"},
            {"core.excludesFile", "/dev/null"},
            // Messages as given, in UTF-8 and without an encoding header,
            // also when a rebase replays them; nothing signed.
            {"commit.cleanup", "verbatim"},
            {"i18n.commitEncoding", "UTF-8"},
            {"i18n.logOutputEncoding", "UTF-8"},
            {"commit.gpgSign", "false"},
            {"tag.gpgSign", "false"},
            {"push.gpgSign", "false"},
            // What the tool reads back and shows: no signature checks, no colour.
            {"log.showSignature", "false"},
            {"color.ui", "false"},
            // Trailers as the tool writes them ("Key: value"), read as such.
            {"trailer.separators", ":"},
            {"core.commentChar", "#"},
            {"rerere.enabled", "false"},
            // The seed is a bare repository named with -C: allowed even
            // where the user allows only bare repositories named with --git-dir.
            {"safe.bareRepository", "all"},
            // Every object, pack, index and ref git writes reaches the device
            // before git moves it into place, one flush per file: the
            // tool's own directory flushes then make the names last. (The
            // "batch" method flushes one file for many, which only some file
            // systems make cover the others.)
            {"core.fsync", "all"},
            {"core.fsyncMethod", "fsync"},
        }};
        env.emplace_back("GIT_CONFIG_COUNT", std::to_string(kConfig.size()));
        for (std::size_t i = 0; i < kConfig.size(); ++i) {
            env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), kConfig[i].first);
            env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), kConfig[i].second);
        }
        return env;
    }();
    EnvChanges env = base;
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Gives twelve arguments, a -c pair for the name and one for the email of each of the three roles.
// They are options of git itself, so they must stand before the subcommand; subcommand_at steps
// over them in pairs.
std::vector<std::string> identity_args() {
    std::vector<std::string> args;
    // author.* and committer.* from a configuration would win over user.*.
    for (std::string_view who : {"user", "author", "committer"}) {
        args.insert(args.end(), {"-c", std::string(who) + ".name=" + std::string(COMMITTER_NAME), "-c",
                                 std::string(who) + ".email=" + std::string(COMMITTER_EMAIL)});
    }
    return args;
}

std::string path_text(const std::filesystem::path& path) { return platform::path_argument(path); }

// Under emulation 10 s becomes 40 s. run_to_end and git_query apply this themselves, so their
// callers pass the plain limit; a limit scaled beforehand would be stretched sixteenfold.
std::chrono::nanoseconds git_limit(std::chrono::nanoseconds limit) {
    return platform::emulated() ? limit * 4 : limit;
}

namespace {

// A function static is constructed on first use, so the observer can be set or read while other
// static objects are still being initialised.
std::function<void(const Trace&)>& trace_observer() {
    static std::function<void(const Trace&)> observer;
    return observer;
}

// process::run for a git, shown to the trace observer when there is one.
std::expected<process::Outcome, process::Failure> run_traced(const process::Command& command,
                                                             const process::RunOptions& options) {
    const auto& observer = trace_observer();
    if (!observer) return process::run(command, options);
    auto start = std::chrono::steady_clock::now();
    auto run = process::run(command, options);
    // When process::run gives no outcome, the trace shows exit code -1 and started as false,
    // whatever kind of failure it was.
    observer(Trace{.args = command.args,
                   .took = std::chrono::steady_clock::now() - start,
                   .exit_code = run ? run->exit_code : -1,
                   .started = run.has_value(),
                   .timed_out = run && run->timed_out});
    return run;
}

}  // namespace

// No lock guards the observer, so set it before any git runs. query_provenance runs gits on more
// than one thread, so the observer must also cope with overlapping calls.
void set_trace(std::function<void(const Trace&)> observer) { trace_observer() = std::move(observer); }

namespace {

// A finished git as its outcome, or the failure that is not git's own exit status.
std::expected<process::Outcome, GitError> run_to_end(const std::vector<std::string>& args, const Call& call,
                                                     process::Output stdout_mode,
                                                     const std::function<bool(std::string_view)>& on_stdout = {}) {
    process::Command command{.program = "git", .args = args, .env = git_environment(call.env), .clear_env = false};
    process::RunOptions options;
    options.limit = git_limit(call.limit);
    options.limit_is_silence = call.limit_is_silence;
    options.on_stderr = call.on_stderr;
    options.on_stdout = on_stdout;
    options.stdout_mode = stdout_mode;
    // A cap below the default does not shrink the capture; run_git compares the size with
    // output_cap itself afterwards. A larger cap has to raise the limit here, or the output would
    // be cut before it reached the cap.
    options.capture_limit = std::max(call.output_cap, process::DEFAULT_CAPTURE_LIMIT);
    // An input that is present but empty still selects Bytes; without an input the default mode of
    // stdin stays.
    if (call.input) {
        options.stdin_mode = process::Input::Bytes;
        options.stdin_bytes = *call.input;
    }
    auto run = run_traced(command, options);
    if (!run) {
        auto kind = run.error().kind == process::FailureKind::SpawnFailed ? GitErrorKind::SpawnFailed
                                                                          : GitErrorKind::Io;
        return std::unexpected(GitError{.kind = kind, .text = {}, .code = run.error().code});
    }
    // A timeout arrives as an outcome, not as a failure of process::run, so it must be caught
    // before anyone looks at the exit status. The error carries the limit after scaling, the time
    // that was really waited for.
    if (run->timed_out) {
        return std::unexpected(GitError{.kind = GitErrorKind::TimedOut, .text = {}, .code = {}, .limit = *options.limit});
    }
    // A nonzero exit status is passed on as an outcome, because the callers judge it differently:
    // run_git makes it an error, while stream_git first asks whether the pipe was broken.
    return std::move(*run);
}

GitError nonzero(const process::Outcome& run) {
    return GitError{.kind = GitErrorKind::NonZero, .text = utf8_lossy(run.err), .code = {}, .exit_code = run.exit_code,
                    .limit = {}, .output = utf8_lossy(run.out)};
}

// "16 MiB", "1.5 KiB"
std::string bytes_text(std::size_t bytes) {
    constexpr std::array<const char*, 4> kUnits{"bytes", "KiB", "MiB", "GiB"};
    std::size_t unit = 0;
    double value = static_cast<double>(bytes);
    // 1536 bytes are divided once and give 1.5 KiB. The bound on the unit stops at GiB, so larger
    // amounts just grow in number, such as 2048 GiB.
    while (value >= 1024 && unit + 1 < kUnits.size()) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // A whole value is printed without decimals, any other with one: 2048 bytes give "2 KiB", 1025
    // bytes give "1.0 KiB".
    std::snprintf(text, sizeof text, value == static_cast<double>(static_cast<std::uint64_t>(value)) ? "%.0f %s" : "%.1f %s",
                  value, kUnits[unit]);
    return text;
}

// Where the command stands among git's arguments: "diff-tree" of "-C dir
// -c a=b diff-tree ..."; args.size() when there is none.
std::size_t subcommand_at(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        // These two options take the next argument as their value, which must not pass for the
        // command: in "-C repo -c a=b fetch" the indexes 1 and 3 are skipped and 4 is returned.
        // Any other option of git placed before the command has to carry its value in the same
        // argument, as in --name=value.
        if (args[i] == "-C" || args[i] == "-c") {
            ++i;
        } else if (!args[i].starts_with("-")) {
            return i;
        }
    }
    return args.size();
}

std::string subcommand(const std::vector<std::string>& args) {
    std::size_t at = subcommand_at(args);
    return at < args.size() ? args[at] : std::string();
}

}  // namespace

GitResult run_git(const std::vector<std::string>& args, const Call& call) {
    auto run = run_to_end(args, call, process::Output::Capture);
    if (!run) return std::unexpected(run.error());
    // The cap is checked for a successful git alone, so a failing one is reported with its own
    // message however much it printed. out_cut covers output that the capture itself had to
    // shorten.
    if (run->success() && (run->out_cut || run->out.size() > call.output_cap)) {
        return std::unexpected(GitError{.kind = GitErrorKind::Io,
                                        .text = "git " + subcommand(args) + " printed more than " +
                                                bytes_text(call.output_cap) + ", more than nuk reads of it",
                                        .code = std::make_error_code(std::errc::value_too_large)});
    }
    // Raw output skips both the UTF-8 repair and the trimming, for callers to whom exact bytes or
    // a final newline matter.
    if (run->success() && call.raw_output) return std::move(run->out);
    if (run->success()) return std::string(trim(utf8_lossy(run->out)));
    return std::unexpected(nonzero(*run));
}

GitResult run_git(const std::vector<std::string>& args,
                  const std::optional<std::string>& stdin_bytes,
                  std::chrono::nanoseconds limit) {
    return run_git(args, stdin_bytes, limit, {});
}

GitResult run_git(const std::vector<std::string>& args,
                  const std::optional<std::string>& stdin_bytes,
                  std::chrono::nanoseconds limit, const EnvChanges& extra_env) {
    Call call;
    call.input = stdin_bytes;
    call.limit = limit;
    call.env = extra_env;
    return run_git(args, call);
}

namespace {

// A line of git's progress report ("Writing objects:  45% (9/20)", a
// server's "remote: Resolving deltas: ..."), which says nothing of a failure.
bool is_progress(std::string_view line) {
    line = trim(line);
    // Trimmed again after the eight characters of the prefix, since the server's own text may be
    // padded.
    if (line.starts_with("remote: ")) line = trim(line.substr(8));
    static constexpr std::array<std::string_view, 10> kReports{
        "Enumerating objects:", "Counting objects:", "Compressing objects:", "Writing objects:",
        "Receiving objects:", "Resolving deltas:", "Unpacking objects:", "Checking objects:", "Total ",
        "Delta compression using"};
    return std::ranges::any_of(kReports, [&](std::string_view report) { return line.starts_with(report); });
}

std::string without_progress(std::string_view text) {
    std::string kept;
    while (!text.empty()) {
        // Git redraws a progress line with a carriage return, so each redraw counts as a line of
        // its own. "Writing objects:  45%\rWriting objects: 100%\nfatal: no\n" leaves "fatal:
        // no\n". The empty piece between \r and \n is dropped, as are blank lines.
        auto end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        if (!line.empty() && !is_progress(line)) kept.append(line).push_back('\n');
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return kept;
}

}  // namespace

GitResult run_transfer(std::vector<std::string> args, std::chrono::nanoseconds silence,
                       const std::function<void(std::string_view)>& progress) {
    std::size_t at = subcommand_at(args);
    // Git reports progress by itself just when its standard error is a terminal, so it has to be
    // asked here. The option belongs to fetch and push, hence its place right after the command:
    // "-C dir push origin" becomes "-C dir push --progress origin". Since the limit below counts
    // silence, these reports also show that a long transfer is still alive.
    if (at < args.size() && (args[at] == "fetch" || args[at] == "push")) {
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, "--progress");
    }
    Call call;
    call.limit = silence;
    call.limit_is_silence = true;
    call.on_stderr = progress;
    auto ran = run_git(args, call);
    // Of the error kinds, this one carries git's standard error as its text. If nothing but
    // progress was printed, the text becomes empty and describe falls back to the exit status.
    if (!ran && ran.error().kind == GitErrorKind::NonZero) {
        GitError error = ran.error();
        error.text = without_progress(error.text);
        return std::unexpected(std::move(error));
    }
    return ran;
}

std::expected<void, GitError> stream_git(const std::vector<std::string>& args, std::chrono::nanoseconds limit,
                                         const std::function<bool(std::string_view)>& piece) {
    Call call;
    call.limit = limit;
    auto run = run_to_end(args, call, process::Output::Capture, piece);
    if (!run) return std::unexpected(run.error());
    // A git that ended on a broken pipe counts as success whatever its exit status, because then
    // the reader stopped taking output.
    if (run->success() || run->broken_pipe) return {};
    return std::unexpected(nonzero(*run));
}

std::expected<void, GitError> stream_git(const std::vector<std::string>& args, std::chrono::nanoseconds limit) {
    // Git writes straight to the inherited descriptor, so text still waiting in our stdio buffer
    // would otherwise appear after git's.
    std::fflush(stdout);
    Call call;
    call.limit = limit;
    auto run = run_to_end(args, call, process::Output::Inherit);
    if (!run) return std::unexpected(run.error());
    if (run->success() || run->broken_pipe) return {};
    return std::unexpected(nonzero(*run));
}

namespace {

// "10 s", "0.5 s": tenths below ten seconds, whole seconds above.
std::string seconds_text(std::chrono::nanoseconds span) {
    // Tenths are cut, not rounded: 9.96 s gives 99 tenths and "9.9 s". 500 ms gives "0.5 s", 3 s
    // gives "3 s" without a decimal, and 12.7 s gives "12 s".
    auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(span).count() / 100;
    if (tenths >= 100 || tenths % 10 == 0) return std::to_string(tenths / 10) + " s";
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

std::optional<std::string> damage_said(std::string_view text) {
    // git's own words for a file of the repository that is empty, short or
    // unreadable (what a power cut leaves of a file whose bytes never
    // reached the disk), and what each means.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kSigns{{
        {"reference broken", "a ref of the memory's repository is empty or unreadable"},
        {"object file", "an object file of the memory's repository is empty or cannot be read"},
        {"is corrupt", "an object file of the memory's repository is damaged"},
        {"inflate: data stream error", "an object file of the memory's repository is damaged"},
        {"unable to unpack", "an object of the memory's repository is damaged"},
        {"bad object", "a branch of the memory's repository names an object it does not have"},
        {"missing blob", "the memory's repository lacks a file's object"},
        {"missing tree", "the memory's repository lacks a directory's object"},
        {"unable to read tree", "the memory's repository lacks a directory's object"},
        {"index file smaller than expected", "the index of an agent's worktree is cut short"},
        {"index file corrupt", "the index of an agent's worktree is damaged"},
        {"bad signature 0x", "the index of an agent's worktree is damaged"},
    }};
    std::string lower = text::ascii_lower(text);
    // A write that failed is the disk's room or rights, not damage.
    if (lower.find("unable to write") != std::string::npos || lower.find("no space left") != std::string::npos) {
        return std::nullopt;
    }
    for (const auto& [sign, meaning] : kSigns) {
        if (lower.find(sign) == std::string::npos) continue;
        std::string said(trim(text.substr(0, text.find('\n'))));
        return std::string(meaning) + ", as a power cut or a failing disk leaves it (git: " + said +
               "); nuk doctor --repair mends it";
    }
    return std::nullopt;
}

std::string describe(const GitError& error) {
    if (error.kind == GitErrorKind::NonZero) {
        if (auto damage = damage_said(error.text)) return *damage;
    }
    switch (error.kind) {
        case GitErrorKind::SpawnFailed:
            return error.code ? "git could not be started: " + error.code.message() : "git could not be started";
        case GitErrorKind::TimedOut:
            return error.limit > std::chrono::nanoseconds::zero() ? "git timed out after " + seconds_text(error.limit)
                                                                  : "git timed out";
        case GitErrorKind::NonZero:
            if (!trim(error.text).empty()) return error.text;
            if (error.exit_code < 0) return "git was ended by a signal and printed nothing";
            return "git exited with status " + std::to_string(error.exit_code) + " and printed nothing";
        case GitErrorKind::Io:
            if (!error.text.empty()) return error.text;
            return "waiting for git failed: " + error.code.message();
    }
    return "git failed";
}

std::optional<std::string> git_query(const std::vector<std::string>& args,
                                     const std::filesystem::path& dir) {
    process::Command command{.program = "git", .args = {"-C", path_text(dir)},
                             .env = git_environment(), .clear_env = false};
    command.args.insert(command.args.end(), args.begin(), args.end());
    process::RunOptions options;
    options.stderr_mode = process::Output::Null;
    options.limit = git_limit(GIT_QUERY_LIMIT);
    auto run = run_traced(command, options);
    // Output that is not valid UTF-8 is refused here, while run_git repairs it, so a returned path
    // or name is what git printed apart from the trimming. A git that succeeds and prints nothing
    // gives an empty string, not nullopt.
    if (!run || run->timed_out || !run->success() || !valid_utf8(run->out)) return std::nullopt;
    return std::string(trim(run->out));
}

void kill_process(int pid) { process::kill_process(pid); }

// An empty COMPUTERNAME counts as unset. The host name comes next, and "unknown" last, so the
// result is not empty.
std::string machine_name() {
    if (auto name = platform::get_env("COMPUTERNAME"); name && !name->empty()) return *name;
    std::string host(trim(utf8_lossy(platform::host_name())));
    return host.empty() ? "unknown" : host;
}

namespace {

// "/work/tool" gives "tool". The last component can be missing too, so callers need a fallback
// even when git named a directory.
std::optional<std::string> project_from_toplevel(const std::optional<std::string>& top) {
    if (!top) return std::nullopt;
    return final_component(*top);
}

}  // namespace

// Gives nullopt when git reports no work tree; unlike the provenance queries, it does not fall
// back to the name of the directory.
std::optional<std::string> project_name(const std::filesystem::path& dir) {
    return project_from_toplevel(git_query({"rev-parse", "--show-toplevel"}, dir));
}

std::string shorten_subject(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    line = trim(line);
    std::size_t points = 0;
    std::size_t cut = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the limit is in
        // code points and a cut falls between two characters, not inside one.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
            // The 73rd code point triggers the cut: a subject of 72 stays whole, and one of 73
            // becomes 72 and the ellipsis.
            if (points == 72) {
                cut = i;
                break;
            }
            ++points;
        }
    }
    // A real cut lies at byte 72 or later, so 0 can stand for a subject that fits, the empty one
    // included.
    if (cut == 0) return std::string(line);
    return std::string(line.substr(0, cut)) + "\u2026";
}

// Keeps the first line alone, so that a value holding a line break cannot add a line to the stamp:
// "main\nProject: x" gives "main". Leading spaces stay.
std::string stamp_value(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(trim_end(line));
}

namespace {

// The four queries of the stamp, each on its own, side by side.
ProvenanceInfo query_one_by_one(const std::filesystem::path& dir) {
    // The tasks refer to dir and do not copy it. That holds because each future is read with get()
    // before this function returns.
    auto query = [&dir](std::vector<std::string> args) {
        // Falls back to running on this thread when no thread can be started.
        return std::async(std::launch::async | std::launch::deferred, [&dir, args = std::move(args)] {
            return git_query(args, dir);
        });
    };
    auto toplevel = query({"rev-parse", "--show-toplevel"});
    auto head = query({"rev-parse", "HEAD"});
    auto branch = query({"rev-parse", "--abbrev-ref", "HEAD"});
    // The fourth query runs on the calling thread, which would otherwise just wait for the other
    // three.
    auto subject = git_query({"log", "-1", "--pretty=%s"}, dir);

    ProvenanceInfo info;
    info.machine = machine_name();
    // Each answer fills its own field and a failure leaves just that one empty: in a repository
    // without commits the toplevel still names the project while the head fields stay unset.
    auto project = project_from_toplevel(toplevel.get());
    if (!project) project = final_component(path_text(dir));
    info.project = project.value_or("unknown");
    info.head_sha = head.get();
    info.branch = branch.get();
    if (subject) info.head_subject = shorten_subject(*subject);
    return info;
}

// A final newline adds no line, but a blank line in the middle is kept as an empty string:
// "a\n\nb\n" gives three lines.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.emplace_back(trim(text.substr(0, end)));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Why `git log -1` found no head commit, from what git said.
NoHead why_no_head(const GitResult& head) {
    // A head that was found also ends up here. That does no harm, as warn_if_unstamped reads the
    // reason just when there is no head SHA.
    if (head || head.error().kind != GitErrorKind::NonZero) return NoHead::GitUnavailable;
    std::string said = text::ascii_lower(head.error().text);
    if (said.find("not a git repository") != std::string::npos) return NoHead::OutsideRepository;
    if (said.find("does not have any commits yet") != std::string::npos) return NoHead::NoCommit;
    return NoHead::GitUnavailable;
}

// A timeout counts as not run: asking the same things again, one by one, would probably mean
// waiting again for nothing.
bool did_not_run(const GitResult& result) {
    return !result && (result.error().kind == GitErrorKind::SpawnFailed || result.error().kind == GitErrorKind::TimedOut);
}

}  // namespace

ProvenanceInfo query_provenance(const std::filesystem::path& dir) {
    // Two gits answer what the four queries ask (toplevel and branch; head
    // and subject), side by side. Whenever their answers are not the plain
    // case, the four queries run one by one and decide.
    std::string where = path_text(dir);
    auto names = std::async(std::launch::async | std::launch::deferred, [&where] {
        // run_git and not git_query, because the error text is needed to tell a directory outside
        // any repository from other failures.
        return run_git({"-C", where, "rev-parse", "--show-toplevel", "--abbrev-ref", "HEAD"}, std::nullopt,
                       GIT_QUERY_LIMIT);
    });
    auto head = run_git({"-C", where, "log", "-1", "--pretty=%H%n%s"}, std::nullopt, GIT_QUERY_LIMIT);
    // A task that could not get a thread runs inside this call, after the log query: slower, with
    // the same result. The task refers to `where`, so it has to finish within this function.
    auto named = names.get();
    // The reason is worked out now, from the error of the log query, and kept in the closure. The
    // four separate queries return no error text, so a result from them could not supply it.
    auto with_reason = [why = why_no_head(head)](ProvenanceInfo info) {
        info.no_head = why;
        return info;
    };
    // Outside any repository (or with git not started) each query fails as
    // these did: only the machine and the directory's name are known.
    auto outside = [](const GitResult& result) { return why_no_head(result) == NoHead::OutsideRepository; };
    // Both gits must agree before the separate queries are skipped; when one of them answered,
    // there may still be a project or a head to find.
    if ((did_not_run(named) && did_not_run(head)) || (outside(named) && outside(head))) {
        ProvenanceInfo info;
        info.machine = machine_name();
        info.project = final_component(path_text(dir)).value_or("unknown");
        return with_reason(std::move(info));
    }
    // run_git puts this character in place of invalid bytes, so its presence may mean an altered
    // value. The separate queries then drop the invalid value alone; a subject that really
    // contains the character is valid and comes through.
    constexpr std::string_view kReplacement = "\uFFFD";
    if (!named || !head || named->find(kReplacement) != std::string::npos ||
        head->find(kReplacement) != std::string::npos) {
        return with_reason(query_one_by_one(dir));
    }
    auto toplevel_and_branch = lines_of(*named);
    auto sha_and_subject = lines_of(*head);
    // The plain case is "/work/tool" and "main", two lines. A toplevel path with a line break in
    // it gives more, and the parts could not be told apart. The second answer may be one line,
    // because trimming removes the line of an empty subject.
    if (toplevel_and_branch.size() != 2 || sha_and_subject.empty() || sha_and_subject.size() > 2) {
        return with_reason(query_one_by_one(dir));
    }
    ProvenanceInfo info;
    info.machine = machine_name();
    auto project = project_from_toplevel(toplevel_and_branch[0]);
    if (!project) project = final_component(path_text(dir));
    info.project = project.value_or("unknown");
    info.branch = toplevel_and_branch[1];
    info.head_sha = sha_and_subject[0];
    // An empty subject is stored as an empty string, not left unset, just as query_one_by_one
    // does.
    info.head_subject = shorten_subject(sha_and_subject.size() == 2 ? sha_and_subject[1] : "");
    return info;
}

void warn_if_unstamped(const ProvenanceInfo& info) {
    // The order matters: the flag is touched when the head is missing, so a stamped call does not
    // use up the one warning. exchange lets a single thread through when several get here
    // together.
    if (info.head_sha || provenance_warned.exchange(true)) return;
    switch (info.no_head) {
        case NoHead::GitUnavailable:
            std::fputs("WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n", stderr);
            return;
        case NoHead::OutsideRepository:
            std::fputs("WARNING: not inside a git repository; stamping machine+project only\n", stderr);
            return;
        case NoHead::NoCommit:
            std::fputs("WARNING: the git repository has no commits yet; stamping machine+project only\n", stderr);
            return;
    }
}

ProvenanceInfo collect_provenance(const std::filesystem::path& dir) {
    auto info = query_provenance(dir);
    warn_if_unstamped(info);
    return info;
}

std::filesystem::path provenance_dir() {
    std::error_code ec;
    // The overload with an error code does not throw when the working directory has been removed;
    // "." then leaves the finding to git.
    auto dir = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path(".") : dir;
}

ProvenanceInfo provenance_for_current_dir() { return collect_provenance(provenance_dir()); }

// Each line after the first brings its own newline in front, so the stamp has no newline at its
// end whichever fields are missing. A field that is set but empty still gets its label, while an
// unset one gets no line.
std::string render_stamp(const ProvenanceInfo& info, bool omit_project) {
    std::string stamp = "Machine: " + stamp_value(info.machine);
    auto line = [&stamp](std::string_view label, const std::string& value) {
        stamp += "\n";
        stamp += label;
        stamp += stamp_value(value);
    };
    if (!omit_project) line("Project: ", info.project);
    if (info.branch) line("Branch: ", *info.branch);
    if (info.head_sha) line("Head-SHA: ", *info.head_sha);
    if (info.head_subject) line("Head-Subject: ", *info.head_subject);
    return stamp;
}

}  // namespace qor::git
