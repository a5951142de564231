// Tracked errors and ids, timestamps, and the provenance stamp.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include <qor/git.hpp>
#include <qor/tracked/error.hpp>
#include <qor/tracked/timestamp.hpp>
#include "platform.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor::tracked;
using qor::git::GitErrorKind;
using qor::test::StderrCapture;

// Compared with everything captured, so it holds the whole line with its line end and the reason
// in brackets.
constexpr const char* kGitWarning =
    "WARNING: git unavailable \u2014 tracked-dir not versioned (git is not on PATH or cannot be started)\n";
constexpr const char* kNoCommitWarning =
    "WARNING: the git repository has no commits yet; stamping machine+project only\n";

TEST(TrackedError, MessagesAndDiagnostics) {
    struct Case {
        TrackedError error;
        std::string message;
        std::string diagnostic;
    };
    // message carries the text as it is, while diagnostic writes it as a quoted literal: the
    // quotes and the line break in the worktree case come out as \" and \n there. An empty id
    // leaves two blanks in the message, since nothing is put in its place.
    const Case cases[] = {
        {git_unavailable(),
         "git unavailable \xE2\x80\x94 tracked-dir not versioned",
         "GitUnavailable"},
        {git_failed("git timed out"), "git failed: git timed out", R"(GitFailed("git timed out"))"},
        {from_io_error(std::make_error_code(std::errc::no_such_file_or_directory)),
         "io error: No such file or directory",
         R"(Io(Os { code: 2, message: "No such file or directory" }))"},
        {invalid_id(""), "invalid id:  (must match [A-Za-z0-9_-]+)", R"(InvalidId(""))"},
        {worktree_failed("fatal: \"x\"\n"), "worktree add failed: fatal: \"x\"\n",
         R"(WorktreeFailed("fatal: \"x\"\n"))"},
        {invalid_trigger("dusk"),
         "invalid trigger: dusk (must be one of boot|pulse|commune|signoff)",
         R"(InvalidTrigger("dusk"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
    }
    // The length is in bytes: 43 characters, of which the dash takes three bytes in UTF-8, make
    // 45.
    EXPECT_EQ(cases[0].message.size(), 45u);
}

TEST(TrackedError, GitConversions) {
    // Covers all conversions below, none of which may print; a failed start of git is the kind
    // that warns.
    StderrCapture capture;
    // Without a limit in the error the message has no "after ... s" part.
    EXPECT_EQ(from_git_error({GitErrorKind::TimedOut, {}, {}}).message(), "git failed: git timed out");
    auto nonzero = from_git_error({GitErrorKind::NonZero, " fatal: no\n", {}});
    EXPECT_EQ(nonzero.kind, TrackedErrorKind::GitFailed);
    // The text is kept untrimmed, with the leading blank and the line end.
    EXPECT_EQ(nonzero.text, " fatal: no\n");
    auto io = from_git_error({GitErrorKind::Io, {}, std::make_error_code(std::errc::broken_pipe)});
    // An Io error keeps its own kind and its code instead of being folded into GitFailed.
    EXPECT_EQ(io.kind, TrackedErrorKind::Io);
    EXPECT_EQ(io.code, std::errc::broken_pipe);
    EXPECT_EQ(capture.text(), "");
}

