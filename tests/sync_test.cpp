// The sync engine: gate, bookkeeping, origin wiring, push and pull, against
// the real git with a bare repository on this machine as the remote.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include <qor/agent.hpp>
#include <qor/nukery.hpp>
#include "support.hpp"

#ifndef _WIN32
#include <signal.h>
#endif
#include <qor/sync_report.hpp>
#include <qor/sync.hpp>
#include <qor/tracked/timestamp.hpp>
#include <qor/tracked/tracked.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qor::nukery;
using qor::git::GitError;
using qor::git::GitErrorKind;
using qor::git::GitResult;
using qor::test::git;
using qor::test::read_file;
using qor::test::write_file;

// Builds the error side of a git result by hand, so the bookkeeping tests can feed in a failure of
// any kind without running git. The third field, the system error code, is left empty, so nothing
// built here may depend on it.
GitResult failure(GitErrorKind kind, std::string text = {}) {
    return std::unexpected(GitError{kind, std::move(text), {}});
}

// Every time is passed in as text, so the expected retry times are exact and the machine's clock
// plays no part. Each record_sync_outcome works on the settings the previous one saved, which
// makes the order of the calls part of the test: the failure count carries over from step to step.
TEST(Bookkeeping, BackOffSchedule) {
    qor::test::DataRoot root;
    SyncSettings start;
    start.state = SyncState::Enabled;
    // These two fields have nothing to do with a run of failures. They get values other than the
    // defaults so that the comparison with start at the end would notice a success that wiped
    // them.
    start.recovered_aborts = 3;
    start.acked_ts = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(save_sync_settings(start));

    // The first failure after a count of none: the count becomes 1 and the wait is 60 seconds, so
    // 10:00:00 gives a retry at 10:01:00.
    qor::sync::record_sync_outcome(failure(GitErrorKind::TimedOut), "2026-03-01T10:00:00Z");
    auto s = load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 1u);
    EXPECT_EQ(s.last_failure_ts, "2026-03-01T10:00:00Z");
    EXPECT_EQ(s.last_failure_reason, "timeout");
    EXPECT_EQ(s.next_retry_after_ts, "2026-03-01T10:01:00Z");

    // The second wait is 300 seconds, counted from this failure's own time and not from the
    // earlier retry time: 10:05:00 plus five minutes is 10:10:00.
    qor::sync::record_sync_outcome(failure(GitErrorKind::SpawnFailed), "2026-03-01T10:05:00Z");
    s = load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 2u);
    EXPECT_EQ(s.last_failure_reason, "spawn-failed");
    EXPECT_EQ(s.next_retry_after_ts, "2026-03-01T10:10:00Z");

    // Failures three to seven, all stamped 10:00:00 on 1 March, so each entry is that time plus
    // its step: 15 minutes, 1 hour, 6 hours, 1 day, and 1 day again. The repeated last entry shows
    // that the schedule stays at a day once it is there.
    const char* expected[] = {"2026-03-01T10:15:00Z", "2026-03-01T11:00:00Z", "2026-03-01T16:00:00Z",
                              "2026-03-02T10:00:00Z", "2026-03-02T10:00:00Z"};
    for (const char* next : expected) {
        // The text has blank space at both ends and an indented second line. The reason loses the
        // outer blanks but keeps the inner line break and its indentation, hence "nonzero: fatal:
        // a\n  b" below.
        qor::sync::record_sync_outcome(failure(GitErrorKind::NonZero, "\n  fatal: a\n  b  \n"),
                                       "2026-03-01T10:00:00Z");
        EXPECT_EQ(load_sync_settings().next_retry_after_ts, next);
    }
    s = load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 7u);
    EXPECT_EQ(s.last_failure_reason, "nonzero: fatal: a\n  b");

    // This is the largest value the 32-bit count can hold. One more failure has to leave it there:
    // if it wrapped to 0, the next wait would fall from a day back to a minute.
    s.consecutive_failures = 4294967295u;
    ASSERT_TRUE(save_sync_settings(s));
    qor::sync::record_sync_outcome(failure(GitErrorKind::TimedOut), "2026-03-01T10:00:00Z");
    s = load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 4294967295u);
    EXPECT_EQ(s.next_retry_after_ts, "2026-03-02T10:00:00Z");

    // A success clears the run and nothing else.
    qor::sync::record_sync_outcome(GitResult("ok"), "2026-03-05T10:00:00Z");
    // The whole struct is compared, so the count, both failure fields and the retry time must be
    // back at their defaults while the state, recovered_aborts and acked_ts are as saved at the
    // start.
    EXPECT_EQ(load_sync_settings(), start);
}

// A retry time written before the clock was set back lies further ahead
// than the schedule allows: it is brought back within the delay its failure
// count schedules, and so is what people are told.
TEST(Bookkeeping, AClockSetBackNeverStretchesTheBackOff) {
    // No data root is needed here: next_retry and in_backoff get the settings and the current time
    // as arguments, so nothing has to be saved first.
    SyncSettings s;
    s.state = SyncState::Enabled;
    struct Case {
        std::uint32_t failures;
        const char* retry;
        // What next_retry should return at 10:00:00: the written time or now plus the delay for
        // the count, whichever is earlier. With 9 failures the delay is one day, so a retry
        // written for 2027 becomes 2026-03-02T10:00:00Z. Empty when the written text is not a
        // timestamp.
        std::optional<std::string> effective;
    };
    const std::vector<Case> cases{
        {1, "2026-03-02T10:01:00Z", "2026-03-01T10:01:00Z"},  // a day and a minute ahead after one failure
        {1, "2026-03-01T10:00:30Z", "2026-03-01T10:00:30Z"},  // within the minute: as written
        {6, "2026-03-02T09:00:00Z", "2026-03-02T09:00:00Z"},  // within the day the sixth failure waits
        {9, "2027-03-01T10:00:00Z", "2026-03-02T10:00:00Z"},  // a year ahead: one day at most
        {0, "2026-03-01T10:10:00Z", "2026-03-01T10:01:00Z"},  // a count of none waits as one failure does
        {1, "soon", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry);
        s.consecutive_failures = c.failures;
        s.next_retry_after_ts = c.retry;
        EXPECT_EQ(qor::sync::next_retry(s, "2026-03-01T10:00:00Z"), c.effective);
        // The two functions must agree. Each readable time in the table ends up after 10:00:00 and
        // so holds sync back, while "soon" gives no time and therefore no hold.
        EXPECT_EQ(qor::sync::in_backoff(s, "2026-03-01T10:00:00Z"), c.effective.has_value());
    }
}

// A missing repository is handled apart from the schedule: the state turns to Failing and the
// reason and time are written, but the count of 2 and the 09:00 retry time from the earlier
// failures stay as they were.
TEST(Bookkeeping, MissingRemoteMovesToFailingWithoutBackOff) {
    qor::test::DataRoot root;
    SyncSettings start;
    start.state = SyncState::Enabled;
    start.consecutive_failures = 2;
    start.next_retry_after_ts = "2026-03-01T09:00:00Z";
    ASSERT_TRUE(save_sync_settings(start));
    // The kind is the same NonZero that goes on the back-off elsewhere. What sets this failure
    // apart is git's text, which is_remote_404 recognises.
    qor::sync::record_sync_outcome(
        failure(GitErrorKind::NonZero, "remote: Repository not found.\nfatal: ..."),
        "2026-03-01T10:00:00Z");
    auto s = load_sync_settings();
    EXPECT_EQ(s.state, SyncState::Failing);
    EXPECT_EQ(s.last_failure_reason, "remote-404");
    EXPECT_EQ(s.last_failure_ts, "2026-03-01T10:00:00Z");
    EXPECT_EQ(s.consecutive_failures, 2u);
    EXPECT_EQ(s.next_retry_after_ts, "2026-03-01T09:00:00Z");
}

