// The check executable: it passes against the real nuk and catches every
// kind of misbehaving nuk; its fixtures restore what they change.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/sync_fixtures.hpp"
#include "platform.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using qor::test::run;

// Both names are handed to --gtest_filter as they stand, so they must match the suite and test
// names that the listing test below spells out.
constexpr const char* kAsyncPull = "sync_noop.sync_noop_async_pull_subcommand_is_silent";
constexpr const char* kHookPrompt = "sync_noop.sync_noop_hook_prompt_subcommand_is_silent";

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

TEST(CheckExecutable, PassesAgainstTheRealNuk) {
    auto ran = run({SYNC_NOOP_BIN});
    EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
    // The count guards against a check that silently drops out, which exit code 0 alone would not
    // reveal. Adding or removing a check means changing this number, the same line in the next
    // test and the expected listing.
    EXPECT_TRUE(contains(ran.out, "[  PASSED  ] 3 tests.")) << ran.out;
}

// Every check's sandbox home (and anything else the checks make in the
// temporary directory) is gone when the executable ends, git's read-only
// objects included.
TEST(CheckExecutable, LeavesNothingInTheTemporaryDirectory) {
    qor::test::TempDir temporary;
    std::string dir = temporary.path().string();
    // TMPDIR is what POSIX systems consult, TMP and TEMP what Windows does; setting all three
    // sends temporary files into the watched directory on either platform.
    auto ran = run({SYNC_NOOP_BIN}, std::nullopt, {{"TMPDIR", dir}, {"TMP", dir}, {"TEMP", dir}});
    EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
    EXPECT_TRUE(contains(ran.out, "[  PASSED  ] 3 tests.")) << ran.out;
    std::vector<std::string> left;
    // Names are collected instead of merely testing for emptiness, so a failure prints what was
    // left behind.
    for (const auto& entry : fs::directory_iterator(temporary.path())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
}

TEST(CheckExecutable, ListsTheChecksInOrder) {
    auto ran = run({SYNC_NOOP_BIN, "--gtest_list_tests"});
    EXPECT_EQ(ran.out,
              "sync_noop.\n"
              "  sync_noop_async_pull_subcommand_is_silent\n"
              "  sync_noop_hook_prompt_subcommand_is_silent\n"
              "  sync_noop_post_commit_does_not_wire_origin\n");
}

TEST(CheckExecutable, FilterRunsOnlyTheNamedCheck) {
    auto ran = run({SYNC_NOOP_BIN, std::string("--gtest_filter=") + kHookPrompt});
    EXPECT_EQ(ran.code, 0);
    EXPECT_TRUE(contains(ran.out, "1 test"));
    // gtest prints the name of each test it runs, so the absence of the other name shows that the
    // filter held that check back.
    EXPECT_FALSE(contains(ran.out, "async_pull"));
}

// The check executable pointed at a stand-in nuk that the test puts in place.
class StandIn : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(fs::path(STANDIN_NUK_PATH).parent_path());
    }
    void TearDown() override {
        fs::remove(STANDIN_NUK_PATH);
        fs::remove(script_path());
    }
    // On Windows the stand-in is the shim, which runs the script beside it.
    static fs::path script_path() {
        // replace_extension() without an argument strips the extension: a shim at dir/nuk.exe goes
        // with a script at dir/nuk.
        return qor::platform::kWindows ? fs::path(STANDIN_NUK_PATH).replace_extension() : fs::path(STANDIN_NUK_PATH);
    }
    static void install(std::string_view script) {
        qor::test::write_script(script_path(), script);
        if (qor::platform::kWindows) fs::copy_file(UNIX_SHIM_BIN, STANDIN_NUK_PATH, fs::copy_options::overwrite_existing);
    }
    static qor::test::Ran check(const char* filter, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{SYNC_NOOP_STANDIN_BIN, std::string("--gtest_filter=") + filter};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(argv);
    }
};

