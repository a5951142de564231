// Damage of the kind a power cut leaves (files whose bytes never reached the
// disk): named by the commands that meet it and by nuk doctor, mended by
// nuk doctor --repair and by the next sync, and nothing of the agent's lost.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using qor::test::git;
using qor::test::read_file;
using qor::test::Ran;
using qor::test::TempDir;
using qor::test::write_file;

// One machine whose agent pelk has one commit on the remote.
struct Memory {
    // Builds the starting state through nuk's own commands, in the order they depend on each
    // other: the bare remote, the agent's worktree, one commit, then sync. The tip is read last,
    // so it names a commit the remote also has. These checks are EXPECT because googletest's
    // ASSERT macros return from the function, which a constructor does not allow.
    Memory() {
        git(home.path(), {"init", "-q", "--bare", remote.string()});
        EXPECT_EQ(nuk({"worktree", "--agent", "pelk"}).code, 0);
        write_file(worktree() / "notes.md", "first\n");
        EXPECT_EQ(nuk({"commit", "-q", "--agent", "pelk", "-m", "first", "notes.md"}).code, 0);
        EXPECT_EQ(nuk({"sync", "enable", remote.string()}).code, 0);
        EXPECT_EQ(nuk({"sync", "now"}).code, 0);
        pushed = tip();
    }

    // Takes the arguments by value so that the binary can be put in front. HOME and QOR_HOME both
    // lead into the temporary directory, so a run works on this machine's files and not on those
    // of whoever runs the tests.
    Ran nuk(std::vector<std::string> args) const {
        args.insert(args.begin(), NUK_BIN);
        return qor::test::run(args, std::nullopt, {{"HOME", home.path().string()}, {"QOR_HOME", root.string()}});
    }
    fs::path seed() const { return root / "psyches" / "tracked" / "seed"; }
    fs::path worktree() const { return root / "psyches" / "tracked" / "agents" / "pelk"; }
    // Git's own directory for a linked worktree, inside the repository and not beside the files:
    // the worktree's index, HEAD and index.lock are here.
    fs::path entry() const { return seed() / "worktrees" / "pelk"; }
    std::string tip() const { return git(seed(), {"rev-parse", "refs/heads/a-pelk"}); }
    // Git's path for a loose object: the first two hex digits are the directory and the rest is
    // the file name, so "3fa9..." is objects/3f/a9....
    fs::path object(const std::string& id) const { return seed() / "objects" / id.substr(0, 2) / id.substr(2); }
    // The blob of notes.md at the branch's tip, emptied as a power cut leaves it.
    void empty_notes_blob() const {
        // The "ref:path" form gives the id of the blob and not of the commit. The blob is found
        // through the branch, so this has to run before the branch or the commit's tree is
        // damaged.
        fs::path file = object(git(seed(), {"rev-parse", "refs/heads/a-pelk:notes.md"}));
        // Git stores loose objects read-only. Without the owner's write bit the file could not be
        // opened to be emptied; the other bits stay.
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
        write_file(file, "");
    }
    // A commit made with git itself: nothing is pushed.
    void commit_unpushed(const std::string& text) const {
        // The -a below takes in the change to the tracked file, so the branch ends one commit
        // ahead of the remote.
        write_file(worktree() / "notes.md", text);
        git(worktree(), {"commit", "-q", "-am", "unpushed"});
    }
    // Every damage line of nuk doctor, as JSON: its checks named "damage...".
    std::vector<nlohmann::json> damage_lines() const {
        std::vector<nlohmann::json> found;
        // The exit code is left unread here, because doctor ends with 1 when it finds damage and
        // its report is still wanted.
        auto report = nlohmann::json::parse(nuk({"doctor", "--json"}).out);
        for (const auto& check : report["checks"]) {
            if (check["check"].get<std::string>().starts_with("damage") && !check["ok"].get<bool>()) found.push_back(check);
        }
        return found;
    }

    // Members are initialised in the order they are declared, so home has to come before root and
    // remote, which are built from its path.
    TempDir home;
    fs::path root = home.path() / "root";
    fs::path remote = home.path() / "remote.git";
    // The branch's tip after the first sync; tests compare tip() with it to see that a repair
    // brought back the commit the remote has.
    std::string pushed;
};

