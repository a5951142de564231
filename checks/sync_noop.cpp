// sync_noop: proves that while sync has never been configured, every sync
// entry point of nuk and its library is a silent no-op.
//
// GoogleTest is the runner: the checks are registered from one static,
// ordered table; each body runs under the serial lock; the checks' standard
// output and standard error are captured and shown for a failed check, or for
// every check with --show-output.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>

#include <qor/agent.hpp>
#include <qor/nukery.hpp>
#include <qor/text.hpp>
#include <qor/tracked/tracked.hpp>
#include "common/host.hpp"
#include "common/sync_fixtures.hpp"
#include "platform.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::checks::CheckFailure;
using qor::checks::QorHomeGuard;

constexpr std::string_view kNukExePath = NUK_EXE_PATH;
// Time limit that run_nuk sets for one run of nuk.
constexpr auto kChildLimit = 20s;

// Case-sensitive fragments looked for in nuk's standard error. Keep the array size equal to the
// number of entries: a spare slot would be an empty string, which is found in every text, and
// stderr_mentions_sync would then always return true.
constexpr std::array<std::string_view, 8> SYNC_MARKERS{
    "sync-pull", "fetch origin", "rebase",   "push origin",
    "git fetch", "git push",     "remote-404", "FAILING",
};

// --- sandbox home -----------------------------------------------------------