// Each case demands a nonzero exit and the expected message together, so a check that fails for
// some unrelated reason does not count as having caught the misbehaviour.
TEST_F(StandIn, EachMisbehaviourFailsWithItsMessage) {
    struct Case {
        const char* what;
        const char* script;  // nullptr: nothing at the path
        const char* filter;
        // Matched as a substring of standard output, so a fragment from the middle of a message is
        // enough.
        const char* message;
    };
    // The scripts receive the subcommand as $1, hence "nuk $1" is expected back as "nuk
    // sync-pull-async". In the descendant case the script exits 0 at once while its background
    // child writes a second later, so the check must keep reading standard error after nuk itself
    // has ended. The cases that write under QOR_HOME print nothing and succeed, so only the state
    // they leave there can give them away.
    const Case cases[] = {
        {"marker on stderr", "echo 'warning: could not rebase' >&2", kAsyncPull,
         "no-op sync-pull-async must fire NO sync subprocess; got stderr: warning: could not "
         "rebase\n"},
        {"marker on stderr", "echo 'warning: could not rebase' >&2", kHookPrompt,
         "no-op hook-prompt must fire NO sync subprocess; got stderr: warning: could not rebase"},
        {"own name echoed", "echo \"nuk $1\" >&2", kAsyncPull,
         "got stderr: nuk sync-pull-async"},
#ifndef _WIN32
        // The Wine shim relays a script's output once the script itself ends.
        {"marker from a descendant after nuk exited",
         "(sleep 1; echo 'git fetch origin a-pelk' >&2) & exit 0", kAsyncPull,
         "got stderr: git fetch origin a-pelk"},
#endif
        {"exit 1", "exit 1", kAsyncPull, "sync-pull-async must always exit 0 (D-14 fire-and-forget)"},
        {"exit 1", "exit 1", kHookPrompt, "hook-prompt must exit 0 on the no-op path"},
        {"missing", nullptr, kAsyncPull,
         "failed to run nuk sync-pull-async: No such file or directory"},
        {"missing", nullptr, kHookPrompt, "failed to run nuk hook-prompt: No such file or directory"},
        {"failure reason recorded",
         "mkdir -p \"$QOR_HOME\"; cat >/dev/null; "
         "echo '{\"sync\":{\"last_failure_reason\":\"x\"}}' > \"$QOR_HOME/settings.json\"",
         kHookPrompt, "no sync failure reason expected on no-op hook-prompt"},
        {"failure counted",
         "mkdir -p \"$QOR_HOME\"; "
         "echo '{\"sync\":{\"consecutive_failures\":2}}' > \"$QOR_HOME/settings.json\"",
         kHookPrompt, "hook-prompt no-op must not record any sync failure"},
        {"rebase left behind",
         "mkdir -p \"$QOR_HOME/psyches/tracked/agents/pelk/.git/rebase-merge\"", kAsyncPull,
         "no rebase state expected after a no-op async pull"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(STANDIN_NUK_PATH);
        if (c.script != nullptr) install(c.script);
        auto ran = check(c.filter);
        EXPECT_NE(ran.code, 0) << ran.out;
        EXPECT_TRUE(contains(ran.out, c.message)) << ran.out;
    }
}

// The words that would count as sync markers on standard error go to standard output here, and
// every check must still pass.
TEST_F(StandIn, MarkerOnStandardOutputOnlyPasses) {
    install("echo 'rebase push origin FAILING'; cat >/dev/null");
    auto ran = check("*");
    EXPECT_EQ(ran.code, 0) << ran.out;
}

TEST_F(StandIn, HangIsKilledAfterTwentySeconds) {
    // exec replaces the shell with sleep, so no separate sleep child is left to outlive a killed
    // shell. Sixty seconds lies well past the upper bound below, so waiting for the script to end
    // by itself would fail the test.
    install("exec sleep 60");
    auto start = std::chrono::steady_clock::now();
    auto ran = check(kAsyncPull);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_NE(ran.code, 0);
    EXPECT_TRUE(contains(ran.out, "sync-pull-async must always exit 0")) << ran.out;
    // The lower bound shows nuk got its full twenty seconds; the upper one leaves ten for start-up
    // and the kill.
    EXPECT_GE(elapsed, std::chrono::seconds(20));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST(CheckExecutable, PostCommitSkipsWithoutUsableGit) {
    const std::string skip = "skip sync_noop_post_commit_does_not_wire_origin: git not on PATH\n";
    const std::string shown =
        "---- captured standard error ----\n" + skip + "---- end of captured standard error ----\n";
    const std::string filter = "--gtest_filter=*post_commit*";
    for (bool missing : {true, false}) {
        // The optionals let each pass build just one fixture and keep it alive for both runs; it
        // is destroyed at the end of the pass, before the next one is set up. A git that is
        // present but exits 1 must give the same skip line as none at all.
        std::optional<qor::test::NoGitOnPath> none;
        std::optional<qor::test::FakeGit> broken;
        if (missing) {
            none.emplace();
        } else {
            broken.emplace("exit 1");
        }
        auto quiet = run({SYNC_NOOP_BIN, filter});
        EXPECT_EQ(quiet.code, 0) << quiet.out;
        EXPECT_FALSE(contains(quiet.out + quiet.err, skip)) << "shown only when asked";
        auto shown_run = run({SYNC_NOOP_BIN, filter, "--show-output"});
        EXPECT_EQ(shown_run.code, 0);
        EXPECT_TRUE(contains(shown_run.out, shown)) << shown_run.out;
    }
}

TEST(SerialLock, BodiesUnderTheSameKeyRunOneAfterAnother) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    int shared = 0;  // written only under the lock
    std::vector<std::thread> threads;
    threads.reserve(3);
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 200; ++j) {
                // Released at the end of each iteration, so every thread takes the lock 200 times
                // and the bodies get many chances to overlap.
                auto lock = qor::checks::serial_lock("");
                int now = ++inside;
                // The load and the store are separate steps, which is sound only while the lock
                // admits one thread at a time. Two bodies inside together would raise the maximum
                // to 2.
                most = std::max(most.load(), now);
                ++shared;
                --inside;
            }
        });
    }
    // Held across the joins on purpose: if different keys shared one lock, the threads would wait
    // for this one while it waits for them, and the test would hang.
    auto other = qor::checks::serial_lock("other key");
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
    // 3 threads times 200 rounds; a lost update of the plain int would leave less.
    EXPECT_EQ(shared, 600);
}