TEST(Bookkeeping, ReasonsDelaysAndClassifiers) {
    // An Io failure carries no text from git here, so its reason is taken from the message of the
    // system error code.
    EXPECT_EQ(qor::sync::failure_reason(
                  {GitErrorKind::Io, {}, std::make_error_code(std::errc::broken_pipe)}),
              "io: Broken pipe");
    // With no text at all the prefix still stands, trailing space included, so the kind of the
    // failure can be told from the reason.
    EXPECT_EQ(qor::sync::failure_reason({GitErrorKind::NonZero, "", {}}), "nonzero: ");
    // A flood of git's text is cut, on a character boundary.
    auto flood = qor::sync::failure_reason({GitErrorKind::NonZero, std::string(5000, 'x') + "\u00e9", {}});
    // The limit of 4096 applies to git's text alone; the prefix and the closing ellipsis come on
    // top of it. Of the 5000 letters 4096 are kept, and the accented letter after them is gone.
    EXPECT_EQ(flood, "nonzero: " + std::string(4096, 'x') + "\u2026");
    // Here the limit falls inside a character: 4095 single bytes, then two letters of two bytes
    // each, so byte 4096 is the first half of the first one. A cut by bytes alone would leave half
    // a character and invalid UTF-8.
    EXPECT_TRUE(qor::text::valid_utf8(
        qor::sync::failure_reason({GitErrorKind::NonZero, std::string(4095, 'x') + "\u00e9\u00e9", {}})));
    // The argument is one less than the failure count: index 0 is the wait after the first
    // failure. Indexes 5 and 6 both give a day, the end of the schedule.
    const std::uint32_t delays[] = {60, 300, 900, 3600, 21600, 86400, 86400};
    for (std::uint32_t i = 0; i < 7; ++i) EXPECT_EQ(qor::sync::retry_delay(i), delays[i]);
    // The index that belongs to a count at its 32-bit maximum. It must land on the last step and
    // not reach past the end of the schedule.
    EXPECT_EQ(qor::sync::retry_delay(4294967294u), 86400u);

    // A missing repository, as git reports it over each transport.
    for (const char* yes : {
             "remote: Repository not found.\nfatal: repository 'https://h/x.git/' not found",
             "fatal: repository 'http://127.0.0.1:8080/x.git/' not found",
             "error: The requested URL returned error: 404",
             "fatal: '/srv/nope.git' does not appear to be a git repository\nfatal: Could not read",
             "fatal: remote error: access denied or repository not exported: /missing.git",
             "ERROR: Repository not found.",
         }) {
        // The wording differs between ssh, http, a local path and the git protocol, so several
        // phrases have to be accepted. A phrase that is dropped would put that transport's missing
        // repository on the back-off, where it would be tried again and again.
        EXPECT_TRUE(qor::sync::is_remote_404(yes)) << yes;
    }
    // Everything else goes on the back-off, digits in ports and paths included.
    for (const char* no : {
             "",
             "fatal: unable to access 'http://127.0.0.1:14040/r.git/': Failed to connect to 127.0.0.1 port 14040 after 0 ms: Couldn't connect to server",
             "fatal: unable to connect to 127.0.0.1:\n127.0.0.1[0: 127.0.0.1]: errno=Connection refused",
             "fatal: couldn't find remote ref a-404",
             "error: RPC failed; HTTP 503 curl 22 The requested URL returned error: 503",
             " ! [rejected]        a-pelk -> a-pelk (fetch first)",
             "fatal: 'origin' does not appear to be a git repository",
             "https://h/404/x",
         }) {
        // A match here would set the state to Failing and stop automatic sync over a passing
        // fault. Port 14040, the branch a-404 and the path /404/ contain the digits without
        // meaning the HTTP status. 'origin' not appearing to be a repository concerns the name of
        // a remote, unlike the path /srv/nope.git in the list above.
        EXPECT_FALSE(qor::sync::is_remote_404(no)) << no;
    }

    // Default settings have no retry time and so no hold. With one set, the hold ends at that very
    // second: a retry at 10:00:01 holds at 10:00:00 but no longer at 10:00:01.
    SyncSettings s;
    EXPECT_FALSE(qor::sync::in_backoff(s, "2026-03-01T10:00:00Z"));
    s.next_retry_after_ts = "2026-03-01T10:00:01Z";
    EXPECT_TRUE(qor::sync::in_backoff(s, "2026-03-01T10:00:00Z"));
    EXPECT_FALSE(qor::sync::in_backoff(s, "2026-03-01T10:00:01Z"));
    EXPECT_FALSE(qor::sync::in_backoff(s, "2026-03-01T10:00:02Z"));
    // A retry time that is no timestamp counts as absent.
    for (const char* junk : {"zzz", "", "9999", "2026-03-01 10:00:01"}) {
        // "zzz" and "9999" sort after any timestamp of this year, so comparing the text alone
        // would hold sync back for good. The last one has a space where the T belongs and is not
        // accepted either.
        s.next_retry_after_ts = junk;
        EXPECT_FALSE(qor::sync::in_backoff(s, "2026-03-01T10:00:00Z")) << junk;
    }
    // 12:00:01 at an offset of two hours is 10:00:01 UTC, so the results match those for the same
    // moment written with Z. Compared as text, it would hold two hours too long.
    s.next_retry_after_ts = "2026-03-01T12:00:01+02:00";
    EXPECT_TRUE(qor::sync::in_backoff(s, "2026-03-01T10:00:00Z"));
    EXPECT_FALSE(qor::sync::in_backoff(s, "2026-03-01T10:00:01Z"));
}

// A data root with sync enabled against a bare repository, the agent pelk's
// repository, and a second clone that plays the other machine. git has no
// identity configured: every commit the engine makes must bring its own.
class SyncRepos : public testing::Test {
protected:
    // Leaves the agent's worktree on its branch with one commit, and the bare repository still
    // empty. Sync is not enabled and nothing has been pushed: a test calls enable and then
    // wire_origin or a sync itself, so that it can choose the state it starts from.
    void SetUp() override {
        // useConfigOnly stops git from making up a name and address from the login and host name.
        // An engine commit without an identity of its own therefore fails here, instead of passing
        // on machines where the guess happens to work.
        write_file(remotes_ / "gitconfig", "[user]\n\tuseConfigOnly = true\n");
        // Bare, because git refuses by default a push to the branch that a repository has checked
        // out; a bare one has no checkout and takes pushes to a-pelk.
        git(remotes_.path(), {"init", "-q", "--bare", "remote.git"});
        auto provisioned = qor::agent::ensure_agent_worktree("pelk");
        ASSERT_TRUE(provisioned) << "[" << provisioned.error().message() << "|" << provisioned.error().text << "]";
        worktree_ = *provisioned;
        // In a linked worktree .git is a file that points here. What git keeps for one worktree,
        // such as rebase-merge and index.lock, lies in this directory, so the tests look for it
        // and plant it here.
        git_dir_ = seed_repo_dir() / "worktrees" / "pelk";
        // The file that both machines change later. Since this version is in the first commit, two
        // different edits of the first line conflict.
        write_file(worktree_ / "notes.md", "line one\nline two\n");
        git(worktree_, {"add", "notes.md"});
        git(worktree_, {"commit", "-q", "-m", "first"});
    }

