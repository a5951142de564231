#include "sync_owed.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>

#include <qor/nukery.hpp>
#include "platform.hpp"
#include "sync_worktree.hpp"

namespace qor::sync::local {
namespace {

using namespace std::chrono_literals;
using git::GitError;
using git::GitErrorKind;

constexpr std::string_view kLedger = "nuk-owed";
constexpr std::string_view kLedgerHeader = "nuk-owed 1";
// Below the worktree's git directory: the files a landing writes before
// they take a live file's place, and the journal of a swap under way.
constexpr std::string_view kLandDir = "nuk-land";
constexpr std::string_view kSwapJournal = "swap";
constexpr std::string_view kNew = "new";
constexpr std::string_view kGone = "gone";
// Tries of one change against a file that changes under each of them.
constexpr int kTries = 5;
// The largest file a landing reads (the versions of a log of that size are
// held in memory beside it).
constexpr std::size_t kMaxFile = std::size_t{1} << 30;
constexpr auto kGitLimit = 30s;
// merge-file's time per byte, about three times what it takes here.
constexpr auto kMergePerByte = std::chrono::nanoseconds(400);

GitError failure(std::string text) { return GitError{GitErrorKind::NonZero, std::move(text), {}}; }

std::string id_field(const std::string& id) { return id.empty() ? "-" : id; }
std::string from_field(std::string_view field) { return field == "-" ? std::string() : std::string(field); }

// --- the versions of the files ---

struct Version {
    enum class Kind { Absent, File, Link, Other } kind = Kind::Absent;
    std::string bytes;  // a file's content, a link's target
    bool executable = false;
};

Version::Kind kind_of_mode(std::string_view mode) {
    if (mode.empty() || mode == "-") return Version::Kind::Absent;
    if (mode == "120000") return Version::Kind::Link;
    if (mode == "100644" || mode == "100755") return Version::Kind::File;
    return Version::Kind::Other;  // a gitlink: nothing a file can hold
}

bool same_content(const Version& a, const Version& b) {
    return a.kind == b.kind && (a.kind == Version::Kind::Absent || a.bytes == b.bytes);
}

// The content of every blob named, in one git ("cat-file --batch":
// "<id> blob <size>\n<bytes>\n" per object).
std::expected<std::map<std::string, std::string>, GitError> blobs(const fs::path& worktree,
                                                                  const std::set<std::string>& ids) {
    std::map<std::string, std::string> found;
    if (ids.empty()) return found;
    std::string input;
    for (const auto& id : ids) input.append(id).push_back('\n');
    git::Call call;
    call.input = input;
    call.limit = kGitLimit;
    call.output_cap = std::size_t{4} << 30;
    // Bytes as git wrote them: the sizes say where each blob ends.
    call.raw_output = true;
    auto listed = git::run_git(in_worktree(worktree, {"cat-file", "--batch"}), call);
    if (!listed) return std::unexpected(listed.error());
    std::string_view rest = *listed;
    while (!rest.empty()) {
        auto line_end = rest.find('\n');
        std::string_view header = rest.substr(0, line_end);
        auto first = header.find(' ');
        auto second = first == std::string_view::npos ? first : header.find(' ', first + 1);
        std::size_t size = 0;
        if (second == std::string_view::npos || header.substr(first + 1, second - first - 1) != "blob" ||
            std::from_chars(header.data() + second + 1, header.data() + header.size(), size).ptr !=
                header.data() + header.size() ||
            line_end == std::string_view::npos || rest.size() - line_end - 1 < size) {
            return std::unexpected(failure("git cat-file printed an object nuk cannot read: " +
                                           std::string(header.substr(0, 100))));
        }
        found.emplace(std::string(header.substr(0, first)), std::string(rest.substr(line_end + 1, size)));
        rest.remove_prefix(std::min(rest.size(), line_end + 1 + size + 1));
    }
    for (const auto& id : ids) {
        if (!found.contains(id)) return std::unexpected(failure("git cat-file did not print the object " + id));
    }
    return found;
}

Version version_of(const std::string& mode, const std::string& id, const std::map<std::string, std::string>& content) {
    Version v;
    v.kind = id.empty() ? Version::Kind::Absent : kind_of_mode(mode);
    if (v.kind == Version::Kind::File || v.kind == Version::Kind::Link) v.bytes = content.at(id);
    v.executable = mode == "100755";
    return v;
}

// The paths whose "merge" attribute is "union" (logs: both sides' lines).
std::set<std::string> union_merged(const fs::path& worktree, const std::vector<Owed>& owed) {
    std::string names;
    for (const auto& entry : owed) names.append(entry.path).push_back('\0');
    git::Call call;
    call.input = names;
    call.limit = kGitLimit;
    call.output_cap = std::size_t{1} << 30;
    auto listed = git::run_git(in_worktree(worktree, {"check-attr", "-z", "merge", "--stdin"}), call);
    std::set<std::string> found;
    if (!listed) return found;
    // "<path>\0merge\0<value>\0" per path.
    std::vector<std::string_view> fields;
    std::string_view rest = *listed;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
        if (fields[i + 2] == "union") found.emplace(fields[i]);
    }
    return found;
}

// --- what a log gains ---

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::unordered_map<std::string_view, std::size_t> counted(const std::vector<std::string_view>& lines) {
    std::unordered_map<std::string_view, std::size_t> counts;
    for (auto line : lines) ++counts[line];
    return counts;
}

// The lines the other side added to a log (theirs has more of them than
// the version the file is based on) that the live file does not have as
// often yet, in the other side's order. Lines the agent took out stay out;
// what was appended once is not appended again.
std::string union_additions(std::string_view base, std::string_view live, std::string_view theirs) {
    auto base_lines = lines_of(base);
    auto live_lines = lines_of(live);
    auto base_count = counted(base_lines);
    auto live_count = counted(live_lines);
    std::unordered_map<std::string_view, std::size_t> seen;
    std::string added;
    for (auto line : lines_of(theirs)) {
        std::size_t n = ++seen[line];
        auto in_base = base_count.find(line);
        auto in_live = live_count.find(line);
        std::size_t had = std::max(in_base == base_count.end() ? 0 : in_base->second,
                                   in_live == live_count.end() ? 0 : in_live->second);
        if (n > had) added.append(line).push_back('\n');
    }
    return added;
}

// --- the ledger ---

std::string ledger_text(const Ledger& ledger) {
    std::string text(kLedgerHeader);
    text.push_back('\0');
    if (ledger.moving) text.append("move " + ledger.moving->first + " " + ledger.moving->second).push_back('\0');
    for (const auto& entry : ledger.owed) {
        text.append("owe " + id_field(entry.base_mode) + " " + id_field(entry.base) + " " + id_field(entry.theirs_mode) +
                    " " + id_field(entry.theirs) + " " + entry.path)
            .push_back('\0');
    }
    return text;
}

}  // namespace