TEST(QorHomeGuard, RestoresSetAndUnsetValuesAlsoOnFailure) {
    {
        qor::test::EnvGuard before("QOR_HOME", "/prior/value");
        try {
            qor::checks::QorHomeGuard guard("/sandbox");
            EXPECT_STREQ(std::getenv("QOR_HOME"), "/sandbox");
            // Unwinding destroys the guard before the handler is entered, so the expectation after
            // the catch sees the restored value.
            throw qor::checks::CheckFailure("check stopped");
        } catch (const qor::checks::CheckFailure&) {
        }
        EXPECT_STREQ(std::getenv("QOR_HOME"), "/prior/value");
    }
    qor::test::EnvGuard unset("QOR_HOME", std::nullopt);
    {
        qor::checks::QorHomeGuard guard("/sandbox");
        EXPECT_STREQ(std::getenv("QOR_HOME"), "/sandbox");
    }
    // A null result means the variable is gone again; restoring it as an empty string would fail
    // here.
    EXPECT_EQ(std::getenv("QOR_HOME"), nullptr);
}

TEST(GitFixtures, AvailabilityAndRemotes) {
    EXPECT_TRUE(qor::checks::git_available());
    {
        qor::test::FakeGit failing("exit 1");
        EXPECT_FALSE(qor::checks::git_available());
    }
    {
        qor::test::NoGitOnPath none;
        EXPECT_FALSE(qor::checks::git_available());
        // A git that cannot be started throws, whereas one that runs and fails, as in the
        // directory below that is no repository, is reported through its exit code with nothing on
        // standard output.
        EXPECT_THROW(qor::checks::git_in_dir("/", {"remote"}), qor::checks::CheckFailure);
    }
    qor::test::TempDir dir;
    auto out = qor::checks::git_in_dir(dir.path(), {"remote"});
    EXPECT_NE(out.exit_code, 0);
    EXPECT_EQ(out.out, "");
}

}  // namespace