// Every failure of git has a reason to show, also when git printed none.
TEST(TrackedError, EveryGitFailureHasAReason) {
    using qor::git::GitError;
    using namespace std::chrono_literals;
    struct Case {
        GitError error;
        std::string described;
    };
    // Limits are shown in seconds with at most one decimal: 301ms becomes 0.3, 500ms becomes 0.5,
    // and whole seconds have no decimal, so 4min is 240. For NonZero, a text of nothing but white
    // space counts as no output; the exit code then supplies the reason, with -1 standing for a
    // signal. A text with content is passed on unchanged, line end included.
    const std::vector<Case> cases{
        {{.kind = GitErrorKind::TimedOut, .text = {}, .code = {}, .limit = 10s}, "git timed out after 10 s"},
        {{.kind = GitErrorKind::TimedOut, .text = {}, .code = {}, .limit = 500ms}, "git timed out after 0.5 s"},
        {{.kind = GitErrorKind::TimedOut, .text = {}, .code = {}, .limit = 301ms}, "git timed out after 0.3 s"},
        {{.kind = GitErrorKind::TimedOut, .text = {}, .code = {}, .limit = 4min}, "git timed out after 240 s"},
        {{.kind = GitErrorKind::NonZero, .text = "", .code = {}, .exit_code = 1},
         "git exited with status 1 and printed nothing"},
        {{.kind = GitErrorKind::NonZero, .text = " \n", .code = {}, .exit_code = -1},
         "git was ended by a signal and printed nothing"},
        {{.kind = GitErrorKind::NonZero, .text = "fatal: no\n", .code = {}, .exit_code = 128}, "fatal: no\n"},
        {{.kind = GitErrorKind::SpawnFailed, .text = {},
          .code = std::make_error_code(std::errc::no_such_file_or_directory)},
         "git could not be started: No such file or directory"},
        {{.kind = GitErrorKind::SpawnFailed, .text = {}, .code = {}}, "git could not be started"},
        {{.kind = GitErrorKind::Io, .text = {}, .code = std::make_error_code(std::errc::broken_pipe)},
         "waiting for git failed: Broken pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.described);
        EXPECT_EQ(qor::git::describe(c.error), c.described);
        // SpawnFailed is GitUnavailable, whose warning is once per process.
        if (c.error.kind == GitErrorKind::TimedOut || c.error.kind == GitErrorKind::NonZero) {
            // The message is describe's sentence behind a fixed prefix, so a change of wording in
            // describe shows up here as well.
            EXPECT_EQ(from_git_error(c.error).message(), "git failed: " + c.described);
        }
    }
    // Made by hand without a text, the message still gives a reason.
    EXPECT_EQ(git_failed("").message(), "git failed: git gave no reason");
    // A text of blanks counts as no text.
    EXPECT_EQ(worktree_failed(" ").message(), "worktree add failed: git gave no reason");
}

TEST(TrackedError, GitUnavailableWarnsOncePerProcessAcrossThreads) {
    // The warning is spent once for the whole process, so no earlier test in it may convert a
    // SpawnFailed error, or this capture would stay empty.
    StderrCapture capture;
    std::vector<std::thread> threads;
    threads.reserve(8);
    // Eight threads with ten conversions each: 80 errors and one line. The conversions that do not
    // print must still return GitUnavailable.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] {
            for (int j = 0; j < 10; ++j) {
                auto e = from_git_error({GitErrorKind::SpawnFailed, {}, {}});
                EXPECT_EQ(e.kind, TrackedErrorKind::GitUnavailable);
            }
        });
    }
    // All threads have to be done before the capture is read, since reading it ends the capture.
    for (auto& t : threads) t.join();
    EXPECT_EQ(capture.text(), kGitWarning);
}

TEST(TrackedError, ValidIds) {
    for (const char* ok : {"pelk", "a-b_C9", "-", "0"}) EXPECT_TRUE(is_valid_id(ok)) << ok;
    // Dots and both slashes are refused, so a valid id is always a single plain path component. A
    // line break at the very end must fail too, and so must a letter outside ASCII.
    for (const char* bad : {"", "a.b", "a b", "../x", "pelk/x", "caf\u00e9", "pelk\n", "a\\b"}) {
        EXPECT_FALSE(is_valid_id(bad)) << bad;
    }
}

