// Data root, layout, atomic writes and the sync settings file.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include <qor/nukery.hpp>
#include "platform.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor::nukery;
using qor::test::DataRoot;
using qor::test::EnvGuard;
using qor::test::read_file;
using qor::test::TempDir;
using qor::test::write_file;

// The value keeps its ".." and forward slash, giving <dir>/a/b/../c. Comparing strings rather than
// paths catches a change of separator too. The directory made is a/c, because the system resolves
// ".." when the path is used.
TEST(DataRoot, QorHomeWinsAndIsCreatedUnchanged) {
    TempDir dir;
    std::string value = (dir / "a" / "b" / "..").string() + "/c";
    EnvGuard home("QOR_HOME", value);
    EXPECT_EQ(qor_home().string(), value);
    EXPECT_TRUE(fs::is_directory(dir / "a" / "c"));
}

// An empty QOR_HOME counts as unset, so the platform's data directory plus "qor" is used, and it
// is created just as an explicit root is.
TEST(DataRoot, EmptyQorHomeFallsBackToTheDefault) {
    TempDir dir;
    EnvGuard qor("QOR_HOME", "");
    EnvGuard base(qor::platform::kWindows ? "LOCALAPPDATA" : "XDG_DATA_HOME", dir.path().string());
    EXPECT_EQ(qor_home(), dir / "qor");
    EXPECT_TRUE(fs::is_directory(dir / "qor"));
}

#ifdef _WIN32
// The rule is tried in order: LOCALAPPDATA, then USERPROFILE with AppData\Local below it, then a
// fatal error. Each block takes away one more source. default_qor_home is called directly, so the
// result does not depend on qor_home's handling of QOR_HOME.
TEST(DataRoot, WindowsDefaultRule) {
    TempDir dir;
    EnvGuard qor("QOR_HOME", std::nullopt);
    EnvGuard profile("USERPROFILE", (dir / "profile").string());
    {
        EnvGuard local("LOCALAPPDATA", (dir / "local").string());
        EXPECT_EQ(default_qor_home(), dir / "local" / "qor");
    }
    {
        EnvGuard local("LOCALAPPDATA", "");
        EXPECT_EQ(default_qor_home(), dir / "profile" / "AppData" / "Local" / "qor");
    }
    // This guard lasts to the end of the test, so the block below, which sets the variable with a
    // raw call, has to clear it by hand before the USERPROFILE cases run.
    EnvGuard local("LOCALAPPDATA", std::nullopt);
    {
        // Not valid Unicode: an unpaired surrogate counts as unset.
        ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\bad\xD800"));
        EXPECT_EQ(default_qor_home(), dir / "profile" / "AppData" / "Local" / "qor");
        ::SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
    }
    {
        // Empty is treated differently here than for LOCALAPPDATA: an empty USERPROFILE is still a
        // value, and the result is a relative path. Only an absent one leads to the error below.
        EnvGuard empty("USERPROFILE", "");
        EXPECT_EQ(default_qor_home(), fs::path("AppData") / "Local" / "qor");
    }
    EnvGuard no_profile("USERPROFILE", std::nullopt);
    try {
        default_qor_home();
        FAIL() << "no error without LOCALAPPDATA and USERPROFILE";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found");
    }
}