std::expected<Ledger, std::error_code> read_ledger(const fs::path& git_dir) {
    auto text = platform::read_regular_file(git_dir / kLedger, kMaxFile);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory) return Ledger{};
        return std::unexpected(text.error());
    }
    Ledger ledger;
    std::vector<std::string_view> records;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        if (end == std::string_view::npos) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
        records.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    auto bad = std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    if (records.empty() || records.front() != kLedgerHeader) return bad;
    for (std::size_t i = 1; i < records.size(); ++i) {
        std::string_view record = records[i];
        std::vector<std::string_view> fields;
        std::size_t wanted = record.starts_with("move ") ? 3 : 6;
        while (fields.size() + 1 < wanted) {
            auto space = record.find(' ');
            if (space == std::string_view::npos) return bad;
            fields.push_back(record.substr(0, space));
            record.remove_prefix(space + 1);
        }
        fields.push_back(record);
        if (fields[0] == "move" && !ledger.moving && is_object_id(fields[1]) && is_object_id(fields[2])) {
            ledger.moving.emplace(std::string(fields[1]), std::string(fields[2]));
        } else if (fields[0] == "owe" && !fields[5].empty() && (fields[2] == "-" || is_object_id(fields[2])) &&
                   (fields[4] == "-" || is_object_id(fields[4]))) {
            ledger.owed.push_back({std::string(fields[5]), from_field(fields[1]), from_field(fields[2]),
                                   from_field(fields[3]), from_field(fields[4])});
        } else {
            return bad;
        }
    }
    return ledger;
}