    void enable(std::optional<std::string> url) {
        // Loads before changing, so failure counts and retry times that a test has saved survive.
        // An empty url gives the state in which sync is enabled but has no remote to talk to.
        SyncSettings s = load_sync_settings();
        s.state = SyncState::Enabled;
        s.remote_url = std::move(url);
        ASSERT_TRUE(save_sync_settings(s));
    }
    std::string remote() const { return (remotes_ / "remote.git").string(); }

    // The other machine's clone, on the agent's branch.
    fs::path other_clone() {
        auto other = remotes_ / "other";
        // Cloned once and then reused as it stands, without a pull. The branch must have been
        // pushed before the first call, because a clone with -b fails when the remote lacks that
        // branch.
        if (!fs::exists(other)) {
            git(remotes_.path(), {"clone", "-q", "-b", "a-pelk", remote(), "other"});
        }
        return other;
    }

    // Stages just the named file and commits on whatever the worktree has checked out, which need
    // not be the agent's branch: one test uses it on the branch side.
    void commit_local(const std::string& file, const std::string& content, const std::string& msg) {
        write_file(worktree_ / file, content);
        git(worktree_, {"add", file});
        git(worktree_, {"commit", "-q", "-m", msg});
    }

    qor::test::DataRoot root_;
    qor::test::TempDir remotes_;
    // Must stay below remotes_: members are initialised in the order they are declared, and the
    // path is taken from that directory. The file itself is written at the start of SetUp, before
    // the first git command of the test.
    qor::test::EnvGuard no_identity_{"GIT_CONFIG_GLOBAL", (remotes_ / "gitconfig").string()};
    fs::path worktree_;
    fs::path git_dir_;  // the worktree's own git directory
};

TEST_F(SyncRepos, GateKeepsEveryOtherStateSilent) {
    for (auto state : {SyncState::Unset, SyncState::Declined, SyncState::RemindLater,
                       SyncState::Failing}) {
        // Unset is tested as having no settings file at all, so each turn starts without one and
        // the other states write their own.
        fs::remove(settings_path());
        if (state != SyncState::Unset) {
            SyncSettings s;
            s.state = state;
            s.remote_url = remote();
            ASSERT_TRUE(save_sync_settings(s));
        }
        auto before = fs::exists(settings_path()) ? read_file(settings_path()) : "<none>";
        // Made anew on each turn, after the settings are in place, so the logged calls belong to
        // this state alone.
        qor::test::LoggingGit logging;
        qor::sync::wire_origin(worktree_);
        qor::sync::sync_after_commit("a-pelk", worktree_);
        // What a person asks for runs in the state Failing too.
        if (state != SyncState::Failing) {
            // The calls a person makes report the closed gate instead of keeping quiet:
            // fetch_agents returns the text, and sync_agents still calls back once for the agent
            // asked about, with a failed outcome. Neither may start git.
            EXPECT_EQ(qor::sync::fetch_agents(), std::unexpected(std::string("sync is not enabled")));
            int told = 0;
            qor::sync::sync_agents({"pelk"}, [&](const qor::sync::AgentSynced& synced) {
                ++told;
                EXPECT_FALSE(synced.outcome);
            });
            EXPECT_EQ(told, 1);
        }
        EXPECT_TRUE(logging.calls().empty()) << sync_state_text(state);
        EXPECT_EQ(fs::exists(settings_path()) ? read_file(settings_path()) : "<none>", before);
    }
}

TEST_F(SyncRepos, BackOffHoldsTheEntryUntilItsTime) {
    enable(remote());
    qor::sync::wire_origin(worktree_);
    SyncSettings s = load_sync_settings();
    // Five seconds leave time for the call below to run inside the hold. They also lie within the
    // minute that a failure count of none allows, so the limit against a clock set back does not
    // shorten them.
    s.next_retry_after_ts = qor::tracked::add_seconds(qor::tracked::now_timestamp(), 5);
    ASSERT_TRUE(save_sync_settings(s));
    {
        qor::test::LoggingGit logging;
        qor::sync::sync_after_commit("a-pelk", worktree_);
        EXPECT_TRUE(logging.calls().empty());
    }
    // A retry time equal to now is already due, so the same call that ran nothing above has to
    // reach git this time.
    s.next_retry_after_ts = qor::tracked::now_timestamp();
    ASSERT_TRUE(save_sync_settings(s));
    qor::test::LoggingGit logging;
    qor::sync::sync_after_commit("a-pelk", worktree_);
    EXPECT_FALSE(logging.calls().empty());
}

TEST_F(SyncRepos, WireOriginAddsOrCorrectsOrigin) {
    {
        // Enabled but without a URL: there is nothing to point origin at, so not even the read of
        // the present setting runs.
        enable(std::nullopt);
        qor::test::LoggingGit logging;
        qor::sync::wire_origin(worktree_);
        EXPECT_TRUE(logging.calls().empty());
    }
    enable(remote());
    // A remote whose name merely begins with origin. It must neither pass for origin nor be
    // changed, which the last get-url on it confirms.
    git(worktree_, {"remote", "add", "origin2", "/elsewhere"});
    qor::sync::wire_origin(worktree_);
    EXPECT_EQ(git(worktree_, {"remote", "get-url", "origin"}), qor::test::unix_path(remote()));

    // A corrected remote_url moves origin with it; a matching one runs one read.
    enable("/another/url");
    qor::sync::wire_origin(worktree_);
    EXPECT_EQ(git(worktree_, {"remote", "get-url", "origin"}), "/another/url");
    qor::test::LoggingGit logging;
    qor::sync::wire_origin(worktree_);
    EXPECT_EQ(logging.calls().size(), 1u) << "only the read runs";
    EXPECT_EQ(git(worktree_, {"remote", "get-url", "origin2"}), "/elsewhere");
    // Wiring origin does not count as a sync: after these calls the settings hold no failure
    // reason with a text in it.
    EXPECT_EQ(read_file(settings_path()).find("failure_reason\": \""), std::string::npos);
}

TEST_F(SyncRepos, RemoteUrlThatLooksLikeAnOptionIsOnlyAUrl) {
    // --mirror=fetch is a real option of git remote add. Passed without a guard it would be taken
    // as an option and change how the remote fetches, so the engine has to hand it over in a way
    // that leaves it a plain value.
    enable("--mirror=fetch");
    qor::sync::wire_origin(worktree_);
    EXPECT_EQ(git(worktree_, {"remote", "get-url", "origin"}), "--mirror=fetch");
    auto mirror = qor::test::run(
        {qor::test::real_git(), "-C", worktree_.string(), "config", "remote.origin.mirror"});
    // git config exits with 1 when the key is not set, so this code is the proof that the option
    // never took effect.
    EXPECT_EQ(mirror.code, 1) << "no mirror setting: " << mirror.out;
}

TEST_F(SyncRepos, FirstPushCreatesTheBranchAndClearsFailures) {
    enable(remote());
    SyncSettings s = load_sync_settings();
    s.consecutive_failures = 3;
    s.last_failure_reason = "timeout";
    s.last_failure_ts = "2026-01-01T00:00:00Z";
    // Long past, so the earlier failures do not hold the sync below back; they are there to be
    // cleared by its success.
    s.next_retry_after_ts = "2026-01-01T00:15:00Z";
    ASSERT_TRUE(save_sync_settings(s));
    qor::sync::wire_origin(worktree_);

    // The remote branch does not exist yet: the fetch fails and nothing is recorded.
    auto before = read_file(settings_path());
    qor::sync::pull_rebase("a-pelk", worktree_);
    EXPECT_EQ(read_file(settings_path()), before);

    qor::sync::sync_after_commit("a-pelk", worktree_);
    // The bare repository had no branch at all before, so finding a-pelk at the worktree's commit
    // shows that the push created it.
    EXPECT_EQ(git(remotes_ / "remote.git", {"rev-parse", "a-pelk"}),
              git(worktree_, {"rev-parse", "HEAD"}));
    s = load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 0u);
    EXPECT_FALSE(s.last_failure_reason || s.last_failure_ts || s.next_retry_after_ts);
    EXPECT_EQ(s.state, SyncState::Enabled);
}