// A fresh, empty directory in the system's temporary directory, removed with
// everything below it when the owning check ends, on every path out of it
// (git's read-only objects too, which fs::remove_all leaves on Windows).
class SandboxHome {
public:
    // If this throws, no directory was made and the destructor does not run, so there is nothing
    // left to remove.
    SandboxHome() {
        std::error_code ec;
        fs::path tmp = fs::temp_directory_path(ec);
        if (ec) throw CheckFailure("create sandbox home: " + ec.message());
        path_ = qor::checks::make_unique_dir(tmp, "sync_noop-");
    }
    // Not copyable, because two owners would remove the same directory.
    SandboxHome(const SandboxHome&) = delete;
    SandboxHome& operator=(const SandboxHome&) = delete;
    ~SandboxHome() {
        // The destructor may run while a CheckFailure unwinds the check, so a failed removal is
        // dropped instead of thrown.
        std::error_code ignored;
        qor::platform::remove_tree(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Turns the returned error code into a CheckFailure, so callers need not test anything.
void write_file(const fs::path& path, std::string_view bytes) {
    if (auto ec = qor::platform::write_file(path, bytes, qor::platform::Create::Truncate)) {
        throw CheckFailure("write " + path.string() + ": " + ec.message());
    }
}

// Has to run before nuk is started, since it puts the host's files below the HOME that nuk_command
// passes on.
void seed_host_settings(const fs::path& home) {
    fs::path dir = home / ".claude";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw CheckFailure("create " + dir.string() + ": " + ec.message());
    std::string p(kNukExePath);
    // A backslash starts an escape in JSON, so C:\bin\nuk.exe is written as C:/bin/nuk.exe.
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    write_file(dir / "settings.json",
               R"({"env":{"NUK":")" + p + R"(","LIVE":")" + p + R"( live"},"hooks":{}})");
    write_file(dir / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
}

// Command without arguments, which run_nuk fills in. The variables are set for the child alone;
// this process keeps its own QOR_HOME, so a check that loads settings afterwards needs a
// QorHomeGuard on the same .qor directory.
qor::process::Command nuk_command(const fs::path& home) {
    return {.program = std::string(kNukExePath),
            .args = {},
            .env = {{"HOME", home.string()},
                    {"USERPROFILE", home.string()},
                    {"QOR_HOME", (home / ".qor").string()},
                    {"QOR_TRACE", std::nullopt}},
            .clear_env = false};
}

bool stderr_mentions_sync(std::string_view text) {
    // One hit is enough: "git fetch origin" already matches at "fetch origin".
    for (auto marker : SYNC_MARKERS) {
        if (text.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

// Trimming drops git's final newline, so a repository without remotes gives an empty string that
// the checks can compare with.
std::string worktree_remotes(const fs::path& dir) {
    auto listing = qor::checks::git_in_dir(dir, {"remote"});
    return std::string(qor::text::trim(qor::text::utf8_lossy(listing.out)));
}

// An error while looking counts as absent and does not throw.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

// Runs nuk with the sandbox environment; "failed to run <what>" when it
// cannot be started.
qor::process::Outcome run_nuk(const fs::path& home, std::vector<std::string> args,
                              const std::optional<std::string>& input, std::string_view what) {
    auto command = nuk_command(home);
    command.args = std::move(args);
    qor::process::RunOptions options;
    options.limit = kChildLimit;
    // A sync marker may come from a descendant after nuk itself has exited.
    options.after_exit = qor::process::AfterExit::ReadToEnd;
    // An empty string is still input and selects Bytes; only nullopt closes the child's standard
    // input.
    options.stdin_mode = input ? qor::process::Input::Bytes : qor::process::Input::Closed;
    options.stdin_bytes = input.value_or("");
    auto run = qor::process::run(command, options);
    if (!run) {
        throw CheckFailure("failed to run " + std::string(what) + ": " +
                           run.error().code.message());
    }
    return std::move(*run);
}

// --- the checks ---------------------------------------------------------------

constexpr int kPostCommitLine = __LINE__ + 1;
void sync_noop_post_commit_does_not_wire_origin() {
    // Without git the check returns early and counts as passed. The note goes to the captured
    // standard error, so it appears only with --show-output.
    if (!qor::checks::git_available()) {
        std::fputs("skip sync_noop_post_commit_does_not_wire_origin: git not on PATH\n", stderr);
        return;
    }
    SandboxHome home;
    // Declared after home and therefore destroyed first: QOR_HOME is restored before the directory
    // it names is removed. The library runs inside this process here, so the variable has to be
    // set for the process itself.
    QorHomeGuard guard(home.path());
    auto worktree = qor::agent::ensure_agent_worktree("pelk");
    // FAIL returns from the function, so the dereferences below are reached only with a value.
    if (!worktree) FAIL() << "ensure worktree: " << worktree.error().diagnostic();
    // Taken before the commit, so that a remote found afterwards must have come from the commit.
    ASSERT_EQ(worktree_remotes(*worktree), "") << "fresh worktree must have no remote";
    write_file(*worktree / "test.md", "phase 35 noop\n");
    // The path is relative to the worktree and names the file written just above.
    auto committed = qor::agent::commit_agent_payload("pelk", {"test.md"}, "test commit");
    if (!committed) FAIL() << "commit_agent_payload must succeed: " << committed.error().diagnostic();
    ASSERT_EQ(worktree_remotes(*worktree), "")
        << "state=Unset must NOT wire an origin remote on the agent worktree";
    auto settings = qor::nukery::load_sync_settings();
    ASSERT_EQ(settings.consecutive_failures, 0u) << "no failures expected on no-op path";
    if (settings.last_failure_ts) FAIL() << "last_failure_ts must stay None";
    if (settings.last_failure_reason) FAIL() << "last_failure_reason must stay None";
    if (settings.next_retry_after_ts) FAIL() << "next_retry_after_ts must stay None";
    // git keeps the state of an unfinished rebase in this directory.
    if (path_exists(*worktree / ".git" / "rebase-merge")) FAIL() << "no rebase-merge state expected";
}

// Keep this constant directly above its function, with no line between them: __LINE__ + 1 is the
// line at which the runner reports the check. The same holds for the other two checks.
constexpr int kAsyncPullLine = __LINE__ + 1;
void sync_noop_async_pull_subcommand_is_silent() {
    SandboxHome home;
    seed_host_settings(home.path());
    auto run = run_nuk(home.path(), {"sync-pull-async", "--agent", "pelk"}, std::nullopt,
                       "nuk sync-pull-async");
    ASSERT_EQ(run.exit_code, 0) << "sync-pull-async must always exit 0 (D-14 fire-and-forget)";
    std::string err = qor::text::utf8_lossy(run.err);
    // The exit code must be 0 whatever happens, so it cannot show that no sync ran; the text on
    // standard error has to.
    if (stderr_mentions_sync(err)) {
        FAIL() << "no-op sync-pull-async must fire NO sync subprocess; got stderr: " << err;
    }
    // Lies below the QOR_HOME that nuk_command sets. The check makes no worktree itself, so a
    // missing agent directory passes too.
    fs::path rebase_state =
        home.path() / ".qor" / "psyches" / "tracked" / "agents" / "pelk" / ".git" / "rebase-merge";
    if (path_exists(rebase_state)) FAIL() << "no rebase state expected after a no-op async pull";
}

// Feeds nuk one prompt event on standard input, then looks at its exit code, its standard error
// and the sync settings left in the sandbox.
constexpr int kHookPromptLine = __LINE__ + 1;
void sync_noop_hook_prompt_subcommand_is_silent() {
    SandboxHome home;
    seed_host_settings(home.path());
    auto run = run_nuk(home.path(), {"hook-prompt"},
                       R"({"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."})",
                       "nuk hook-prompt");
    ASSERT_EQ(run.exit_code, 0) << "hook-prompt must exit 0 on the no-op path";
    std::string err = qor::text::utf8_lossy(run.err);
    if (stderr_mentions_sync(err)) {
        FAIL() << "no-op hook-prompt must fire NO sync subprocess; got stderr: " << err;
    }
    // Declared outside the block so that it outlives the guard, which is needed only while the
    // settings are loaded.
    qor::nukery::SyncSettings settings;
    {
        QorHomeGuard guard(home.path() / ".qor");
        settings = qor::nukery::load_sync_settings();
    }
    ASSERT_EQ(settings.consecutive_failures, 0u)
        << "hook-prompt no-op must not record any sync failure";
    if (settings.last_failure_reason) {
        FAIL() << "no sync failure reason expected on no-op hook-prompt";
    }
}

// --- registry and runner --------------------------------------------------------

struct CheckDescriptor {
    const char* name;
    // When true, main registers the check with the DISABLED_ prefix, which GoogleTest skips unless
    // told to run disabled tests.
    bool ignore;
    // Together with line, the place shown for the registered test and for exceptions that TestBody
    // catches.
    const char* source_file;
    int line;
    // Returns void because FAIL and the ASSERT macros return from the function without a value.
    void (*body)();
};

// Ordered by name; the order is part of the executable's interface.
constexpr std::array<CheckDescriptor, 3> kChecks{{
    {"sync_noop_async_pull_subcommand_is_silent", false, "checks/sync_noop.cpp", kAsyncPullLine,
     sync_noop_async_pull_subcommand_is_silent},
    {"sync_noop_hook_prompt_subcommand_is_silent", false, "checks/sync_noop.cpp", kHookPromptLine,
     sync_noop_hook_prompt_subcommand_is_silent},
    {"sync_noop_post_commit_does_not_wire_origin", false, "checks/sync_noop.cpp", kPostCommitLine,
     sync_noop_post_commit_does_not_wire_origin},
}};

// Adapts one table entry to a GoogleTest test. A failed assertion records itself and returns from
// the body; the two exception types thrown by fixtures and the library are turned into failures
// here, at the check's own line.
class Check : public testing::Test {
public:
    explicit Check(const CheckDescriptor& descriptor) : descriptor_(descriptor) {}

    void TestBody() override {
        // Taken outside the try block, so the lock is still held while a caught exception is being
        // recorded.
        auto lock = qor::checks::serial_lock("");
        try {
            descriptor_.body();
        } catch (const CheckFailure& failure) {
            ADD_FAILURE_AT(descriptor_.source_file, descriptor_.line) << failure.what();
        } catch (const qor::nukery::FatalError& fatal) {
            ADD_FAILURE_AT(descriptor_.source_file, descriptor_.line) << fatal.what();
        }
    }

private:
    // A reference is enough because the entries live in kChecks, which lasts as long as the
    // program.
    const CheckDescriptor& descriptor_;
};

// Captures file descriptors 1 and 2 while a check runs, and shows what was
// captured for a failed check (or for every check when asked). Wraps the
// default printer so that the runner's own lines are never captured.
class CaptureListener : public testing::TestEventListener {
public:
    CaptureListener(testing::TestEventListener* printer, bool show_all)
        : printer_(printer), show_all_(show_all) {}
    // The printer was released from GoogleTest's listener list, so this object owns it and has to
    // delete it.
    ~CaptureListener() override { delete printer_; }

    // Events outside a single test are passed straight to the printer, as nothing is captured
    // then.
    void OnTestProgramStart(const testing::UnitTest& u) override { printer_->OnTestProgramStart(u); }
    void OnTestIterationStart(const testing::UnitTest& u, int i) override {
        printer_->OnTestIterationStart(u, i);
    }
    void OnEnvironmentsSetUpStart(const testing::UnitTest& u) override {
        printer_->OnEnvironmentsSetUpStart(u);
    }
    void OnEnvironmentsSetUpEnd(const testing::UnitTest& u) override {
        printer_->OnEnvironmentsSetUpEnd(u);
    }
    void OnTestSuiteStart(const testing::TestSuite& s) override { printer_->OnTestSuiteStart(s); }
    // The printer goes first, so its start line reaches the real output; constructing the two
    // captures redirects both streams at once.
    void OnTestStart(const testing::TestInfo& info) override {
        printer_->OnTestStart(info);
        out_.emplace(1);
        err_.emplace(2);
    }
    // Failures are reported while the check is still running, so the streams are put back just for
    // the printer and then captured again into the same files. Both captures must exist, as they
    // do between OnTestStart and OnTestEnd.
    void OnTestPartResult(const testing::TestPartResult& result) override {
        restore();
        printer_->OnTestPartResult(result);
        redirect();
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        // Restoring comes first, or the captured text would be printed into its own capture file.
        restore();
        bool show = show_all_ || info.result()->Failed();
        if (show) {
            print_captured("standard output", out_->text());
            print_captured("standard error", err_->text());
        }
        // Closes the temporary files, so it has to follow the calls of text(); the next test
        // starts with empty ones.
        out_.reset();
        err_.reset();
        printer_->OnTestEnd(info);
    }
    void OnTestSuiteEnd(const testing::TestSuite& s) override { printer_->OnTestSuiteEnd(s); }
    void OnEnvironmentsTearDownStart(const testing::UnitTest& u) override {
        printer_->OnEnvironmentsTearDownStart(u);
    }
    void OnEnvironmentsTearDownEnd(const testing::UnitTest& u) override {
        printer_->OnEnvironmentsTearDownEnd(u);
    }
    void OnTestIterationEnd(const testing::UnitTest& u, int i) override {
        printer_->OnTestIterationEnd(u, i);
    }
    void OnTestProgramEnd(const testing::UnitTest& u) override { printer_->OnTestProgramEnd(u); }

private:
    void redirect() {
        out_->redirect();
        err_->redirect();
    }
    void restore() {
        out_->restore();
        err_->restore();
    }
    static void print_captured(const char* what, const std::string& text) {
        if (text.empty()) return;
        std::printf("---- captured %s ----\n%s", what, text.c_str());
        // Text such as "abc" without a final newline gets one, so that the end marker starts on
        // its own line.
        if (text.back() != '\n') std::printf("\n");
        std::printf("---- end of captured %s ----\n", what);
        std::fflush(stdout);
    }

    testing::TestEventListener* printer_;
    bool show_all_;
    // Optional because a StreamCapture redirects as soon as it is constructed: both are filled in
    // OnTestStart and emptied in OnTestEnd.
    std::optional<qor::checks::StreamCapture> out_;
    std::optional<qor::checks::StreamCapture> err_;
};

}  // namespace

int main(int argc, char** argv) {
    // Done before any check starts a child, because a process that ignores SIGCHLD cannot collect
    // its children's exit codes.
    qor::process::restore_default_sigchld();
    qor::platform::binary_standard_streams();
    // --show-output is ours; everything else belongs to the runner.
    bool show_output = false;
    // Next free slot in argv; slot 0, the program name, stays. It never passes i, so no unread
    // argument is overwritten. With {prog, --show-output, --gtest_list_tests}, the last moves to
    // slot 1 and argc becomes 2.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--show-output") {
            show_output = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    // Runs after the filtering, so GoogleTest never sees --show-output; it takes its own flags out
    // of argv.
    testing::InitGoogleTest(&argc, argv);
    // The checks' own gits read nobody's configuration (a user's signing or
    // hooks would fail their fixtures); each check gives nuk a home of its own.
    std::error_code ec;
    // Nothing here creates this file, and git treats a missing one as having no settings. The
    // variables are set before the checks run, so the gits they start inherit them.
    qor::platform::set_env("GIT_CONFIG_GLOBAL", (fs::temp_directory_path(ec) / "qor-checks-no-gitconfig").string());
    qor::platform::set_env("GIT_CONFIG_NOSYSTEM", "1");
    qor::platform::set_env("GIT_CONFIG_SYSTEM", std::nullopt);
    qor::platform::set_env("XDG_CONFIG_HOME", std::nullopt);

    // The factory runs later, inside RUN_ALL_TESTS. Its captured reference is still valid then
    // because it refers to the element of kChecks, not to a copy local to the loop.
    for (const auto& check : kChecks) {
        std::string name = check.ignore ? std::string("DISABLED_") + check.name : check.name;
        // The runner owns what the factory returns.
        testing::RegisterTest("sync_noop", name.c_str(), nullptr, nullptr, check.source_file,
                              check.line, [&check]() -> testing::Test* { return new Check(check); });
    }
    auto& listeners = testing::UnitTest::GetInstance()->listeners();
    // Release takes the default printer off the list without deleting it. Left there, it would
    // print every event a second time beside the wrapper.
    auto* printer = listeners.Release(listeners.default_result_printer());
    // Append gives the wrapper to GoogleTest, which deletes it at the end and, through its
    // destructor, the printer.
    if (printer != nullptr) listeners.Append(new CaptureListener(printer, show_output));
    return RUN_ALL_TESTS();
}