std::error_code write_ledger(const fs::path& git_dir, const Ledger& ledger) {
    fs::path file = git_dir / kLedger;
    if (!ledger.moving && ledger.owed.empty()) {
        std::error_code ec;
        fs::remove(file, ec);
        return ec;
    }
    auto written = nukery::write_atomic(file, ledger_text(ledger));
    return written ? std::error_code{} : written.error();
}

void owe(Ledger& ledger, std::vector<Owed> changes) {
    std::map<std::string, Owed> by_path;
    for (auto& entry : ledger.owed) by_path.emplace(entry.path, std::move(entry));
    for (auto& change : changes) {
        auto found = by_path.find(change.path);
        if (found == by_path.end()) {
            by_path.emplace(change.path, std::move(change));
            continue;
        }
        Owed& entry = found->second;
        if (entry.theirs == change.base && entry.theirs_mode == change.base_mode) {
            entry.theirs = std::move(change.theirs);
            entry.theirs_mode = std::move(change.theirs_mode);
        } else {
            entry = std::move(change);
        }
        if (entry.base == entry.theirs && entry.base_mode == entry.theirs_mode) by_path.erase(found);
    }
    ledger.owed.clear();
    for (auto& [path, entry] : by_path) ledger.owed.push_back(std::move(entry));
}

namespace {

// --- one live file ---

enum class Outcome {
    Done,     // the file holds the change (or keeps the agent's side)
    Changed,  // the file changed under the try: try again
    Later,    // cannot be made now; stays owed
};

class Landing {
public:
    Landing(const fs::path& worktree, const fs::path& git_dir, bool committing)
        : worktree_(worktree), git_dir_(git_dir), dir_(git_dir / kLandDir), committing_(committing) {}

    // Clears what a landing killed half way left, keeping anything of the
    // agent's that it holds.
    void recover();
    Outcome land(const Owed& entry, const Version& base, const Version& theirs, bool is_log);
    Landed& result() { return result_; }

private:
    struct Live {
        Version version;
        std::optional<platform::Snapshot> file;  // a regular file
        fs::file_type type = fs::file_type::not_found;
    };
    // Each takes the path relative to the worktree, as the ledger names it.
    std::expected<Live, std::error_code> look(const std::string& path);
    Outcome put_file(const std::string& path, const Live& live, const std::string& content, bool executable);
    Outcome create(const std::string& path, const Version& theirs);
    Outcome replace_link(const std::string& path, const Version& theirs);
    Outcome replace_verified(const std::string& path, const platform::Snapshot& live, const std::string& merged,
                             bool executable);
    Outcome remove_verified(const std::string& path, const platform::Snapshot& live);
    Outcome append(const std::string& path, const platform::Snapshot& live, const std::string& bytes);
    std::optional<std::string> merge(const std::string& base, const std::string& live, const std::string& theirs);
    bool clear_the_way(const std::string& path);
    bool set_aside(const fs::path& what, const fs::path& relative);
    void journal(std::string_view kind, const std::string& path, const platform::FileStamp& stamp);
    void end_journal();