TEST_F(SyncRepos, PullRebasesLocalCommitsAndLocalSideWinsConflicts) {
    enable(remote());
    qor::sync::wire_origin(worktree_);
    // Pushes the common starting commit first. The other clone needs the branch to exist, and both
    // sides must grow from the same commit for the edits below to conflict.
    qor::sync::push_branch("a-pelk", worktree_);
    auto other = other_clone();
    // Both machines change line one of notes.md, which conflicts, while theirs.md exists on one
    // side alone and must arrive untouched.
    write_file(other / "notes.md", "line one from the other machine\nline two\n");
    write_file(other / "theirs.md", "from elsewhere\n");
    git(other, {"add", "."});
    git(other, {"commit", "-q", "-m", "other machine"});
    git(other, {"push", "-q", "origin", "a-pelk"});

    commit_local("notes.md", "line one from here\nline two\n", "local");
    write_file(worktree_ / "scratch.txt", "untracked\n");
    qor::sync::sync_after_commit("a-pelk", worktree_);

    // The outcome is wrapped twice, so both layers must hold a value before ok can be read. The
    // message goes through the same checks, as it is put together when the assertion fails.
    auto outcome = qor::sync::last_outcome(worktree_);
    ASSERT_TRUE(outcome && *outcome && (*outcome)->ok) << (outcome && *outcome ? (*outcome)->reason.value_or("") : "");
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "line one from here\nline two\n");
    EXPECT_EQ(read_file(worktree_ / "theirs.md"), "from elsewhere\n");
    // The order shows a rebase and not a merge: the local commit is replayed on top of the other
    // machine's, so it is the newest and the other one comes directly below it.
    EXPECT_EQ(git(worktree_, {"log", "-1", "--pretty=%s"}), "local");
    EXPECT_EQ(git(worktree_, {"log", "-1", "--skip=1", "--pretty=%s"}), "other machine");
    EXPECT_EQ(git(remotes_ / "remote.git", {"rev-parse", "a-pelk"}),
              git(worktree_, {"rev-parse", "HEAD"}));
    // The untracked file was moved aside for the rebase and put back.
    EXPECT_EQ(read_file(worktree_ / "scratch.txt"), "untracked\n");
    // An empty list means that nothing was left in the stash, where the user would not think to
    // look for it.
    EXPECT_EQ(git(worktree_, {"stash", "list"}), "");
    auto s = load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 0u) << s.last_failure_reason.value_or("");
    EXPECT_FALSE(s.last_failure_reason);
}

TEST_F(SyncRepos, StuckRebaseIsAbortedAndCounted) {
    enable(remote());
    qor::sync::wire_origin(worktree_);
    {
        // No leftovers: no git runs and nothing is counted.
        qor::test::LoggingGit logging;
        qor::sync::abort_stuck_rebase(worktree_);
        EXPECT_TRUE(logging.calls().empty());
        EXPECT_EQ(load_sync_settings().recovered_aborts, 0u);
    }
    qor::sync::push_branch("a-pelk", worktree_);
    auto other = other_clone();
    write_file(other / "notes.md", "theirs\n");
    git(other, {"commit", "-q", "-am", "theirs"});
    git(other, {"push", "-q", "origin", "a-pelk"});
    commit_local("notes.md", "ours\n", "ours");
    git(worktree_, {"fetch", "-q", "origin", "a-pelk"});
    // Plain git is run here to stop on the conflict and leave its state behind, as an interrupted
    // sync would. The identity is given on the command line because the global configuration
    // allows no guess.
    auto stuck = qor::test::run({qor::test::real_git(), "-C", worktree_.string(), "-c",
                                 "user.name=T", "-c", "user.email=t@x", "rebase", "origin/a-pelk"});
    ASSERT_NE(stuck.code, 0);
    ASSERT_TRUE(fs::exists(git_dir_ / "rebase-merge"));

    // One call has to clear the leftover, take in the other machine's commit and push. The count
    // of recovered aborts goes from 0 to 1, conflict markers are gone from notes.md, and the
    // recovery is not counted as a failure.
    qor::sync::sync_after_commit("a-pelk", worktree_);
    auto s = load_sync_settings();
    EXPECT_EQ(s.recovered_aborts, 1u);
    EXPECT_FALSE(fs::exists(git_dir_ / "rebase-merge"));
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "ours\n");
    EXPECT_EQ(s.consecutive_failures, 0u) << s.last_failure_reason.value_or("");
}

// The commit decides on a rebase in progress through the gate: while sync is
// not enabled the rebase is the user's own, so it is left exactly as it is,
// the commit is refused saying what to run, and settings.json is not made.
TEST_F(SyncRepos, CommitLeavesTheUsersRebaseAloneUnlessSyncIsEnabled) {
    // The branch starts from the first commit, and then each branch changes notes.md its own way.
    // That makes the rebase of a-pelk onto side stop on a conflict.
    git(worktree_, {"branch", "side"});
    commit_local("notes.md", "ours\n", "ours");
    // Remembered as the tip of a-pelk before the rebase, to be compared with the parent of the
    // commit made at the end.
    auto ours = git(worktree_, {"rev-parse", "HEAD"});
    git(worktree_, {"checkout", "-q", "side"});
    commit_local("notes.md", "side\n", "side");
    git(worktree_, {"checkout", "-q", "a-pelk"});
    auto stuck = qor::test::run({qor::test::real_git(), "-C", worktree_.string(), "-c", "user.name=T", "-c",
                                 "user.email=t@x", "rebase", "side"});
    ASSERT_NE(stuck.code, 0);
    ASSERT_TRUE(fs::exists(git_dir_ / "rebase-merge"));
    write_file(worktree_ / "new.md", "new\n");

    // The four turns share the one stopped rebase, so a turn that touched it would spoil those
    // after it as well. It must still be there when the loop ends, for the enabled case below.
    for (auto state : {SyncState::Unset, SyncState::Declined, SyncState::RemindLater, SyncState::Failing}) {
        fs::remove(settings_path());
        // Stays empty for Unset, which turns the check below into one that the refused commit did
        // not create the file.
        std::optional<std::string> before;
        if (state != SyncState::Unset) {
            SyncSettings s;
            s.state = state;
            s.remote_url = remote();
            ASSERT_TRUE(save_sync_settings(s));
            before = read_file(settings_path());
        }
        auto committed = qor::agent::commit_agent_files("pelk", {"new.md"}, "m", 5s);
        ASSERT_FALSE(committed) << sync_state_text(state);
        EXPECT_NE(committed.error().message().find("a rebase is in progress"), std::string::npos)
            << committed.error().message();
        EXPECT_NE(committed.error().message().find("rebase --abort"), std::string::npos);
        EXPECT_TRUE(fs::exists(git_dir_ / "rebase-merge")) << sync_state_text(state);
        EXPECT_EQ(fs::exists(settings_path()), before.has_value()) << sync_state_text(state);
        if (before) {
            EXPECT_EQ(read_file(settings_path()), *before) << sync_state_text(state);
        }
    }

    // With sync enabled the rebase is what an interrupted sync left: cleared,
    // counted, and the commit made on the branch as it was.
    enable(remote());
    ASSERT_TRUE(qor::agent::commit_agent_files("pelk", {"new.md"}, "m", 5s));
    EXPECT_FALSE(fs::exists(git_dir_ / "rebase-merge"));
    EXPECT_EQ(load_sync_settings().recovered_aborts, 1u);
    // The parent of the new commit is the old tip, so the rebase was undone and nothing from side
    // got into the branch.
    EXPECT_EQ(git(worktree_, {"rev-parse", "HEAD^"}), ours);
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "ours\n");
}