TEST(Timestamp, AddSecondsTakesAnyOffset) {
    struct Case {
        const char* ts;
        std::int64_t seconds;
        const char* expected;
    };
    // Accepted input comes back in UTC with a Z and whole seconds: 00:30:00-01:30 is 02:00:00Z,
    // and 60 seconds more give 02:01:00Z. A fraction is cut off before adding, so 10:00:00.75 plus
    // 1 is 10:00:01. Input that does not parse comes back unchanged, and so does a sum outside the
    // years 0000 to 9999: from 9999-12-31T23:59:00Z, 59 seconds still fit and 60 do not. INT64_MAX
    // and INT64_MIN must end there as well, without an overflow on the way.
    const Case cases[] = {
        {"2026-03-01T10:00:00Z", 60, "2026-03-01T10:01:00Z"},
        {"2026-12-31T23:59:30Z", 86400, "2027-01-01T23:59:30Z"},
        {"2026-03-01T10:00:00+02:00", 0, "2026-03-01T08:00:00Z"},
        {"2026-03-01T00:30:00-01:30", 60, "2026-03-01T02:01:00Z"},
        {"2026-03-01t10:00:00.75z", 1, "2026-03-01T10:00:01Z"},
        {"2024-02-28T23:00:00Z", 3600, "2024-02-29T00:00:00Z"},
        {"not a time", 60, "not a time"},
        {"2026-03-01 10:00:00Z", 60, "2026-03-01 10:00:00Z"},
        {"2026-13-01T10:00:00Z", 60, "2026-13-01T10:00:00Z"},
        {"2026-03-01T10:00:00Zjunk", 60, "2026-03-01T10:00:00Zjunk"},
        {"", 60, ""},
        {"2026-03-01T10:00:00.Z", 60, "2026-03-01T10:00:00.Z"},
        {"2026-03-01T10:00:00.123456789123Z", 1, "2026-03-01T10:00:01Z"},
        {"9999-12-31T23:59:00Z", 59, "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:59:00Z", 60, "9999-12-31T23:59:00Z"},
        {"0000-01-01T00:00:00Z", -1, "0000-01-01T00:00:00Z"},
        {"2026-03-01T10:00:00Z", INT64_MAX, "2026-03-01T10:00:00Z"},
        {"2026-03-01T10:00:00Z", INT64_MIN, "2026-03-01T10:00:00Z"},
        // Found by fuzzing: a malformed offset used to reach the date parser.
        {"8344-03-01T27:00:03-=0+0", 86400, "8344-03-01T27:00:03-=0+0"},
        {"2026-03-01T10:00:00+2:00", 60, "2026-03-01T10:00:00+2:00"},
        {"2026-03-01T25:00:00Z", 60, "2026-03-01T25:00:00Z"},
    };
    // add_seconds has no error result, so a refused input can only be recognised by coming back as
    // it was.
    for (const auto& c : cases) EXPECT_EQ(add_seconds(c.ts, c.seconds), c.expected) << c.ts;
}

// A commit's time in seconds is shown as it is, also where a system_clock
// time point would wrap (a year past 2262 once came out as 1976).
TEST(Timestamp, SecondsOfAnyYearGitCanStoreAreShownAsThatYear) {
    struct Case {
        std::int64_t seconds;
        std::optional<std::string> expected;
    };
    // 9223372036 is the last whole second that a 64-bit count of nanoseconds reaches. Past the
    // year 9999 the year simply gets a fifth digit, which add_seconds would refuse. 32767 is the
    // largest year std::chrono::year can hold, so one second after its end there is no text but
    // nullopt.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {9223372036, "2262-04-11T23:47:16Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},
        {-62167219200, "0000-01-01T00:00:00Z"},
        {971890963199, "32767-12-31T23:59:59Z"},
        {971890963200, std::nullopt},
        {INT64_MAX, std::nullopt},
        {INT64_MIN, std::nullopt},
    };
    for (const auto& c : cases) {
        // The value stays in sys_seconds all the way. Converted to a system_clock time point with
        // its finer ticks, the large ones would overflow before they are formatted.
        EXPECT_EQ(qor::tracked::format_timestamp(std::chrono::sys_seconds(std::chrono::seconds(c.seconds))), c.expected)
            << c.seconds;
    }
}

TEST(Timestamp, NowHasTheFixedForm) {
    auto now = now_timestamp();
    // Four digits for the year, two for each other field, five separators and the Z make 20
    // characters, with the T at index 10.
    ASSERT_EQ(now.size(), 20u);
    EXPECT_EQ(now[10], 'T');
    EXPECT_EQ(now.back(), 'Z');
    // Adding nothing still parses and prints the time again, so equality shows that both functions
    // write the same form.
    EXPECT_EQ(add_seconds(now, 0), now);
    // 1999 milliseconds give second 1: the rest is cut off, not rounded up.
    EXPECT_EQ(format_timestamp(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1999)),
              "1970-01-01T00:00:01Z");
}