    fs::path worktree_;
    fs::path git_dir_;
    fs::path dir_;
    bool committing_;
    Landed result_;
};

std::expected<Landing::Live, std::error_code> Landing::look(const std::string& path) {
    fs::path target = worktree_ / path;
    Live live;
    auto file = platform::snapshot(target, kMaxFile);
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

Outcome Landing::land(const Owed& entry, const Version& base, const Version& theirs, bool is_log) {
    using Kind = Version::Kind;
    const std::string& path = entry.path;
    fs::path target = worktree_ / path;
    if (theirs.kind == Kind::Other) return Outcome::Done;
    auto found = look(path);
    if (!found) {
        if (!result_.failure) {
            result_.failure = GitError{GitErrorKind::Io, "cannot read " + nukery::display_path(target) + ": " +
                                                             found.error().message(), found.error()};
        }
        return Outcome::Later;
    }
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
            return base.kind == Kind::Absent ? create(path, theirs) : Outcome::Done;
        case fs::file_type::directory:
            // A directory of the agent's where a file comes: both cannot be.
            if (theirs.kind == Kind::Absent) return Outcome::Done;
            if (!set_aside(target, path)) return Outcome::Later;
            return create(path, theirs);
        case fs::file_type::symlink:
            if (!same_content(live.version, base)) return Outcome::Done;
            return replace_link(path, theirs);
        case fs::file_type::regular: break;
        default: return Outcome::Done;  // a FIFO or a device of the agent's stays
    }
    const platform::Snapshot& file = *live.file;
    bool unchanged = same_content(live.version, base);
    if (theirs.kind == Kind::Absent) return unchanged ? remove_verified(path, file) : Outcome::Done;
    if (theirs.kind == Kind::Link) return unchanged ? replace_link(path, theirs) : Outcome::Done;
    bool executable = base.kind == Kind::File && base.executable == theirs.executable ? file.executable
                                                                                       : theirs.executable;
    std::string base_bytes = base.kind == Kind::File ? base.bytes : std::string();
    if (is_log) {
        std::string added = union_additions(base_bytes, file.content, theirs.bytes);
        if (added.empty()) return Outcome::Done;
        if (!file.content.empty() && !file.content.ends_with('\n')) {
            // The agent is writing its last line: the other side's lines
            // wait, unless the agent is committing what it wrote.
            if (!committing_) return Outcome::Later;
            added.insert(added.begin(), '\n');
        }
        return append(path, file, added);
    }
    std::optional<std::string> merged = unchanged ? std::optional(theirs.bytes) : merge(base_bytes, file.content, theirs.bytes);
    if (!merged) return result_.failure ? Outcome::Later : Outcome::Done;  // a binary file keeps the agent's content
    return put_file(path, live, *merged, executable);
}

Outcome Landing::put_file(const std::string& path, const Live& live, const std::string& content, bool executable) {
    fs::path target = worktree_ / path;
    const platform::Snapshot& file = *live.file;
    if (content == file.content) {
        if (file.executable != executable) platform::set_executable(target, executable);
        return Outcome::Done;
    }
    // Only more at the end: appended in place, like a log.
    if (content.starts_with(file.content)) return append(path, file, content.substr(file.content.size()));
    return replace_verified(path, file, content, executable);
}

Outcome Landing::append(const std::string& path, const platform::Snapshot& live, const std::string& bytes) {
    fs::path target = worktree_ / path;
    auto ec = platform::append_if_unchanged(target, live.stamp, bytes);
    if (!ec) return Outcome::Done;
    if (ec == std::errc::resource_unavailable_try_again) return Outcome::Changed;
    if (!result_.failure) {
        result_.failure = GitError{GitErrorKind::Io, "cannot write " + nukery::display_path(target) + ": " + ec.message(), ec};
    }
    return Outcome::Later;
}

std::optional<std::string> Landing::merge(const std::string& base, const std::string& live, const std::string& theirs) {
    fs::path dir = dir_ / "merge";
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (auto [name, bytes] : {std::pair{"base", &base}, {"ours", &live}, {"theirs", &theirs}}) {
        if (auto written = platform::write_file(dir / name, *bytes, platform::Create::Truncate)) {
            result_.failure = GitError{GitErrorKind::Io, "cannot write " + nukery::display_path(dir / name) + ": " +
                                                             written.message(), written};
            return std::nullopt;
        }
    }
    auto size = static_cast<double>(base.size() + live.size() + theirs.size());
    auto limit = kGitLimit + std::chrono::duration_cast<std::chrono::nanoseconds>(kMergePerByte * size);
    // The agent's side wins every conflict; git's own line ends are kept.
    auto done = git::run_git({"merge-file", "-q", "--ours", git::path_text(dir / "ours"), git::path_text(dir / "base"),
                              git::path_text(dir / "theirs")},
                             std::nullopt, limit);
    std::optional<std::string> merged;
    if (done) {
        auto read = platform::read_regular_file(dir / "ours", kMaxFile);
        if (read) merged = std::move(*read);
        else result_.failure = GitError{GitErrorKind::Io, "cannot read the merge of " + nukery::display_path(dir), read.error()};
    } else if (done.error().kind != GitErrorKind::NonZero || done.error().exit_code != 255) {
        // 255 is a file git cannot merge (binary): the agent's side stays.
        result_.failure = done.error();
    }
    platform::remove_tree(dir, ec);
    return merged;
}

void Landing::journal(std::string_view kind, const std::string& path, const platform::FileStamp& stamp) {
    auto modified = std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.modified.time_since_epoch()).count();
    std::string text = std::string(kind) + '\0' + std::to_string(stamp.device) + '\0' + std::to_string(stamp.file) + '\0' +
                       std::to_string(stamp.size) + '\0' + std::to_string(modified) + '\0' + path + '\0';
    (void)nukery::write_atomic(dir_ / kSwapJournal, text);
}