// A failure of one agent's own worktree is recorded on that agent: the
// shared back-off does not move, and another agent's commit still syncs.
TEST_F(SyncRepos, AnAgentsOwnFailureNeverDelaysAnotherAgent) {
    enable(remote());
    qor::sync::wire_origin(worktree_);
    qor::sync::push_branch("a-pelk", worktree_);
    auto other = other_clone();
    write_file(other / "theirs.md", "from elsewhere\n");
    git(other, {"add", "theirs.md"});
    git(other, {"commit", "-q", "-m", "other machine"});
    git(other, {"push", "-q", "origin", "a-pelk"});
    commit_local("notes.md", "local\n", "local");
    // A detached HEAD is trouble in this worktree alone: the remote answers and has new work to
    // fetch. That is what separates it from the failures that belong in the shared settings.
    git(worktree_, {"checkout", "-q", "--detach", "HEAD"});

    qor::sync::sync_after_commit("a-pelk", worktree_);
    auto s = load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 0u);
    EXPECT_FALSE(s.last_failure_reason) << *s.last_failure_reason;
    EXPECT_FALSE(s.next_retry_after_ts);
    auto pelk = qor::sync::last_outcome(worktree_);
    // The failure is not lost: it is kept in the agent's own record, with a reason naming the
    // branch the worktree should be on.
    ASSERT_TRUE(pelk && *pelk);
    EXPECT_FALSE((*pelk)->ok);
    auto reason = (*pelk)->reason.value_or("");
    EXPECT_NE(reason.find("is not on its branch refs/heads/a-pelk"), std::string::npos) << reason;

    auto second = qor::agent::ensure_agent_worktree("second");
    ASSERT_TRUE(second);
    write_file(*second / "n.md", "n\n");
    // This commit syncs as part of the call. Had the first agent's failure set the shared retry
    // time, the push would have been held back and a-second would not be on the remote.
    ASSERT_TRUE(qor::agent::commit_agent_payload("second", {"n.md"}, "second's note"));
    EXPECT_EQ(git(remotes_ / "remote.git", {"rev-parse", "a-second"}), git(*second, {"rev-parse", "HEAD"}));
}

// A move cut short is finished by the next holder of the worktree from what
// it recorded, and a change landed again (a kill between landing it and
// recording that) changes nothing: nothing is merged twice, nothing is lost.
TEST_F(SyncRepos, AMoveCutShortIsFinishedAndLandingTwiceChangesNothing) {
    enable(remote());
    qor::sync::wire_origin(worktree_);
    // The common start of a log that then grows on both sides: the other machine commits the line
    // "other", while the line here stays uncommitted.
    commit_local("daemon.log", "start\n", "start");
    qor::sync::push_branch("a-pelk", worktree_);
    auto other = other_clone();
    write_file(other / "daemon.log", "start\nother\n");
    write_file(other / "theirs.md", "theirs\n");
    git(other, {"add", "."});
    git(other, {"commit", "-q", "-m", "other machine"});
    git(other, {"push", "-q", "origin", "a-pelk"});
    write_file(worktree_ / "daemon.log", "start\nuncommitted here\n");
    {
        // The move stops where the branch would be moved.
        qor::test::FakeGit stopping(
            "for a in \"$@\"; do [ \"$a\" = update-ref ] && exit 1; done\nexec \"$REAL_GIT\" \"$@\"");
        // The fake git exits with 1 as soon as update-ref is among its arguments and passes other
        // commands on to the real one. The move therefore gets as far as writing its record, but
        // the branch does not move.
        qor::sync::pull_rebase("a-pelk", worktree_);
    }
    ASSERT_TRUE(fs::exists(git_dir_ / "nuk-owed"));
    // Kept so that the same record can be put back later, after the move has been completed.
    const std::string recorded = read_file(git_dir_ / "nuk-owed");
    EXPECT_EQ(read_file(worktree_ / "daemon.log"), "start\nuncommitted here\n");
    // The failure was the worktree's own: the agent backs off, alone.
    auto last = qor::sync::last_outcome(worktree_);
    ASSERT_TRUE(last && *last);
    // Counted in the agent's record together with a retry time of its own, while the shared
    // settings show no failure. That retry time is why the next pull_rebase runs no git at all.
    EXPECT_EQ((*last)->own_failures, 1U);
    EXPECT_TRUE((*last)->retry_after);
    EXPECT_FALSE(load_sync_settings().last_failure_reason);
    {
        qor::test::LoggingGit logging;
        qor::sync::pull_rebase("a-pelk", worktree_);
        EXPECT_EQ(logging.calls(), std::vector<std::string>{});
    }

    // A person's sync does not wait for it.
    ASSERT_TRUE(qor::sync::sync_now("a-pelk", worktree_));
    EXPECT_FALSE(fs::exists(git_dir_ / "nuk-owed"));
    // The branch's log, with this machine's line not committed after it.
    EXPECT_EQ(read_file(worktree_ / "daemon.log"), "start\nother\nuncommitted here\n");
    EXPECT_EQ(read_file(worktree_ / "theirs.md"), "theirs\n");
    // HEAD equals the fetched tip, so finishing the move made no extra commit; the line written
    // here remains a change that is not committed.
    EXPECT_EQ(git(worktree_, {"rev-parse", "HEAD"}), git(worktree_, {"rev-parse", "origin/a-pelk"}));
    EXPECT_EQ(git(worktree_, {"status", "--porcelain"}), "M daemon.log");

    // Killed after the files took their change, before the record said so.
    write_file(git_dir_ / "nuk-owed", recorded);
    // The files already contain what this record describes. Taking it in a second time must find
    // that out: applied blindly, "other" would appear twice in daemon.log or the local line would
    // be lost.
    ASSERT_TRUE(qor::sync::sync_now("a-pelk", worktree_));
    EXPECT_FALSE(fs::exists(git_dir_ / "nuk-owed"));
    // The branch's log, with this machine's line not committed after it.
    EXPECT_EQ(read_file(worktree_ / "daemon.log"), "start\nother\nuncommitted here\n");
    EXPECT_EQ(read_file(worktree_ / "theirs.md"), "theirs\n");
    EXPECT_EQ(git(worktree_, {"status", "--porcelain"}), "M daemon.log");
}

TEST_F(SyncRepos, NothingRunsInARepositoryThatIsNotTheSeeds) {
    enable(remote());
    // Someone made the worktree's directory a repository of its own.
    fs::remove(worktree_ / ".git");
    // The new repository uses the same branch name on purpose. Directory and branch both look
    // right, so the engine has to notice that the git directory is not one of the seed's.
    git(worktree_, {"init", "-q", "-b", "a-pelk"});
    git(worktree_, {"commit", "-q", "--allow-empty", "-m", "theirs"});
    qor::test::LoggingGit logging;
    qor::sync::pull_rebase("a-pelk", worktree_);
    qor::sync::sync_after_commit("a-pelk", worktree_);
    EXPECT_EQ(logging.calls(), std::vector<std::string>{});
    EXPECT_EQ(git(worktree_, {"remote"}), "");
    // Nothing was pushed either: rev-parse with --verify fails for an unknown name, which try_git
    // turns into an empty result.
    EXPECT_EQ(qor::test::try_git(fs::path(remote()), {"rev-parse", "--verify", "-q", "a-pelk"}), std::nullopt);
}

