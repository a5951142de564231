// The tracked directory against the real git: seed repository, worktrees
// with repair and salvage, and the payload commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <ctime>
#include <thread>

#include <qor/agent.hpp>
#include <qor/nukery.hpp>
#include <qor/tracked/tracked.hpp>
#include "support.hpp"
#include "tracked/gitdir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor::tracked;
using qor::agent::commit_agent_files;
using qor::agent::commit_agent_payload;
using qor::agent::ensure_agent_worktree;
using namespace qor::nukery;
using qor::test::git;
using qor::test::read_file;
using qor::test::StderrCapture;
using qor::test::write_file;

// The seed commit: no parent, the empty tree, fixed identity, dates and message.
constexpr const char* kSeedCommit = "7e10a06f22b25ba4b4cb6ddf79e474a056fb5c04";

// Exit status is the answer here: --verify with -q makes rev-parse fail quietly when main does not
// resolve, and try_git then holds no value. It also yields false when the directory is no
// repository at all, so it can be asked after a bootstrap that was cut short.
bool gitdir_has_main(const fs::path& seed) {
    return qor::test::try_git(seed, {"rev-parse", "--verify", "-q", "main"}).has_value();
}

// Lists everything under dir as relative paths, sorted because directory iteration has no defined
// order. Only the entry ".git" itself is dropped: in a linked worktree that is a single file, so
// nothing else of git's shows up, while a ".git" directory would still contribute its contents as
// ".git/...".
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // The generic form uses forward slashes on every platform, so one expected list such as
        // "logs/a.log" serves Windows too.
        auto rel = fs::relative(entry.path(), dir).generic_string();
        if (rel != ".git") names.push_back(rel);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Builds the seed twice under two separate data roots. The same commit id both times shows that
// neither the place nor the moment of creation enters the commit.
TEST(Seed, SameCommitEverywhereAndItsSettings) {
    for (int i = 0; i < 2; ++i) {
        qor::test::DataRoot root;
        auto seed = ensure_seed_repo();
        ASSERT_TRUE(seed) << seed.error().message();
        // A commit id is a hash over the tree, the parents, both identities, both dates and the
        // message. A change to any of them in the bootstrap shows up here as a different id, and
        // the constant has to change with it.
        EXPECT_EQ(git(*seed, {"rev-parse", "main"}), kSeedCommit);
        EXPECT_EQ(git(*seed, {"symbolic-ref", "HEAD"}), "refs/heads/main");
        // With "never", git's own gc does not prune the entry of a worktree whose directory is
        // missing, so the entry is still there when the worktree is provisioned again.
        EXPECT_EQ(git(*seed, {"config", "gc.worktreePruneExpire"}), "never");
        EXPECT_EQ(git(*seed, {"config", "core.autocrlf"}), "false");
        EXPECT_EQ(git(*seed, {"config", "core.eol"}), "lf");
        EXPECT_EQ(git(*seed, {"rev-parse", "--is-bare-repository"}), "true");
        // The expected text starts with a bar because %P, the list of parents, is empty for a root
        // commit. The date fields are both checked, as git would otherwise take the committer date
        // from the clock.
        EXPECT_EQ(git(*seed, {"log", "-1", "--format=%P|%T|%an|%ae|%aI|%cn|%cI|%s", "main"}),
                  "|4b825dc642cb6eb9a060e54bf8d69288fbee4904|qor-bootstrap|qor-bootstrap@localhost|"
                  "1970-01-01T00:00:00+00:00|qor-bootstrap|1970-01-01T00:00:00+00:00|"
                  "init: tracked seed");

        EXPECT_EQ(qor::test::run({qor::test::real_git(), "-C", seed->string(), "fsck", "--strict"}).code, 0);

        // A complete repository is recognised without running git.
        qor::test::LoggingGit logging;
        auto again = ensure_seed_repo();
        ASSERT_TRUE(again);
        // The repeat has to return the same path as the first call, not merely succeed, and the
        // log compared next covers this one call because it is started only after the checks above
        // have run git themselves.
        EXPECT_EQ(*again, *seed);
        EXPECT_EQ(logging.calls(), std::vector<std::string>{});
    }
}

// The capture is opened outside the loop, so the text compared at the end covers three failing
// calls and must hold the warning exactly once. The error value is still returned by each of the
// three.
TEST(Seed, WithoutGit) {
    qor::test::DataRoot root;
    StderrCapture capture;
    {
        qor::test::NoGitOnPath no_git;
        for (int i = 0; i < 3; ++i) {
            auto seed = ensure_seed_repo();
            ASSERT_FALSE(seed);
            EXPECT_EQ(seed.error().kind, TrackedErrorKind::GitUnavailable);
        }
        // Nothing half made is left behind.
        EXPECT_FALSE(fs::exists(seed_repo_dir()));
        // The lock file outlives the call that took it. An empty lock file is therefore the normal
        // state after a failure, while a ".seed-build-..." directory or a seed directory would be
        // a leftover.
        EXPECT_EQ(entries(tracked_dir()), (std::vector<std::string>{".locks", ".locks/seed.lock"}));
    }
    EXPECT_EQ(capture.text(),
              "WARNING: git unavailable \u2014 tracked-dir not versioned (git is not on PATH or cannot be "
              "started)\n");
    // The guard that hid git ended with its block, so this call can create the seed. It has to
    // come before the next guard, which then shows that the finished repository is enough by
    // itself.
    ASSERT_TRUE(ensure_seed_repo());
    qor::test::NoGitOnPath no_git;
    EXPECT_TRUE(ensure_seed_repo()) << "an existing repository needs no git";
}

// Covers two shapes of leftover: a bare repository that has no main yet, and a seed directory that
// exists but is empty. Each comes with the build directory of another run beside it.
TEST(Seed, InterruptedCreationIsCompletedByTheNextCall) {
    qor::test::DataRoot root;
    // What a run killed after "init" left, and an empty directory of another.
    git(root.path(), {"init", "-q", "--bare", seed_repo_dir().string()});
    // A build directory of another run next to the half made seed must not stop this call from
    // completing it.
    fs::create_directories(tracked_dir() / ".seed-build-1-2" / "objects");
    auto seed = ensure_seed_repo();
    ASSERT_TRUE(seed) << seed.error().message();
    EXPECT_EQ(git(*seed, {"rev-parse", "main"}), kSeedCommit);
    EXPECT_EQ(git(*seed, {"config", "gc.worktreePruneExpire"}), "never");
    EXPECT_EQ(qor::test::run({qor::test::real_git(), "-C", seed->string(), "fsck"}).code, 0);
    // The completed repository is put to use: adding a worktree needs main to resolve, so this
    // fails if only the settings had been filled in.
    ASSERT_TRUE(ensure_agent_worktree("pelk"));

    // A directory in the way without files is taken over; the leftover of a
    // killed creation is cleared.
    qor::test::DataRoot other;
    // From here the path functions answer for the second root, so this is a new start and not a
    // continuation of the repository above. Creating the path leaves a seed directory with no
    // files in it.
    fs::create_directories(seed_repo_dir());
    fs::create_directories(tracked_dir() / ".seed-build-1-2" / "objects");
    ASSERT_TRUE(ensure_seed_repo());
    EXPECT_EQ(git(seed_repo_dir(), {"rev-parse", "main"}), kSeedCommit);
    EXPECT_FALSE(fs::exists(tracked_dir() / ".seed-build-1-2"));
}

// Eight processes race for one seed, and four of them for each agent. Each agent has a log and a
// notes file from before its worktree existed, which must end up once on its branch whichever
// process gets there first.
TEST(Seed, ConcurrentFirstRunsAllSucceedAndLoseNothing) {
    qor::test::DataRoot root;
    const std::vector<std::string> agents{"pelk", "rune"};
    for (const auto& agent : agents) {
        // These files lie directly in the tracked directory, named after the agent. The checks
        // below find them on the branch as daemon.log and live_context.md.
        write_file(tracked_dir() / (agent + ".log"), agent + " log\n");
        write_file(tracked_dir() / (agent + ".md"), agent + " notes\n");
    }
    // Starting at -1 makes a run that never stored its exit code differ from success. The vector
    // keeps its size while the threads run, since each of them writes its own element without a
    // lock.
    std::vector<int> codes(8, -1);
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs; everything else is shared by reference and outlives the threads, which are joined
        // below.
        runs.emplace_back([&, i] {
            codes[i] = qor::test::run({NUK_BIN, "worktree", "--agent", agents[i % 2]}).code;
        });
    }
    for (auto& run : runs) run.join();
    EXPECT_EQ(codes, std::vector<int>(codes.size(), 0));
    fs::path seed = seed_repo_dir();
    EXPECT_EQ(git(seed, {"rev-parse", "main"}), kSeedCommit);
    EXPECT_EQ(qor::test::run({qor::test::real_git(), "-C", seed.string(), "fsck"}).code, 0);
    for (const auto& agent : agents) {
        EXPECT_EQ(git(seed, {"show", "a-" + agent + ":daemon.log"}), agent + " log");
        EXPECT_EQ(git(seed, {"show", "a-" + agent + ":live_context.md"}), agent + " notes");
        // Two commits are the seed commit and one migration. If a second of the four runs had
        // migrated the same files again, the count would be 3.
        EXPECT_EQ(git(seed, {"rev-list", "--count", "a-" + agent}), "2") << "one migration commit";
        EXPECT_FALSE(fs::exists(tracked_dir() / (agent + ".log")));
    }
}