#else
// XDG_DATA_HOME counts only when it is absolute. Relative and unset values both lead to
// .local/share/qor under HOME, and without HOME there is nothing left to fall back on.
TEST(DataRoot, LinuxDefaultRule) {
    TempDir dir;
    EnvGuard qor("QOR_HOME", std::nullopt);
    EnvGuard home("HOME", dir.path().string());
    {
        EnvGuard xdg("XDG_DATA_HOME", "relative/data");
        EXPECT_EQ(default_qor_home(), dir / ".local" / "share" / "qor");
    }
    {
        EnvGuard xdg("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(default_qor_home(), dir / ".local" / "share" / "qor");
    }
    EnvGuard xdg("XDG_DATA_HOME", std::nullopt);
    EnvGuard no_home("HOME", std::nullopt);
    try {
        default_qor_home();
        FAIL() << "no error without HOME";
    } catch (const FatalError& e) {
        EXPECT_STREQ(e.what(), "XDG_DATA_HOME or HOME must be set: environment variable not found");
    }
}

// A path is bytes here: one that is not UTF-8 is used as it is, never
// replaced by the next rule.
TEST(DataRoot, VariablesThatAreNotUtf8AreUsedByteForByte) {
    TempDir dir;
    // The bytes 0xFF and 0xFE never occur in UTF-8, so a detour through decoded text would change
    // or reject this path.
    const std::string bytes = dir.path().string() + "/q\xff\xfe";
    struct Case {
        // nullopt removes the variable for the case, which is not the same as setting it to an
        // empty string.
        std::optional<std::string> qor, xdg, home;
        std::string expected;
    };
    // Each row puts the odd bytes in the variable of a different rule, and the expected suffix
    // shows which rule answered: nothing, /qor or /.local/share/qor. In the first two rows HOME is
    // a good directory, so a wrong fallback would give another path instead of an error.
    const std::vector<Case> cases{
        {bytes, std::nullopt, dir.path().string(), bytes},
        {std::nullopt, bytes, dir.path().string(), bytes + "/qor"},
        {std::nullopt, std::nullopt, bytes, bytes + "/.local/share/qor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EnvGuard qor("QOR_HOME", c.qor);
        EnvGuard xdg("XDG_DATA_HOME", c.xdg);
        EnvGuard home("HOME", c.home);
        // native() gives the stored bytes without a conversion, so the comparison is exact.
        EXPECT_EQ(qor_home().native(), c.expected);
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
}

#endif

// When the root's own name is taken by a plain file, qor_home neither fails nor touches the file.
// An error comes only when something has to be created below a file, as in the next test.
TEST(DataRoot, PlainFileAsQorHomeIsReturnedAsIs) {
    TempDir dir;
    write_file(dir / "file", "x");
    EnvGuard home("QOR_HOME", (dir / "file").string());
    EXPECT_EQ(qor_home(), dir / "file");
    EXPECT_EQ(read_file(dir / "file"), "x");
}

TEST(DataRoot, UncreatableDirectoriesAreFatalWithTheirMessages) {
    TempDir dir;
    write_file(dir / "file", "x");
    {
        // Here the plain file is a parent of the wanted directory, so creating "sub" below it
        // fails. The message is a fixed prefix followed by the system's error text.
        EnvGuard home("QOR_HOME", (dir / "file" / "sub").string());
        try {
            qor_home();
            FAIL() << "no error";
        } catch (const FatalError& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to create QOR_HOME directory: Not a directory");
        }
    }
    EnvGuard home("QOR_HOME", dir.path().string());
    // The two files differ in where they stand. "nukery" is itself the last part of the wanted
    // path and is accepted like a plain file as root, while "psyches" is above "tracked", which
    // therefore cannot be made.
    write_file(dir / "psyches", "in the way");
    write_file(dir / "nukery", "a file is accepted");
    EXPECT_EQ(nukery_dir(), dir / "nukery");
    try {
        tracked_dir();
        FAIL() << "no error";
    } catch (const FatalError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to create psyche directory: Not a directory");
    }
}

TEST(Layout, PathsAndTheirSideEffects) {
    DataRoot root;
    auto tracked = root.path() / "psyches" / "tracked";
    // Asking for a path creates the base directory it hangs from but not the agent's own part:
    // "tracked" appears, "tracked/agents" does not.
    EXPECT_EQ(agent_info_path("pelk"), tracked / "agents" / "pelk" / "info.json");
    EXPECT_TRUE(fs::is_directory(tracked));
    EXPECT_FALSE(fs::exists(tracked / "agents"));
    EXPECT_FALSE(fs::exists(root.path() / "nukery"));

    // The legacy lookup creates "nukery", so the check that it does not exist has to come before
    // this call. The agent's directory below it is again left to the caller.
    EXPECT_EQ(legacy_agent_info_path("pelk"), root.path() / "nukery" / "pelk" / "info.json");
    EXPECT_TRUE(fs::is_directory(root.path() / "nukery"));
    EXPECT_FALSE(fs::exists(root.path() / "nukery" / "pelk"));

    EXPECT_EQ(seed_repo_dir(), tracked / "seed");
    EXPECT_EQ(worktree_dir(WorktreeKind::Project, "site"), tracked / "projects" / "site");
    EXPECT_EQ(worktree_dir(WorktreeKind::Agent, "pelk"), tracked / "agents" / "pelk");
    EXPECT_EQ(settings_path(), root.path() / "settings.json");
    // The prefix follows the kind, so a project and an agent of the same name get different
    // branches: "p-pelk" and "a-pelk".
    EXPECT_EQ(worktree_branch(WorktreeKind::Project, "site"), "p-site");
    EXPECT_EQ(worktree_branch(WorktreeKind::Agent, "pelk"), "a-pelk");
    EXPECT_EQ(kind_dir_name(WorktreeKind::Project), "projects");
    EXPECT_EQ(kind_dir_name(WorktreeKind::Agent), "agents");
}

TEST(Layout, DisplayPath) {
    EXPECT_EQ(display_path(R"(\\?\C:\Users\x\.qor)"), "C:/Users/x/.qor");
    EXPECT_EQ(display_path(R"(C:\a\b)"), "C:/a/b");
    EXPECT_EQ(display_path(R"(\\?\UNC\server\share\x)"), "UNC/server/share/x");
    // A name that is not valid Unicode: bytes on POSIX, an unpaired surrogate on Windows.
#ifdef _WIN32
    EXPECT_EQ(display_path(fs::path(L"/home/x/\xD800.qor")), "/home/x/\xEF\xBF\xBD.qor");
#else
    // The single byte 0xFF becomes U+FFFD, which is the three bytes EF BF BD in UTF-8. The rest of
    // the name is unchanged.
    EXPECT_EQ(display_path("/home/x/\xFF.qor"), "/home/x/\xEF\xBF\xBD.qor");
#endif
}

TEST(WriteAtomic, WritesReplacesAndReportsErrors) {
    TempDir dir;
    auto target = dir / "info.json";
    ASSERT_TRUE(write_atomic(target, "first"));
    EXPECT_EQ(read_file(target), "first");
    // A leftover at the temporary name must not block later writes. The count of one entry below
    // shows that it is gone as well, leaving only info.json.
    write_file(dir / "info.json.tmp", "stale leftover from an earlier failure");
    ASSERT_TRUE(write_atomic(target, "second"));
    EXPECT_EQ(read_file(target), "second");
    ASSERT_TRUE(write_atomic(target, ""));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // write_atomic does not create parent directories. The caller gets the system's error code,
    // and no part of the path appears.
    auto missing = write_atomic(dir / "no" / "info.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir / "no"));

    // A failure after the temporary file was written removes it again.
    fs::create_directories(dir / "in-the-way" / "entry");
    // The target is a directory with something in it, which a file cannot replace. The content can
    // be written to the temporary file, but the last step fails, so this reaches the clean-up
    // path.
    ASSERT_FALSE(write_atomic(dir / "in-the-way", "x"));
    EXPECT_FALSE(fs::exists(dir / "in-the-way.tmp"));
    EXPECT_TRUE(fs::is_directory(dir / "in-the-way" / "entry"));

    // Any final name works, also one that is no text.
    TempDir odd;
    // 0xE9 followed by a dot is not valid UTF-8. The name gets a directory of its own so that the
    // count of entries below sees just this write.
    fs::path latin1 = odd / "caf\xe9.json";
    ASSERT_TRUE(write_atomic(latin1, "bytes"));
    EXPECT_EQ(read_file(latin1), "bytes");
    EXPECT_EQ(std::distance(fs::directory_iterator(odd.path()), fs::directory_iterator()), 1);
}

// The files the tool replaces through a temporary sibling, each with a link
// to a file outside planted at the name older versions wrote through, and at
// a second name that links to nothing: nothing outside is written or made.
TEST(WriteAtomic, ALinkAtATemporaryNameIsNeverWrittenThrough) {
    QOR_SKIP_WITHOUT_SYMBOLIC_LINKS();
    for (const char* name : {"info.json", "attributes", "nuk-sync.json", "nuk-gc-rest", "nuk-move"}) {
        SCOPED_TRACE(name);
        TempDir dir, outside;
        write_file(outside / "kept", "outside\n");
        // A write that opened the temporary name without care would follow this link and overwrite
        // "kept" outside the directory.
        fs::create_symlink(outside / "kept", dir / (std::string(name) + ".tmp"));
        auto before = qor::test::tree_of(outside.path());
        ASSERT_TRUE(write_atomic(dir / name, "new content"));
        EXPECT_EQ(read_file(dir / name), "new content");
        EXPECT_FALSE(fs::is_symlink(dir / name));
        EXPECT_EQ(qor::test::tree_of(outside.path()), before);
        // Comparing the whole tree shows three things at once: the new content is there, the
        // planted link is gone, and no other temporary name remains. The extra parentheses keep
        // the macro from splitting the braces at their comma.
        EXPECT_EQ(qor::test::tree_of(dir.path()), (std::map<std::string, std::string>{{name, "new content"}}))
            << "no temporary file or link is left";
    }
    // Exclusive creation is what keeps a link at the temporary name harmless.
    TempDir dir, outside;
    write_file(outside / "kept", "outside\n");
    fs::create_symlink(outside / "kept", dir / "to-a-file");
    // The link to nothing matters as much as the other one: a plain create would follow it and
    // make "made" outside. Exclusive creation finds the name taken by the link itself and reports
    // file_exists in both cases.
    fs::create_symlink(outside / "made", dir / "to-nothing");
    for (const char* link : {"to-a-file", "to-nothing"}) {
        SCOPED_TRACE(link);
        EXPECT_EQ(qor::platform::write_file(dir / link, "x", qor::platform::Create::Exclusive),
                  std::errc::file_exists);
    }
    EXPECT_EQ(qor::test::tree_of(outside.path()), (std::map<std::string, std::string>{{"kept", "outside\n"}}));
}

TEST(RemoveTree, LinksGoThemselvesAndWhatTheyPointAtStays) {
    QOR_SKIP_WITHOUT_SYMBOLIC_LINKS();
    TempDir dir, outside;
    fs::create_directories(outside / "sub");
    write_file(outside / "sub" / "file", "outside\n");
    auto before = qor::test::tree_of(outside.path());
    fs::create_directories(dir / "tree" / "deep");
    write_file(dir / "tree" / "deep" / "mine", "mine\n");
    // A link to a directory is the risky entry: a removal that took it for a directory would
    // descend into it and delete what is outside.
    fs::create_directory_symlink(outside.path(), dir / "tree" / "deep" / "to-dir");
    fs::create_symlink(outside / "sub" / "file", dir / "tree" / "to-file");
    fs::create_directory_symlink(outside / "sub", dir / "top-link");

    std::error_code ec;
    // The count is of removed entries. A link given as the top of the tree counts as one, and the
    // directory behind it is not entered.
    EXPECT_EQ(qor::platform::remove_tree(dir / "top-link", ec), 1u);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(qor::test::tree_of(outside.path()), before);
    // The five entries are tree, deep, mine, to-dir and to-file. A higher count would mean that
    // the removal had gone through a link.
    EXPECT_EQ(qor::platform::remove_tree(dir / "tree", ec), 5u);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(qor::test::tree_of(outside.path()), before);
    EXPECT_EQ(qor::platform::remove_tree(dir / "tree", ec), 0u) << "nothing there is no error";
    EXPECT_FALSE(ec);
}

// A directory held open lists what it holds with each entry's kind, the
// same on every listing, and reads the regular files in it and below it; a
// directory, a link or a file past the cap is refused.
TEST(Directory, ListsWhatItHoldsAndReadsOnlyRegularFilesBelowTheCap) {
    using Kind = qor::platform::Directory::Kind;
    TempDir dir;
    write_file(dir / "HEAD", "ref: refs/heads/a-pelk\n");
    fs::create_directories(dir / "refs" / "worktree");
    write_file(dir / "refs" / "worktree" / "x", "deep\n");
    auto open = qor::platform::Directory::open(dir.path());
    ASSERT_TRUE(open);
    // Collecting into a map makes the comparison independent of the order in which the system
    // lists entries. A failed listing is recorded as a test failure and then treated as empty.
    auto listing = [&] {
        std::map<std::string, Kind> kinds;
        auto listed = open->list();
        EXPECT_TRUE(listed);
        for (const auto& entry : listed.value_or(std::vector<qor::platform::Directory::Entry>{})) {
            kinds[entry.name] = entry.kind;
        }
        return kinds;
    };
    const std::map<std::string, Kind> expected{{"HEAD", Kind::Regular}, {"refs", Kind::Directory}};
    EXPECT_EQ(listing(), expected);
    // The second call uses the same open directory, so a read position left at the end by the
    // first listing would show up here as an empty map. Only direct children are expected: "x"
    // under refs/worktree is not among them.
    EXPECT_EQ(listing(), expected);
    // The third argument is what the caller believes the kind to be. The outcome is the same with
    // and without that knowledge. The file has 23 bytes, so a cap of 100 lets it through and a cap
    // of 5 refuses it instead of cutting it short.
    for (Kind said : {Kind::Unknown, Kind::Regular}) {
        EXPECT_EQ(open->read("HEAD", 100, said).value_or("?"), "ref: refs/heads/a-pelk\n");
        EXPECT_EQ(open->read("HEAD", 5, said).error(), std::errc::file_too_large);
    }
    EXPECT_EQ(open->read("refs/worktree/x", 100).value_or("?"), "deep\n");
    EXPECT_EQ(open->read("missing", 100).error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(open->read("refs", 100).error(), std::errc::invalid_argument);
    EXPECT_EQ(open->kind_of("refs"), Kind::Directory);
    EXPECT_EQ(open->kind_of("HEAD"), Kind::Regular);
    EXPECT_FALSE(qor::platform::Directory::open(dir / "HEAD"));
    EXPECT_FALSE(qor::platform::Directory::open(dir / "missing"));
}

#ifndef _WIN32
// A link is read through only when asked; a FIFO never is, and nothing
// waits for its writer.
TEST(Directory, ALinkIsFollowedOnlyWhenAskedAndAFifoNeverRead) {
    TempDir dir, outside;
    write_file(outside / "kept", "outside\n");
    fs::create_symlink(outside / "kept", dir / "link");
    // A plain open of a FIFO for reading blocks until someone opens it for writing. Nobody does
    // here, so a read that waited would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto open = qor::platform::Directory::open(dir.path());
    ASSERT_TRUE(open);
    auto listed = open->list();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
    // The link is reported as what it is, not as the regular file it points to, so both entries
    // are Other.
    for (const auto& entry : *listed) EXPECT_EQ(entry.kind, qor::platform::Directory::Kind::Other) << entry.name;
    using Links = qor::platform::Directory::Links;
    EXPECT_EQ(open->read("link", 100).value_or("?"), "outside\n") << "as a read by path";
    // The kind is passed as Unknown, so the refusal comes from Links::Refuse alone and not from
    // what the caller said about the entry.
    EXPECT_EQ(open->read("link", 100, qor::platform::Directory::Kind::Unknown, Links::Refuse).error(),
              std::errc::invalid_argument);
    EXPECT_EQ(open->read("fifo", 100).error(), std::errc::invalid_argument);
    EXPECT_EQ(open->kind_of("link"), qor::platform::Directory::Kind::Other);
    EXPECT_EQ(open->kind_of("missing"), qor::platform::Directory::Kind::Unknown);
}
#endif

// The exact text of a saved default record: two spaces of indent, the members in this order, unset
// values written as null, and no newline at the end. Several tests compare whole files with it, so
// a change to the format has to be made here too.
constexpr std::string_view kDefaultFile = R"({
  "sync": {
    "state": "unset",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  }
})";

TEST(SyncSettings, DefaultRecordSavesToTheExactFile) {
    DataRoot root;
    // Loading without a file gives the defaults and does not create the file; only a save does.
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    EXPECT_FALSE(fs::exists(settings_path()));
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read_file(settings_path()), kDefaultFile);
}

// The values are picked for what could get lost on the way: a non-ASCII letter, quotes and a
// newline that need escaping, the largest 32-bit count, and an empty string that must not come
// back as null.
TEST(SyncSettings, FullRecordRoundTrips) {
    DataRoot root;
    SyncSettings s;
    s.state = SyncState::RemindLater;
    s.remote_url = "ssh://h\u00e9/r\"x\".git";
    s.last_prompted_ts = "2026-03-01T08:30:00Z";
    s.remind_after_ts = "";
    s.acked_ts = "2026-03-02T08:30:00Z";
    s.consecutive_failures = 4294967295u;
    s.recovered_aborts = 7;
    s.last_failure_ts = "2026-03-03T08:30:00Z";
    s.last_failure_reason = "nonzero: line one\nline two";
    s.next_retry_after_ts = "2026-03-04T08:30:00Z";
    ASSERT_TRUE(save_sync_settings(s));
    EXPECT_EQ(load_sync_settings(), s);
    // Non-ASCII stays UTF-8 in the file.
    EXPECT_NE(read_file(settings_path()).find("h\u00e9"), std::string::npos);
}

// Whatever the file holds, load gives the record or the whole default one,
// and sync_settings_problem names the file and what keeps it from being
// read; no exception leaves either.
TEST(SyncSettings, LoadFallsBackToTheWholeDefaultRecord) {
    DataRoot root;
    SyncSettings enabled;
    enabled.state = SyncState::Enabled;
    struct Case {
        const char* content;
        SyncSettings expected;
        const char* problem;  // a part of the sentence; nullptr when there is none
    };
    // A record is taken whole or not at all: a valid "enabled" beside a count of -1 still loads as
    // the default. Absent members take their defaults and unknown ones are ignored. A count must
    // be written as an integer from 0 to 4294967295, so 1.0 and 1e2 are refused although their
    // values are whole. Lines and columns start at 1: in the second line of the trailing comma
    // case, the closing brace after the comma is character 31.
    const Case cases[] = {
        {"{}", {}, nullptr},
        {R"({"other": 1})", {}, nullptr},
        {"[1, 2]", {}, " holds array; expected a JSON object"},
        {"not json", {}, " is not valid JSON (line 1, column 2); expected a JSON object"},
        {"{\n  \"sync\": {\"state\": \"enabled\",}\n}", {}, " is not valid JSON (line 2, column 31); expected a JSON object"},
        {R"({"sync": 1e400})", {}, " is not valid JSON (number overflow parsing '1e400'); expected a JSON object"},
        {"\xFF{}", {}, " is not UTF-8 text; expected a JSON object"},
        {R"({"sync": null})", {}, ": \"sync\" is null; expected an object"},
        {R"({"sync": "enabled"})", {}, ": \"sync\" is \"enabled\"; expected an object"},
        {R"({"sync": {"state": "enabled"}})", enabled, nullptr},
        {R"({"sync": {"state": "enabled", "extra": [1]}})", enabled, nullptr},
        {R"({"sync": {"state": "enabled", "last_failure_reason": null}})", enabled, nullptr},
        {R"({"sync": {"state": "on"}})", {}, ": sync.state is \"on\"; expected one of "},
        {R"({"sync": {"state": null}})", {}, ": sync.state is null; expected one of "},
        {R"({"sync": {"state": "enabled", "consecutive_failures": -1}})", {}, ": sync.consecutive_failures is -1;"},
        {R"({"sync": {"state": "enabled", "consecutive_failures": 4294967296}})", {},
         ": sync.consecutive_failures is 4294967296;"},
        {R"({"sync": {"state": "enabled", "consecutive_failures": 1.0}})", {}, ": sync.consecutive_failures is 1.0;"},
        {R"({"sync": {"state": "enabled", "consecutive_failures": 1e2}})", {}, ": sync.consecutive_failures is 100.0;"},
        {R"({"sync": {"state": "enabled", "remote_url": 5}})", {}, ": sync.remote_url is 5; expected a string or null"},
        {R"({"sync": {"state": "enabled", "acked_ts": false}})", {}, ": sync.acked_ts is false;"},
        // Numbers no double holds, in a member of the tool's or of anybody's.
        {R"({"theme": 1e400, "sync": {"state": "enabled"}})", {}, "number overflow parsing '1e400'"},
        {R"({"sync": {"state": "enabled", "consecutive_failures": -1e400}})", {}, "number overflow parsing '-1e400'"},
        {R"({"sync": {"state": "enabled", "remote_url": 1e999999}})", {}, "number overflow parsing '1e999999'"},
        // Text that is not Unicode, as raw bytes or as an escape.
        {"{\"sync\": {\"state\": \"enabled\", \"remote_url\": \"\xC3\"}}", {}, " is not UTF-8 text"},
        {R"({"sync": {"state": "enabled"}, "name": "\ud800"})", {}, " is not valid JSON ("},
    };
    std::string shown = display_path(settings_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(settings_path(), c.content);
        EXPECT_EQ(load_sync_settings(), c.expected);
        auto problem = sync_settings_problem();
        if (c.problem == nullptr) {
            EXPECT_EQ(problem, std::nullopt);
        } else {
            ASSERT_TRUE(problem.has_value());
            // rfind with start 0 can match only at the front, so this checks that the sentence
            // begins with the file's display path.
            EXPECT_EQ(problem->rfind(shown, 0), 0u) << *problem;
            EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
        }
        EXPECT_EQ(read_file(settings_path()), c.content) << "load must not write";
    }
    // The largest accepted count, one below the 4294967296 refused in the table. It also loads
    // without a "state" member.
    write_file(settings_path(), R"({"sync": {"consecutive_failures": 4294967295}})");
    EXPECT_EQ(load_sync_settings().consecutive_failures, 4294967295u);
}

TEST(SyncSettings, SaveKeepsOtherMembersInTheirOrder) {
    DataRoot root;
    SyncSettings s;
    s.state = SyncState::Enabled;

    // "sync" stands between two foreign members to show that it is replaced in place. Its object
    // is replaced whole, so "extra" inside it does not survive, while "b" and "a" do.
    write_file(settings_path(), R"({"b": 1, "sync": {"state": "declined", "extra": 1}, "a": [true]})");
    ASSERT_TRUE(save_sync_settings(s));
    // ordered_json keeps the order of the file. The plain json type sorts its keys and would give
    // a, b, sync whatever the save had written.
    auto doc = nlohmann::ordered_json::parse(read_file(settings_path()));
    std::vector<std::string> keys;
    for (auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "sync", "a"}));
    EXPECT_FALSE(doc["sync"].contains("extra"));
    EXPECT_EQ(doc["sync"]["state"], "enabled");

    write_file(settings_path(), R"({"z": {}})");
    ASSERT_TRUE(save_sync_settings(s));
    // The first 18 characters end inside the key "sync", which is enough to show that a new member
    // goes after the existing ones.
    EXPECT_EQ(read_file(settings_path()).substr(0, 18), "{\n  \"z\": {},\n  \"sy");

    // An array, broken text and a bare string have no members to keep, so a save succeeds and
    // writes a fresh file in their place.
    for (const char* broken : {"[1]", "{oops", "\"text\""}) {
        write_file(settings_path(), broken);
        ASSERT_TRUE(save_sync_settings(SyncSettings{}));
        EXPECT_EQ(read_file(settings_path()), kDefaultFile) << broken;
    }
}