TEST_F(SyncRepos, ASettingsFileHalfWrittenMeanwhileIsNotWrittenOver) {
    enable(remote());
    commit_local("notes.md", "two\n", "two");
    // Text that breaks off inside a string, so it cannot be parsed as JSON.
    const std::string half = R"({"sync": {"state": "enab)";
    {
        // Someone's editor is half way through settings.json while git fetches.
        qor::test::FakeGit editing("for a in \"$@\"; do [ \"$a\" = fetch ] && { printf '%s' '" + half + "' > \"" +
                                   qor::test::unix_path(settings_path()) + "\"; exit 1; }; done\nexec \"$REAL_GIT\" \"$@\"");
        // The fake fetch overwrites the settings and then fails, so the engine comes back with an
        // outcome to record after the file has changed under it. Saving what it loaded earlier
        // would destroy the text the user is still typing.
        qor::sync::sync_after_commit("a-pelk", worktree_);
    }
    EXPECT_EQ(read_file(settings_path()), half);
}

TEST_F(SyncRepos, RebaseStateFoundThroughGitdirLines) {
    qor::test::TempDir linked;
    auto gitdir_a = linked / "a";
    auto gitdir_b = linked / "b";
    fs::create_directories(gitdir_a);
    fs::create_directories(gitdir_b / "rebase-merge");
    // The form git writes in a linked worktree: one line naming the git directory. Directory a has
    // no rebase state, so the answer is no.
    write_file(linked / ".git", "gitdir: " + gitdir_a.string() + "\n");
    EXPECT_FALSE(qor::sync::rebase_in_progress_via_gitdir(linked.path()));
    // Directory b, the one with rebase-merge, is named on the last line and without a space after
    // the colon. The answer is yes only if reading goes on past the junk and past the first gitdir
    // line.
    write_file(linked / ".git", "junk\n  gitdir: " + gitdir_a.string() + "  \ngitdir:" +
                                    gitdir_b.string() + "\n");
    EXPECT_TRUE(qor::sync::rebase_in_progress_via_gitdir(linked.path()));
    EXPECT_FALSE(qor::sync::rebase_in_progress_via_gitdir(worktree_)) << "no rebase under way";

    // Any rebase state, even one git cannot read, ends with --quit; --abort,
    // which would reset the files, never runs.
    fs::create_directories(git_dir_ / "rebase-apply");
    auto head = git(worktree_, {"rev-parse", "HEAD"});
    // An edit that exists nowhere but in the file. A reset would lose it, so its survival below
    // shows that the cleanup left the files alone.
    write_file(worktree_ / "notes.md", "uncommitted edit\n");
    qor::test::LoggingGit logging;
    qor::sync::abort_stuck_rebase(worktree_);
    auto calls = logging.calls();
    auto in_worktree = "-C " + qor::test::unix_path(worktree_);
    EXPECT_EQ(std::find(calls.begin(), calls.end(), in_worktree + " rebase --abort"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), in_worktree + " rebase --quit"), calls.end());
    EXPECT_FALSE(fs::exists(git_dir_ / "rebase-apply"));
    // Commit, branch and file contents are all as before: the rebase state goes away without
    // moving anything. It still counts as one recovered abort.
    EXPECT_EQ(git(worktree_, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git(worktree_, {"symbolic-ref", "HEAD"}), "refs/heads/a-pelk");
    EXPECT_EQ(read_file(worktree_ / "notes.md"), "uncommitted edit\n");
    EXPECT_EQ(load_sync_settings().recovered_aborts, 1u);
}

TEST_F(SyncRepos, RepositoryNotFoundStopsAllFurtherSync) {
    enable(remote());
    qor::sync::wire_origin(worktree_);
    {
        qor::test::FakeGit not_found(
            "for a; do [ \"$a\" = push ] && { echo 'remote: Repository not found.' >&2; exit 128; }; done\n"
            "exec \"$REAL_GIT\" \"$@\"");
        // The fake git fails on push alone, with the server's message on stderr, and passes the
        // rest to the real one. The engine thus gets as far as the push before it learns that the
        // repository is not there.
        qor::sync::sync_after_commit("a-pelk", worktree_);
    }
    auto s = load_sync_settings();
    EXPECT_EQ(s.state, SyncState::Failing);
    EXPECT_EQ(s.last_failure_reason, "remote-404");
    // A single such failure is enough: the state turns to Failing at once, with no count and no
    // retry time, because this does not go through the back-off.
    EXPECT_EQ(s.consecutive_failures, 0u);
    EXPECT_FALSE(s.next_retry_after_ts);
    qor::test::LoggingGit logging;
    // With the state at Failing the gate is closed for the automatic calls, so neither the sync
    // nor the wiring starts git again.
    qor::sync::sync_after_commit("a-pelk", worktree_);
    qor::sync::wire_origin(worktree_);
    EXPECT_TRUE(logging.calls().empty());
}

TEST_F(SyncRepos, CredentialPromptFailsAtOnceInsteadOfWaiting) {
    qor::test::DenyingHttpServer server;
    enable(server.url("repo.git"));
    qor::sync::wire_origin(worktree_);

    auto start = std::chrono::steady_clock::now();
    qor::sync::push_branch("a-pelk", worktree_);
    // If git stopped to ask for a user name, it would wait for someone to type, so the limit tells
    // a refusal from a wait. The steady clock is used because a change of the system time cannot
    // disturb it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    auto s = load_sync_settings();
    auto reason = s.last_failure_reason.value_or("<none>");
    // rfind from position 0 tests for a prefix. "nonzero" means that git itself gave up; a wait
    // cut off by the engine would read "timeout".
    EXPECT_EQ(reason.rfind("nonzero: ", 0), 0u) << reason;
    EXPECT_EQ(s.consecutive_failures, 1u);
}

TEST_F(SyncRepos, NukSyncPullAsyncPullsTheAgentsBranch) {
    enable(remote());
    qor::sync::wire_origin(worktree_);
    qor::sync::push_branch("a-pelk", worktree_);
    auto other = other_clone();
    write_file(other / "theirs.md", "x\n");
    git(other, {"add", "."});
    git(other, {"commit", "-q", "-m", "other machine"});
    git(other, {"push", "-q", "origin", "a-pelk"});

    auto ran = qor::test::run({NUK_BIN, "sync-pull-async", "--agent", "pelk"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out + ran.err, "");
    // The command has returned, but the pull runs on in a process of its own, so the file may
    // appear a little later and has to be waited for.
    EXPECT_TRUE(qor::test::eventually([&] { return fs::exists(worktree_ / "theirs.md"); }));

    // An agent without a worktree: nothing to pull, still exit 0.
    auto none = qor::test::run({NUK_BIN, "sync-pull-async", "--agent", "other"});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out + none.err, "");

#ifndef _WIN32
    // Whatever holds the pull up (here a git that hangs), the caller has its
    // answer while the detached pull still waits.
    auto pid_file = remotes_ / "git.pid";
    // The script writes its process id and then becomes sleep through exec, which keeps the id.
    // The number in the file therefore belongs to the hanging process itself, and the kill at the
    // end hits it.
    qor::test::FakeGit hanging("echo $$ > '" + pid_file.string() + "'\nexec sleep 30");
    auto held = qor::test::run({NUK_BIN, "sync-pull-async", "--agent", "third"});
    EXPECT_EQ(held.code, 0);
    // The shell creates the file before it writes to it, so existence alone is not enough: stoi
    // would throw on empty text.
    ASSERT_TRUE(qor::test::eventually([&] { return fs::exists(pid_file) && !read_file(pid_file).empty(); }));
    int git_pid = std::stoi(read_file(pid_file));
    // Signal 0 sends nothing and merely tests whether the process exists. It must still be alive,
    // or the return of sync-pull-async would prove nothing about waiting.
    EXPECT_EQ(::kill(git_pid, 0), 0) << "the pull's git ended before sync-pull-async returned";
    ::kill(git_pid, SIGKILL);
#endif
}

