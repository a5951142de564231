#include "sync_land.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <thread>
#include <unordered_map>

#include <qor/nukery.hpp>
#include "sync_merge.hpp"
#include "sync_worktree.hpp"

namespace qor::sync::local {
namespace {

using namespace std::chrono_literals;
using git::GitError;
using git::GitErrorKind;

// Below the worktree's git directory: the files a landing writes before
// they take a live file's place, the journal of a swap under way, and the
// record of the appends made since the ledger was last written.
constexpr std::string_view kSwapJournal = "swap";
constexpr std::string_view kAppends = "appends";
constexpr std::string_view kNew = "new";
constexpr std::string_view kGone = "gone";
constexpr std::string_view kBack = "back";
// The largest file a landing reads (the versions of a log of that size are
// held in memory beside it).
constexpr std::size_t kMaxLive = std::size_t{1} << 30;
constexpr auto kMergeLimit = 30s;
// merge-file's time per byte, about three times what it takes here.
constexpr auto kMergePerByte = std::chrono::nanoseconds(400);

// FNV-1a: enough to tell whether a file still begins with what was read.
std::uint64_t fingerprint(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ULL;
    return hash;
}

std::uint64_t number(std::string_view text) {
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::vector<std::string_view> split_nul(std::string_view text) {
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        auto end = text.find('\0');
        fields.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return fields;
}

// How long a writer that opened a file before a swap displaced it may take
// to finish with it (an append takes microseconds).
constexpr auto kReleaseWait = 2s;

bool written(const platform::FileUse& use) { return use.kind >= platform::FileUse::Kind::Appending; }

// Whether no process holds the file a swap or a removal displaced open for
// writing: one that opened it before writes into it after, so it is read
// only once that writer is done. A reader writes nothing and is not waited
// for. False while a writer still holds it after the wait.
bool released(const fs::path& displaced) {
    auto until = std::chrono::steady_clock::now() + kReleaseWait;
    while (written(platform::file_use(displaced))) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The directories above a relative path, outermost first: "a", "a/b" for "a/b/c".
std::vector<fs::path> directories_above(const std::string& path) {
    std::vector<fs::path> above;
    fs::path relative(path);
    fs::path walked;
    for (auto part = relative.begin(); part != relative.end() && std::next(part) != relative.end(); ++part) {
        walked /= *part;
        above.push_back(walked);
    }
    return above;
}

// Appends bytes to the file at target in place; nothing to append is done.
bool append_to(const fs::path& target, std::string_view bytes) {
    if (bytes.empty()) return true;
    auto appender = platform::Appender::open(target);
    return appender && !appender->write(bytes);
}

bool same_content(const Version& a, const Version& b) {
    return a.kind == b.kind && (a.kind == Version::Kind::Absent || a.bytes == b.bytes);
}

// The lines the other side added to a log: of each line, as many as its
// version has more than the one the file is based on, in its order. Lines
// the agent took out stay out; what the agent wrote itself is not looked at.
std::string log_additions(std::string_view base, std::string_view theirs) {
    std::unordered_map<std::string_view, std::size_t> in_base;
    auto each_line = [](std::string_view text, auto&& with) {
        while (!text.empty()) {
            auto end = text.find('\n');
            with(text.substr(0, end));
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
    };
    each_line(base, [&](std::string_view line) { ++in_base[line]; });
    std::string added;
    each_line(theirs, [&](std::string_view line) {
        auto found = in_base.find(line);
        if (found != in_base.end() && found->second > 0) {
            --found->second;
        } else {
            added.append(line).push_back('\n');
        }
    });
    return added;
}

// The appends made since the ledger was last written: "<path>\0<offset>\0
// <length>\0<bytes>" each, written before the bytes go into the file.
struct Appended {
    std::string path;
    std::uint64_t offset = 0;
    std::string bytes;
};

std::vector<Appended> read_appends(const fs::path& file) {
    std::vector<Appended> found;
    auto text = nukery::read_whole_file(file, kMaxLive);
    if (!text) return found;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto fields = split_nul(rest.substr(0, std::min<std::size_t>(rest.size(), 8192)));
        if (fields.size() < 4) break;
        std::size_t head = fields[0].size() + fields[1].size() + fields[2].size() + 3;
        std::uint64_t length = number(fields[2]);
        // A record cut short was never followed by its write.
        if (rest.size() < head + length) break;
        found.push_back({std::string(fields[0]), number(fields[1]), std::string(rest.substr(head, length))});
        rest.remove_prefix(head + length);
    }
    return found;
}

bool record_append(const fs::path& file, const Appended& append) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << append.path << '\0' << append.offset << '\0' << append.bytes.size() << '\0' << append.bytes;
    out.close();
    // On the device before the append it tells of can be.
    return !out.fail() && !platform::flush_file(file);
}

}  // namespace

Landing::Landing(const fs::path& worktree, const fs::path& git_dir, std::set<std::string> committing)
    : worktree_(worktree), git_dir_(git_dir), dir_(git_dir / kLandDir), committing_(std::move(committing)) {}

Outcome Landing::fail(const std::string& what, std::error_code ec) {
    if (!result_.failure) result_.failure = GitError{GitErrorKind::Io, what + ": " + ec.message(), ec};
    return Outcome::Later;
}

// --- looking ---

std::expected<Landing::Live, std::error_code> Landing::look(const std::string& path) {
    fs::path target = worktree_ / path;
    Live live;
    auto file = platform::snapshot(target, kMaxLive);
    if (file && *file) {
        live.type = fs::file_type::regular;
        live.version = {Version::Kind::File, (*file)->content, (*file)->executable};
        live.file = std::move(*file);
        return live;
    }
    if (file) return live;  // nothing there
    if (file.error() != std::errc::invalid_argument) return std::unexpected(file.error());
    std::error_code ec;
    live.type = fs::symlink_status(target, ec).type();
    if (live.type == fs::file_type::symlink) {
        auto to = fs::read_symlink(target, ec);
        if (ec) return std::unexpected(ec);
        live.version = {Version::Kind::Link, to.string(), false};
    } else {
        live.version.kind = Version::Kind::Other;
    }
    return live;
}

// A link stands above the path: what is there is the agent's, and nothing
// is followed into it.
bool Landing::beneath_links(const std::string& path) {
    for (const auto& walked : directories_above(path)) {
        std::error_code ec;
        auto type = fs::symlink_status(worktree_ / walked, ec).type();
        if (type == fs::file_type::symlink) return true;
        if (type != fs::file_type::directory) return false;
    }
    return false;
}

// --- landing ---

Outcome Landing::land(const Owed& entry, const Version& base, const Version& theirs, bool is_log) {
    using Kind = Version::Kind;
    const std::string& path = entry.path;
    fs::path target = worktree_ / path;
    if (theirs.kind == Kind::Other || beneath_links(path)) return Outcome::Done;
    auto found = look(path);
    // Written all the while it was read: the agent's, and owed for now.
    if (!found && found.error() == std::errc::resource_unavailable_try_again) return Outcome::Later;
    if (!found) return fail("cannot read " + nukery::display_path(target), found.error());
    const Live& live = *found;
    if (same_content(live.version, theirs)) {
        if (live.file && theirs.kind == Kind::File && live.file->executable != theirs.executable) {
            platform::set_executable(target, theirs.executable);
        }
        return Outcome::Done;
    }
    switch (live.type) {
        case fs::file_type::not_found:
            // Deleted by the agent: its side wins. New on both sides: made.
            if (base.kind == Kind::Absent) return create(path, theirs);
            if (!same_content(theirs, base)) kept_over(path);
            return Outcome::Done;
        case fs::file_type::directory:
            // A directory of the agent's where a file comes: both cannot be.
            if (theirs.kind == Kind::Absent) return Outcome::Done;
            if (!set_aside(target, path)) return Outcome::Later;
            return create(path, theirs);
        case fs::file_type::symlink:
            // Links are not written to: one still the base's is replaced.
            if (!same_content(live.version, base)) return Outcome::Done;
            if (theirs.kind == Kind::Absent) {
                std::error_code ec;
                fs::remove(target, ec);
                return ec ? fail("cannot remove " + nukery::display_path(target), ec) : Outcome::Done;
            }
            return create(path, theirs);
        case fs::file_type::regular: break;
        default: return Outcome::Done;  // a FIFO or a device of the agent's stays
    }
    const platform::Snapshot& file = *live.file;
    bool unchanged = same_content(live.version, base);
    // The agent changed it where the pull removes it or puts a link: its side stays.
    if (!unchanged && theirs.kind != Kind::File) {
        kept_over(path);
        return Outcome::Done;
    }
    // A process that may write anywhere in the file would write over what
    // lands under it (a log's appended lines too): its change waits until
    // that process closes it. One that appends would go on writing into the
    // file a swap or a removal displaces: only an append lands under it.
    // Readers never hold a change back.
    auto use = platform::file_use(target);
    if (use.kind == platform::FileUse::Kind::Writing) return Outcome::Later;
    bool appended_to = use.kind == platform::FileUse::Kind::Appending;
    if (theirs.kind == Kind::Absent) return appended_to ? Outcome::Later : remove_verified(path, file);
    if (theirs.kind == Kind::Link) return appended_to ? Outcome::Later : swap_in(path, file, theirs);
    if (is_log) return land_log(path, file, base, theirs, use);
    bool executable = base.kind == Kind::File && base.executable == theirs.executable ? file.executable
                                                                                       : theirs.executable;
    std::string base_bytes = base.kind == Kind::File ? base.bytes : std::string();
    bool overruled = false;
    std::optional<std::string> merged =
        unchanged ? std::optional(theirs.bytes) : merge(base_bytes, file.content, theirs.bytes, overruled);
    // A binary file keeps the agent's content.
    Outcome outcome = merged ? put_file(path, file, *merged, executable, appended_to)
                             : (result_.failure ? Outcome::Later : Outcome::Done);
    // Told only once it stands: a try that the agent's writing undid merges again.
    if (overruled && outcome == Outcome::Done) kept_over(path);
    return outcome;
}

Outcome Landing::land_log(const std::string& path, const platform::Snapshot& live, const Version& base,
                          const Version& theirs, const platform::FileUse& use) {
    fs::path target = worktree_ / path;
    std::string added = log_additions(base.kind == Version::Kind::File ? base.bytes : std::string(), theirs.bytes);
    // The agent is writing its last line: the other side's lines wait,
    // unless that very file is being committed, or it is as it was committed
    // (its last line had no line end there either).
    auto may_end_line = [&](bool ends_line, bool as_read) {
        return ends_line || names_cover(committing_, path) ||
               (as_read && base.kind == Version::Kind::File && live.content == base.bytes);
    };
    if (added.empty()) {
        if (live.executable != theirs.executable && base.executable != theirs.executable) {
            platform::set_executable(target, theirs.executable);
        }
        return Outcome::Done;
    }
    // No process holds the log open (this one neither): it takes the
    // branch's order, with the agent's own lines after, swapped in and
    // compared as any file, so that logs keep one order on every machine and
    // merge without repeating lines. A log someone holds open only grows: an
    // appender keeps every line, and a reader that follows its descriptor
    // (tail -f) sees the new ones.
    if (use.kind == platform::FileUse::Kind::None) {
        std::string ordered = theirs.bytes;
        if (!ordered.empty() && !ordered.ends_with('\n')) ordered.push_back('\n');
        // Begins with the branch's version: landed already (the agent may
        // have written more after it).
        if (live.content.starts_with(ordered)) return Outcome::Done;
        if (!may_end_line(live.content.empty() || live.content.ends_with('\n'), true)) return Outcome::Later;
        ordered += log_additions(base.kind == Version::Kind::File ? base.bytes : std::string(), live.content);
        return swap_in(path, live, {Version::Kind::File, ordered, theirs.executable}, true);
    }
    auto appender = platform::Appender::open(target);
    if (!appender && appender.error() == std::errc::no_such_file_or_directory) return Outcome::Changed;
    if (!appender) return fail("cannot open " + nukery::display_path(target), appender.error());
    if (!may_end_line(appender->ends_line(), appender->is(live.stamp))) return Outcome::Later;
    if (!appender->ends_line()) added.insert(added.begin(), '\n');
    // Journalled first: landed again after a kill, it is found there.
    if (!record_append(dir_ / kAppends, {path, appender->size(), added})) {
        return fail("cannot record what goes into " + nukery::display_path(target), std::make_error_code(std::errc::io_error));
    }
    if (auto written = appender->write(added)) return fail("cannot write " + nukery::display_path(target), written);
    if (live.executable != theirs.executable && base.executable != theirs.executable) {
        platform::set_executable(target, theirs.executable);
    }
    return Outcome::Done;
}

Outcome Landing::put_file(const std::string& path, const platform::Snapshot& live, const std::string& content,
                          bool executable, bool appended_to) {
    fs::path target = worktree_ / path;
    if (content == live.content) {
        if (live.executable != executable) platform::set_executable(target, executable);
        return Outcome::Done;
    }
    if (!content.starts_with(live.content)) {
        return appended_to ? Outcome::Later : swap_in(path, live, {Version::Kind::File, content, executable});
    }
    // Only more at its end: appended in place, while it is what was read.
    auto appender = platform::Appender::open(target);
    if (!appender && appender.error() == std::errc::no_such_file_or_directory) return Outcome::Changed;
    if (!appender) return fail("cannot open " + nukery::display_path(target), appender.error());
    if (!appender->is(live.stamp)) return Outcome::Changed;
    if (auto written = appender->write(std::string_view(content).substr(live.content.size()))) {
        return fail("cannot write " + nukery::display_path(target), written);
    }
    if (live.executable != executable) platform::set_executable(target, executable);
    return Outcome::Done;
}

std::optional<std::string> Landing::merge(const std::string& base, const std::string& live, const std::string& theirs,
                                          bool& overruled) {
    // A file git cannot merge keeps the agent's content.
    if (looks_binary(base) || looks_binary(live) || looks_binary(theirs)) {
        overruled = true;
        return std::nullopt;
    }
    fs::path dir = dir_ / "merge";
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto size = static_cast<double>(base.size() + live.size() + theirs.size());
    auto limit = kMergeLimit + std::chrono::duration_cast<std::chrono::nanoseconds>(kMergePerByte * size);
    auto done = merge_texts(dir, base, live, theirs, limit);
    platform::remove_tree(dir, ec);
    if (!done) {
        if (!result_.failure) result_.failure = done.error();
        return std::nullopt;
    }
    overruled = done->overruled;
    return std::move(done->text);
}

void Landing::kept_over(const std::string& path) {
    if (std::ranges::find(result_.kept_over, path) == result_.kept_over.end()) result_.kept_over.push_back(path);
}

// --- the swaps and their journal ---

// "<kind>\0<path>\0<device>\0<file>\0<size>\0<fingerprint>\0": the file the
// step is about (the agent's, or ours) and what it held.
bool Landing::journal(std::string_view kind, const std::string& path, const platform::FileStamp& stamp,
                      std::uint64_t hash) {
    std::string text = std::string(kind) + '\0' + path + '\0' + std::to_string(stamp.device) + '\0' +
                       std::to_string(stamp.file) + '\0' + std::to_string(stamp.size) + '\0' + std::to_string(hash) +
                       '\0';
    return nukery::write_atomic(dir_ / kSwapJournal, text).has_value();
}

void Landing::end_journal() {
    std::error_code ec;
    fs::remove(dir_ / kSwapJournal, ec);
}

// Puts `next` in the file's place by exchanging the two names; the file
// displaced is compared with what was read, and exchanged back when the
// agent wrote to it in between.
Outcome Landing::swap_in(const std::string& path, const platform::Snapshot& live, const Version& next, bool log) {
    fs::path target = worktree_ / path;
    fs::path held = dir_ / kNew;
    std::error_code ec;
    fs::remove(held, ec);
    if (next.kind == Version::Kind::Link) {
        fs::create_symlink(next.bytes, held, ec);
    } else {
        ec = platform::write_file(held, next.bytes, platform::Create::Exclusive, platform::Flush::Yes);
        if (!ec) platform::set_mode(held, live.mode, next.executable);
    }
    if (ec) return fail("cannot write " + nukery::display_path(held), ec);
    if (!journal(kNew, path, live.stamp, fingerprint(live.content))) {
        fs::remove(held, ec);
        return fail("cannot record the swap of " + nukery::display_path(target), std::make_error_code(std::errc::io_error));
    }
    auto swapped = platform::exchange_files(held, target);
    if (swapped == std::errc::not_supported) {
        // No exchange on this file system: replaced while unchanged, which
        // leaves a writer only the moment between the check and the rename.
        Outcome outcome = Outcome::Changed;
        if (platform::unchanged_since(target, live.stamp) && !platform::replace_file(held, target)) outcome = Outcome::Done;
        fs::remove(held, ec);
        end_journal();
        return outcome;
    }
    if (swapped) {
        fs::remove(held, ec);
        end_journal();
        return swapped == std::errc::no_such_file_or_directory ? Outcome::Changed
                                                               : fail("cannot replace " + nukery::display_path(target), swapped);
    }
    bool quiet = released(held);
    auto displaced = platform::snapshot(held, kMaxLive);
    if (quiet && displaced && *displaced && (*displaced)->stamp.same_file(live.stamp) &&
        ((*displaced)->content == live.content || (log && (*displaced)->content.starts_with(live.content)))) {
        // A log the agent appended to meanwhile: its new lines follow ours,
        // with no second exchange (which a writer holding the file can stop
        // where files are locked).
        if (append_to(target, std::string_view((*displaced)->content).substr(live.content.size()))) {
            fs::remove(held, ec);
            end_journal();
            return Outcome::Done;
        }
    }
    // Written meanwhile, or still held: the agent's file goes back, with what it may have
    // written into ours after it.
    auto ours = platform::link_stamp(target);
    if (ours) ours->size = next.bytes.size();
    if (!ours || !journal(kBack, path, *ours, fingerprint(next.bytes))) {
        holding_ = true;
        return fail("cannot record the swap back of " + nukery::display_path(target), std::make_error_code(std::errc::io_error));
    }
    if (auto back = platform::exchange_files(held, target)) {
        // Ours stays in place; the agent's is kept in the open.
        if (!set_aside(held, path)) return Outcome::Later;
        end_journal();
        return Outcome::Changed;
    }
    // A writer that opened ours while it stood in the file's place finishes
    // first; one that holds it on is left its file, set aside.
    bool kept = released(held);
    auto written_into_ours = platform::snapshot(held, kMaxLive);
    if (written_into_ours && *written_into_ours && (*written_into_ours)->content != next.bytes) {
        const std::string& now = (*written_into_ours)->content;
        kept = kept && now.starts_with(next.bytes) && append_to(target, std::string_view(now).substr(next.bytes.size()));
    }
    if (!kept && !set_aside(held, path)) return Outcome::Later;
    if (kept) fs::remove(held, ec);
    end_journal();
    return Outcome::Changed;
}

Outcome Landing::remove_verified(const std::string& path, const platform::Snapshot& live) {
    fs::path target = worktree_ / path;
    fs::path held = dir_ / kGone;
    std::error_code ec;
    fs::remove(held, ec);
    if (!journal(kGone, path, live.stamp, fingerprint(live.content))) {
        return fail("cannot record the removal of " + nukery::display_path(target), std::make_error_code(std::errc::io_error));
    }
    if (auto moved = platform::replace_file(target, held)) {
        end_journal();
        return moved == std::errc::no_such_file_or_directory ? Outcome::Changed
                                                             : fail("cannot remove " + nukery::display_path(target), moved);
    }
    bool quiet = released(held);
    auto displaced = platform::snapshot(held, kMaxLive);
    if (quiet && displaced && *displaced && (*displaced)->stamp.same_file(live.stamp) &&
        (*displaced)->content == live.content) {
        fs::remove(held, ec);
        end_journal();
        // The directories it leaves empty go too (none of them is a link).
        for (fs::path dir = fs::path(path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
            if (!fs::is_empty(worktree_ / dir, ec) || ec || !fs::remove(worktree_ / dir, ec)) break;
        }
        return Outcome::Done;
    }
    if (platform::rename_no_replace(held, target) && !set_aside(held, path)) return Outcome::Later;
    end_journal();
    return Outcome::Changed;
}

Outcome Landing::create(const std::string& path, const Version& theirs) {
    if (theirs.kind == Version::Kind::Absent) return Outcome::Done;
    if (!clear_the_way(path)) return Outcome::Later;
    fs::path target = worktree_ / path;
    fs::path next = dir_ / kNew;
    std::error_code ec;
    fs::remove(next, ec);
    fs::create_directories(target.parent_path(), ec);
    if (theirs.kind == Version::Kind::Link) {
        fs::create_symlink(theirs.bytes, next, ec);
    } else {
        ec = platform::write_file(next, theirs.bytes, platform::Create::Exclusive, platform::Flush::Yes);
        if (!ec) platform::set_executable(next, theirs.executable);
    }
    if (!ec) {
        // A link of the agent's that is still the base's is replaced; a file
        // never is: one the agent made meanwhile is merged on the next try.
        std::error_code looked;
        bool over_link = fs::symlink_status(target, looked).type() == fs::file_type::symlink;
        ec = over_link ? platform::replace_file(next, target) : platform::rename_no_replace(next, target);
    }
    if (!ec) return Outcome::Done;
    std::error_code ignored;
    fs::remove(next, ignored);
    if (ec == std::errc::file_exists) return Outcome::Changed;
    return fail("cannot write " + nukery::display_path(target), ec);
}

// Every directory above the path a real directory: a file or a link where
// the pull needs a directory moves aside (a link is never written through).
bool Landing::clear_the_way(const std::string& path) {
    for (const auto& walked : directories_above(path)) {
        std::error_code ec;
        auto type = fs::symlink_status(worktree_ / walked, ec).type();
        if (type == fs::file_type::not_found) return true;
        if (type == fs::file_type::directory) continue;
        if (!set_aside(worktree_ / walked, walked.generic_string())) return false;
    }
    return true;
}

// Moves what the pull cannot keep where it stands into a place of its own
// below "tracked/.aside", named in the outcome. When that cannot be done,
// the agent's bytes stay where they are and landing stops there.
bool Landing::set_aside(const fs::path& what, const std::string& relative) {
    if (result_.aside_dir.empty()) {
        auto place = aside_place(git_dir_);
        if (!place) {
            holding_ = true;
            fail("no place to set aside what stands in the pull's way in " + nukery::display_path(worktree_) +
                     " could be made below " + nukery::display_path(nukery::tracked_dir() / ".aside"),
                 std::make_error_code(std::errc::io_error));
            return false;
        }
        result_.aside_dir = *place;
    }
    fs::path destination = result_.aside_dir / relative;
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    // Never over something set aside earlier.
    for (int n = 1; platform::link_stamp(destination); ++n) {
        destination = result_.aside_dir / (relative + "." + std::to_string(n));
    }
    if (auto moved = platform::replace_file(what, destination)) {
        holding_ = true;
        fail("cannot move " + nukery::display_path(what) + " out of the pull's way", moved);
        return false;
    }
    result_.set_aside.push_back(relative);
    return true;
}

// --- after a kill ---

bool Landing::recover_swap() {
    std::error_code ec;
    auto journal = nukery::read_whole_file(dir_ / kSwapJournal);
    auto fields = journal ? split_nul(*journal) : std::vector<std::string_view>{};
    if (fields.size() < 6 || fields[1].empty()) {
        // No swap was under way: anything held is ours (a swap's files are
        // written before its journal).
        for (auto name : {kNew, kGone}) fs::remove(dir_ / name, ec);
        end_journal();
        return true;
    }
    std::string kind(fields[0]);
    std::string path(fields[1]);
    fs::path target = worktree_ / path;
    fs::path held = dir_ / (kind == kGone ? kGone : kNew);
    std::uint64_t size = number(fields[4]);
    std::uint64_t hash = number(fields[5]);
    auto stamp = platform::link_stamp(held);
    bool the_file = stamp && stamp->device == number(fields[2]) && stamp->file == number(fields[3]);
    // A writer that had the agent's file open when the swap began finishes first.
    if (the_file) (void)released(held);
    auto content = platform::snapshot(held, kMaxLive);
    const std::string* bytes = content && *content ? &(*content)->content : nullptr;
    bool as_read = bytes && bytes->size() >= size && fingerprint(std::string_view(*bytes).substr(0, size)) == hash;
    bool kept = true;
    if (kind == kBack && the_file) {
        // Our version, exchanged back out: what the agent wrote into it
        // goes to the agent's file.
        kept = as_read && append_to(target, std::string_view(*bytes).substr(size));
    } else if (kind == kBack && stamp) {
        // Killed before the exchange back: the agent's file goes back now.
        if (platform::exchange_files(held, target)) return set_aside(held, path) && (end_journal(), true);
        return recover_swap();
    } else if (the_file && as_read && bytes->size() > size && kind == kNew) {
        // The agent's file, displaced, with lines written after it was read
        // (and appended to ours already when ours ends with them).
        std::string_view since = std::string_view(*bytes).substr(size);
        auto now = platform::snapshot(target, kMaxLive);
        kept = (now && *now && (*now)->content.ends_with(since)) || append_to(target, since);
    } else if (the_file && !(as_read && bytes->size() == size)) {
        // Changed in another way than at its end: it goes back, or aside.
        kept = kind == kGone && !platform::rename_no_replace(held, target);
    }
    // Anything else held is ours, or the agent's as the landing read it.
    if (stamp && !kept && !set_aside(held, path)) return false;
    fs::remove(held, ec);
    end_journal();
    return true;
}

std::optional<std::set<std::string>> Landing::recover() {
    std::error_code ec;
    if (fs::create_directories(dir_, ec)) (void)platform::flush_directory(git_dir_);
    if (!recover_swap()) return std::nullopt;
    std::set<std::string> landed;
    for (const auto& append : read_appends(dir_ / kAppends)) {
        if (beneath_links(append.path)) continue;
        fs::path target = worktree_ / append.path;
        auto now = platform::snapshot(target, kMaxLive);
        if (!now || !*now) continue;
        const std::string& content = (*now)->content;
        if (append.offset <= content.size() && content.find(append.bytes, append.offset) != std::string::npos) {
            landed.insert(append.path);
            continue;
        }
        // Cut short by the kill: the file ends with the start of what went in.
        for (std::size_t k = std::min(append.bytes.size(), content.size()); k > 0; --k) {
            if (content.size() - k < append.offset || !content.ends_with(std::string_view(append.bytes).substr(0, k))) {
                continue;
            }
            if (append_to(target, std::string_view(append.bytes).substr(k))) landed.insert(append.path);
            break;
        }
    }
    return landed;
}

bool Landing::begun() const {
    std::error_code ec;
    return fs::symlink_status(dir_, ec).type() != fs::file_type::not_found;
}

void Landing::finish() {
    std::error_code ec;
    if (holding_) {
        fs::remove(dir_ / kAppends, ec);
    } else {
        platform::remove_tree(dir_, ec);
    }
}

}  // namespace qor::sync::local
