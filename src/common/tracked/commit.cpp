#include <algorithm>
#include <future>

#include "platform.hpp"

#include <qor/tracked/tracked.hpp>
#include "tracked/durable.hpp"
#include "tracked/gitdir.hpp"
#include "tracked/lock.hpp"

namespace qor::tracked {
namespace {

using namespace std::chrono_literals;

// What git needs beyond the caller's limit, per byte it hashes and per file
// it writes: a fifth of what this machine's git manages (50 MB/s, 5 files/ms).
constexpr auto kPerByte = 100ns;
constexpr auto kPerFile = 1ms;
// git matches every path it meets against every name given, one by one, so a
// long list of names costs names x files: 10,000 names take 3.5 s of git's
// time here, 20,000 take 12 s. Three times what it measured, per pair.
constexpr auto kPerNameAndFile = 100ns;
// Directories named as files are walked for their size up to this many entries.
constexpr std::size_t kWalkLimit = 1'000'000;

struct PayloadSize {
    std::uintmax_t bytes = 0;
    std::uintmax_t files = 0;
    // A directory named or walked that holds a ".git" of its own: git would
    // stage it as a link to that repository, without its files.
    std::optional<fs::path> nested_repository;
};

bool has_dot_git(const fs::path& dir) {
    std::error_code ec;
    return fs::symlink_status(dir / ".git", ec).type() != fs::file_type::not_found;
}

void add_entry(const fs::directory_entry& entry, PayloadSize& size) {
    std::error_code ec;
    ++size.files;
    if (entry.is_regular_file(ec)) size.bytes += entry.file_size(ec);
}

// The bytes and files git stages for these names. Names that leave the
// worktree are git's to refuse; they are not looked at here.
PayloadSize payload_size(const fs::path& worktree, const std::vector<std::string>& files) {
    PayloadSize size;
    for (const auto& file : files) {
        fs::path relative = fs::path(file).lexically_normal();
        if (relative.is_absolute() || relative.begin() == relative.end() || *relative.begin() == "..") {
            ++size.files;
            continue;
        }
        // A name through a symbolic link is git's to refuse; it is not
        // followed here either.
        std::error_code ec;
        fs::path walked_to = worktree;
        bool through_link = false;
        for (const auto& part : relative) {
            walked_to /= part;
            through_link = through_link || fs::is_symlink(fs::symlink_status(walked_to, ec));
            if (!through_link && !size.nested_repository && fs::is_directory(fs::symlink_status(walked_to, ec)) &&
                has_dot_git(walked_to)) {
                size.nested_repository = walked_to;
            }
        }
        fs::directory_entry entry(worktree / relative, ec);
        if (through_link || !entry.is_directory(ec)) {
            add_entry(entry, size);
            continue;
        }
        std::size_t walked = 0;
        for (fs::recursive_directory_iterator it(entry.path(), fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end && walked < kWalkLimit; it.increment(ec), ++walked) {
            if (it->path().filename() == ".git") {
                if (!size.nested_repository) size.nested_repository = it->path().parent_path();
                it.disable_recursion_pending();
                continue;
            }
            add_entry(*it, size);
        }
    }
    return size;
}

std::chrono::nanoseconds scaled_limit(std::chrono::nanoseconds floor, const PayloadSize& size, std::size_t names) {
    constexpr auto kMax = std::chrono::nanoseconds(std::chrono::hours(1));
    auto files = static_cast<double>(size.files);
    auto extra = kPerByte * static_cast<double>(size.bytes) + kPerFile * files +
                 kPerNameAndFile * static_cast<double>(names) * files;
    return floor + std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::min<std::chrono::duration<double, std::nano>>(extra, kMax));
}

bool is_commit_id(std::string_view text) {
    return (text.size() == 40 || text.size() == 64) && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The commit HEAD names: read from git's files, or asked of git.
std::optional<std::string> current_head(const fs::path& entry, const std::string& worktree) {
    if (auto head = gitdir::head_commit(entry)) return head;
    auto asked = git::run_git({"-C", worktree, "rev-parse", "--verify", "-q", "HEAD"}, std::nullopt,
                              git::GIT_QUERY_LIMIT);
    return asked && is_commit_id(*asked) ? std::optional<std::string>(*asked) : std::nullopt;
}

// The branch of a worktree of the tracked directory ("refs/heads/a-pelk"
// for "agents/pelk").
std::string own_branch(const fs::path& worktree) {
    auto kind = worktree.parent_path().filename() == nukery::kind_dir_name(nukery::WorktreeKind::Project)
                    ? nukery::WorktreeKind::Project
                    : nukery::WorktreeKind::Agent;
    return "refs/heads/" + nukery::worktree_branch(kind, worktree.filename().string());
}

// A worktree left on a detached HEAD or on another branch goes back onto
// its own branch when nothing is lost by it: HEAD's commit is the branch's
// (HEAD is only re-pointed) or one the branch already holds (git's checkout,
// which never overwrites a change). Anything else is the person's to sort.
Result<void> onto_own_branch(const fs::path& seed, const fs::path& entry, const fs::path& worktree,
                             const std::string& branch, std::chrono::nanoseconds limit) {
    auto on = gitdir::head_ref(entry);
    if (on == branch) return {};
    std::string w = git::path_text(worktree);
    std::string name = branch.substr(std::string_view("refs/heads/").size());
    auto head = current_head(entry, w);
    auto tip = gitdir::ref_commit(seed, branch);
    bool contained = false;
    if (head && tip) {
        if (*head == *tip) {
            if (git::run_git({"-C", w, "symbolic-ref", "HEAD", branch}, std::nullopt, limit)) return {};
        }
        contained = *head == *tip || git::run_git({"-C", w, "merge-base", "--is-ancestor", *head, *tip},
                                                  std::nullopt, limit).has_value();
        if (contained && *head != *tip &&
            git::run_git({"-C", w, "checkout", "-q", name, "--"}, std::nullopt, limit).has_value() &&
            gitdir::head_ref(entry) == branch) {
            return {};
        }
    }
    std::string where = nukery::display_path(worktree);
    std::string state = on ? "on the branch " + (on->starts_with("refs/heads/") ? on->substr(11) : *on)
                       : head ? "on a detached HEAD at " + head->substr(0, 12)
                              : "on a HEAD nuk cannot read";
    std::string keep = head && !contained ? ", then git -C " + where + " merge " + *head +
                                                " to keep the commits made there"
                                          : "";
    return std::unexpected(worktree_failed(where + " is " + state + ", not on its branch " + name +
                                           ", and nuk commits only there: run git -C " + where + " switch " +
                                           name + keep + " (changes that switching would overwrite must be "
                                           "committed or moved first)"));
}

// The lock files a git leaves behind when it is killed: the index's, HEAD's
// and the branch's.
std::vector<fs::path> git_lock_files(const fs::path& seed, const fs::path& entry) {
    std::vector<fs::path> locks{entry / "index.lock", entry / "index.lock.lock", entry / "HEAD.lock"};
    if (auto ref = gitdir::head_ref(entry); ref && ref->starts_with("refs/heads/")) {
        locks.push_back(seed / (*ref + ".lock"));
    }
    return locks;
}

// A git the tool killed leaves its lock files; the caller holds the
// worktree, so they are nobody else's.
void remove_locks_of_killed_git(const fs::path& seed, const fs::path& entry) {
    std::error_code ec;
    for (const auto& lock : git_lock_files(seed, entry)) fs::remove(lock, ec);
}

// The tool's git runs never pack on their own (auto maintenance is off in
// their environment, so nothing is left running behind them); packing
// happens here instead, after a commit, once git's own thresholds are
// reached: more than 6700 loose objects (estimated from one of the 256
// object directories, as git does) or more than 50 packs.
//
// Objects that no branch reaches stay loose for two weeks whatever gc does;
// when they alone keep the count above the threshold, packing rests for a
// day (git's own background gc does the same through its log).
void pack_when_due(const fs::path& seed) {
    constexpr std::size_t kLooseInSample = (6700 + 255) / 256;
    constexpr std::size_t kPacks = 50;
    constexpr auto kRest = std::chrono::hours(24);
    fs::path resting = seed / "nuk-gc-rest";
    auto count = [](const fs::path& dir, std::string_view extension, std::size_t enough) {
        std::size_t found = 0;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end && found <= enough; it.increment(ec)) {
            if (extension.empty() || it->path().extension() == extension) ++found;
        }
        return found;
    };
    auto due = [&] {
        return count(seed / "objects" / "17", "", kLooseInSample) > kLooseInSample ||
               count(seed / "objects" / "pack", ".pack", kPacks) > kPacks;
    };
    if (!due()) return;
    std::error_code ec;
    auto rested_since = fs::last_write_time(resting, ec);
    if (!ec && fs::file_time_type::clock::now() - rested_since < kRest) return;
    // It takes no ref's lock (refs are not packed, reflogs not expired):
    // a sync that holds the machine's turn knows every ref lock it finds of
    // the agent it holds to be a dead git's.
    (void)git::run_git({"-C", git::path_text(seed), "-c", "gc.auto=6700", "-c", "gc.autoPackLimit=50", "-c",
                        "gc.autoDetach=false", "-c", "gc.packRefs=false", "-c", "gc.reflogExpire=never", "-c",
                        "gc.reflogExpireUnreachable=never", "gc", "--auto", "--quiet"},
                       std::nullopt, 10min);
    if (due()) {
        (void)nukery::write_atomic(resting, "");
    } else {
        fs::remove(resting, ec);
    }
}

// The index a commit is made from: the worktree's, under git's own lock
// name ("index.lock") as well, which keeps other gits off the index as git's
// lock does. git writes the index it commits from in place of the old
// without flushing it ("commit --only"), so a power cut in between could
// leave the worktree's index cut short; what git writes under the lock name
// is flushed before it takes the index's place, and goes again when no
// commit was made.
class CommitIndex {
public:
    static std::expected<CommitIndex, std::string> take(const fs::path& entry) {
        CommitIndex index(entry);
        fs::path current = entry / "index";
        std::error_code ec;
        if (fs::symlink_status(current, ec).type() == fs::file_type::not_found) return index;
        // A second name of the same file: git never writes an index in
        // place, and the index keeps its modification time, by which git
        // tells an entry written in the same moment as its file (a copy
        // made later would hide such a change).
        fs::create_hard_link(current, index.lock_, ec);
        if (ec && ec != std::errc::file_exists) {
            ec.clear();
            auto bytes = platform::read_regular_file(current, std::size_t{1} << 31);
            if (!bytes) return std::unexpected("cannot read " + nukery::display_path(current) + ": " + bytes.error().message());
            ec = platform::write_file(index.lock_, *bytes, platform::Create::Exclusive);
            std::error_code timed;
            if (!ec) fs::last_write_time(index.lock_, fs::last_write_time(current, timed), timed);
        }
        if (ec) {
            fs::path lock = std::exchange(index.lock_, {});
            if (ec == std::errc::file_exists) {
                return std::unexpected("Unable to create '" + nukery::display_path(lock) +
                                       "': File exists. Another git process seems to be running in this repository");
            }
            return std::unexpected("cannot write " + nukery::display_path(lock) + ": " + ec.message());
        }
        return index;
    }
    CommitIndex(CommitIndex&& other) noexcept : lock_(std::exchange(other.lock_, {})) {}
    CommitIndex& operator=(CommitIndex&&) = delete;
    CommitIndex(const CommitIndex&) = delete;
    CommitIndex& operator=(const CommitIndex&) = delete;
    ~CommitIndex() {
        std::error_code ec;
        if (!lock_.empty()) fs::remove(lock_, ec);
    }