TEST(SyncSettings, SaveThroughASymbolicLinkReplacesTheTarget) {
    QOR_SKIP_WITHOUT_SYMBOLIC_LINKS();
    DataRoot root;
    TempDir elsewhere;
    // The member in the target shows that the save also reads through the link: it is merged with
    // the new record rather than dropped.
    write_file(elsewhere / "real.json", R"({"keep": 1})");
    fs::create_symlink(elsewhere / "real.json", settings_path());
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_TRUE(fs::is_symlink(settings_path()));
    auto doc = nlohmann::ordered_json::parse(read_file(elsewhere / "real.json"));
    EXPECT_EQ(doc["keep"], 1);
    EXPECT_TRUE(doc.contains("sync"));
}

TEST(SyncSettings, SaveThroughADanglingLinkCreatesItsTarget) {
    QOR_SKIP_WITHOUT_SYMBOLIC_LINKS();
    DataRoot root;
    TempDir elsewhere;
    // A chain of two links: settings.json points to a relative name, which is resolved against the
    // link's own directory, and that one points to an absolute path where no file exists yet. The
    // save has to follow both, keep both and create the file at the end.
    fs::create_symlink("elsewhere-relative.json", settings_path());
    fs::create_symlink(elsewhere / "real.json", root.path() / "elsewhere-relative.json");
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_TRUE(fs::is_symlink(settings_path()));
    EXPECT_TRUE(fs::is_symlink(root.path() / "elsewhere-relative.json"));
    EXPECT_EQ(read_file(elsewhere / "real.json"), std::string(kDefaultFile));

    fs::remove(settings_path());
    fs::create_symlink("loop.json", settings_path());
    // The two links now point at each other, so there is no final target. The save must give up
    // with an error instead of following them forever or replacing one of them.
    fs::create_symlink("settings.json", settings_path().parent_path() / "loop.json");
    EXPECT_FALSE(save_sync_settings(SyncSettings{}));
    EXPECT_TRUE(fs::is_symlink(settings_path())) << "a loop of links is left as it is";
}