// Each case takes the same path: damage, doctor names it, --repair mends it, doctor and git's fsck
// find nothing more, then a commit and a sync go through to the remote.
TEST(Damage, EachKindIsNamedByDoctorAndMendedByRepairWithNothingOfTheAgentsLost) {
    QOR_SKIP_ON_WINDOWS("the damage is made with POSIX permissions and git's loose objects as Linux holds them");
    struct Case {
        const char* name;
        std::function<void(Memory&)> make;
        std::string named;  // a part of doctor's line
        // Runs after the repair and before the closing commit, which moves the branch and changes
        // notes.md.
        std::function<void(Memory&)> after;
    };
    const std::vector<Case> cases = {
        {"an empty object the remote has", [](Memory& d) { d.empty_notes_blob(); }, "is empty",
         [](Memory& d) { EXPECT_EQ(d.tip(), d.pushed); }},
        {"an empty object of a commit never pushed",
         [](Memory& d) {
             // The commit comes first, so the blob emptied next is the new one, which the remote
             // cannot give back.
             d.commit_unpushed("first\nsecond\n");
             d.empty_notes_blob();
         },
         "is empty",
         [](Memory& d) {
             // The branch goes back to its last whole commit; the file keeps
             // what the lost commit held, and the next commit records it.
             EXPECT_EQ(d.tip(), d.pushed);
             EXPECT_EQ(read_file(d.worktree() / "notes.md"), "first\nsecond\n");
         }},
        {"an empty index",
         [](Memory& d) {
             // An edit that is in no commit: the index has to be made again without writing the
             // committed notes.md over it.
             write_file(d.worktree() / "notes.md", "first\nlocal\n");
             write_file(d.entry() / "index", "");
         },
         "is empty or cut short", [](Memory& d) { EXPECT_EQ(read_file(d.worktree() / "notes.md"), "first\nlocal\n"); }},
        {"a ledger of garbage", [](Memory& d) { write_file(d.entry() / "nuk-owed", "garbage"); }, "cannot be read",
         [](Memory&) {}},
        {"an empty settings.json", [](Memory& d) { write_file(d.root / "settings.json", ""); }, "is empty",
         [](Memory& d) {
             // The emptied file holds nothing to recover from, so the state and the remote's
             // address have to come back from elsewhere on the machine.
             auto record = nlohmann::json::parse(read_file(d.root / "settings.json"))["sync"];
             EXPECT_EQ(record["state"], "enabled");
             EXPECT_EQ(record["remote_url"], d.remote.string());
         }},
        {"an empty branch ref", [](Memory& d) { write_file(d.seed() / "refs" / "heads" / "a-pelk", ""); }, "is empty",
         [](Memory& d) { EXPECT_EQ(d.tip(), d.pushed); }},
        {"an empty record of the worktree's HEAD", [](Memory& d) { write_file(d.entry() / "HEAD", ""); }, "is empty",
         [](Memory& d) { EXPECT_EQ(read_file(d.entry() / "HEAD"), "ref: refs/heads/a-pelk\n"); }},
        {"a git lock of a nuk that died",
         [](Memory& d) {
             // Two files make this case: the lock of a nuk for this agent, and git's index.lock,
             // whose presence alone makes git refuse to write the index.
             write_file(d.root / "psyches" / "tracked" / ".locks" / "agents-pelk.lock", "nuk 1\n");
             write_file(d.entry() / "index.lock", "");
         },
         "was left by a git of a nuk that ended", [](Memory&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each case, so no damage or repair carries over to the next one.
        Memory m;
        c.make(m);
        auto doctor = m.nuk({"doctor"});
        EXPECT_EQ(doctor.code, 1);
        EXPECT_NE(doctor.out.find(c.named), std::string::npos) << doctor.out;
        EXPECT_EQ(doctor.out.find("no problem found"), std::string::npos) << doctor.out;

        auto repaired = m.nuk({"doctor", "--repair"});
        // Repairs are told on stderr, while doctor's findings above are read from stdout.
        EXPECT_NE(repaired.err.find("nuk: repaired: "), std::string::npos) << repaired.err;
        EXPECT_EQ(repaired.err.find("not repaired"), std::string::npos) << repaired.err;
        EXPECT_TRUE(m.damage_lines().empty()) << m.nuk({"doctor"}).out;
        // A repair may leave whole objects that nothing refers to, such as those of a commit taken
        // off the branch. They are no damage, so --no-dangling keeps them out of the output, which
        // has to be empty.
        EXPECT_EQ(git(m.seed(), {"fsck", "--no-dangling"}), "");
        c.after(m);
        // Everything works again: the log, a commit, a sync.
        EXPECT_EQ(m.nuk({"log", "--agent", "pelk"}).code, 0);
        // Adds to what the file holds now, so there is a change to commit in every case, also
        // where the repair kept local text.
        write_file(m.worktree() / "notes.md", read_file(m.worktree() / "notes.md") + "after\n");
        auto committed = m.nuk({"commit", "--agent", "pelk", "-m", "after", "notes.md"});
        EXPECT_EQ(committed.code, 0) << committed.err;
        EXPECT_EQ(m.nuk({"sync", "now"}).code, 0);
        // Read from the remote itself, which shows that the sync pushed the commit and did not
        // merely end with 0.
        EXPECT_NE(git(m.remote, {"show", "refs/heads/a-pelk:notes.md"}).find("after"), std::string::npos);
    }
}

TEST(Damage, GitsWordsForDamageBecomeOneSentenceWithWhatToDo) {
    Memory m;
    // The four bytes that open every git index, with the rest of the header gone: git knows the
    // file's kind and finds it too short, unlike the empty index above.
    write_file(m.entry() / "index", "DIRC");
    write_file(m.worktree() / "notes.md", "first\nsecond\n");
    auto committed = m.nuk({"commit", "--agent", "pelk", "-m", "second", "notes.md"});
    EXPECT_EQ(committed.code, 1);
    // Matched only up to "(git: ", so the test does not depend on how git words the error that
    // follows.
    EXPECT_NE(committed.err.find("the index of an agent's worktree is cut short, as a power cut or a failing disk "
                                 "leaves it (git: "),
              std::string::npos)
        << committed.err;
    EXPECT_NE(committed.err.find("; nuk doctor --repair mends it"), std::string::npos) << committed.err;
}

TEST(Damage, AnEmptyMainIsMadeAgainByTheFirstCommandThatNeedsIt) {
    Memory m;
    // Read before the ref is emptied; the main made again has to be this same commit, not just any
    // new one.
    std::string main = git(m.seed(), {"rev-parse", "refs/heads/main"});
    write_file(m.seed() / "refs" / "heads" / "main", "");
    write_file(m.worktree() / "notes.md", "first\nsecond\n");
    auto committed = m.nuk({"commit", "--agent", "pelk", "-m", "second", "notes.md"});
    EXPECT_EQ(committed.code, 0) << committed.err;
    EXPECT_EQ(m.nuk({"sync", "now"}).code, 0);
    EXPECT_EQ(git(m.seed(), {"rev-parse", "refs/heads/main"}), main);
}

TEST(Damage, ARepairWhileTheRemoteIsAwayIsFinishedByTheSyncThatReachesIt) {
    QOR_SKIP_ON_WINDOWS("git's loose objects are read-only files there");
    Memory m;
    m.empty_notes_blob();
    fs::path away = m.home.path() / "away.git";
    // With the directory renamed, the address nuk has recorded leads nowhere, as when a remote
    // cannot be reached.
    fs::rename(m.remote, away);
    auto offline = m.nuk({"sync", "now"});
    EXPECT_NE(offline.err.find("nuk: repaired: the branch a-pelk"), std::string::npos) << offline.err;
    // Commits go on meanwhile, with the file as it was.
    EXPECT_EQ(read_file(m.worktree() / "notes.md"), "first\n");
    fs::rename(away, m.remote);
    auto back = m.nuk({"sync", "now"});
    EXPECT_EQ(back.code, 0) << back.err;
    // The offline repair changed the branch, as its message says; once the remote is back, the tip
    // has to be the pushed commit again.
    EXPECT_EQ(m.tip(), m.pushed);
    EXPECT_EQ(git(m.seed(), {"fsck", "--no-dangling"}), "");
    EXPECT_EQ(m.nuk({"sync", "now"}).code, 0);
}

TEST(Damage, TheNextSyncMendsWhatItFindsAndBringsObjectsBackFromTheRemote) {
    QOR_SKIP_ON_WINDOWS("git's loose objects are read-only files there");
    Memory m;
    m.empty_notes_blob();
    auto synced = m.nuk({"sync", "now"});
    EXPECT_EQ(synced.code, 0) << synced.err;
    EXPECT_NE(synced.err.find("nuk: repaired: the object file "), std::string::npos) << synced.err;
    EXPECT_NE(synced.err.find("nuk: repaired: the objects were brought back from the remote"), std::string::npos)
        << synced.err;
    EXPECT_EQ(git(m.seed(), {"fsck", "--no-dangling"}), "");
    EXPECT_EQ(m.tip(), m.pushed);
    // The damaged file is kept, set aside.
    bool kept = false;
    std::error_code ec;
    // A missing directory sets ec and gives the end iterator, so the loop is passed over and the
    // check on kept fails, where the throwing form would end the test with an exception.
    for (fs::recursive_directory_iterator it(m.root / "psyches" / "tracked" / ".damaged", ec), end; !ec && it != end;
         it.increment(ec)) {
        // The object was emptied, so the file set aside is known by its size of 0.
        kept = kept || (it->is_regular_file() && it->file_size() == 0);
    }
    EXPECT_TRUE(kept);
}

}  // namespace