void Landing::end_journal() {
    std::error_code ec;
    fs::remove(dir_ / kSwapJournal, ec);
}

// The file is put in place by swapping names with the live one, which then
// stands at a name of ours, where it is compared with what was merged. A
// writer that came in between gets its file back, with what it may have
// written into ours after it.
Outcome Landing::replace_verified(const std::string& path, const platform::Snapshot& live, const std::string& merged,
                                  bool executable) {
    fs::path target = worktree_ / path;
    fs::path next = dir_ / kNew;
    std::error_code ec;
    if (auto written = platform::write_file(next, merged, platform::Create::Truncate)) {
        result_.failure = GitError{GitErrorKind::Io, "cannot write " + nukery::display_path(next) + ": " + written.message(),
                                   written};
        return Outcome::Later;
    }
    platform::set_executable(next, executable);
    journal(kNew, path, live.stamp);
    auto swapped = platform::exchange_files(next, target);
    if (swapped == std::errc::not_supported) {
        // No swap on this file system: replaced while unchanged, which
        // leaves a writer only the moment between the check and the rename.
        Outcome outcome = Outcome::Changed;
        if (platform::unchanged_since(target, live.stamp) && !platform::replace_file(next, target)) outcome = Outcome::Done;
        fs::remove(next, ec);
        end_journal();
        return outcome;
    }
    if (swapped) {
        fs::remove(next, ec);
        end_journal();
        result_.failure = GitError{GitErrorKind::Io, "cannot replace " + nukery::display_path(target) + ": " + swapped.message(),
                                   swapped};
        return Outcome::Later;
    }
    auto displaced = platform::snapshot(next, kMaxFile);
    if (displaced && *displaced && (*displaced)->stamp.same_file(live.stamp) && (*displaced)->content == live.content) {
        fs::remove(next, ec);
        end_journal();
        return Outcome::Done;
    }
    // Written meanwhile: the agent's file goes back.
    if (platform::exchange_files(next, target)) {
        // Ours stays in place; the agent's is kept in the open.
        (void)set_aside(next, path);
        end_journal();
        return Outcome::Changed;
    }
    auto ours = platform::snapshot(next, kMaxFile);
    if (ours && *ours && (*ours)->content != merged) {
        const std::string& now = (*ours)->content;
        auto put_back = platform::link_stamp(target);
        bool appended = now.starts_with(merged) && put_back &&
                        !platform::append_if_unchanged(target, *put_back, std::string_view(now).substr(merged.size()));
        if (!appended) (void)set_aside(next, path);
    }
    fs::remove(next, ec);
    end_journal();
    return Outcome::Changed;
}