TEST(Stamp, TextHelpers) {
    std::string s72(72, 'x');
    // 72 characters are the most that stay whole. With one more, the first 72 are kept and the
    // ellipsis follows, so a shortened subject is 73 characters long.
    EXPECT_EQ(qor::git::shorten_subject(s72), s72);
    EXPECT_EQ(qor::git::shorten_subject(s72 + "y"), s72 + "\u2026");
    std::string accents;
    for (int i = 0; i < 73; ++i) accents += "\u00e9";
    // Characters are counted, not bytes: 73 accented letters are 146 bytes, and the cut comes
    // after 72 letters, at byte 144. A cut at byte 72 would leave only 36 of them.
    EXPECT_EQ(qor::git::shorten_subject(accents), accents.substr(0, 144) + "\u2026");
    EXPECT_EQ(qor::git::shorten_subject("   lead\nsecond line"), "lead");
    EXPECT_EQ(qor::git::shorten_subject(""), "");
    // stamp_value ends at the first line break and drops the white space before it, the carriage
    // return included, but keeps leading blanks, which shorten_subject removes.
    EXPECT_EQ(qor::git::stamp_value("  a b \r\nnext"), "  a b");
    EXPECT_EQ(qor::git::stamp_value(""), "");
}

TEST(Stamp, MachineName) {
    {
        // The inner block ends this guard before the next one sets the same variable. Blanks
        // around the name are kept as they are.
        qor::test::EnvGuard name("COMPUTERNAME", "  box  ");
        EXPECT_EQ(qor::git::machine_name(), "  box  ");
    }
    qor::test::EnvGuard empty("COMPUTERNAME", "");
    std::string host = qor::platform::host_name();
    // An empty variable counts as none: the host name comes next, and "unknown" only if that is
    // empty too.
    EXPECT_EQ(qor::git::machine_name(), host.empty() ? "unknown" : host);
}

TEST(Stamp, FullStampInARepository) {
    qor::test::TempDir dir;
    auto repo = dir / "myproj";
    fs::create_directories(repo / "sub");
    qor::test::git(repo, {"init", "-q", "-b", "main"});
    // The blanks around the subject and the body after it must not reach the stamp.
    qor::test::git(repo, {"commit", "-q", "--allow-empty", "-m", "  first subject  \n\nbody"});
    auto sha = qor::test::git(repo, {"rev-parse", "HEAD"});
    qor::test::EnvGuard name("COMPUTERNAME", "box");
    StderrCapture capture;
    // Asked from a subdirectory, the project is still named after the top of the repository:
    // myproj, not sub.
    auto info = qor::git::collect_provenance(repo / "sub");
    EXPECT_EQ(qor::git::render_stamp(info, false),
              "Machine: box\nProject: myproj\nBranch: main\nHead-SHA: " + sha +
                  "\nHead-Subject: first subject");
    // With true the Project line is left out and the others keep their order.
    EXPECT_EQ(qor::git::render_stamp(info, true),
              "Machine: box\nBranch: main\nHead-SHA: " + sha + "\nHead-Subject: first subject");

    qor::test::git(repo, {"checkout", "-q", "--detach"});
    // A detached head has no branch name, and the stamp then says "HEAD" in its place.
    EXPECT_EQ(qor::git::collect_provenance(repo).branch, "HEAD");
    EXPECT_EQ(capture.text(), "");
}

TEST(Stamp, WithoutHeadOnlyMachineAndProjectAndOneWarning) {
    qor::test::TempDir dir;
    auto empty_repo = dir / "fresh";
    fs::create_directories(empty_repo);
    qor::test::git(empty_repo, {"init", "-q"});
    qor::test::EnvGuard name("COMPUTERNAME", "box");
    StderrCapture capture;
    EXPECT_EQ(qor::git::render_stamp(qor::git::collect_provenance(empty_repo), false),
              "Machine: box\nProject: fresh");
    {
        qor::test::NoGitOnPath no_git;
        // This directory is never created: without git the project is the last part of the path as
        // given. "." has no name to offer there and becomes "unknown".
        EXPECT_EQ(qor::git::render_stamp(qor::git::collect_provenance(dir / "plain"), false),
                  "Machine: box\nProject: plain");
        EXPECT_EQ(qor::git::collect_provenance(".").project, "unknown");
    }
    // Three stamps without a head, but one line in all: the later calls have to stay quiet.
    EXPECT_EQ(capture.text(), kNoCommitWarning);
}

