/*
 * Looks for what a power cut or a killed process leaves broken in the seed repository and the
 * agents' records, and puts right what it can. find() gathers Damage entries from one scan per
 * sort of file. repair() starts from a full find(), hands each entry to a Repairer, and calls
 * find() twice more: to take up indexes and records once the branches are settled, and to list
 * what is left. The order matters: settings come before the fetch that needs their remote, objects
 * before branches, branches before the indexes and ledgers built from them. Damaged files are
 * mostly moved below .damaged, and the worktrees' live files are not written.
 */
#include <qor/damage.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>

#include <qor/git.hpp>
#include <qor/nukery.hpp>
#include <qor/sync_report.hpp>
#include <qor/text.hpp>
#include <qor/tracked/timestamp.hpp>
#include "file_lock.hpp"
#include "platform.hpp"
#include "sync_owed.hpp"
#include "sync_worktree.hpp"
#include "tracked/gitdir.hpp"
#include "tracked/lock.hpp"

namespace qor::damage {
namespace {

using namespace std::chrono_literals;

// fsck of a long history takes its time.
constexpr auto kCheckLimit = 10min;
// The limit of a git command that walks no history; those that follow every object get
// kCheckLimit.
constexpr auto kStepLimit = 60s;
// The most of a ref or record file read to judge it.
constexpr std::size_t kRefCap = 4096;
constexpr std::size_t kIndexHeader = 12 + 20;  // "DIRC", version, count; the checksum

// A full id only: 40 digits in lower case. An abbreviated id, or one with capitals, is refused.
bool is_object_id(std::string_view text) {
    return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Paths in messages go through this, so that they read as they do elsewhere in the tool.
std::string shown(const fs::path& path) { return nukery::display_path(path); }

// `id` is the name of the worktree's directory. `entry` is the worktree's own directory inside the
// seed, where git keeps its index and HEAD and where the ledger and the sync record lie.
struct Agent {
    std::string id;
    fs::path worktree;
    fs::path entry;
};

// Takes real directories only, and only those the seed has an entry for: links and stray
// directories are passed over, since nothing below could be judged or rebuilt for them. Sorted,
// because a directory is read in no fixed order and the reports should be stable. A missing
// "agents" directory gives an empty list.
std::vector<Agent> agents(const fs::path& seed) {
    std::vector<Agent> found;
    std::error_code ec;
    for (fs::directory_iterator it(nukery::tracked_dir() / "agents", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code looked;
        if (!it->is_directory(looked) || it->is_symlink(looked)) continue;
        if (auto entry = tracked::gitdir::own_entry(seed, it->path())) {
            found.push_back({it->path().filename().string(), it->path(), *entry});
        }
    }
    std::ranges::sort(found, {}, &Agent::id);
    return found;
}

// "-C dir" goes in front of the subcommand, where git expects its global options.
git::GitResult git_in(const fs::path& dir, std::vector<std::string> args, std::chrono::nanoseconds limit = kStepLimit) {
    args.insert(args.begin(), {"-C", git::path_text(dir)});
    return git::run_git(args, std::nullopt, limit);
}

// Trimmed first, so that a blank line at the start does not give an empty message. Text without a
// line break comes back whole, since substr takes npos as "to the end".
std::string first_line(std::string_view text) {
    text = text::trim(text);
    return std::string(text.substr(0, text.find('\n')));
}

// --- what is damaged ---

// Loose objects that are empty (Quick) or whose start is not the zlib
// header every object has (Full).
void find_objects(const fs::path& seed, Depth depth, std::vector<Damage>& found) {
    std::error_code ec;
    for (fs::directory_iterator dir(seed / "objects", ec), end; !ec && dir != end; dir.increment(ec)) {
        std::string name = dir->path().filename().string();
        std::error_code looked;
        // A loose object lies in a directory named by the first two digits of its id, with the
        // other 38 as the file name. The length test leaves out "pack" and "info".
        if (name.size() != 2 || !dir->is_directory(looked)) continue;
        for (fs::directory_iterator it(dir->path(), looked), done; !looked && it != done; it.increment(looked)) {
            std::string file = it->path().filename().string();
            // Both names joined must make a full id, "ab" and 38 more digits for example. Git's
            // temporary files in the same directory do not, and are left alone.
            if (!is_object_id(name + file)) continue;
            std::error_code sized;
            auto size = it->file_size(sized);
            // A file that went away since it was listed, as in a repack, is not damage.
            if (sized) continue;
            if (size == 0) {
                found.push_back({Damage::Kind::Object, {}, it->path(), "the object file " + shown(it->path()) + " is empty"});
                continue;
            }
            if (depth == Depth::Quick) continue;
            // Its first two bytes, of an object of any size.
            std::ifstream in(it->path(), std::ios::binary);
            unsigned char head[2] = {};
            in.read(reinterpret_cast<char*>(head), sizeof head);
            // A zlib header has 8 (deflate) in the low four bits of its first byte, and its two
            // bytes read as one big-endian number divide by 31: 0x78 0x01 is 30721, which is 31 *
            // 991. A file of one byte fails the read, so `in` is false and it counts as damaged.
            bool zlib = in && (head[0] & 0x0f) == 8 && ((head[0] << 8) | head[1]) % 31 == 0;
            if (!zlib) {
                found.push_back({Damage::Kind::Object, {}, it->path(),
                                 "the object file " + shown(it->path()) + " holds no object git can read"});
            }
        }
    }
}

// The agent a ref belongs to ("refs/heads/a-pelk", "refs/remotes/origin/a-pelk").
std::string agent_of_ref(const fs::path& ref) {
    // Empty for a ref such as "main" that is no agent's; ref() then sets the file aside without
    // noting a branch to restore.
    std::string name = ref.filename().string();
    return name.starts_with("a-") ? name.substr(2) : std::string();
}

// Loose refs that hold neither a commit id nor a symbolic ref.
void find_refs(const fs::path& seed, std::vector<Damage>& found) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(seed / "refs", ec), end; !ec && it != end; it.increment(ec)) {
        // Entries right below "refs" have depth 0, so refs/remotes/origin/a-pelk is met at depth
        // 2. The bound keeps an odd, deep tree from being walked to its end.
        if (it.depth() > 3) it.disable_recursion_pending();
        std::error_code looked;
        // A ".lock" file is a ref git was still writing, not a ref. Those of a dead holder are
        // found by dead_holders_locks().
        if (it->path().extension() == ".lock" || !it->is_regular_file(looked) || it->is_symlink(looked)) continue;
        auto text = platform::read_regular_file(it->path(), kRefCap);
        // A ref that cannot be read is passed over: nothing is known of its content, so nothing is
        // claimed.
        if (!text) continue;
        std::string_view value = text::trim(*text);
        if (is_object_id(value) || value.starts_with("ref: ")) continue;
        // "Empty" is said of zero bytes only; a file of white space or other bytes "holds no
        // commit id".
        found.push_back({Damage::Kind::Ref, agent_of_ref(it->path()), it->path(),
                         "the ref " + shown(it->path()) + (text->empty() ? " is empty" : " holds no commit id")});
    }
}

// What git's check of every object the refs reach finds missing or broken.
void find_connectivity(const fs::path& seed, std::vector<Damage>& found) {
    // With --connectivity-only git checks that what the refs reach is there, without reading the
    // content of every file. Dangling objects are normal after a rebase or an amend, and would
    // only be noise.
    auto checked = git_in(seed, {"fsck", "--connectivity-only", "--no-dangling", "--no-progress"}, kCheckLimit);
    if (checked) return;
    const auto& error = checked.error();
    std::string said = first_line(error.kind == git::GitErrorKind::NonZero && !text::trim(error.output).empty()
                                      ? error.output
                                      : git::describe(error));
    // A git that did not start or ran out of time says nothing about the objects. It is still
    // reported, so that a check that never finished is not taken for a good result.
    if (error.kind != git::GitErrorKind::NonZero) {
        found.push_back({Damage::Kind::Object, {}, seed / "objects",
                         "the objects of " + shown(seed) + " could not be checked (" + said + ")"});
        return;
    }
    // What fsck says of a worktree's own records (its HEAD) is theirs, told
    // by find_entries; only objects missing or broken are counted here.
    std::string said_all = error.output + "\n" + error.text;
    std::string objects_said;
    for (auto line : text::split(said_all, '\n')) {
        if (line.find("worktrees/") != std::string_view::npos || text::trim(line).empty()) continue;
        // The first complaint is enough for the message; one lost commit can bring a long list of
        // others.
        if (objects_said.empty()) objects_said = std::string(text::trim(line));
    }
    // Every line was about worktree records: fsck failed, but not over objects.
    if (objects_said.empty()) return;
    found.push_back({Damage::Kind::Object, {}, seed / "objects",
                     "objects that the branches of " + shown(seed) + " name are missing or broken (git fsck: " +
                         objects_said + ")"});
}

// The worktree a seed's entry is of, by its name: an agent's, or a
// project's when only a project has that name.
struct EntryOf {
    fs::path worktree;
    std::string branch;
};
// The entry's name does not say which kind of worktree it is of, so the disk decides: an entry "x"
// with only projects/x there gives branch p-x. When both exist, or neither, it is taken as an
// agent's, a-x.
EntryOf entry_of(const fs::path& entry) {
    std::string name = entry.filename().string();
    fs::path agent = nukery::tracked_dir() / "agents" / name;
    fs::path project = nukery::tracked_dir() / "projects" / name;
    if (!nukery::path_exists(agent) && nukery::path_exists(project)) return {project, "p-" + name};
    return {agent, "a-" + name};
}

// The records git keeps of each worktree that a power cut left empty: every
// git of the repository fails on an empty "commondir", fsck on an empty HEAD.
void find_entries(const fs::path& seed, std::vector<Damage>& found) {
    std::error_code ec;
    for (fs::directory_iterator it(seed / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code looked;
        if (!it->is_directory(looked) || it->is_symlink(looked)) continue;
        // The three files that make a directory a worktree entry.
        for (const char* name : {"HEAD", "commondir", "gitdir"}) {
            fs::path file = it->path() / name;
            std::error_code sized;
            // symlink_status, so that a link is not judged by its target. A missing file is not
            // reported, only one that is there with no bytes. `sized` is tested last because
            // file_size sets it. The kind is Ref, and Repairer::ref() tells these from real refs
            // by the "worktrees" directory above them.
            if (fs::is_regular_file(fs::symlink_status(file, sized)) && fs::file_size(file, sized) == 0 && !sized) {
                std::string agent = it->path().filename().string();
                found.push_back({Damage::Kind::Ref, agent, file,
                                 "git's record " + shown(file) + " of the worktree " + agent + " is empty"});
            }
        }
    }
}

// A missing index is fine: git reads it as an empty one. A file that is there must start with
// "DIRC" and have room for header and checksum, so 31 bytes are too few and 32, an index with no
// files, are enough.
bool index_header_ok(const fs::path& index) {
    std::error_code ec;
    if (fs::symlink_status(index, ec).type() == fs::file_type::not_found) return true;
    std::ifstream in(index, std::ios::binary);
    char head[4] = {};
    in.read(head, sizeof head);
    return in && std::string_view(head, sizeof head) == "DIRC" && fs::file_size(index, ec) >= kIndexHeader && !ec;
}

std::optional<std::string> index_problem(const Agent& agent, Depth depth) {
    fs::path index = agent.entry / "index";
    if (!index_header_ok(index)) return "the index " + shown(index) + " of " + agent.id + " is empty or cut short";
    // The header costs one short read, while the rest needs a git process for each agent; a quick
    // look stops here.
    if (depth == Depth::Quick) return std::nullopt;
    // Reading the whole index checks its checksum; the name matches nothing.
    auto read = git_in(agent.worktree, {"--no-optional-locks", "ls-files", "--cached", "--", ":(literal).nuk-index-check"});
    // Only a git that ran and refused is evidence. A timeout or a failed start is not held against
    // the index, which would otherwise be set aside for nothing.
    if (read || read.error().kind != git::GitErrorKind::NonZero) return std::nullopt;
    std::string said = first_line(read.error().text);
    // Git may refuse for another reason, such as a broken ref, which its own scan reports. Only a
    // message that names the index counts.
    if (said.find("index") == std::string::npos) return std::nullopt;
    return "the index " + shown(index) + " of " + agent.id + " cannot be read (git: " + said + ")";
}

// The git lock files of a worktree whose nuk died holding the worktree's
// lock: its note is still there while nobody holds it.
std::vector<fs::path> dead_holders_locks(const fs::path& seed, const Agent& agent) {
    // For agent "pelk" this is .locks/agents-pelk.lock.
    fs::path lock = nukery::tracked_dir() / ".locks" / ("agents-" + agent.id + ".lock");
    if (!nukery::path_exists(lock)) return {};
    // Tried, not waited for: a lock someone holds belongs to a living nuk, whose git may rightly
    // have its lock files there.
    auto taken = filelock::FileLock::acquire(lock, filelock::Wait::Try);
    // An empty note means that the last holder finished in order, so any git lock file found now
    // is not from a nuk that died and is not reported.
    if (!taken || !*taken || (*taken)->note().empty()) return {};
    std::vector<fs::path> left;
    for (const fs::path& file : {agent.entry / "index.lock", agent.entry / "HEAD.lock",
                                 seed / "refs" / "heads" / ("a-" + agent.id + ".lock")}) {
        if (nukery::path_exists(file)) left.push_back(file);
    }
    return left;
}

// The tests do not depend on each other, so one agent can give several entries. Their order does
// matter: an agent's index comes before its ledger, and repair() goes through them in this order
// because rebuild_ledger() compares files with the index.
void find_in_agents(const fs::path& seed, Depth depth, std::vector<Damage>& found) {
    for (const Agent& agent : agents(seed)) {
        if (auto problem = index_problem(agent, depth)) {
            found.push_back({Damage::Kind::Index, agent.id, agent.entry / "index", *problem});
        }
        // Ledger and sync record share the kind Record. What tells them apart in repair() is the
        // file name, so the paths stored here must keep their names.
        if (auto ledger = sync::local::read_ledger(agent.entry); !ledger) {
            fs::path file = agent.entry / sync::local::kLedgerFile;
            found.push_back({Damage::Kind::Record, agent.id, file,
                             "the ledger " + shown(file) + " of what a pull still owes " + agent.id +
                                 "'s files cannot be read (" + ledger.error().message() + ")"});
        }
        if (auto last = sync::last_outcome(agent.worktree); !last) {
            found.push_back({Damage::Kind::Record, agent.id, agent.entry / "nuk-sync.json",
                             "the record of " + agent.id + "'s last sync cannot be read (" + last.error() + ")"});
        }
        for (const auto& left : dead_holders_locks(seed, agent)) {
            found.push_back({Damage::Kind::Lock, agent.id, left,
                             "the lock file " + shown(left) + " was left by a git of a nuk that ended without "
                             "finishing (killed, or a power cut)"});
        }
    }
}

// --- repairs ---

class Repairer {
public:
    // `told` is kept by reference and filled as the repairs go, so it must outlive the Repairer.
    Repairer(fs::path seed, Repaired& told) : seed_(std::move(seed)), told_(told) {}

    // Moves a damaged file below .damaged, keeping its place in the data root.
    std::optional<fs::path> set_aside(const fs::path& file) {
        // Named once, when the first file is moved, so that everything one repair sets aside lies
        // together, below .damaged/20260314T081502 for example. A repair that moves nothing names
        // no directory.
        if (aside_.empty()) {
            aside_ = nukery::tracked_dir() / ".damaged" / tracked::compact_timestamp(std::chrono::system_clock::now());
        }
        std::error_code ec;
        fs::path relative = file.lexically_relative(nukery::qor_home());
        // A file outside the data root would give a path with "..", which would lead out of
        // .damaged again; it keeps only its name.
        if (relative.empty() || *relative.begin() == "..") relative = file.filename();
        fs::path to = aside_ / relative;
        fs::create_directories(to.parent_path(), ec);
        // replace_file gives an error, so true means that the move failed. The file is then still
        // in its place, and nullopt tells the caller to claim nothing.
        if (platform::replace_file(file, to)) return std::nullopt;
        (void)platform::flush_directory(file.parent_path());
        // The new place, for the message: a person can still look at the file there.
        return to;
    }

    // A failed move adds no line: the file is still there, and the last find() of repair() lists
    // it as left. After a successful one, objects_moved_ lets repair() take objects as missing
    // without another fsck.
    void object(const Damage& damage) {
        if (auto to = set_aside(damage.file)) {
            told_.done.push_back(damage.what + ": set aside as " + shown(*to));
            objects_moved_ = true;
        }
    }

    void ref(const Damage& damage) {
        // For worktrees/pelk/HEAD the directory two levels up is "worktrees". Such a record has a
        // known content and is written again in place, not moved away.
        if (damage.file.parent_path().parent_path().filename() == "worktrees") {
            entry_record(damage);
            return;
        }
        if (auto to = set_aside(damage.file)) {
            told_.done.push_back(damage.what + ": set aside as " + shown(*to));
            // Only a branch of this machine has to be restored. A remote-tracking ref is simply
            // gone until the next fetch.
            if (!damage.agent.empty() && damage.file.parent_path().filename() == "heads") lost_branch_.insert(damage.agent);
        }
    }

    // Every branch whose objects are all there after what could be brought
    // back; the others go back to the newest whole commit of their own.
    void branches(const std::vector<Agent>& all) {
        for (const Agent& agent : all) {
            std::string branch = "refs/heads/a-" + agent.id;
            auto tip = tracked::gitdir::ref_commit(seed_, branch);
            // A branch whose ref file was set aside is worked on even if a commit is still found
            // for it: that may be an older, packed value of the ref.
            if (tip && whole(*tip) && !lost_branch_.contains(agent.id)) continue;
            auto lock = tracked::WorktreeLock::acquire(agent.worktree);
            std::optional<std::string> good;
            // The newest commit that is whole wins. With a history A, B, C where C lost objects
            // and B did not, the branch goes back to B.
            for (const auto& candidate : candidates(agent)) {
                if (whole(candidate)) {
                    good = candidate;
                    break;
                }
            }
            auto remote = tracked::gitdir::ref_commit(seed_, "refs/remotes/origin/a-" + agent.id);
            // Tells the person what became of the lost commit: no old commit known, one the remote
            // has too, or one that never got there. The last two need `tip`, which is why its
            // absence is tested first.
            std::string was = !tip ? ""
                              : remote == tip
                                  ? " (its commit " + tip->substr(0, 7) + " lost objects here; the remote has it, and "
                                    "a sync that reaches the remote brings it back)"
                                  : " (its commit " + tip->substr(0, 7) + " lost objects before it reached the remote)";
            // Without a good commit update-ref is not run at all. Either way the branch stays as
            // it was and the agent is listed as left.
            if (!good || !git_in(seed_, {"update-ref", "-m", "nuk: repair", branch, *good})) {
                told_.left.push_back("the branch a-" + agent.id + was + " has no earlier commit whose objects are all "
                                     "there; the files of " + shown(agent.worktree) + " are kept as they are");
                continue;
            }
            // The index still describes the lost commit. Built from the new tip it makes the newer
            // live files show up as changes, which is how the next commit records them again.
            rebuild_index(agent);
            told_.done.push_back("the branch a-" + agent.id + was + " is back at " + good->substr(0, 7) +
                                 "; the files of " + shown(agent.worktree) + " are as they were, and nuk commit "
                                 "records them again");
        }
    }

    // Set aside before building, so that the old index can still be looked at whatever happens
    // next. If it cannot be moved, no new one is built over it.
    void index(const Agent& agent, const std::string& what) {
        auto lock = tracked::WorktreeLock::acquire(agent.worktree);
        auto to = set_aside(agent.entry / "index");
        if (!to) {
            told_.left.push_back(what + "; it could not be set aside");
            return;
        }
        if (!rebuild_index(agent)) {
            told_.left.push_back(what + "; it is set aside as " + shown(*to) + ", and a new one could not be built");
            return;
        }
        told_.done.push_back(what + ": set aside as " + shown(*to) + "; a new one is built from the branch, the "
                             "worktree's files as they are");
    }

    void settings() {
        fs::path file = nukery::settings_path();
        // The repository's own configuration names the remote too, and can be read while the
        // settings file cannot.
        auto url = git_in(seed_, {"config", "--get", "remote.origin.url"});
        auto to = set_aside(file);
        // A file that could not be moved is not overwritten.
        if (!to) return;
        nukery::SyncSettings settings;
        // No remote, or a git that failed, leaves the default settings.
        if (url && !url->empty()) {
            settings.state = nukery::SyncState::Enabled;
            settings.remote_url = *url;
        }
        (void)nukery::save_sync_settings(settings);
        told_.done.push_back(shown(file) + " could not be read: set aside as " + shown(*to) + "; the new one " +
                             (url && !url->empty() ? "has sync on with the remote the repository names"
                                                   : "holds the defaults (nuk sync enable URL turns sync on)"));
    }

    void ledger(const Agent& agent, const Damage& damage) {
        auto lock = tracked::WorktreeLock::acquire(agent.worktree);
        auto to = set_aside(damage.file);
        if (!to) return;
        std::size_t owed = rebuild_ledger(agent);
        told_.done.push_back(damage.what + ": set aside as " + shown(*to) +
                             (owed == 0 ? std::string("; nothing is owed now")
                                        : "; rebuilt from the branch's last pull: " + std::to_string(owed) +
                                              (owed == 1 ? " file still owes" : " files still owe") + " its change"));
    }

    // Nothing is rebuilt: the record only tells how the last sync went, so dropping it costs no
    // work of the agent.
    void outcome(const Agent& agent, const Damage& damage) {
        auto to = set_aside(damage.file);
        sync::forget_outcome(agent.worktree);
        told_.done.push_back(damage.what + (to ? ": set aside as " + shown(*to) : std::string()) +
                             "; the next sync writes it again");
    }

    // A worktree's record written again with what it always holds.
    void entry_record(const Damage& damage) {
        fs::path entry = damage.file.parent_path();
        auto of = entry_of(entry);
        std::string name = damage.file.filename().string();
        // For agent "pelk" HEAD becomes "ref: refs/heads/a-pelk". commondir leads from
        // worktrees/pelk up to the seed itself, and gitdir holds the full path of the worktree's
        // ".git". weakly_canonical also takes a worktree that is not there.
        std::string text = name == "HEAD"        ? "ref: refs/heads/" + of.branch + "\n"
                           : name == "commondir" ? std::string("../..\n")
                                                 : git::path_text(fs::weakly_canonical(of.worktree) / ".git") + "\n";
        if (!nukery::write_atomic(damage.file, text)) {
            told_.left.push_back(damage.what + "; it could not be written again");
            return;
        }
        told_.done.push_back(damage.what + ": written again");
    }

    // A remote-tracking ref whose commit is not whole here goes, so that
    // the next fetch brings that commit with all its objects.
    void remote_refs(const std::vector<Agent>& all) {
        // Runs after branches(), which still needs these refs, as a last candidate and to tell
        // whether the remote has a lost commit.
        for (const Agent& agent : all) {
            std::string ref = "refs/remotes/origin/a-" + agent.id;
            auto tip = tracked::gitdir::ref_commit(seed_, ref);
            // While the ref stands, git takes its commit as present with all it reaches and would
            // not ask the remote for the missing objects.
            if (!tip || whole(*tip)) continue;
            if (git_in(seed_, {"update-ref", "-d", ref})) {
                told_.done.push_back("the remote's commit " + tip->substr(0, 7) + " of " + agent.id +
                                     " is not whole here; the next sync fetches it again");
            }
        }
    }

    bool objects_moved() const { return objects_moved_; }
    bool lost_branches() const { return !lost_branch_.empty(); }

private:
    // Whether every object the commit reaches is there.
    bool whole(const std::string& commit) {
        // Walks every tree and file the commit reaches and fails at the first one missing. A git
        // that fails otherwise, or runs out of time, also counts as "not whole", so a commit is
        // chosen only on proof.
        return git_in(seed_, {"rev-list", "--quiet", "--objects", commit, "--"}, kCheckLimit).has_value();
    }

    // The commits the branch stood at, newest first (its reflog), then the
    // remote's.
    std::vector<std::string> candidates(const Agent& agent) {
        std::vector<std::string> found;
        // At most 64 MiB of the log are read.
        auto log = platform::read_regular_file(seed_ / "logs" / "refs" / "heads" / ("a-" + agent.id), 64 << 20);
        if (log) {
            auto lines = text::split(*log, '\n');
            // Git appends to a reflog, so the newest entry is the last line.
            for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
                // A line starts with the old id (0 to 39), a space and the new id (41 to 80). The
                // new one is the later state, so it is taken first.
                for (std::size_t at : {std::size_t{41}, std::size_t{0}}) {
                    if (it->size() > at + 40 && is_object_id(it->substr(at, 40))) found.emplace_back(it->substr(at, 40));
                }
            }
        }
        if (auto remote = tracked::gitdir::ref_commit(seed_, "refs/remotes/origin/a-" + agent.id)) found.push_back(*remote);
        // Git writes 40 zeros for "no commit", as the old id of a branch's first entry.
        std::erase(found, std::string(40, '0'));
        return found;
    }

    // Touches the index only, never the live files. Both callers take the worktree's lock first,
    // and HEAD must already lead to a commit with its trees.
    bool rebuild_index(const Agent& agent) {
        std::error_code ec;
        // A lock file left by a killed git would make read-tree refuse.
        fs::remove(agent.entry / "index.lock", ec);
        if (!git_in(agent.worktree, {"read-tree", "HEAD"})) return false;
        (void)git_in(agent.worktree, {"update-index", "-q", "--refresh"});
        (void)platform::flush_file(agent.entry / "index");
        (void)platform::flush_directory(agent.entry);
        // The refresh above only renews file times and sizes; it fails whenever a live file
        // differs from the index, which is expected here, so its result does not count.
        return true;
    }

    // What the branch's last pull still owes the live files: the paths it
    // changed whose live file is not its version yet.
    std::size_t rebuild_ledger(const Agent& agent) {
        auto log = platform::read_regular_file(seed_ / "logs" / "refs" / "heads" / ("a-" + agent.id), 64 << 20);
        if (!log) return 0;
        auto lines = text::split(*log, '\n');
        if (lines.empty()) return 0;
        std::string_view last = lines.back();
        auto tab = last.find('\t');
        // The newest entry must be a pull: after any other step the ids in it do not say what the
        // pull changed. 82 is the least length with both ids in place: 40 + 1 + 40 + 1.
        if (tab == std::string_view::npos || !last.substr(tab + 1).starts_with("nuk: pull") || last.size() < 82) return 0;
        std::string from(last.substr(0, 40));
        std::string to(last.substr(41, 40));
        // The log must agree with the branch. If the branch has moved without an entry, the ids
        // tell nothing about its present state.
        if (tracked::gitdir::ref_commit(seed_, "refs/heads/a-" + agent.id) != to) return 0;
        auto changed = sync::local::changes(agent.worktree, from, to);
        // Lists the live files that differ from the index, which at this point stands for the
        // branch after the pull.
        auto differing = git_in(agent.worktree, {"diff-files", "--name-only", "-z"});
        if (!changed || !differing) return 0;
        std::set<std::string> live;
        for (auto name : text::split(*differing, '\0')) live.emplace(name);
        // Owed still: a file that holds the version from before the pull
        // (or is gone where there was none). One the agent changed since is
        // the agent's, and is left as it is.
        std::vector<sync::local::Owed> candidates;
        std::string names;
        for (auto& entry : *changed) {
            // A live file that already is the pulled version owes nothing.
            if (!live.contains(entry.path)) continue;
            bool there = nukery::path_exists(agent.worktree / entry.path);
            // `base` is the file's id before the pull, empty when the pull added it. An added file
            // that is not there yet is owed without hashing. Two cases are dropped: a file that
            // had a base and is gone, and one that is there where there was none, since neither is
            // the state from before the pull.
            if (!there && entry.base.empty()) {
                candidates.push_back(std::move(entry));
            } else if (there && !entry.base.empty() && entry.path.find('\n') == std::string::npos) {
                // hash-object reads one path per line, so a path with a line break, kept out
                // above, would shift every id after it.
                names.append(entry.path).push_back('\n');
                candidates.push_back(std::move(entry));
            }
        }
        git::Call call;
        call.input = names;
        call.limit = kStepLimit;
        // With no paths an empty result stands in, and no git is started.
        auto hashed = names.empty() ? git::GitResult(std::string())
                                    : git::run_git({"-C", git::path_text(agent.worktree), "hash-object", "--stdin-paths"}, call);
        if (!hashed) return 0;
        auto ids = text::split(*hashed, '\n');
        // Moves on only for entries with a base, because only their paths were hashed. With
        // candidates a (added), b and c, ids[0] is b's and ids[1] is c's.
        std::size_t at = 0;
        sync::local::Ledger ledger;
        for (auto& entry : candidates) {
            if (entry.base.empty()) {
                ledger.owed.push_back(std::move(entry));
                continue;
            }
            // The live file still is the version from before the pull, so the change can be laid
            // over it without losing anything.
            if (at < ids.size() && ids[at++] == entry.base) {
                ledger.owed.push_back(std::move(entry));
            } else {
                told_.left.push_back(shown(agent.worktree / entry.path) + " was changed since the pull that brought "
                                     "its other version; it is left as it is");
            }
        }
        // True is a failure here: with no ledger on disk nothing is counted as owed.
        if (sync::local::write_ledger(agent.entry, ledger)) return 0;
        return ledger.owed.size();
    }

    fs::path seed_;
    Repaired& told_;
    fs::path aside_;
    bool objects_moved_ = false;
    // Ids of agents whose branch file was set aside; branches() must give each a commit again.
    std::set<std::string> lost_branch_;
};

}  // namespace

std::vector<Damage> find(Depth depth) {
    std::vector<Damage> found;
    fs::path seed = nukery::seed_repo_dir();
    // Without a HEAD there is no seed repository yet, and nothing that could be damaged.
    if (!nukery::path_exists(seed / "HEAD")) return found;
    find_objects(seed, depth, found);
    find_refs(seed, found);
    find_entries(seed, found);
    // fsck runs only when the cheaper scans found nothing: a broken object, ref or record they
    // already named would make it fail for the same reason.
    if (depth == Depth::Full && found.empty()) find_connectivity(seed, found);
    // A quick look counts only the empty file a power cut leaves: one that
    // does not parse may be a person's edit under way, never written over
    // unasked.
    std::error_code ec;
    bool empty = fs::is_regular_file(nukery::settings_path(), ec) && fs::file_size(nukery::settings_path(), ec) == 0;
    if (auto problem = nukery::sync_settings_problem(); problem && (depth == Depth::Full || empty)) {
        found.push_back({Damage::Kind::Record, {}, nukery::settings_path(), *problem});
    }
    find_in_agents(seed, depth, found);
    return found;
}

// What is promised here is done by repair(), so a change to a repair belongs in these texts too.
std::string fix_for(Damage::Kind kind) {
    switch (kind) {
        case Damage::Kind::Object:
            return "nuk doctor --repair sets it aside and brings the objects back from the remote (the next sync "
                   "does too)";
        case Damage::Kind::Ref:
            return "nuk doctor --repair sets it aside and puts a branch back where it was whole (a remote's ref comes "
                   "back with the next fetch)";
        case Damage::Kind::Index:
            return "nuk doctor --repair builds it again from the branch; the worktree's files stay as they are";
        case Damage::Kind::Record: return "nuk doctor --repair sets it aside and writes what it held again";
        case Damage::Kind::Lock: return "nuk doctor --repair removes it (so does the agent's next commit or sync)";
    }
    return "nuk doctor --repair";
}

Repaired repair(const std::function<bool()>& fetch_all) {
    Repaired told;
    fs::path seed = nukery::seed_repo_dir();
    if (!nukery::path_exists(seed / "HEAD")) return told;
    Repairer repairer(seed, told);
    auto found = find(Depth::Full);
    if (found.empty()) return told;
    // Taken once; the iterators agent_named() gives point into this list, so it must not change
    // below.
    auto all = agents(seed);
    auto agent_named = [&](const std::string& id) {
        return std::ranges::find(all, id, &Agent::id);
    };
    // The settings first: they name the remote the objects come back from.
    if (std::ranges::any_of(found, [](const Damage& damage) { return damage.file == nukery::settings_path(); })) {
        repairer.settings();
    }
    for (const auto& damage : found) {
        switch (damage.kind) {
            case Damage::Kind::Object:
                // Only a single object file, objects/ab/..., has "objects" two levels up.
                // find_connectivity() names the whole "objects" directory instead, and that must
                // never be moved aside.
                if (damage.file.parent_path().parent_path().filename() == "objects") repairer.object(damage);
                break;
            case Damage::Kind::Ref: repairer.ref(damage); break;
            case Damage::Kind::Lock:
                // Taking the worktree's lock clears what its dead holder's gits left.
                if (auto agent = agent_named(damage.agent); agent != all.end()) {
                    (void)tracked::WorktreeLock::acquire(agent->worktree);
                    told.done.push_back(damage.what + ": removed");
                }
                break;
            // Indexes and records wait for the last pass: both are rebuilt from the branch, which
            // may still move.
            default: break;
        }
    }
    // Missing objects come back from the remote, when there is one; a
    // branch that still names some goes back to where it was whole.
    auto connectivity = [&] {
        std::vector<Damage> now;
        find_connectivity(seed, now);
        return !now.empty();
    };
    // fsck is skipped when an object was moved away, since something is then missing for certain.
    bool missing = repairer.objects_moved() || connectivity();
    // `fetch_all` may be empty, for a caller with no remote to offer; the repair then goes on with
    // what is here.
    if (missing && fetch_all && fetch_all()) told.done.push_back("the objects were brought back from the remote");
    // Reflog entries of commits whose objects are lost go: they name
    // nothing any branch holds, and git's check counts them as damage.
    auto prune_reflogs = [&] {
        (void)git_in(seed, {"reflog", "expire", "--stale-fix", "--expire=never", "--expire-unreachable=never", "--all"},
                     kCheckLimit);
    };
    if (missing) prune_reflogs();
    // Asked again after the fetch: if it brought everything back, the branches stay where they are
    // and no commit is given up.
    if (repairer.lost_branches() || (missing && connectivity())) {
        repairer.branches(all);
        repairer.remote_refs(all);
        // A second time, because moving a branch writes a new reflog entry that names the lost
        // commit as its old id.
        prune_reflogs();
    }
    // Searched again, not taken from `found`: branches() has already built some indexes anew, and
    // those need no second repair.
    for (const auto& damage : find(Depth::Full)) {
        auto agent = agent_named(damage.agent);
        if (damage.kind == Damage::Kind::Index && agent != all.end()) {
            repairer.index(*agent, damage.what);
        } else if (damage.kind == Damage::Kind::Record && agent != all.end()) {
            if (damage.file.filename() == sync::local::kLedgerFile) {
                repairer.ledger(*agent, damage);
            } else {
                repairer.outcome(*agent, damage);
            }
        }
    }
    // What a last full search still sees is reported as left, including repairs above that failed
    // without a line of their own.
    for (const auto& damage : find(Depth::Full)) told.left.push_back(damage.what);
    return told;
}

}  // namespace qor::damage