// The data root is a relative path that begins with two dashes. A git init that took it as its
// --template option would have no directory argument left and would create a repository in the
// current directory, which the check for a HEAD file there would catch.
TEST(Seed, PathsAreNeverReadAsOptions) {
    if (qor::test::under_wine()) {
        GTEST_SKIP() << "a relative Windows path reaches the Linux git behind the Wine shim with its backslashes";
    }
    qor::test::TempDir dir;
    // QOR_HOME relative to the current directory, and shaped like an option.
    auto previous = fs::current_path();
    fs::current_path(dir.path());
    auto ran = qor::test::run({NUK_BIN, "worktree", "--agent", "pelk"}, std::nullopt, {{"QOR_HOME", "--template=x"}});
    // The current directory belongs to the whole test process. It is put back before any check, so
    // that later tests do not inherit it and the temporary directory is not in use when it is
    // removed.
    fs::current_path(previous);
    EXPECT_EQ(ran.code, 0) << ran.err;
    fs::path seed = dir / "--template=x" / "psyches" / "tracked" / "seed";
    EXPECT_EQ(git(seed, {"rev-parse", "main"}), kSeedCommit);
    EXPECT_FALSE(fs::exists(dir / "HEAD")) << "no repository in the current directory";
    EXPECT_EQ(git(seed.parent_path() / "agents" / "pelk", {"rev-parse", "--abbrev-ref", "HEAD"}), "a-pelk");
}

// Walks through a first provisioning of an agent and of a project, then a repeated call for the
// agent. A new branch starts at the seed commit, and the seed has no remote until one is
// configured.
TEST(Worktree, FirstAndLaterProvisioning) {
    qor::test::DataRoot root;
    auto w = ensure_agent_worktree("pelk");
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w, tracked_dir() / "agents" / "pelk");
    EXPECT_EQ(git(*w, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-pelk");
    EXPECT_EQ(git(*w, {"rev-parse", "HEAD"}), kSeedCommit);
    EXPECT_EQ(git(*w, {"remote"}), "");

    // Both kinds share one seed and differ in the branch prefix, "a-" for agents and "p-" for
    // projects, so an agent and a project with the same id do not meet on one branch.
    auto project = ensure_worktree(WorktreeKind::Project, "site");
    ASSERT_TRUE(project);
    EXPECT_EQ(git(*project, {"rev-parse", "--abbrev-ref", "HEAD"}), "p-site");

    // A complete worktree is recognised without running git.
    qor::test::LoggingGit logging;
    auto again = ensure_agent_worktree("pelk");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *w);
    EXPECT_EQ(logging.calls(), std::vector<std::string>{});
}

TEST(Refs, ABranchIsReadLooseOrPackedAndAsItIsNow) {
    qor::test::DataRoot root;
    ASSERT_TRUE(ensure_agent_worktree("pelk"));
    ASSERT_TRUE(ensure_agent_worktree("tak"));
    fs::path seed = seed_repo_dir();
    // A ref that cannot be found becomes the word "none", so a missing branch and a wrong commit
    // both fail as a readable string comparison.
    auto tip = [&](const char* ref) { return ref_commit(seed, ref).value_or("none"); };
    EXPECT_EQ(tip("refs/heads/a-pelk"), kSeedCommit);
    // pack-refs --all moves the refs into the single packed-refs file and removes their loose
    // files, so the next read has only the packed line to go by.
    git(seed, {"pack-refs", "--all"});
    EXPECT_EQ(tip("refs/heads/a-pelk"), kSeedCommit);
    EXPECT_EQ(tip("refs/heads/a-none"), "none");
    // Every change git packs is read as it is now, however many reads of
    // the file came before; a loose ref goes before its packed line.
    for (int i = 0; i < 3; ++i) {
        // Each round makes a parentless commit on the empty tree. The message is the round's
        // number, 0, 1 or 2, so the rounds have different ids and a value remembered from an
        // earlier round cannot pass for the current one.
        std::string commit = git(seed, {"commit-tree", "-m", std::to_string(i), "4b825dc642cb6eb9a060e54bf8d69288fbee4904"});
        git(seed, {"update-ref", "refs/heads/a-tak", commit});
        EXPECT_EQ(tip("refs/heads/a-tak"), commit);
        git(seed, {"pack-refs", "--all"});
        EXPECT_EQ(tip("refs/heads/a-tak"), commit);
        // Packing rewrites the file as a whole. The branch that was not touched is read again to
        // show that its line is still found after each rewrite.
        EXPECT_EQ(tip("refs/heads/a-pelk"), kSeedCommit);
    }
}

// The agents' branches as the files git keeps list them are the ones git
// lists, with the same tips: loose, packed, both (the loose one wins), and
// after every ref is packed; a nested name or a lock file is no branch, and
// a branch whose file holds no commit id says so instead of naming one.
TEST(Refs, BranchFilesListWhatGitLists) {
    qor::test::DataRoot root;
    for (const char* id : {"pelk", "tak", "vin"}) ASSERT_TRUE(ensure_agent_worktree(id));
    fs::path seed = seed_repo_dir();
    // The prefixes include the "a-", which leaves main and project branches out of the listing.
    const std::vector<std::string> prefixes{"refs/heads/a-", "refs/remotes/origin/a-"};
    auto commit = [&](const std::string& message) {
        return git(seed, {"commit-tree", "-m", message, "4b825dc642cb6eb9a060e54bf8d69288fbee4904"});
    };
    // In these patterns "*" does not cross a slash, so "a-nested/deeper" is left out by git as
    // well. The output is sorted by ref name, which means the comparison checks the order of the
    // names and not just the set.
    auto listed_by_git = [&] {
        return git(seed, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/a-*",
                          "refs/remotes/origin/a-*"});
    };
    // Rebuilds git's output line by line from the files. "(none)" stands for a ref store that
    // cannot be read this way, and "?" for a tip that is missing or unreadable; neither can equal
    // a line of git's, so both show up as a difference.
    auto listed_by_files = [&] {
        auto files = gitdir::branch_files(seed, prefixes);
        if (!files) return std::string("(none)");
        std::string lines;
        for (const auto& ref : files->names()) {
            // The result has two layers: the outer one tells whether the ref could be read, the
            // inner one whether the ref exists. Both have to hold before the commit id is taken
            // out.
            auto tip = files->tip(ref);
            lines += (lines.empty() ? "" : "\n") + (tip && *tip ? **tip : std::string("?")) + " " + ref;
        }
        return lines;
    };
    EXPECT_EQ(listed_by_files(), listed_by_git());
    // This state mixes the cases in one listing: refs that are only packed, a-tak with an older
    // packed line under a newer loose file, a remote branch that is only loose, and two names that
    // must not be listed at all.
    git(seed, {"update-ref", "refs/remotes/origin/a-pelk", commit("theirs")});
    git(seed, {"pack-refs", "--all"});
    git(seed, {"update-ref", "refs/heads/a-tak", commit("newer than its packed line")});
    git(seed, {"update-ref", "refs/remotes/origin/a-vin", commit("loose only")});
    git(seed, {"update-ref", "refs/heads/a-nested/deeper", commit("no agent's")});
    write_file(seed / "refs" / "heads" / "a-locked.lock", commit("a lock") + "\n");
    EXPECT_EQ(listed_by_files(), listed_by_git());
    git(seed, {"pack-refs", "--all"});
    EXPECT_EQ(listed_by_files(), listed_by_git());

    // A branch that is a symbolic ref, or a ref store that is no files.
    write_file(seed / "refs" / "heads" / "a-sym", "ref: refs/heads/a-pelk\n");
    auto files = gitdir::branch_files(seed, prefixes);
    ASSERT_TRUE(files);
    // A symbolic ref is an error, not a missing branch. The name that exists nowhere, checked
    // next, is a successful read with an empty value, and a caller has to keep the two apart.
    EXPECT_EQ(files->tip("refs/heads/a-sym").error(), std::errc::invalid_argument);
    auto none = files->tip("refs/heads/a-none");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    // The mere presence of the directory "reftable" is enough: the loose and packed files are all
    // still there, yet the listing is refused, since they would no longer be where git keeps its
    // refs.
    fs::create_directories(seed / "reftable");
    EXPECT_FALSE(gitdir::branch_files(seed, prefixes));
}