// Owner, mode and directory permissions of POSIX files.
#ifndef _WIN32
// The data root and the records it starts holding are the owner's alone,
// whatever the umask; a file that was there keeps the mode it had.
TEST(DataRoot, ANewRootAndNewRecordsAreTheOwnersAloneAndOldFilesKeepTheirMode) {
    TempDir dir;
    // With this umask, ordinary creation would give 0755 and 0644, so the narrower modes checked
    // below can come only from the code under test. The mask belongs to the whole process and is
    // put back before the checks.
    auto old_mask = ::umask(022);
    EnvGuard home("QOR_HOME", (dir / "new" / "root").string());
    fs::path root = qor_home();
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    ASSERT_TRUE(write_atomic(root / "record.json", "{}"));
    write_file(root / "shared.json", "{}");
    ::chmod((root / "shared.json").c_str(), 0644);
    ASSERT_TRUE(write_atomic(root / "shared.json", "{\"x\": 1}"));
    ::umask(old_mask);
    // A failed stat gives 0, which matches none of the expected modes, so a missing file fails the
    // check.
    auto mode = [](const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
    };
    EXPECT_EQ(mode(root), 0700u);
    EXPECT_EQ(mode(settings_path()), 0600u);
    EXPECT_EQ(mode(root / "record.json"), 0600u);
    EXPECT_EQ(mode(root / "shared.json"), 0644u);
    EXPECT_EQ(read_file(root / "shared.json"), "{\"x\": 1}");
    // The parent is made with the ordinary default: 0777 without the bits of umask 022 is 0755.
    EXPECT_EQ(mode(dir / "new"), 0755u) << "only the root itself is narrowed";
}