Outcome Landing::remove_verified(const std::string& path, const platform::Snapshot& live) {
    fs::path target = worktree_ / path;
    fs::path gone = dir_ / kGone;
    std::error_code ec;
    fs::remove(gone, ec);
    journal(kGone, path, live.stamp);
    if (auto moved = platform::replace_file(target, gone)) {
        end_journal();
        return moved == std::errc::no_such_file_or_directory ? Outcome::Changed : Outcome::Later;
    }
    auto displaced = platform::snapshot(gone, kMaxFile);
    if (displaced && *displaced && (*displaced)->stamp.same_file(live.stamp) && (*displaced)->content == live.content) {
        fs::remove(gone, ec);
        end_journal();
        // The directories it leaves empty go too.
        for (fs::path dir = fs::path(path).parent_path(); !dir.empty(); dir = dir.parent_path()) {
            if (!fs::is_empty(worktree_ / dir, ec) || ec || !fs::remove(worktree_ / dir, ec)) break;
        }
        return Outcome::Done;
    }
    if (platform::rename_no_replace(gone, target)) (void)set_aside(gone, path);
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
        ec = platform::write_file(next, theirs.bytes, platform::Create::Exclusive);
        if (!ec) platform::set_executable(next, theirs.executable);
    }
    if (!ec) ec = platform::rename_no_replace(next, target);
    if (!ec) return Outcome::Done;
    fs::remove(next);
    // The agent made one meanwhile: it is merged with on the next try.
    if (ec == std::errc::file_exists) return Outcome::Changed;
    if (!result_.failure) {
        result_.failure = GitError{GitErrorKind::Io, "cannot write " + nukery::display_path(target) + ": " + ec.message(), ec};
    }
    return Outcome::Later;
}

Outcome Landing::replace_link(const std::string& path, const Version& theirs) {
    fs::path target = worktree_ / path;
    std::error_code ec;
    fs::path next = dir_ / kNew;
    fs::remove(next, ec);
    if (theirs.kind == Version::Kind::Absent) {
        fs::remove(target, ec);
        return ec ? Outcome::Later : Outcome::Done;
    }
    if (theirs.kind == Version::Kind::Link) {
        fs::create_symlink(theirs.bytes, next, ec);
    } else {
        ec = platform::write_file(next, theirs.bytes, platform::Create::Exclusive);
        if (!ec) platform::set_executable(next, theirs.executable);
    }
    if (!ec) ec = platform::replace_file(next, target);
    if (!ec) return Outcome::Done;
    fs::remove(next, ec);
    return Outcome::Later;
}

// Every directory above the path a real directory: a file or a link where
// the pull needs a directory moves aside (a link is never written through).
bool Landing::clear_the_way(const std::string& path) {
    fs::path walked;
    fs::path relative(path);
    for (auto part = relative.begin(); part != relative.end() && std::next(part) != relative.end(); ++part) {
        walked /= *part;
        std::error_code ec;
        auto type = fs::symlink_status(worktree_ / walked, ec).type();
        if (type == fs::file_type::not_found) return true;
        if (type == fs::file_type::directory) continue;
        if (!set_aside(worktree_ / walked, walked)) return false;
    }
    return true;
}

bool Landing::set_aside(const fs::path& what, const fs::path& relative) {
    if (result_.aside_dir.empty()) {
        auto place = aside_place(git_dir_);
        if (!place) {
            if (!result_.failure) {
                result_.failure = failure("no place to set aside what stands in the pull's way in " +
                                          nukery::display_path(worktree_) + " could be made below " +
                                          nukery::display_path(nukery::tracked_dir() / ".aside"));
            }
            return false;
        }
        result_.aside_dir = *place;
    }
    fs::path destination = result_.aside_dir / relative;
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    // Never over something set aside earlier.
    for (int n = 1; platform::link_stamp(destination); ++n) {
        destination = result_.aside_dir / (relative.generic_string() + "." + std::to_string(n));
    }
    if (auto moved = platform::replace_file(what, destination)) {
        if (!result_.failure) {
            result_.failure = failure("cannot move " + nukery::display_path(what) + " out of the pull's way: " +
                                      moved.message());
        }
        return false;
    }
    result_.set_aside.push_back(relative.generic_string());
    return true;
}