// A worktree's entry read through its directory held open is the entry its
// paths lead to, however its pointers are written; what is no complete
// worktree of the seed's is none either way.
TEST(Gitdir, AnEntryOpenedIsTheEntryItsPathsLeadTo) {
    qor::test::DataRoot root;
    auto w = ensure_agent_worktree("pelk");
    ASSERT_TRUE(w);
    ASSERT_TRUE(ensure_agent_worktree("tak"));
    fs::path seed = seed_repo_dir();
    fs::path entry = seed / "worktrees" / "pelk";
    write_file(entry / "nuk-sync.json", "{}");
    // The handle is on the parent directory of the worktrees and stays open through all cases, so
    // each rewritten pointer or record is read through the same handle.
    auto agents = qor::platform::Directory::open(w->parent_path());
    ASSERT_TRUE(agents);
    // Asks both readers and requires them to agree, first on whether there is an entry, then on
    // its directory and its head. The text it returns is the entry's path and its ref,
    // "(detached)" in place of the ref, or "none", so one string describes each case.
    auto both = [&] {
        auto by_path = gitdir::own_entry_and_head(seed, *w);
        auto opened = gitdir::own_entry_opened(seed, *agents, *w, "nuk-sync.json", 100);
        EXPECT_EQ(by_path.has_value(), opened.has_value());
        if (!by_path || !opened) return std::string("none");
        EXPECT_EQ(opened->entry.dir, by_path->dir);
        EXPECT_EQ(opened->entry.head_ref, by_path->head_ref);
        EXPECT_TRUE(opened->has("gitdir"));
        EXPECT_FALSE(opened->has("locked"));
        EXPECT_EQ(opened->extra.value_or("(unread)"), "{}");
        return by_path->dir.string() + " " + by_path->head_ref.value_or("(detached)");
    };
    const std::string own = entry.string() + " refs/heads/a-pelk";
    EXPECT_EQ(both(), own);

    // One file to overwrite, the text to put there, and the answer both readers must then give.
    struct Case {
        const char* what;
        fs::path file;
        std::string content;
        std::string expected;
    };
    const std::string head = git(*w, {"rev-parse", "HEAD"});
    // The relative pointer is resolved from the worktree: from agents/pelk, "../.." is the tracked
    // directory, and "seed/worktrees/pelk" below it is the agent's own entry. The cases that
    // expect "none" either break the link between pointer and record in one direction or mark the
    // entry as unfinished.
    const std::vector<Case> cases{
        {"a pointer written relative", *w / ".git", "gitdir: ../../seed/worktrees/pelk\n", own},
        {"a pointer with a trailing slash", *w / ".git", "gitdir: " + entry.string() + "/\n", own},
        {"a record written another way", entry / "gitdir", (w->parent_path() / "." / "pelk" / ".git").string() + "\n", own},
        {"a pointer at another agent's entry", *w / ".git", "gitdir: " + (seed / "worktrees" / "tak").string() + "\n", "none"},
        {"a record of another worktree", entry / "gitdir", (w->parent_path() / "tak" / ".git").string() + "\n", "none"},
        {"an entry git is still creating", entry / "locked", "initializing\n", "none"},
        {"git's placeholder HEAD", entry / "HEAD", std::string(40, '0') + "\n", "none"},
        {"a detached HEAD", entry / "HEAD", head + "\n", entry.string() + " (detached)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file's former content is kept so that each case changes one thing only. The "locked"
        // file is not there in a complete entry, so it holds no value and is removed again instead
        // of restored.
        std::optional<std::string> before;
        if (fs::exists(c.file)) before = read_file(c.file);
        write_file(c.file, c.content);
        EXPECT_EQ(both(), c.expected);
        if (before) {
            write_file(c.file, *before);
        } else {
            fs::remove(c.file);
        }
        // Confirms that the restoring worked before the next case starts; otherwise a leftover
        // change could make a later "none" come out for the wrong reason.
        EXPECT_EQ(both(), own);
    }

    // The caller's record is told apart: not there, or not readable as a file.
    fs::remove(entry / "nuk-sync.json");
    auto opened = gitdir::own_entry_opened(seed, *agents, *w, "nuk-sync.json", 100);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->extra.error(), std::errc::no_such_file_or_directory);
    // A directory under the record's name can be opened by nobody as a file, yet it is there. The
    // entry as a whole is still found, and the error must differ from the one for a missing
    // record.
    fs::create_directories(entry / "nuk-sync.json");
    opened = gitdir::own_entry_opened(seed, *agents, *w, "nuk-sync.json", 100);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->extra);
    EXPECT_NE(opened->extra.error(), std::errc::no_such_file_or_directory);
}

#ifndef _WIN32
// A ".git" that is a link is no worktree's, even when it leads to the same
// pointer.
TEST(Gitdir, ALinkAtTheWorktreesPointerIsNoEntry) {
    qor::test::DataRoot root;
    auto w = ensure_agent_worktree("pelk");
    ASSERT_TRUE(w);
    fs::path seed = seed_repo_dir();
    // The pointer's text stays the same and is still reachable through the link, so a reader that
    // follows links would find a valid entry. Both readers have to refuse it.
    fs::rename(*w / ".git", *w / "pointer");
    fs::create_symlink(*w / "pointer", *w / ".git");
    auto agents = qor::platform::Directory::open(w->parent_path());
    ASSERT_TRUE(agents);
    EXPECT_FALSE(gitdir::own_entry_and_head(seed, *w));
    EXPECT_FALSE(gitdir::own_entry_opened(seed, *agents, *w, "nuk-sync.json", 100));
}
#endif

// The ids cover empty, a space, a slash and a climb out of the directory. The error carries the id
// as it was given, and the missing "psyches" directory shows that the check comes before any path
// is created.
TEST(Worktree, InvalidIdsFailBeforeAnythingIsCreated) {
    qor::test::DataRoot root;
    for (const char* id : {"", "a b", "pelk/x", "../x"}) {
        auto w = ensure_agent_worktree(id);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().kind, TrackedErrorKind::InvalidId);
        EXPECT_EQ(w.error().text, id);
    }
    EXPECT_FALSE(fs::exists(root.path() / "psyches"));
}

TEST(Worktree, DeletedDirectoryComesBackOnItsBranch) {
    qor::test::DataRoot root;
    auto w = ensure_agent_worktree("pelk");
    ASSERT_TRUE(w);
    write_file(*w / "notes.md", "kept\n");
    ASSERT_TRUE(commit_in_worktree(*w, {"notes.md"}, "keep", false, std::chrono::seconds(5)));
    auto head = git(*w, {"rev-parse", "HEAD"});
    // Removes only the files of the worktree. The commit, the branch and the worktree's entry are
    // all kept in the seed, which is why the directory can be rebuilt with its content.
    fs::remove_all(*w);

    auto back = ensure_agent_worktree("pelk");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(git(*back, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(read_file(*back / "notes.md"), "kept\n");
}

// A lock is removed only when it is older than 60 seconds, has no bytes and is not open in any
// process. The first three cases each miss one of these conditions, and the last, empty and 61
// seconds old, meets all of them.
TEST(Worktree, StaleIndexLock) {
    qor::test::DataRoot root;
    ASSERT_TRUE(ensure_agent_worktree("pelk"));
    auto lock = seed_repo_dir() / "worktrees" / "pelk" / "index.lock";
    auto age = [&](std::time_t seconds) {
        // The age is made by setting the file's modification time back. It must come after the
        // write, which would set it to the present again.
        fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
    };
    struct Case {
        std::string content;
        std::time_t age;
        bool held;  // open in a process (a git the user runs by hand)
        bool removed;
    };
    for (const Case& c : {Case{"", 30, false, false}, Case{"x", 3600, false, false}, Case{"", 3600, true, false},
                          Case{"", 61, false, true}}) {
        write_file(lock, c.content);
        age(c.age);
        std::optional<std::ifstream> holder;
        // The open stream plays the part of a running git. It is opened before the call and closed
        // only after it, so the lock is held for the whole time it is looked at.
        if (c.held) holder.emplace(lock);
        StderrCapture capture;
        // Provisioning succeeds in all four cases: a lock that is left alone is no reason to
        // refuse the worktree.
        ASSERT_TRUE(ensure_agent_worktree("pelk"));
        holder.reset();
        EXPECT_EQ(fs::exists(lock), !c.removed);
        EXPECT_EQ(capture.text(), c.removed ? "tracked: removed stale index.lock at " +
                                                  display_path(lock) + " (>60s old, 0 bytes)\n"
                                            : "");
    }
}

TEST(Salvage, PrePopulatedDirectoryBecomesAWorktreeWithItsFiles) {
    qor::test::DataRoot root;
    auto w = agent_worktree_dir("pelk");
    fs::create_directories(w / "logs");
    write_file(w / "notes.md", "mine\n");
    write_file(w / "logs" / "a.log", "a\n");
    write_file(w / "logs" / "b.log", "b\n");
    StderrCapture capture;
    auto result = ensure_agent_worktree("pelk");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(git(w, {"rev-parse", "--abbrev-ref", "HEAD"}), "a-pelk");
    // The list has four paths, while the message below speaks of 2 entries: it counts what lies at
    // the top of the directory, "logs" and "notes.md", and a directory is one entry with
    // everything in it.
    EXPECT_EQ(entries(w), (std::vector<std::string>{"logs", "logs/a.log", "logs/b.log", "notes.md"}));
    EXPECT_EQ(read_file(w / "notes.md"), "mine\n");
    EXPECT_EQ(capture.text(), "tracked: salvaged pre-populated " + w.string() +
                                  " (moved aside, materialized worktree, restored 2 entries)\n");
    for (const auto& entry : fs::directory_iterator(w.parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(".salvage-"), std::string::npos);
    }
}

TEST(Salvage, BranchThatExistsIsAttachedAndUserFilesWin) {
    qor::test::DataRoot root;
    auto w = ensure_agent_worktree("pelk");
    ASSERT_TRUE(w);
    write_file(*w / "notes.md", "from the branch\n");
    ASSERT_TRUE(commit_in_worktree(*w, {"notes.md"}, "branch", false, std::chrono::seconds(5)));
    fs::remove_all(*w);
    // The prune drops the entry of the directory just removed. Only the branch with its committed
    // notes.md is left, so the call has to attach an existing branch, whose checkout then meets
    // the user's file of the same name.
    git(seed_repo_dir(), {"worktree", "prune"});
    fs::create_directories(*w);
    write_file(*w / "notes.md", "the user's\n");
    auto result = ensure_agent_worktree("pelk");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read_file(*w / "notes.md"), "the user's\n");
}

// The files are moved aside before git is asked for the worktree, so a refusal by git has to be
// followed by moving them back. The whole tree is compared, not just one file.
TEST(Salvage, WhenGitCannotCreateTheWorktreeEverythingGoesBack) {
    qor::test::DataRoot root;
    ASSERT_TRUE(ensure_seed_repo());
    // The branch is checked out elsewhere, so no worktree can take it.
    git(seed_repo_dir(), {"worktree", "add", "-q", "-b", "a-pelk", "../elsewhere", "main"});
    auto w = agent_worktree_dir("pelk");
    fs::create_directories(w / "logs");
    write_file(w / "notes.md", "mine\n");
    write_file(w / "logs" / "a.log", "a\n");
    StderrCapture capture;
    auto result = ensure_agent_worktree("pelk");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TrackedErrorKind::WorktreeFailed);
    EXPECT_NE(result.error().text.find("already exists"), std::string::npos) << result.error().text;
    EXPECT_EQ(entries(w), (std::vector<std::string>{"logs", "logs/a.log", "notes.md"}));
    EXPECT_EQ(read_file(w / "notes.md"), "mine\n");
    // The one entry left in the parent directory is the worktree path itself, so no aside
    // directory stayed behind after the files went back.
    EXPECT_EQ(std::distance(fs::directory_iterator(w.parent_path()), fs::directory_iterator()), 1);
}