TEST(SyncSettings, SaveKeepsModeAndOwner) {
    DataRoot root;
    write_file(settings_path(), "{}");
    ::chmod(settings_path().c_str(), 0640);
    // Only a privileged process may give a file to another owner, so the owner is checked just for
    // root. There a replacement file would belong to user 0 unless the save carried the old owner
    // over.
    bool root_user = ::geteuid() == 0;
    if (root_user) {
        ASSERT_EQ(::chown(settings_path().c_str(), 4321, 4321), 0);
    }
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    struct stat info {};
    ASSERT_EQ(::stat(settings_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (root_user) {
        EXPECT_EQ(info.st_uid, 4321u);
        EXPECT_EQ(info.st_gid, 4321u);
    }
}

TEST(SyncSettings, FailedSaveLeavesTheOldFileByteForByte) {
    DataRoot root;
    // The compact spacing differs from what a save writes, so even a rewrite with the same values
    // would be noticed.
    std::string old = R"({"other": "kept", "sync": {"state": "enabled"}})";
    write_file(settings_path(), old);
    // Without write permission on the directory, no temporary file can be created in it and no
    // name replaced. Reading and entering stay open to others, so the unprivileged child can still
    // reach the file.
    fs::permissions(root.path(), fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // root ignores directory permissions: save as an unprivileged user.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0) {
            passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 ||
                ::setuid(nobody->pw_uid) != 0) {
                ::_exit(3);
            }
        }
        ::_exit(save_sync_settings(SyncSettings{}) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The permissions come back before the first assertion, because a failing ASSERT leaves the
    // test at once and the directory could then not be emptied.
    fs::permissions(root.path(), fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the save must report the failure";
    EXPECT_EQ(read_file(settings_path()), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
}

#endif

TEST(SyncSettings, ReaderNeverSeesAPartialFileDuring1000Saves) {
    DataRoot root;
    // The first save happens before the reader starts, so there is a file to read from the
    // beginning and a missing one counts as an error.
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    std::atomic<bool> stop{false};
    std::atomic<bool> partial{false};
    std::thread reader([&] {
        int reads = 0;
        // The reader goes on for at least 100 reads, even if the saves finish before it has been
        // scheduled often.
        while (!stop || reads < 100) {
            // Read as the tool reads it (on Windows a reader that does not
            // share the name for deletion holds up the replacement).
            std::string text = read_whole_file(settings_path()).value_or("");
            // With exceptions off, broken text gives a discarded value, which is not an object. A
            // failed read arrives as empty text and counts as partial in the same way. An
            // exception leaving this thread would end the whole process.
            auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
            if (!doc.is_object()) partial = true;
            ++reads;
            // Wine replaces a file only while no one has it open, whatever
            // the sharing: a reader that reopens it at once, over and over,
            // would hold a save off past its second of retries.
            if (qor::test::under_wine()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    SyncSettings s;
    s.state = SyncState::Enabled;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        s.consecutive_failures = i;
        // The length runs from 0 to 96 and starts again, so the file both grows and shrinks.
        // Overwriting in place would then leave cut or trailing text for the reader to meet.
        s.last_failure_reason = std::string(i % 97, 'r');
        // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been
        // joined, which terminates the program.
        EXPECT_TRUE(save_sync_settings(s)) << i;
    }
    stop = true;
    reader.join();
    EXPECT_FALSE(partial) << "the reader met a file that is not a JSON object";
    // The last save wins: the count is 999 and the reason has 999 % 97 = 29 letters.
    EXPECT_EQ(load_sync_settings(), s);
}

}  // namespace