void Landing::recover() {
    std::error_code ec;
    auto journal = nukery::read_whole_file(dir_ / kSwapJournal);
    std::vector<std::string> fields;
    if (journal) {
        for (std::string_view rest = *journal; !rest.empty();) {
            auto end = rest.find('\0');
            fields.emplace_back(rest.substr(0, end));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    auto number = [](const std::string& text) {
        std::uint64_t value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    };
    if (fields.size() == 6 && (fields[0] == kNew || fields[0] == kGone) && !fields[5].empty()) {
        fs::path held = dir_ / fields[0];
        fs::path target = worktree_ / fields[5];
        auto stamp = platform::link_stamp(held);
        std::uint64_t size = number(fields[3]);
        auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(static_cast<std::int64_t>(number(fields[4])))));
        bool agents_file = stamp && stamp->device == number(fields[1]) && stamp->file == number(fields[2]);
        if (agents_file && (stamp->size != size || stamp->modified != modified)) {
            // The file the swap took from the agent was written to after it
            // was read: what it gained goes to the live file, or, when the
            // live file is not there, the whole file goes back.
            auto now = platform::snapshot(held, kMaxFile);
            auto live = platform::link_stamp(target);
            bool kept = false;
            if (now && *now && !live) {
                kept = !platform::rename_no_replace(held, target);
            } else if (now && *now && live && (*now)->content.size() > size) {
                kept = !platform::append_if_unchanged(target, *live, std::string_view((*now)->content).substr(size));
            }
            if (!kept) (void)set_aside(held, fields[5]);
        }
    }
    platform::remove_tree(dir_, ec);
}

}  // namespace

Landed land(const fs::path& worktree, const fs::path& git_dir, Ledger& ledger, bool committing) {
    Landing landing(worktree, git_dir, committing);
    landing.recover();
    Landed& result = landing.result();
    if (ledger.owed.empty()) {
        (void)write_ledger(git_dir, ledger);
        return result;
    }
    std::error_code ec;
    fs::create_directories(git_dir / kLandDir, ec);
    std::set<std::string> ids;
    for (const auto& entry : ledger.owed) {
        for (const auto* id : {&entry.base, &entry.theirs}) {
            if (!id->empty()) ids.insert(*id);
        }
    }
    auto content = blobs(worktree, ids);
    if (!content) {
        result.failure = content.error();
        for (const auto& entry : ledger.owed) result.still_owed.push_back(entry.path);
        return result;
    }
    auto logs = union_merged(worktree, ledger.owed);
    // What the pull deletes goes before what it makes: a file it removes may
    // stand where it makes a directory.
    std::vector<const Owed*> order;
    for (const auto& entry : ledger.owed) order.push_back(&entry);
    std::stable_partition(order.begin(), order.end(), [](const Owed* entry) { return entry->theirs.empty(); });
    std::set<std::string> owed_still;
    for (const Owed* entry : order) {
        Version base = version_of(entry->base_mode, entry->base, *content);
        Version theirs = version_of(entry->theirs_mode, entry->theirs, *content);
        Outcome outcome = Outcome::Changed;
        for (int attempt = 0; attempt < kTries && outcome == Outcome::Changed; ++attempt) {
            outcome = landing.land(*entry, base, theirs, logs.contains(entry->path));
        }
        if (outcome != Outcome::Done) owed_still.insert(entry->path);
    }
    std::erase_if(ledger.owed, [&](const Owed& entry) { return !owed_still.contains(entry.path); });
    if (auto written = write_ledger(git_dir, ledger); written && !result.failure) {
        result.failure = GitError{GitErrorKind::Io, "cannot record what the pull still owes " +
                                                        nukery::display_path(worktree) + ": " + written.message(),
                                  written};
    }
    result.still_owed.assign(owed_still.begin(), owed_still.end());
    platform::remove_tree(git_dir / kLandDir, ec);
    // Stat data for the files written; files the agent changed stay changed.
    (void)git::run_git(in_worktree(worktree, {"update-index", "-q", "--refresh"}), std::nullopt, kGitLimit);
    return result;
}

}  // namespace qor::sync::local