// A plain file cannot be put back where a directory now stands. The worktree is created all the
// same, as its ".git" shows, but the call reports a failure, and the file remains beside it under
// the "pelk.salvage-" name.
TEST(Salvage, PlainFileInTheWayIsKeptUnderItsAsideName) {
    qor::test::DataRoot root;
    auto w = agent_worktree_dir("pelk");
    fs::create_directories(w.parent_path());
    write_file(w, "a file, not a directory\n");
    auto result = ensure_agent_worktree("pelk");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TrackedErrorKind::WorktreeFailed);
    EXPECT_TRUE(fs::exists(w / ".git"));
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(w.parent_path())) {
        if (entry.path().filename().string().starts_with("pelk.salvage-")) {
            EXPECT_EQ(read_file(entry.path()), "a file, not a directory\n");
            ++kept;
        }
    }
    EXPECT_EQ(kept, 1);
}

// Gives each test its own data root with the agent's worktree ready. The root is declared before
// the path, so it exists before SetUp provisions the worktree and is torn down after it.
class Payload : public testing::Test {
protected:
    void SetUp() override {
        auto w = ensure_agent_worktree("pelk");
        // A failed assertion here is fatal to the set-up, and the framework then skips the test
        // body, so the tests can use worktree_ without checking it.
        ASSERT_TRUE(w);
        worktree_ = *w;
    }
    qor::test::DataRoot root_;
    // Fixes the machine name that goes into the stamp, so that the tests can expect the exact line
    // "Machine: box" on any host.
    qor::test::EnvGuard machine_{"COMPUTERNAME", "box"};
    fs::path worktree_;
};

TEST_F(Payload, CommitCarriesMessageStampAndIdentity) {
    write_file(worktree_ / "test.md", "phase 35 noop\n");
    auto committed = commit_agent_payload("pelk", {"test.md"}, "test commit");
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(git(worktree_, {"rev-parse", "HEAD~1"}), kSeedCommit);
    EXPECT_EQ(git(worktree_, {"log", "-1", "--format=%an|%ae|%cn|%ce"}),
              "qor-bootstrap|qor-bootstrap@localhost|qor-bootstrap|qor-bootstrap@localhost");
    auto message = git(worktree_, {"log", "-1", "--format=%B"});
    // A search from the end limited to position 0 is a test for a prefix. The value after
    // "Project: " is left open because it depends on the directory the tests are started in.
    EXPECT_EQ(message.rfind("test commit\n\nMachine: box\nProject: ", 0), 0u) << message;
    EXPECT_EQ(git(worktree_, {"show", "--name-only", "--format=", "HEAD"}), "test.md");
    EXPECT_EQ(git(worktree_, {"remote"}), "");
    EXPECT_FALSE(fs::exists(settings_path()));
}

// The agent committing from its own worktree works on no project: the
// memory's repository is never stamped as one.
TEST_F(Payload, ACommitFromInsideTheDataRootStampsTheMachineAlone) {
    write_file(worktree_ / "test.md", "x\n");
    auto previous = fs::current_path();
    fs::current_path(worktree_);
    auto committed = commit_agent_payload("pelk", {"test.md"}, "from inside");
    // Put back before the assertion, which leaves the test on failure. Otherwise the following
    // tests would run from a directory that is deleted with this data root.
    fs::current_path(previous);
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(git(worktree_, {"log", "-1", "--format=%B"}), "from inside\n\nMachine: box");
}

// Git by itself refuses a commit with an empty message. The stamp supplies the text, and it has to
// start in the first position, without the blank lines that would separate it from a message.
TEST_F(Payload, EmptyMessageStillCommits) {
    write_file(worktree_ / "a.md", "a\n");
    ASSERT_TRUE(commit_agent_payload("pelk", {"a.md"}, ""));
    EXPECT_EQ(git(worktree_, {"log", "-1", "--format=%B"}).rfind("Machine: box", 0), 0u);
}

TEST_F(Payload, NothingToCommitFailsAndDoesNotSync) {
    write_file(worktree_ / "test.md", "x\n");
    ASSERT_TRUE(commit_agent_payload("pelk", {"test.md"}, "first"));
    SyncSettings s;
    s.state = SyncState::Enabled;
    // The remote leads nowhere, but the settings are enabled, so a sync after the failed commit
    // would show up as a fetch or push in the log. The log starts after the first commit and sees
    // only the second one's calls.
    s.remote_url = "/nowhere";
    ASSERT_TRUE(save_sync_settings(s));
    qor::test::LoggingGit logging;
    auto again = commit_agent_payload("pelk", {"test.md"}, "second");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, TrackedErrorKind::GitFailed);
    for (const auto& call : logging.calls()) {
        EXPECT_EQ(call.find("fetch"), std::string::npos) << call;
        EXPECT_EQ(call.find("push"), std::string::npos) << call;
    }
}

TEST_F(Payload, StagingErrorsAndFileNamesThatLookLikeOptions) {
    auto missing = commit_agent_payload("pelk", {"absent.md"}, "m");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, TrackedErrorKind::GitFailed);
    EXPECT_NE(missing.error().text.find("absent.md"), std::string::npos);

    write_file(worktree_ / "tracked.md", "v1\n");
    ASSERT_TRUE(commit_agent_payload("pelk", {"tracked.md"}, "v1"));
    // Taken as an option, "-u" would make git add stage every changed file it already tracks, and
    // this second version of tracked.md would be committed along. The check on the commit's names
    // allows the file "-u" alone.
    write_file(worktree_ / "tracked.md", "v2, not to be committed\n");
    write_file(worktree_ / "-u", "a file\n");
    ASSERT_TRUE(commit_agent_payload("pelk", {"-u"}, "dash"));
    EXPECT_EQ(git(worktree_, {"show", "--name-only", "--format=", "HEAD"}), "-u");

    auto invalid = commit_agent_payload("a b", {"x"}, "m");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, TrackedErrorKind::InvalidId);
}

TEST(Races, ProcessesProvisioningAndCommittingAtOnce) {
    qor::test::DataRoot root;
    ASSERT_TRUE(ensure_seed_repo());
    // Starts one thread for each command and returns the results in the order of the commands. The
    // results have their full size before the first thread starts, so each thread writes its own
    // slot, and joining before the return keeps the captured references valid.
    auto start_all = [](const std::vector<std::vector<std::string>>& commands) {
        std::vector<std::thread> threads;
        std::vector<qor::test::Ran> results(commands.size());
        for (std::size_t i = 0; i < commands.size(); ++i) {
            threads.emplace_back([&, i] { results[i] = qor::test::run(commands[i]); });
        }
        for (auto& t : threads) t.join();
        return results;
    };
    // Two first runs for the same agent: the one that comes second finds the work done and must
    // still exit with 0 and print the same path.
    for (const auto& ran : start_all({{NUK_BIN, "worktree", "--agent", "pelk"},
                                      {NUK_BIN, "worktree", "--agent", "pelk"}})) {
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.out, agent_worktree_dir("pelk").string() + "\n");
    }

    // Under the emulator each git is two processes and the limits are
    // stretched only so far: four commits at once make the same point there.
    const int agents = qor::test::under_wine() ? 4 : 8;
    std::vector<std::vector<std::string>> commits;
    for (int i = 0; i < agents; ++i) {
        std::string agent = "agent" + std::to_string(i);
        auto w = ensure_agent_worktree(agent);
        // The worktrees are made one after another here, so that the later round starts nothing
        // but commits and a failure there can only come from commits running at once.
        ASSERT_TRUE(w);
        write_file(*w / "payload.md", agent + "\n");
        commits.push_back({NUK_BIN, "commit", "--agent", agent, "-m", "payload", "payload.md"});
    }
    for (const auto& ran : start_all(commits)) EXPECT_EQ(ran.code, 0) << ran.err;
    for (int i = 0; i < agents; ++i) {
        std::string agent = "agent" + std::to_string(i);
        EXPECT_EQ(git(seed_repo_dir(), {"show", "a-" + agent + ":payload.md"}), agent);
    }
}