TEST_F(SyncRepos, HookPromptReturnsWhileThePullItStartedRuns) {
    enable(remote());
    qor::sync::wire_origin(worktree_);
    qor::sync::push_branch("a-pelk", worktree_);
    qor::test::TempDir home;
    // A home directory of its own, passed to the hook as HOME. The file in it names pelk and this
    // data root, so the hook finds an agent to pull for and leaves the real home directory alone.
    fs::create_directories(home / ".claude");
    write_file(home / ".claude" / "LIVE_AGENT_IDS.json",
               nlohmann::json{{"ids", {"pelk"}}, {"last_used", "pelk"}, {"last_used_data_root", qor_home().string()}}.dump());
    auto log = remotes_ / "fetch.log";
    // The fetch sleeps for two seconds and writes its line after that, so the log tells when the
    // fetch is through and not when it began.
    qor::test::FakeGit slow_fetch(
        "for a; do [ \"$a\" = fetch ] && { sleep 2; echo fetched >> '" + qor::test::unix_path(log) + "'; }; done\n"
        "exec \"$REAL_GIT\" \"$@\"");

    auto start = std::chrono::steady_clock::now();
    auto ran = qor::test::run({NUK_BIN, "hook-prompt"},
                              R"({"hook_event_name":"UserPromptSubmit","prompt":"hi","cwd":"."})",
                              {{"HOME", home.path().string()}});
    // The limit lies below the two seconds the fetch sleeps, so a hook that waited for it could
    // not pass. The log must not exist yet for the same reason.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out + ran.err, "");
    EXPECT_FALSE(fs::exists(log)) << "hook-prompt waited for the pull";
    // Waits up to ten seconds, 200 rounds of 50 ms, for the detached pull. The check after it then
    // expects one line, so exactly one fetch has finished by that point.
    for (int i = 0; i < 200 && !fs::exists(log); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_file(log), "fetched\n");
}

// What status tells of every agent at once (read on several threads, the
// tips from the files git keeps) is what it tells of each agent alone (its
// counts from a git of its own), in every state an agent can be in.
TEST_F(SyncRepos, EveryAgentAtOnceStandsAsEachAlone) {
    enable(remote());
    // Seventy agents, agent10 to agent79, give the reading on several threads real work. States
    // are planted on agent10 to agent25; the others stay plain.
    std::vector<std::string> ids(70);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = "agent" + std::to_string(10 + i);
    for (const auto& id : ids) {
        auto made = qor::agent::ensure_agent_worktree(id);
        ASSERT_TRUE(made) << id;
        write_file(*made / "notes.md", id + "\n");
        git(*made, {"add", "notes.md"});
        git(*made, {"commit", "-q", "-m", id});
    }
    auto on_remote = qor::sync::fetch_agents();
    ASSERT_TRUE(on_remote) << on_remote.error();
    std::vector<std::string> synced = ids;
    synced.push_back("pelk");
    // Pushes every branch, so each agent starts with a matching branch on origin and a successful
    // last outcome. The expected lines below are differences from that state.
    qor::sync::sync_agents(synced, [](const qor::sync::AgentSynced& agent) { EXPECT_TRUE(agent.outcome) << agent.id; });
    const fs::path seed = seed_repo_dir();
    auto wt = [](const std::string& id) { return agent_worktree_dir(id); };
    auto entry = [&](const std::string& id) { return seed / "worktrees" / id; };
    auto commit_on = [&](const std::string& id, const std::string& name) {
        write_file(wt(id) / name, name + "\n");
        git(wt(id), {"add", name});
        git(wt(id), {"commit", "-q", "-m", name});
    };
    // origin's branch one commit further than this machine's.
    auto origin_moves = [&](const std::string& id) {
        std::string ref = "refs/remotes/origin/a-" + id;
        // Makes a commit object directly, with the present remote tip as its parent. No checkout
        // and no second clone are needed, and the branch ends up exactly one commit further.
        std::string theirs = git(seed, {"commit-tree", "-p", git(seed, {"rev-parse", ref}), "-m", "theirs",
                                        "4b825dc642cb6eb9a060e54bf8d69288fbee4904"});
        // Moves the local copy of origin's branch and leaves the remote alone. The counts are
        // taken from these refs, so the agent is one behind without a fetch.
        git(seed, {"update-ref", ref, theirs});
    };
    commit_on("agent10", "a.md");
    commit_on("agent10", "b.md");                        // two ahead
    origin_moves("agent11");                             // one behind
    commit_on("agent12", "c.md");
    origin_moves("agent12");                             // both moved
    fs::create_directories(entry("agent13") / "rebase-merge");
    write_file(entry("agent14") / "index.lock", "");
    fs::remove(wt("agent15") / ".git");                  // damaged
    fs::remove_all(wt("agent16"));                       // a branch, no worktree
    write_file(entry("agent17") / "nuk-sync.json", "not json");
    write_file(entry("agent18") / "nuk-move", "x y\n");  // a move an older version left
    // git keeps refs under refs/worktree separately for each worktree, so this one must be counted
    // for agent19 and for none of its neighbours.
    git(wt("agent19"), {"update-ref", "refs/worktree/nuk/kept/20270101T000000-abc", git(wt("agent19"), {"rev-parse", "HEAD"})});
    // After detaching, the next commit moves HEAD and leaves the branch a-agent20 where it was.
    // The expected +1 thus shows that the count is taken from what the worktree has checked out.
    git(wt("agent20"), {"checkout", "-q", "--detach"});
    commit_on("agent20", "d.md");                        // not on its branch
    // Without origin's ref there is nothing to compare with, so both counts are 0 and on-origin is
    // missing from the line.
    git(seed, {"update-ref", "-d", "refs/remotes/origin/a-agent21"});  // not on the remote
    fs::create_directories(tracked_dir() / ".aside" / "agent22" / "20270101T000000");
    write_file(tracked_dir() / ".aside" / "agent22" / "20270101T000000" / "x.md", "x\n");
    fs::create_directories(tracked_dir() / "agents" / "agent23.salvage-20270101T000000");
    std::string tip = git(wt("agent24"), {"rev-parse", "HEAD"});
    write_file(entry("agent24") / "nuk-sync.json", R"({"ts":"2027-01-01T00:00:00Z","ok":true,"reason":null,)"
               R"("settled":{"files":["notes.md"],"other":")" + tip + R"(","tip":")" + tip + R"("}})");
    // Moves the refs into one packed file, so the reading of tips has to cope with that form too.
    // The order matters for agent25: its commit comes afterwards and writes a loose ref, which
    // must win over the older packed line. Preferring the packed line would give +0 instead of +1.
    git(seed, {"pack-refs", "--all"});
    commit_on("agent25", "e.md");                        // a loose ref over its packed line

    // Puts an agent's standing into one line of text, so a single comparison covers these fields
    // and a mismatch can be read at a glance. Flags that are not set leave no trace.
    auto shown = [](const qor::sync::AgentStanding& a) {
        std::string text = a.id + (a.provisioned ? " provisioned" : "") + (a.damaged ? " damaged" : "") +
                           (a.on_origin ? " on-origin" : "") + " +" + std::to_string(a.ahead) + " -" +
                           std::to_string(a.behind) + (a.rebase_in_progress ? " rebasing" : "") + " kept " +
                           std::to_string(a.kept_changes) + (a.move_interrupted ? " move" : "") +
                           (a.index_locked ? " locked" : "") + (a.settled ? " settled" : "") +
                           (a.last ? " last " + std::string(a.last->ok ? "ok" : "failed") : "") +
                           (a.last_problem ? " problem" : "");
        for (const auto& path : a.salvaged) text += " salvaged " + path.filename().string();
        for (const auto& path : a.set_aside) text += " aside " + path.filename().string();
        for (const auto& path : a.owed) text += " owed " + path;
        return text;
    };
    auto all = qor::sync::agent_standings();
    // The seventy made here and pelk from SetUp. agent16 is counted too, although its worktree is
    // gone, because its branch still exists.
    ASSERT_EQ(all.size(), 71u);
    std::map<std::string, std::string> at_once;
    for (const auto& standing : all) {
        at_once[standing.id] = shown(standing);
        // Compares the two ways of reading with each other for every agent. The fixed lines below
        // are needed as well, since both ways could be wrong in the same manner.
        EXPECT_EQ(at_once[standing.id], shown(qor::sync::agent_standing(standing.id)));
    }
    EXPECT_EQ(at_once["agent10"], "agent10 provisioned on-origin +2 -0 kept 0 last ok");
    EXPECT_EQ(at_once["agent11"], "agent11 provisioned on-origin +0 -1 kept 0 last ok");
    EXPECT_EQ(at_once["agent12"], "agent12 provisioned on-origin +1 -1 kept 0 last ok");
    EXPECT_EQ(at_once["agent13"], "agent13 provisioned on-origin +0 -0 rebasing kept 0 last ok");
    EXPECT_EQ(at_once["agent14"], "agent14 provisioned on-origin +0 -0 kept 0 locked last ok");
    // Both synced here before their worktrees were broken or deleted.
    EXPECT_EQ(at_once["agent15"], "agent15 damaged +0 -0 kept 0 last ok");
    EXPECT_EQ(at_once["agent16"], "agent16 +0 -0 kept 0 last ok");
    // The record is not JSON, so no last outcome is shown; a problem is reported in its place and
    // the other fields are still filled in.
    EXPECT_EQ(at_once["agent17"], "agent17 provisioned on-origin +0 -0 kept 0 problem");
    EXPECT_EQ(at_once["agent18"], "agent18 provisioned on-origin +0 -0 kept 0 move last ok");
    EXPECT_EQ(at_once["agent19"], "agent19 provisioned on-origin +0 -0 kept 1 last ok");
    EXPECT_EQ(at_once["agent20"], "agent20 provisioned on-origin +1 -0 kept 0 last ok");
    EXPECT_EQ(at_once["agent21"], "agent21 provisioned +0 -0 kept 0 last ok");
    EXPECT_EQ(at_once["agent22"], "agent22 provisioned on-origin +0 -0 kept 0 last ok aside 20270101T000000");
    EXPECT_EQ(at_once["agent23"], "agent23 provisioned on-origin +0 -0 kept 0 last ok salvaged agent23.salvage-20270101T000000");
    EXPECT_EQ(at_once["agent24"], "agent24 provisioned on-origin +0 -0 kept 0 settled last ok");
    EXPECT_EQ(at_once["agent25"], "agent25 provisioned on-origin +1 -0 kept 0 last ok");
}

}  // namespace