// A stamp without a head says why: the warning follows what git answered.
TEST(Stamp, TheReasonForAMissingHead) {
    using qor::git::NoHead;
    qor::test::TempDir dir;
    fs::create_directories(dir / "outside");
    qor::test::git(dir.path(), {"init", "-q", "fresh"});
    qor::test::git(dir.path(), {"init", "-q", "made"});
    qor::test::git(dir / "made", {"commit", "-q", "--allow-empty", "-m", "one"});
    struct Case {
        std::string name;
        fs::path where;
        // A function, because NoGitOnPath and FakeGit change which git is found as soon as they
        // are made; built with the table, they would disturb each other and the cases before them.
        // shared_ptr<void> lets different types share the column and still destroys each one
        // properly.
        std::function<std::shared_ptr<void>()> git;  // lives while the case runs
        std::optional<NoHead> why;                   // nullopt: a head was found
    };
    // The last case exits with 128, the status git also gives outside a repository, so the status
    // alone cannot tell the two apart: what git printed has to decide. The slow git sleeps for 30
    // seconds and counts as unavailable once the query gives up on it.
    const std::vector<Case> cases{
        {"a repository with a commit", dir / "made", [] { return nullptr; }, std::nullopt},
        {"outside any repository", dir / "outside", [] { return nullptr; }, NoHead::OutsideRepository},
        {"a repository without commits", dir / "fresh", [] { return nullptr; }, NoHead::NoCommit},
        {"git missing", dir / "made", [] { return std::make_shared<qor::test::NoGitOnPath>(); },
         NoHead::GitUnavailable},
        {"git too slow", dir / "made", [] { return std::make_shared<qor::test::FakeGit>("exec sleep 30"); },
         NoHead::GitUnavailable},
        {"git failing otherwise", dir / "made",
         [] { return std::make_shared<qor::test::FakeGit>("echo 'fatal: something else' >&2; exit 128"); },
         NoHead::GitUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to live until the query is over; its destruction at the end of the pass brings the
        // usual git back for the next case.
        auto held = c.git();
        auto info = qor::git::query_provenance(c.where);
        // A sha is there exactly when no reason is expected, and no_head is looked at only without
        // one.
        EXPECT_EQ(info.head_sha.has_value(), !c.why.has_value());
        if (c.why) {
            EXPECT_EQ(info.no_head, *c.why);
        }
    }
}

TEST(Stamp, OddRepositoriesGetTheSameStampAsFourSeparateQueriesGive) {
    qor::test::TempDir dir;
    qor::test::EnvGuard name("COMPUTERNAME", "box");
    struct Case {
        std::string dir_name;
        std::string message;  // of the one commit
        std::optional<std::string> subject;
    };
    // An empty message still gives a subject, the empty string and not nullopt. The long one is
    // cut to 72 characters and the ellipsis.
    std::vector<Case> cases{
        {"empty", "", ""},
        {"long", std::string(100, 'x'), std::string(72, 'x') + "\u2026"},
    };
    // A command line of Windows carries Unicode only, and its file names
    // hold no line break.
    if (!qor::platform::kWindows) {
        cases.push_back({"latin1", "caf\xe9 au lait", "caf\u00e9 au lait"});  // git's log re-encodes it
        // The project name itself holds a line break here, so git's answer cannot simply be split
        // into fields line by line.
        cases.push_back({"new\nline", "a name with a line break", "a name with a line break"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir_name);
        auto repo = dir / c.dir_name;
        fs::create_directories(repo);
        qor::test::git(repo, {"init", "-q", "-b", "trunk"});
        // git refuses a commit with an empty message unless --allow-empty-message is given, which
        // the first case needs.
        qor::test::git(repo, {"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", c.message});
        auto info = qor::git::collect_provenance(repo);
        EXPECT_EQ(info.project, c.dir_name);
        EXPECT_EQ(info.branch, "trunk");
        // The sha is checked against a separate rev-parse, so fields mixed up in the stamp's own
        // query would show.
        EXPECT_EQ(info.head_sha, qor::test::git(repo, {"rev-parse", "HEAD"}));
        EXPECT_EQ(info.head_subject, c.subject);
    }
}

}  // namespace