TEST(NukCommit, CommitReturnsAndADetachedSyncPushesIt) {
    qor::test::DataRoot root;
    qor::test::TempDir remotes;
    // A bare repository on the local disk serves as the remote, so the push is a real one without
    // a network.
    git(remotes.path(), {"init", "-q", "--bare", "remote.git"});
    SyncSettings s;
    s.state = SyncState::Enabled;
    s.remote_url = (remotes / "remote.git").string();
    ASSERT_TRUE(save_sync_settings(s));

    auto path = qor::test::run({NUK_BIN, "worktree", "--agent", "pelk"});
    ASSERT_EQ(path.code, 0) << path.err;
    fs::path w(std::string(qor::text::trim(path.out)));
    write_file(w / "notes.md", "remember\n");
    auto ran = qor::test::run({NUK_BIN, "commit", "--agent", "pelk", "-m", "note", "notes.md"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    // The push happens in a detached nuk, after the command has returned.
    auto head = git(w, {"rev-parse", "HEAD"});
    // Polls until the remote's branch is the commit made here. While the branch does not exist
    // yet, try_git holds no value, which is unequal to the id, so waiting covers both a push not
    // started and one not finished.
    EXPECT_TRUE(qor::test::eventually(
        [&] { return qor::test::try_git(remotes / "remote.git", {"rev-parse", "a-pelk"}) == head; }));

    auto again = qor::test::run({NUK_BIN, "commit", "--agent", "pelk", "-m", "again", "notes.md"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err, "nuk: error: commit: notes.md has no changes to record for pelk\n");

    auto status = qor::test::run({NUK_BIN, "sync-status"});
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.out, render_sync_settings(load_sync_settings()) + "\n");
}

#ifndef _WIN32
// The stamp's warning says why the stamp has no head: the directory nuk
// runs in is in no repository, its repository has no commit, or git did not
// answer in time.
TEST(PayloadCommit, TheStampWarningSaysWhyTheStampHasNoHead) {
    qor::test::DataRoot root;
    qor::test::TempDir dir;
    fs::create_directories(dir / "outside");
    git(dir.path(), {"init", "-q", "fresh"});
    git(dir.path(), {"init", "-q", "made"});
    git(dir / "made", {"commit", "-q", "--allow-empty", "-m", "one"});
    auto w = ensure_agent_worktree("pelk");
    ASSERT_TRUE(w);
    // The script looks at its second argument, which is the directory in a call of the form "git
    // -C dir ...". Calls for the project hang for 30 seconds, while calls for the agent's worktree
    // go on to the real git, so the commit itself can succeed.
    const std::string slow_for_the_project =
        "[ \"$2\" = '" + (dir / "made").string() + "' ] && exec sleep 30\nexec \"$REAL_GIT\" \"$@\"";
    struct Case {
        std::string where;
        std::optional<std::string> git;  // a fake git's script
        std::string warning;
    };
    const std::vector<Case> cases{
        {"made", std::nullopt, ""},
        {"outside", std::nullopt, "WARNING: not inside a git repository; stamping machine+project only\n"},
        {"fresh", std::nullopt, "WARNING: the git repository has no commits yet; stamping machine+project only\n"},
        {"made", slow_for_the_project,
         "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where + (c.git ? " with a slow git" : ""));
        std::optional<qor::test::FakeGit> fake;
        if (c.git) fake.emplace(*c.git);
        // Each round has a new file name, n1.md, n2.md and so on, because the four rounds share
        // one worktree and a commit without changes would fail.
        std::string file = "n" + std::to_string(++round) + ".md";
        write_file(*w / file, file);
        // Within the shell, $0 is the program, $1 the directory and $2 the file. The change of
        // directory stays in the child process, and exec leaves the program's own exit code and
        // output to be checked.
        auto ran = qor::test::run({"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" commit --agent pelk -m note \"$2\"",
                                   NUK_BIN, (dir / c.where).string(), file});
        // A stamp without a head is a warning only: all four commits must succeed, including the
        // one for which the project's git did not answer.
        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.err, c.warning);
    }
}
#endif

}  // namespace

namespace {

TEST(Seed, FreshSeedPassesFsck) {
    qor::test::DataRoot root;
    auto seed = ensure_seed_repo();
    ASSERT_TRUE(seed) << seed.error().message();
    auto fsck = qor::test::run({qor::test::real_git(), "-C", seed->string(), "fsck", "--strict"});
    EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
}

TEST(PayloadCommit, FileArgumentsAreLiteralPaths) {
    QOR_SKIP_ON_WINDOWS("'*' and ':' cannot be in a Windows file name");
    qor::test::DataRoot root;
    auto worktree = ensure_agent_worktree("pelk");
    ASSERT_TRUE(worktree);
    for (const char* name : {"a.env", "b.env", "x", "y", ":!x", "*.env", ":(glob)*"}) {
        write_file(*worktree / name, std::string(name) + "\n");
    }
    for (const char* name : {"*.env", ":!x", ":(glob)*"}) {
        SCOPED_TRACE(name);
        auto done = commit_agent_files("pelk", {name}, name, std::chrono::seconds(5));
        ASSERT_TRUE(done) << done.error().message();
        // With -z git writes names unquoted and ends each with a zero byte, so the expected text
        // is the name plus one such byte and a second file in the commit would make it longer.
        EXPECT_EQ(git(*worktree, {"show", "--format=", "--name-only", "-z", "HEAD"}), std::string(name) + std::string(1, '\0'));
    }
}

TEST(Worktree, SymbolicLinkAtTheWorktreePathIsRefused) {
    QOR_SKIP_WITHOUT_SYMBOLIC_LINKS();
    qor::test::DataRoot root;
    qor::test::TempDir outside;
    write_file(outside / "keep.txt", "mine\n");
    fs::path worktree = agent_worktree_dir("pelk");
    fs::create_directories(worktree.parent_path());
    fs::create_symlink(outside.path(), worktree);
    auto result = ensure_agent_worktree("pelk");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, TrackedErrorKind::WorktreeFailed);
    EXPECT_NE(result.error().message().find("symbolic link"), std::string::npos) << result.error().message();
    // The directory behind the link must be as it was, with no ".git" written into it, and the
    // link itself must still stand: a refusal changes nothing on either side.
    EXPECT_EQ(read_file(outside / "keep.txt"), "mine\n");
    EXPECT_FALSE(fs::exists(outside / ".git"));
    EXPECT_TRUE(fs::is_symlink(worktree));
}

// What can stand at W/.git besides the tool's own complete worktree. Each is
// salvaged: W becomes a worktree of the seed that still holds W's files, and
// nothing is ever committed into another repository.
TEST(Worktree, GitThatIsNotTheSeedsOwnIsSalvagedNeverCommittedInto) {
    // The make function receives the worktree path and a separate directory for a foreign
    // repository. The flag says whether the former ".git" must survive in a salvage directory; it
    // does except where it was the seed's own.
    struct Case {
        const char* name;
        std::function<void(const fs::path& worktree, const fs::path& other)> make;
        bool former_git_kept;
    };
    const std::vector<Case> cases{
        {"a repository of its own",
         [](const fs::path& w, const fs::path&) {
             git(w, {"init", "-q"});
             git(w, {"commit", "-q", "--allow-empty", "-m", "theirs"});
         },
         true},
        {"a pointer into another repository",
         [](const fs::path& w, const fs::path& other) {
             git(other, {"init", "-q", "repo"});
             git(other / "repo", {"commit", "-q", "--allow-empty", "-m", "theirs"});
             git(other / "repo", {"worktree", "add", "-q", (other / "linked").string()});
             // Moving the pointer file makes the agent's directory act as a worktree of the
             // foreign repository. A commit run there without a check would land in that
             // repository.
             fs::rename(other / "linked" / ".git", w / ".git");
         },
         true},
        {"a pointer at nothing",
         [](const fs::path& w, const fs::path& other) { write_file(w / ".git", "gitdir: " + (other / "gone").string() + "\n"); },
         true},
        {"a creation cut short before its checkout",
         [](const fs::path& w, const fs::path&) {
             // An assertion inside the lambda leaves the lambda only, not the test, so a failure
             // here is recorded and the checks below still run.
             ASSERT_TRUE(ensure_agent_worktree("pelk"));
             write_file(w / "kept.md", "kept\n");
             ASSERT_TRUE(commit_agent_files("pelk", {"kept.md"}, "kept", std::chrono::seconds(5)));
             fs::remove(w / "kept.md");
             fs::path entry = seed_repo_dir() / "worktrees" / "pelk";
             fs::remove(entry / "index");
             write_file(entry / "locked", "initializing");
             // Long enough ago that no git can still be creating it.
             fs::last_write_time(entry / "locked", fs::file_time_type::clock::now() - std::chrono::hours(1));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qor::test::DataRoot root;
        qor::test::TempDir other;
        ASSERT_TRUE(ensure_seed_repo());
        fs::path w = agent_worktree_dir("pelk");
        fs::create_directories(w);
        c.make(w, other.path());
        write_file(w / "notes.md", "mine\n");
        // Read after make, this is the head of whatever repository the directory belongs to at
        // that point. It is empty when the pointer leads nowhere, and it is compared only in the
        // case that has a foreign "repo".
        std::string foreign_before = qor::test::try_git(w, {"rev-parse", "HEAD"}).value_or("");

        auto again = ensure_agent_worktree("pelk");
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(read_file(w / "notes.md"), "mine\n");
        // The common directory is where a worktree's objects and branches live, so this shows
        // whose worktree it now is. Both sides are made canonical because the same directory can
        // be spelled in more than one way.
        EXPECT_EQ(fs::canonical(git(w, {"rev-parse", "--git-common-dir"})), fs::canonical(seed_repo_dir()));
        ASSERT_TRUE(commit_agent_files("pelk", {"notes.md"}, "note", std::chrono::seconds(5)));
        EXPECT_EQ(git(seed_repo_dir(), {"show", "a-pelk:notes.md"}), "mine");
        if (!c.former_git_kept) {
            EXPECT_EQ(git(seed_repo_dir(), {"show", "a-pelk:kept.md"}), "kept") << "the branch keeps its files";
            EXPECT_EQ(read_file(w / "kept.md"), "kept\n");
        }

        bool kept = false;
        for (const auto& entry : fs::directory_iterator(w.parent_path())) {
            if (entry.path().filename().string().starts_with("pelk.salvage-")) {
                // The status is taken without following links, so a ".git" that is a link to
                // nothing would still count as kept.
                kept = fs::exists(fs::symlink_status(entry.path() / ".git"));
            }
        }
        EXPECT_EQ(kept, c.former_git_kept);
        if (fs::exists(other / "repo")) {
            EXPECT_EQ(git(other / "repo", {"rev-list", "--all", "--count"}), "1") << "nothing committed there";
            EXPECT_EQ(git(other / "repo", {"rev-parse", "HEAD"}), foreign_before);
        }
    }
}

TEST(PayloadCommit, ACommitGitMadeCountsEvenWhenGitRanPastTheLimit) {
    qor::test::DataRoot root;
    auto w = ensure_agent_worktree("pelk");
    ASSERT_TRUE(w);
    write_file(*w / "a.md", "a\n");
    {
        // git commits, then takes its time with whatever comes after (a
        // commit that fails, such as one naming a file git does not know
        // yet, fails at once).
        qor::test::FakeGit slow_after(
            "for a in \"$@\"; do [ \"$a\" = commit ] && { \"$REAL_GIT\" \"$@\" || exit; exec sleep 30; }; done\n"
            "exec \"$REAL_GIT\" \"$@\"");
        // The script runs the real commit and then sleeps far past this limit, so git is cut off
        // without ever reporting success. The call still has to succeed, because the commit is on
        // the branch.
        auto done = commit_agent_files("pelk", {"a.md"}, "slow", std::chrono::milliseconds(300));
        EXPECT_TRUE(done) << done.error().message();
    }
    EXPECT_EQ(git(*w, {"log", "-1", "--format=%s"}), "slow");

    write_file(*w / "b.md", "b\n");
    {
        // git stages, leaves its index lock behind and hangs.
        qor::test::FakeGit hangs(
            "for a in \"$@\"; do [ \"$a\" = add ] && { \"$REAL_GIT\" \"$@\" <&0; "
            ": > \"$(\"$REAL_GIT\" -C \"$2\" rev-parse --git-dir)/index.lock\"; exec sleep 30; }; done\n"
            "exec \"$REAL_GIT\" \"$@\"");
        auto done = commit_agent_files("pelk", {"b.md"}, "hangs", std::chrono::milliseconds(300));
        ASSERT_FALSE(done);
        // The limit is scaled for the payload and stretched under an emulator.
        EXPECT_EQ(done.error().message().rfind("git failed: git timed out after ", 0), 0u) << done.error().message();
    }
    // The lock was left by the git that timed out and is only moments old, so the 60 second rule
    // would not clear it. It has to be gone already when the call returns, or the commit that
    // follows would stop at it.
    EXPECT_FALSE(fs::exists(seed_repo_dir() / "worktrees" / "pelk" / "index.lock"));
    auto next = commit_agent_files("pelk", {"b.md"}, "next", std::chrono::seconds(5));
    EXPECT_TRUE(next) << next.error().message();
}

TEST(PayloadCommit, LargePayloadsLandAndTheRepositoryIsPackedInTheForeground) {
    qor::test::DataRoot root;
    qor::test::TempDir home;
    qor::test::EnvGuard home_guard("HOME", home.path().string());
    qor::test::EnvGuard global_guard("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string());
    // A configuration that would have every commit start a background gc.
    write_file(home / ".gitconfig", "[gc]\n\tauto = 1\n\tautoDetach = true\n[maintenance]\n\tauto = true\n");
    auto w = ensure_agent_worktree("pelk");
    ASSERT_TRUE(w);

    std::string line = "2026-12-16T03:50:00Z pelk did one more thing worth a line in its log\n";
    std::string log;
    log.reserve(100 << 20);
    while (log.size() < (100u << 20)) log += line;
    // The content is 100 MiB, 104,857,600 bytes, plus at most the rest of one line, since the loop
    // stops at the first line that reaches the size.
    write_file(*w / "daemon.log", log);
    auto big = commit_agent_payload("pelk", {"daemon.log"}, "100 MB log");
    ASSERT_TRUE(big) << big.error().message();
    EXPECT_EQ(git(*w, {"log", "-1", "--format=%s"}), "100 MB log");
    EXPECT_EQ(git(*w, {"status", "--porcelain"}), "");
    // A background gc would start only after the commit has returned, so the check for its pid
    // file waits half a second to give it time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(seed_repo_dir() / "gc.pid")) << "no gc started behind the commit";
    // One large commit adds only a handful of objects, so nothing calls for packing yet. This also
    // sets the base for the second half, where the same directory must no longer be empty.
    EXPECT_TRUE(fs::is_empty(seed_repo_dir() / "objects" / "pack"));

    // A hundred to a directory: Wine looks every new name up in its whole
    // directory, case-insensitively.
    std::vector<std::string> files;
    // File 250, for example, goes to many/d2/n250.md. Each directory is created when its first
    // file comes up, at every multiple of 100.
    for (int i = 0; i < 10'000; ++i) {
        std::string dir = "many/d" + std::to_string(i / 100);
        if (i % 100 == 0) fs::create_directories(*w / dir);
        files.push_back(dir + "/n" + std::to_string(i) + ".md");
        write_file(*w / files.back(), "note " + std::to_string(i) + "\n");
    }
    auto many = commit_agent_payload("pelk", files, "10,000 files");
    ASSERT_TRUE(many) << many.error().message();
    // Compares lengths instead of ten thousand names: each name takes its own length plus a line
    // feed, and one is subtracted because the helper's result comes without the last line feed.
    // Two names of 10 bytes would give 11 + 11 - 1 = 21.
    EXPECT_EQ(git(*w, {"show", "--format=", "--name-only", "HEAD"}).size(),
              std::accumulate(files.begin(), files.end(), std::size_t{0},
                              [](std::size_t n, const std::string& f) { return n + f.size() + 1; }) - 1);
    // More than git's 6700 loose objects: packed before the commit returned.
    EXPECT_FALSE(fs::is_empty(seed_repo_dir() / "objects" / "pack"));
    EXPECT_FALSE(fs::exists(seed_repo_dir() / "gc.pid"));
    // The count is of loose objects, so zero means that the objects were moved into the pack and
    // not merely copied there.
    auto counts = git(seed_repo_dir(), {"count-objects", "-v"});
    EXPECT_NE(counts.find("count: 0\n"), std::string::npos) << counts;
}

TEST(Worktree, SalvageMergesDirectoriesTheCheckoutAlsoHas) {
    qor::test::DataRoot root;
    auto w = ensure_agent_worktree("pelk");
    ASSERT_TRUE(w);
    fs::create_directories(*w / "notes");
    write_file(*w / "notes" / "a.md", "v1\n");
    ASSERT_TRUE(commit_agent_files("pelk", {"notes"}, "v1", std::chrono::seconds(5)));
    write_file(*w / "notes" / "a.md", "v2, not committed\n");
    write_file(*w / "notes" / "new.md", "new\n");
    // Only the pointer is broken; the seed still has the agent's branch with notes/a.md at v1.
    // Putting the worktree right must not let that version replace the edit, nor drop the file the
    // branch has never seen, though both sit in a directory the branch has too.
    write_file(*w / ".git", "gitdir: /nonexistent\n");

    ASSERT_TRUE(ensure_agent_worktree("pelk"));
    EXPECT_EQ(read_file(*w / "notes" / "a.md"), "v2, not committed\n");
    EXPECT_EQ(read_file(*w / "notes" / "new.md"), "new\n");
    for (const auto& entry : fs::directory_iterator(w->parent_path())) {
        EXPECT_EQ(entry.path().filename().string().find(".salvage-"), std::string::npos) << entry.path();
    }
}

// A data root moved or copied whole: each worktree is linked with its own
// entry in the new place's seed again (on its branch, or detached there),
// keeping its files, its index and its refs; a copy leaves the original's
// records as they were.
TEST(Worktree, AMovedOrCopiedDataRootIsRelinkedNotSalvaged) {
    // Crosses a move with a copy, and a HEAD on the branch with a detached one. After a move the
    // old paths lead nowhere, but after a copy they still lead to a complete worktree, which must
    // not be taken for this one.
    struct Case {
        const char* name;
        bool copy;
        bool detached;
    };
    for (const Case& c : {Case{"moved", false, false}, Case{"moved, HEAD detached", false, true},
                          Case{"copied", true, false}, Case{"copied, HEAD detached", true, true}}) {
        SCOPED_TRACE(c.name);
        qor::test::TempDir base;
        std::string head;
        {
            qor::test::EnvGuard home("QOR_HOME", (base / "before").string());
            auto w = ensure_agent_worktree("pelk");
            ASSERT_TRUE(w);
            write_file(*w / "a.md", "a\n");
            ASSERT_TRUE(commit_agent_files("pelk", {"a.md"}, "a", std::chrono::seconds(5)));
            // Refs under refs/worktree/ belong to a single worktree and are stored in its entry.
            // Finding this one later shows that the entry was kept and not made anew.
            git(*w, {"update-ref", "refs/worktree/nuk/kept/1-x", "HEAD"});
            if (c.detached) git(*w, {"checkout", "-q", "--detach"});
            head = read_file(base / "before/psyches/tracked/seed/worktrees/pelk/HEAD");
            // Edited after the commit and never staged, so the file differs from the index. This
            // is what tells a kept worktree from one that was checked out again.
            write_file(*w / "a.md", "edit\n");
        }
        const fs::path before = base / "before/psyches/tracked";
        // Both directions of the link, the worktree's pointer and the entry's record, are read
        // before anything is moved, to be compared byte for byte with the source of the copy at
        // the end.
        const std::string pointer = read_file(before / "agents/pelk/.git");
        const std::string record = read_file(before / "seed/worktrees/pelk/gitdir");
        if (c.copy) {
            ASSERT_EQ(qor::test::run(qor::test::shell("cp -a '" + qor::test::unix_path(base / "before") + "' '" +
                                                      qor::test::unix_path(base / "after") + "'")).code,
                      0);
        } else {
            fs::rename(base / "before", base / "after");
        }
        qor::test::EnvGuard home("QOR_HOME", (base / "after").string());
        auto w = ensure_agent_worktree("pelk");
        ASSERT_TRUE(w) << w.error().message();
        EXPECT_TRUE(is_provisioned(*w));
        EXPECT_EQ(read_file(*w / "a.md"), "edit\n");
        // Git prints an unstaged change as a blank, "M", a blank and the name, and the helper
        // drops the leading blank. A staged change would have two blanks after the "M", so this
        // also shows that the index is as it was.
        EXPECT_EQ(git(*w, {"status", "--porcelain"}), "M a.md");
        EXPECT_EQ(git(*w, {"for-each-ref", "--format=%(refname)", "refs/worktree/"}), "refs/worktree/nuk/kept/1-x");
        EXPECT_EQ(read_file(seed_repo_dir() / "worktrees" / "pelk" / "HEAD"), head);
        EXPECT_EQ(std::distance(fs::directory_iterator(w->parent_path()), fs::directory_iterator()), 1);
        if (c.copy) {
            EXPECT_EQ(read_file(before / "agents/pelk/.git"), pointer);
            EXPECT_EQ(read_file(before / "seed/worktrees/pelk/gitdir"), record);
        }
    }
}

TEST(Worktree, AHardLinkedCopyIsNotTheWorktreeItCopies) {
    qor::test::DataRoot root;
    auto p = ensure_agent_worktree("pelk");
    ASSERT_TRUE(p);
    write_file(*p / "p.md", "p\n");
    ASSERT_TRUE(commit_agent_files("pelk", {"p.md"}, "p", std::chrono::seconds(5)));
    fs::path q = agent_worktree_dir("quill");
    // The copy consists of hard links, so quill's ".git" and pelk's are one and the same file.
    // Writing the new pointer into it in place would redirect pelk as well; it has to be replaced
    // by a new file.
    ASSERT_EQ(qor::test::run(qor::test::shell("cp -al '" + qor::test::unix_path(*p) + "' '" +
                                              qor::test::unix_path(q) + "'")).code,
              0);
    write_file(q / "q.md", "q\n");
    // There is no separate provisioning of quill: the commit has to notice by itself that the
    // directory points at pelk's entry and turn it into quill's own worktree first.
    ASSERT_TRUE(commit_agent_files("quill", {"q.md"}, "q", std::chrono::seconds(5)));
    EXPECT_EQ(git(seed_repo_dir(), {"show", "a-quill:q.md"}), "q");
    EXPECT_EQ(qor::test::try_git(seed_repo_dir(), {"show", "a-pelk:q.md"}), std::nullopt);
    EXPECT_TRUE(read_file(*p / ".git").ends_with("/worktrees/pelk\n")) << "pelk's pointer is untouched";
    EXPECT_TRUE(is_provisioned(*p));
}

// A power cut during bootstrap or migration leaves git's creation mark. Its
// creator held the worktree's and the seed's locks, which the kernel gave
// up with it: the next run takes them, so the mark is stale at once, however
// young, and the worktree is repaired without waiting.
TEST(Worktree, ACreationMarkWhoseRunIsGoneIsClearedAtOnce) {
    struct Case {
        const char* name;
        bool checkout_done;  // the cut came after git's checkout, before it removed the mark
    };
    for (const Case& c : {Case{"after the checkout", true}, Case{"before the checkout", false}}) {
        SCOPED_TRACE(c.name);
        qor::test::DataRoot root;
        auto w = ensure_agent_worktree("pelk");
        ASSERT_TRUE(w);
        write_file(*w / "kept.md", "kept\n");
        ASSERT_TRUE(commit_agent_files("pelk", {"kept.md"}, "kept", std::chrono::seconds(5)));
        write_file(*w / "mine.md", "mine\n");
        fs::path entry = seed_repo_dir() / "worktrees" / "pelk";
        // Without an index and without the branch's file, the worktree looks as it does before
        // git's checkout. The untracked mine.md stays in both cases and must come through the
        // repair.
        if (!c.checkout_done) {
            fs::remove(entry / "index");
            fs::remove(*w / "kept.md");
        }
        write_file(entry / "locked", "initializing");
        // The mark alone makes the worktree count as incomplete, even in the case where the index
        // and all files are in place.
        EXPECT_FALSE(is_provisioned(*w));

        auto again = qor::test::run({NUK_BIN, "worktree", "--agent", "pelk"});
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_TRUE(is_provisioned(*w));
        EXPECT_FALSE(fs::exists(entry / "locked"));
        EXPECT_EQ(read_file(*w / "mine.md"), "mine\n");
        EXPECT_EQ(read_file(*w / "kept.md"), "kept\n");
        // The single line says two things: the user's file is untracked as before, and kept.md
        // equals the branch's version in a valid index, since a missing or changed file would add
        // a line.
        EXPECT_EQ(git(*w, {"status", "--porcelain"}), "?? mine.md");
        EXPECT_EQ(std::distance(fs::directory_iterator(w->parent_path()), fs::directory_iterator()), 1)
            << "nothing left aside";
    }
}

// First runs of many agents at once: every "worktree add" and every prune
// of the seed's records runs under the seed's lock, so no run's prune
// removes the record another run's git is making.
TEST(Races, ManyAgentsFirstRunsAtOnceAllSucceed) {
    qor::test::DataRoot root;
    constexpr int kRuns = 20;
    std::vector<qor::test::Ran> results(kRuns);
    std::vector<std::thread> threads;
    threads.reserve(kRuns);
    // Each of the twenty processes has its own agent, so they meet only at the seed, which does
    // not exist yet when the first of them starts.
    for (int i = 0; i < kRuns; ++i) {
        threads.emplace_back([&, i] {
            results[i] = qor::test::run({NUK_BIN, "worktree", "--agent", "a" + std::to_string(i)});
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kRuns; ++i) {
        std::string agent = "a" + std::to_string(i);
        SCOPED_TRACE(agent);
        EXPECT_EQ(results[i].code, 0) << results[i].err;
        EXPECT_EQ(results[i].out, agent_worktree_dir(agent).string() + "\n");
        EXPECT_TRUE(is_provisioned(agent_worktree_dir(agent)));
        EXPECT_EQ(git(agent_worktree_dir(agent), {"symbolic-ref", "HEAD"}), "refs/heads/a-" + agent);
    }
    // Counts the seed's worktree entries: fewer than twenty would mean that one run removed
    // another's, and more that an entry was left over from an attempt that was repeated.
    EXPECT_EQ(std::distance(fs::directory_iterator(seed_repo_dir() / "worktrees"), fs::directory_iterator()),
              kRuns);
}

// The seed commit runs under the bootstrap's limit like every other step: a
// git that hangs there fails the first run with the reason, and the next
// run builds the seed, the same commit, from whatever the first one left.
TEST(Seed, AGitThatHangsInCommitTreeFailsTheRunAndTheNextOneRepairs) {
    // Runs once with no seed at all and once with a bare repository that has no main, since the
    // commit is made on a different path to completion in each.
    for (bool half_made : {false, true}) {
        SCOPED_TRACE(half_made ? "a repository half made by an older version" : "nothing yet");
        qor::test::DataRoot root;
        if (half_made) git(root.path(), {"init", "-q", "--bare", seed_repo_dir().string()});
        {
            qor::test::FakeGit hangs(
                "for a in \"$@\"; do [ \"$a\" = commit-tree ] && exec sleep 60; done\nexec \"$REAL_GIT\" \"$@\"");
            auto first = qor::test::run({NUK_BIN, "worktree", "--agent", "pelk"});
            EXPECT_EQ(first.code, 1);
            // Only the beginning of the message is compared, because the number of seconds after
            // it depends on the limit in force.
            EXPECT_EQ(first.err.rfind("nuk: error: git failed: git timed out after ", 0), 0u) << first.err;
        }
        // Without main the first run left nothing that could pass for a complete seed. The fake
        // git is gone by now, so the next run meets the real one and whatever is on disk.
        EXPECT_FALSE(gitdir_has_main(seed_repo_dir()));
        auto next = qor::test::run({NUK_BIN, "worktree", "--agent", "pelk"});
        EXPECT_EQ(next.code, 0) << next.err;
        EXPECT_EQ(git(seed_repo_dir(), {"rev-parse", "main"}), kSeedCommit);
        EXPECT_EQ(qor::test::run({qor::test::real_git(), "-C", seed_repo_dir().string(), "fsck"}).code, 0);
        EXPECT_EQ(git(agent_worktree_dir("pelk"), {"rev-parse", "HEAD"}), kSeedCommit);
    }
}

// What nuk commit meets in a worktree besides a clean state on its branch.
// It succeeds only when the commit is on the agent's branch: a worktree off
// its branch is put back when nothing is lost, a nested repository is
// refused before anything is staged, and a git that reports a commit it did
// not make is found out.
TEST(NukCommit, StatesThatWouldBreakACommit) {
    // A case prepares the worktree, names what to commit and lists fragments expected in the error
    // output. With an empty list the commit has to land on the agent's branch.
    struct Case {
        std::string name;
        std::function<void(const fs::path& w)> make;
        std::string file;                      // named to nuk commit
        std::optional<std::string> fake_git;   // a git script on PATH for the commit
        std::vector<std::string> refusal;      // empty: the commit lands on a-pelk
    };
    const std::vector<Case> cases{
        {"detached at the branch tip", [](const fs::path& w) { git(w, {"checkout", "-q", "--detach"}); }, "new.md",
         std::nullopt, {}},
        {"detached behind the branch tip", [](const fs::path& w) { git(w, {"checkout", "-q", "--detach", "HEAD~1"}); },
         "new.md", std::nullopt, {}},
        {"on another branch at the tip", [](const fs::path& w) { git(w, {"checkout", "-q", "-b", "other"}); },
         "new.md", std::nullopt, {}},
        {"detached with a commit the branch lacks",
         [](const fs::path& w) {
             // This commit is reachable from the detached HEAD alone. Going back to the branch
             // would leave it without a name, so the command has to refuse and say how to merge
             // it.
             git(w, {"checkout", "-q", "--detach"});
             write_file(w / "elsewhere.md", "elsewhere\n");
             git(w, {"add", "elsewhere.md"});
             git(w, {"commit", "-q", "-m", "elsewhere"});
         },
         "new.md", std::nullopt, {"is on a detached HEAD at ", "switch a-pelk", " merge "}},
        {"a nested repository named",
         [](const fs::path& w) {
             fs::create_directories(w / "sub");
             git(w / "sub", {"init", "-q"});
             write_file(w / "sub" / "x.md", "x\n");
         },
         "sub", std::nullopt, {"/agents/pelk/sub is a git repository of its own"}},
        {"a nested repository in a named directory",
         [](const fs::path& w) {
             fs::create_directories(w / "notes" / "inner");
             write_file(w / "notes" / "a.md", "a\n");
             // A ".git" file is enough to mark a nested repository, even though its pointer leads
             // nowhere, and it is found one level below the directory that was named.
             write_file(w / "notes" / "inner" / ".git", "gitdir: /elsewhere\n");
         },
         "notes", std::nullopt, {"/agents/pelk/notes/inner is a git repository of its own"}},
        {"a git that reports a commit it did not make", [](const fs::path&) {}, "new.md",
         "for a in \"$@\"; do [ \"$a\" = commit ] && exit 0; done\nexec \"$REAL_GIT\" \"$@\"",
         {"git reported a commit, but the branch a-pelk did not move"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qor::test::DataRoot root;
        auto w = ensure_agent_worktree("pelk");
        ASSERT_TRUE(w);
        // Two commits put the branch two steps past the seed, so the case detached at HEAD~1 still
        // stands on a commit of the agent's own.
        for (const char* note : {"one.md", "two.md"}) {
            write_file(*w / note, note);
            ASSERT_TRUE(commit_agent_files("pelk", {note}, note, std::chrono::seconds(5)));
        }
        c.make(*w);
        write_file(*w / "new.md", "new\n");
        // The tip is read after the state is made and before the command runs, so both outcomes
        // can be measured against it: one step further on success, unmoved on a refusal.
        std::string tip = git(seed_repo_dir(), {"rev-parse", "a-pelk"});
        qor::test::Ran ran;
        {
            // The fake git lives only for the command under test; the checks that follow have to
            // ask the real one.
            std::optional<qor::test::FakeGit> fake;
            if (c.fake_git) fake.emplace(*c.fake_git);
            ran = qor::test::run({NUK_BIN, "commit", "--agent", "pelk", "-m", "note", c.file});
        }
        if (c.refusal.empty()) {
            EXPECT_EQ(ran.code, 0) << ran.err;
            EXPECT_EQ(git(*w, {"symbolic-ref", "HEAD"}), "refs/heads/a-pelk");
            // The parent of the new tip is the old tip, so exactly one commit was added and none
            // of the branch's earlier ones was lost.
            EXPECT_EQ(git(seed_repo_dir(), {"rev-parse", "a-pelk~1"}), tip);
            EXPECT_EQ(git(seed_repo_dir(), {"show", "a-pelk:new.md"}), "new");
            EXPECT_EQ(git(*w, {"status", "--porcelain"}), "") << "the files are the branch's";
            continue;
        }
        EXPECT_EQ(ran.code, 1);
        for (const auto& part : c.refusal) EXPECT_NE(ran.err.find(part), std::string::npos) << ran.err;
        EXPECT_EQ(git(seed_repo_dir(), {"rev-parse", "a-pelk"}), tip) << "the branch did not move";
        // The false git only lies about the commit and passes the staging on, so in that case the
        // file is rightly in the index already. In the other refusals the index must be untouched.
        if (!c.fake_git) {
            EXPECT_EQ(git(*w, {"diff", "--cached", "--name-only"}), "") << "refused before staging";
        }
    }
}

TEST(Worktree, ALinkedKindDirectoryIsRefused) {
    QOR_SKIP_WITHOUT_SYMBOLIC_LINKS();
    qor::test::DataRoot root;
    qor::test::TempDir outside;
    fs::create_directories(outside / "pelk");
    write_file(outside / "pelk" / "mine.txt", "mine\n");
    ASSERT_TRUE(ensure_seed_repo());
    // Here the link is one level above the worktree: "agents" itself leads outside, where a
    // directory with the agent's name is waiting. Its listing must be the same afterwards, with no
    // worktree made in it.
    fs::create_directory_symlink(outside.path(), tracked_dir() / "agents");
    auto result = ensure_agent_worktree("pelk");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("symbolic link"), std::string::npos);
    EXPECT_EQ(entries(outside.path()), (std::vector<std::string>{"pelk", "pelk/mine.txt"}));
}

// After the first gc the unreachable objects are still loose, and their number is still above the
// limit that started it. Judged by that number alone, each further commit would run gc again
// without getting below it.
TEST(PayloadCommit, UnreachableObjectsDoNotMakeEveryCommitPack) {
    qor::test::DataRoot root;
    auto w = ensure_agent_worktree("pelk");
    ASSERT_TRUE(w);
    // Loose objects no branch reaches: gc keeps them for two weeks.
    // A hundred files to a directory, as Wine finds names fastest.
    qor::test::TempDir blobs;
    std::string list;
    for (int i = 0; i < 9000; ++i) {
        auto dir = blobs / ("d" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(dir);
        auto path = dir / ("b" + std::to_string(i));
        write_file(path, "unreachable " + std::to_string(i) + "\n");
        list += qor::test::unix_path(path) + "\n";
    }
    // Writes all blobs in one process, which reads the file names from its input. No tree or
    // commit refers to them, so they stay unreachable.
    qor::test::run({qor::test::real_git(), "-C", seed_repo_dir().string(), "hash-object", "-w", "--stdin-paths"}, list);
    qor::test::LoggingGit logging;
    for (int i = 0; i < 3; ++i) {
        write_file(*w / "n.md", std::to_string(i) + "\n");
        ASSERT_TRUE(commit_agent_files("pelk", {"n.md"}, "n", std::chrono::seconds(5)));
    }
    auto calls = logging.calls();
    // The log starts after the blobs are written and covers three commits. One gc among them means
    // that the first still packs and that the next two recognise there is nothing to gain.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.find(" gc --auto") != std::string::npos; }),
              1);
}

}  // namespace