// What people are shown of a failure: the lines that carry its cause, with
// credentials hidden, and what to do about the common causes.
TEST(SyncReasons, TheCauseIsKeptAndTheAdviceFitsIt) {
    // The lines ssh failures end with whatever their cause. They say nothing about what went
    // wrong, so none of them may show up in the expected text of the cases that append them.
    const std::string closing =
        "fatal: Could not read from remote repository.\n\nPlease make sure you have the correct access rights\n"
        "and the repository exists.\n";
    struct Case {
        // In the form record_sync_outcome stores it: the kind first, then git's text as it came,
        // carriage returns and several lines included. The kinds without git text, remote-404 and
        // timeout, are a bare word.
        std::string reason;
        std::string shown;
        std::string advice;  // its beginning; empty: none
    };
    const std::vector<Case> cases{
        {"nonzero: ssh: connect to host 127.0.0.1 port 1: Connection refused\r\n" + closing,
         "ssh: connect to host 127.0.0.1 port 1: Connection refused", "nothing answers at the remote's address"},
        {"nonzero: Warning: Permanently added '[h]:22' (ED25519) to the list of known hosts.\r\n"
         "git@h: Permission denied (publickey).\r\n" + closing,
         "git@h: Permission denied (publickey).", "the server took none of the ssh keys offered"},
        {"nonzero: Host key verification failed.\r\n" + closing, "Host key verification failed.",
         "ssh does not know the server's host key"},
        {"nonzero: fatal: unable to access 'https://me:t0ken@h/x.git/': Could not resolve host: h\n",
         "fatal: unable to access 'https://***@h/x.git/': Could not resolve host: h",
         "the remote's host name is not known"},
        {"nonzero: remote: Invalid username or password.\nfatal: Authentication failed for 'https://h/x.git/'\n",
         "remote: Invalid username or password.; fatal: Authentication failed for 'https://h/x.git/'",
         "the server refused the credentials"},
        {"nonzero: fatal: could not read Username for 'https://h': terminal prompts disabled\n",
         "fatal: could not read Username for 'https://h': terminal prompts disabled",
         "the server asks for a user name and password and none is stored"},
        {"remote-404", "the remote repository was not found", "check the remote's URL"},
        {"timeout", "git timed out", "the remote did not answer in time"},
        {"nonzero: error: src refspec a-pelk does not match any\nerror: failed to push some refs to 'h'\n",
         "error: src refspec a-pelk does not match any", ""},
        // A fetch's report of what it got comes before the cause.
        {"nonzero: From /srv/remote\n * branch            a-pelk     -> FETCH_HEAD\n"
         "error: cannot lock ref 'refs/remotes/origin/a-pelk': Unable to create '/d/a-pelk.lock': File exists.\n\n"
         "Another git process seems to be running in this repository, e.g.\n"
         "an editor opened by 'git commit'. Please make sure all processes\n"
         "are terminated then try again. If it still fails, a git process\n"
         "may have crashed in this repository earlier:\nremove the file manually to continue.\n"
         " ! c02b5d5..c7cd4ad  a-pelk     -> origin/a-pelk  (unable to update local ref)\n",
         "error: cannot lock ref 'refs/remotes/origin/a-pelk': Unable to create '/d/a-pelk.lock': File exists.; "
         "! c02b5d5..c7cd4ad  a-pelk     -> origin/a-pelk  (unable to update local ref)",
         ""},
        {"nonzero: To /srv/remote.git\n ! [rejected]        a-pelk -> a-pelk (fetch first)\n"
         "error: failed to push some refs to '/srv/remote.git'\n",
         "! [rejected]        a-pelk -> a-pelk (fetch first)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(qor::sync::describe_reason(c.reason), c.shown);
        auto advice = qor::sync::advice(c.reason);
        if (c.advice.empty()) {
            // Without fitting advice the result is empty and not a blank text, so a caller can
            // tell that there is nothing to show.
            EXPECT_EQ(advice, std::nullopt);
        } else {
            ASSERT_TRUE(advice);
            // Compares the beginning alone, so the rest of the advice can be reworded without
            // touching the table.
            EXPECT_EQ(advice->rfind(c.advice, 0), 0u) << *advice;
        }
    }
}