    git::EnvChanges env() const { return {{"GIT_INDEX_FILE", git::path_text(lock_)}}; }

    // The copy in the index's place, on the device first.
    std::error_code publish() {
        fs::path index = lock_.parent_path() / "index";
        std::error_code same;
        // git wrote no index of its own: the second name just goes (a
        // rename of one name of a file over another does nothing).
        if (fs::equivalent(lock_, index, same)) return {};
        if (auto flushed = platform::flush_file(lock_)) return flushed;
        if (auto moved = platform::replace_file(lock_, index)) return moved;
        lock_.clear();
        return {};
    }

private:
    explicit CommitIndex(const fs::path& entry) : lock_(entry / "index.lock") {}
    fs::path lock_;
};

}  // namespace

namespace {

// Which of the worktree's git lock files go whatever their age.
enum class AnyAge { None, Refs, All };

// The worktree's git lock files that no process has open and, unless
// `any_age` says otherwise, that have stood longer than the longest step
// that could hold them (a clock set back makes a lock look young: it waits,
// never longer).
void clear_git_locks(const fs::path& worktree, AnyAge any_age) {
    constexpr auto kLongestStep = std::chrono::hours(1);
    fs::path seed = nukery::seed_repo_dir();
    auto entry = gitdir::own_entry(seed, worktree);
    if (!entry) return;
    std::error_code ec;
    for (const auto& lock : git_lock_files(seed, *entry)) {
        auto written = fs::last_write_time(lock, ec);
        if (ec) continue;
        bool old = fs::file_time_type::clock::now() - written > kLongestStep;
        bool ref = lock.filename() != "index.lock";
        bool goes = any_age == AnyAge::All || (any_age == AnyAge::Refs && ref) || old;
        if (goes && !platform::file_in_use(lock)) fs::remove(lock, ec);
    }
}

// git's answer to a commit that names a file it does not know yet.
bool unknown_to_git(const git::GitError& error) {
    return error.kind == git::GitErrorKind::NonZero && error.text.find("did not match any file(s) known to git") !=
                                                           std::string::npos;
}

// Whether `dir` is `root` or below it, once both are resolved as far as
// they exist.
bool within(const fs::path& dir, const fs::path& root) {
    std::error_code ec;
    fs::path inner = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    fs::path outer = fs::weakly_canonical(root, ec);
    if (ec) return false;
    auto [at, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return at == outer.end() || (std::next(at) == outer.end() && at->empty());
}

}  // namespace

Result<std::vector<std::string>> changed_files(const fs::path& worktree) {
    git::Call call;
    call.limit = PAYLOAD_GIT_LIMIT;
    call.raw_output = true;
    // Renames as a deletion and an addition: both names go to the commit.
    auto listed = git::run_git({"--no-optional-locks", "-C", git::path_text(worktree), "status", "--porcelain=v1", "-z",
                                "--untracked-files=all", "--no-renames"},
                               call);
    if (!listed) return std::unexpected(from_git_error(listed.error()));
    std::vector<std::string> files;
    // "XY path" each, NUL-separated.
    for (auto record : text::split(*listed, '\0')) {
        if (record.size() > 3) files.emplace_back(record.substr(3));
    }
    std::ranges::sort(files);
    return files;
}

void clear_stale_git_locks(const fs::path& worktree) { clear_git_locks(worktree, AnyAge::None); }

void clear_git_locks_under_turn(const fs::path& worktree) { clear_git_locks(worktree, AnyAge::Refs); }

void clear_git_locks_left_in(const fs::path& worktree) { clear_git_locks(worktree, AnyAge::All); }

Result<void> commit_in_worktree(const fs::path& worktree, const std::vector<std::string>& files,
                                std::string_view message, bool omit_project,
                                std::chrono::nanoseconds limit, std::string_view trailers) {
    if (auto linked = nukery::linked_place_problem()) return std::unexpected(worktree_failed(*linked));
    // The stamp reads the caller's project, the steps below the worktree
    // (the lock's flushed note first): its queries run beside them.
    // Its warning is printed only once the commit comes to need the stamp.
    // A commit run inside the data root (the agent in its own worktree) is
    // made for no project: the memory's own repository is none.
    fs::path dir = git::provenance_dir();
    bool in_memory = within(dir, nukery::qor_home());
    auto provenance = std::async(std::launch::async | std::launch::deferred, [dir, in_memory] {
        if (!in_memory) return git::query_provenance(dir);
        git::ProvenanceInfo machine_only;
        machine_only.machine = git::machine_name();
        return machine_only;
    });
    // One writer at a time: a pull or another commit of the same worktree
    // waits, and none of them ever sees the other half done.
    auto lock = WorktreeLock::acquire(worktree);
    if (!lock) return std::unexpected(from_io_error(lock.error()));
    fs::path seed = nukery::seed_repo_dir();
    auto entry = gitdir::own_entry(seed, worktree);
    if (!entry) {
        return std::unexpected(worktree_failed(nukery::display_path(worktree) +
                                               " is not a complete worktree of the tracked repository"));
    }
    clear_stale_git_locks(worktree);
    std::string w = git::path_text(worktree);
    auto size = payload_size(worktree, files);
    if (size.nested_repository) {
        return std::unexpected(worktree_failed(nukery::display_path(*size.nested_repository) +
                                               " is a git repository of its own, which git would record as a "
                                               "link to it without its files; nuk commits files: move its .git "
                                               "away, or name other files"));
    }
    std::string branch = own_branch(worktree);
    if (auto on = onto_own_branch(seed, *entry, worktree, branch, limit); !on) return on;
    limit = scaled_limit(limit, size, files.size());
    auto failed = [&](const git::GitError& error) {
        if (error.kind == git::GitErrorKind::TimedOut) remove_locks_of_killed_git(seed, *entry);
        return std::unexpected(from_git_error(error));
    };

    // All names in one git, as NUL-separated input: no limit on their number
    // or length, and none is read as an option. Literal pathspecs: ":!x" or
    // "*.env" names that file and no other.
    std::string names;
    for (const auto& file : files) names.append(file).push_back('\0');
    SeedWrites writes(seed);
    auto index = CommitIndex::take(*entry);
    if (!index) return std::unexpected(git_failed(index.error()));
    auto stage = [&]() -> Result<void> {
        auto staged = git::run_git({"-C", w, "--literal-pathspecs", "add", "--pathspec-from-file=-",
                                    "--pathspec-file-nul"},
                                   names, limit, index->env());
        if (!staged) return failed(staged.error());
        return {};
    };
    // "commit --only" stages the files it names itself, when git knows them
    // all: a commit of files already committed (the common case, a note or
    // a log written again) needs no "add" before it. A directory is staged
    // first, so that new files in it go too, and so is any file git does
    // not know yet (the commit then says so, and changes nothing).
    bool only_files = std::ranges::all_of(files, [&](const std::string& file) {
        std::error_code ec;
        return !fs::is_directory(fs::symlink_status(worktree / file, ec));
    });
    if (!files.empty() && !only_files) {
        if (auto staged = stage(); !staged) return staged;
    }
    std::string final_message(message);
    auto info = provenance.get();
    if (!in_memory) git::warn_if_unstamped(info);
    if (std::string stamp = git::render_stamp(info, omit_project || in_memory); !stamp.empty()) {
        final_message += "\n\n" + stamp;
    }
    // In the stamp's paragraph, which git reads as the message's trailers.
    if (!trailers.empty()) final_message += "\n" + std::string(text::trim(trailers));
    // Stored verbatim: git's cleanup would drop lines that begin with "#"
    // and change white space; the final line feed is what it would add.
    if (!final_message.ends_with('\n')) final_message += '\n';

    std::vector<std::string> args{"-C", w};
    auto identity = git::identity_args();
    args.insert(args.end(), identity.begin(), identity.end());
    args.insert(args.end(), {"commit", "--quiet", "--allow-empty-message", "--cleanup=verbatim", "-m", final_message});
    // Only the named files, whatever else the index holds (a git of a
    // killed run may have staged more).
    std::optional<std::string> only;
    if (!files.empty()) {
        args.insert(args.begin() + 2, "--literal-pathspecs");
        args.insert(args.end(), {"--only", "--pathspec-from-file=-", "--pathspec-file-nul"});
        only = names;
    }
    auto before = current_head(*entry, w);
    if (!before) {
        return std::unexpected(git_failed("HEAD of " + nukery::display_path(worktree) +
                                          " names no commit nuk can read, so a new one could not be told apart"));
    }
    auto committed = git::run_git(args, only, limit, index->env());
    if (!committed && only_files && !files.empty() && unknown_to_git(committed.error())) {
        if (auto staged = stage(); !staged) return staged;
        committed = git::run_git(args, only, limit, index->env());
    }
    // What counts is whether the branch moved: git made the commit, whether
    // or not it finished whatever it does after that in time; and a git that
    // says it committed while the branch stayed where it was made none.
    auto after = current_head(*entry, w);
    bool made = after && *after != *before && gitdir::head_ref(*entry) == branch;
    if (!made) {
        if (committed) {
            return std::unexpected(git_failed("git reported a commit, but the branch " + branch.substr(11) +
                                              " did not move"));
        }
        // git says "nothing to commit" on standard output, which a failed
        // run does not keep; its standard error stays empty.
        const auto& error = committed.error();
        if (error.kind == git::GitErrorKind::NonZero && text::trim(error.text).empty()) {
            return std::unexpected(git_failed("nothing to commit"));
        }
        return failed(error);
    }
    if (auto published = index->publish()) return std::unexpected(from_io_error(published));
    if (!committed && committed.error().kind == git::GitErrorKind::TimedOut) {
        remove_locks_of_killed_git(seed, *entry);
    }
    pack_when_due(seed);
    // A commit said to be made is on the device.
    if (auto flushed = writes.settle({*entry})) return std::unexpected(from_io_error(flushed));
    return {};
}

}  // namespace qor::tracked
