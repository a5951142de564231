/*
 * Brings the changes a pull owes into the live files of a worktree, and keeps the paths still
 * lacking theirs in a ledger file of NUL-terminated records. A move's changes are folded into the
 * ledger by path; landing then loads the contents of both sides from git in one batch, hands the
 * entries to a Landing one at a time, and drops those that come back Done. The caller's Ledger is
 * edited in place and then written to disk, after the files are flushed and before the Landing is
 * finished. Git failures come back as values, so a landing that cannot start leaves its entries
 * owed.
 */
#include "sync_owed.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>

#include <qor/nukery.hpp>
#include "platform.hpp"
#include "sync_land.hpp"
#include "sync_worktree.hpp"
#include "tracked/durable.hpp"

namespace qor::sync::local {
namespace {

using namespace std::chrono_literals;
using git::GitError;
using git::GitErrorKind;

// First record of every ledger. read_ledger refuses a file that starts with anything else, so
// changing this text makes existing ledgers unreadable.
constexpr std::string_view kLedgerHeader = "nuk-owed 1";
// Tries of one change against a file that changes under each of them.
constexpr int kTries = 5;
// The largest ledger read (a path per changed file).
constexpr std::size_t kMaxLedger = std::size_t{1} << 30;
constexpr auto kGitLimit = 30s;

// For git output that cannot be used although git itself ran: it gets the same kind as a git that
// exited with an error, so callers handle both alike.
GitError failure(std::string text) { return GitError{GitErrorKind::NonZero, std::move(text), {}}; }

// Modes and ids are separated by single spaces in the ledger, so an empty one is written as "-" to
// keep its place; from_field turns it back into an empty string.
std::string id_field(const std::string& id) { return id.empty() ? "-" : id; }
std::string from_field(std::string_view field) { return field == "-" ? std::string() : std::string(field); }

// --- the versions of the files ---

Version::Kind kind_of_mode(std::string_view mode) {
    if (mode.empty() || mode == "-") return Version::Kind::Absent;
    if (mode == "120000") return Version::Kind::Link;
    if (mode == "100644" || mode == "100755") return Version::Kind::File;
    return Version::Kind::Other;  // a gitlink: nothing a file can hold
}

// The content of every blob named, in one git ("cat-file --batch":
// "<id> blob <size>\n<bytes>\n" per object).
std::expected<std::map<std::string, std::string>, GitError> blobs(const fs::path& worktree,
                                                                  const std::set<std::string>& ids) {
    std::map<std::string, std::string> found;
    // Git is not started when no side of any change has content to load.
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
    // Each turn takes one object off the front. For "ab12 blob 3\nabc\n" the line end is at 11,
    // the content is the 3 bytes from 12, and 11+1+3+1 = 16 bytes are dropped, which leaves the
    // next header in front. Content is skipped by its size, so line ends inside a blob do no harm.
    while (!rest.empty()) {
        auto line_end = rest.find('\n');
        std::string_view header = rest.substr(0, line_end);
        auto first = header.find(' ');
        auto second = first == std::string_view::npos ? first : header.find(' ', first + 1);
        std::size_t size = 0;
        // The missing second space is tested first, as the later tests compute positions from it.
        // An object git does not have is answered with "<id> missing", which has one space and so
        // ends here. The size must fill the rest of the header, and that many bytes must really
        // follow.
        if (second == std::string_view::npos || header.substr(first + 1, second - first - 1) != "blob" ||
            std::from_chars(header.data() + second + 1, header.data() + header.size(), size).ptr !=
                header.data() + header.size() ||
            line_end == std::string_view::npos || rest.size() - line_end - 1 < size) {
            return std::unexpected(failure("git cat-file printed an object nuk cannot read: " +
                                           std::string(header.substr(0, 100))));
        }
        found.emplace(std::string(header.substr(0, first)), std::string(rest.substr(line_end + 1, size)));
        // The minimum covers output that stops right after the last blob's bytes: remove_prefix
        // must not be given more than the view holds.
        rest.remove_prefix(std::min(rest.size(), line_end + 1 + size + 1));
    }
    // With every asked id present, version_of can look contents up with at() without throwing for
    // the ids that land collected.
    for (const auto& id : ids) {
        if (!found.contains(id)) return std::unexpected(failure("git cat-file did not print the object " + id));
    }
    return found;
}

// An empty id means no file, whatever the mode says. Bytes are filled for files and links alone,
// whose ids must be in `content`; for other kinds they stay empty.
Version version_of(const std::string& mode, const std::string& id, const std::map<std::string, std::string>& content) {
    Version v;
    v.kind = id.empty() ? Version::Kind::Absent : kind_of_mode(mode);
    if (v.kind == Version::Kind::File || v.kind == Version::Kind::Link) v.bytes = content.at(id);
    v.executable = mode == "100755";
    return v;
}

}  // namespace

namespace {

// The paths whose "merge" attribute is "union" (logs: both sides' lines);
// nullopt when git cannot tell (a log is then never taken for a file that
// may be swapped).
std::optional<std::set<std::string>> union_merged(const fs::path& worktree, const std::vector<Owed>& owed) {
    // With -z git reads the paths NUL-terminated and prints them unquoted, so names with spaces,
    // quotes or line ends come back exactly as the ledger spells them and can be looked up in the
    // result.
    std::string names;
    for (const auto& entry : owed) names.append(entry.path).push_back('\0');
    git::Call call;
    call.input = names;
    call.limit = kGitLimit;
    call.output_cap = std::size_t{1} << 30;
    auto listed = git::run_git(in_worktree(worktree, {"check-attr", "-z", "merge", "--stdin"}), call);
    if (!listed) return std::nullopt;
    std::set<std::string> found;
    // "<path>\0merge\0<value>\0" per path.
    std::vector<std::string_view> fields;
    std::string_view rest = *listed;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // Fields come in threes: "a.log", "merge", "union" at 0, 1, 2, then the next path at 3. A
    // group cut short at the end is ignored.
    for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
        if (fields[i + 2] == "union") found.emplace(fields[i]);
    }
    return found;
}

// --- the ledger ---

std::string ledger_text(const Ledger& ledger) {
    std::string text(kLedgerHeader);
    text.push_back('\0');
    if (ledger.moving) text.append("move " + ledger.moving->first + " " + ledger.moving->second).push_back('\0');
    for (const auto& entry : ledger.owed) {
        // The path comes last because it may hold spaces: the reader splits off five fields and
        // takes the remainder whole. NUL ends the record, since no path can contain it.
        text.append("owe " + id_field(entry.base_mode) + " " + id_field(entry.base) + " " + id_field(entry.theirs_mode) +
                    " " + id_field(entry.theirs) + " " + entry.path)
            .push_back('\0');
    }
    return text;
}

}  // namespace

std::expected<Ledger, std::error_code> read_ledger(const fs::path& git_dir) {
    auto text = platform::read_regular_file(git_dir / kLedgerFile, kMaxLedger);
    if (!text) {
        // A missing file is how write_ledger stores an empty ledger. Other read errors are passed
        // on, so owed changes are not forgotten because of a failed read.
        if (text.error() == std::errc::no_such_file_or_directory) return Ledger{};
        return std::unexpected(text.error());
    }
    Ledger ledger;
    std::vector<std::string_view> records;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        // Every record is written with its closing NUL, so a tail without one means the file was
        // cut off or is no ledger.
        if (end == std::string_view::npos) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
        records.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    auto bad = std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    if (records.empty() || records.front() != kLedgerHeader) return bad;
    for (std::size_t i = 1; i < records.size(); ++i) {
        std::string_view record = records[i];
        std::vector<std::string_view> fields;
        // One split fewer than the wanted fields, with the rest as the last field: "owe 100644
        // <id> 100644 <id> my notes.txt" gives six, the last being "my notes.txt".
        std::size_t wanted = record.starts_with("move ") ? 3 : 6;
        while (fields.size() + 1 < wanted) {
            auto space = record.find(' ');
            if (space == std::string_view::npos) return bad;
            fields.push_back(record.substr(0, space));
            record.remove_prefix(space + 1);
        }
        fields.push_back(record);
        // A second move record fails this test and then the "owe" test, so it makes the whole
        // ledger bad. Only six-field records reach fields[5], because the "owe" comparison comes
        // first.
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
    fs::path file = git_dir / kLedgerFile;
    // Removing a file that is not there leaves the error code clear, so writing an empty ledger
    // twice is fine. A pending move alone is enough to keep the file.
    if (!ledger.moving && ledger.owed.empty()) {
        std::error_code ec;
        fs::remove(file, ec);
        return ec;
    }
    auto written = nukery::write_atomic(file, ledger_text(ledger));
    return written ? std::error_code{} : written.error();
}

// Merges by path, keeping the old base and taking the new target: an entry A to B and a change B
// to C become A to C. The map also leaves the ledger sorted by path with one entry for each.
void owe(Ledger& ledger, std::vector<Owed> changes) {
    std::map<std::string, Owed> by_path;
    for (auto& entry : ledger.owed) by_path.emplace(entry.path, std::move(entry));
    for (auto& change : changes) {
        auto found = by_path.find(change.path);
        if (found == by_path.end()) {
            by_path.emplace(change.path, std::move(change));
            continue;
        }
        // The file is still based on what the entry says: it owes both
        // changes at once (the branch may have been moved by hand between them).
        Owed& entry = found->second;
        entry.theirs = std::move(change.theirs);
        entry.theirs_mode = std::move(change.theirs_mode);
        // The path is back at the version its file is based on (A to B, then B to A), so nothing
        // is owed. Modes count too: a change of the executable bit alone stays owed.
        if (entry.base == entry.theirs && entry.base_mode == entry.theirs_mode) by_path.erase(found);
    }
    ledger.owed.clear();
    for (auto& [path, entry] : by_path) ledger.owed.push_back(std::move(entry));
}

Landed land(const fs::path& worktree, const fs::path& git_dir, Ledger& ledger, const std::set<std::string>& committing) {
    Landing landing(worktree, git_dir, committing);
    auto still = [&](const std::vector<Owed>& owed) {
        std::vector<std::string> paths;
        paths.reserve(owed.size());
        for (const auto& entry : owed) paths.push_back(entry.path);
        return paths;
    };
    Landed& result = landing.result();
    // Every file a landing can have written or moved, flushed before the
    // ledger lets its change go: after a power cut a change is either still
    // owed or in its file.
    std::vector<fs::path> touched;
    touched.reserve(ledger.owed.size());
    for (const auto& entry : ledger.owed) touched.push_back(worktree / entry.path);
    // Common ending: flush, then write the ledger, then finish the Landing. A failure recorded
    // earlier is kept rather than overwritten by a later one.
    auto done = [&] {
        for (const auto& aside : result.set_aside) touched.push_back(result.aside_dir / aside);
        if (auto flushed = tracked::flush_files(touched); flushed && !result.failure) {
            result.failure = GitError{GitErrorKind::Io, "the files the pull wrote to " + nukery::display_path(worktree) +
                                                            " could not be flushed to the disk: " + flushed.message(),
                                      flushed};
            // Leaving before write_ledger keeps the old ledger on disk, so the changes just landed
            // are still named there and can be taken up again.
            return result;
        }
        if (auto written = write_ledger(git_dir, ledger); written && !result.failure) {
            result.failure = GitError{GitErrorKind::Io, "cannot record what the pull still owes " +
                                                            nukery::display_path(worktree) + ": " + written.message(),
                                      written};
        }
        result.still_owed = still(ledger.owed);
        landing.finish();
        return result;
    };
    // Nothing owed, and no landing an earlier run began: nothing to clear.
    if (ledger.owed.empty() && !landing.begun()) return done();
    auto landed_before = landing.recover();
    // Without knowing what the earlier landing achieved, nothing new is started: the ledger on
    // disk is left as it is and the Landing is not finished.
    if (!landed_before) {
        result.still_owed = still(ledger.owed);
        return result;
    }
    // Drops what the earlier run already brought in, before any blobs are loaded for it.
    std::erase_if(ledger.owed, [&](const Owed& entry) { return landed_before->contains(entry.path); });
    if (ledger.owed.empty()) return done();
    // The blobs files can hold (a gitlink's commit is no file's content).
    std::set<std::string> ids;
    for (const auto& entry : ledger.owed) {
        for (const auto& [mode, id] : {std::pair{&entry.base_mode, &entry.base}, {&entry.theirs_mode, &entry.theirs}}) {
            if (!id->empty() && kind_of_mode(*mode) != Version::Kind::Other) ids.insert(*id);
        }
    }
    auto content = blobs(worktree, ids);
    auto logs = content ? union_merged(worktree, ledger.owed) : std::nullopt;
    if (!content || !logs) {
        result.failure = content ? failure("git cannot tell which files of " + nukery::display_path(worktree) + " are logs")
                                 : content.error();
        return done();
    }
    // What the pull deletes goes before what it makes: a file it removes may
    // stand where it makes a directory.
    std::vector<const Owed*> order;
    // These point into ledger.owed, so the vector must not change until the loop below is over;
    // that is why landed entries are collected by name and erased afterwards.
    order.reserve(ledger.owed.size());
    for (const auto& entry : ledger.owed) order.push_back(&entry);
    // The ledger is sorted by path, so a new file "x" would come before the deletion of "x/y"; the
    // partition puts "x/y" first and otherwise keeps the order.
    std::stable_partition(order.begin(), order.end(), [](const Owed* entry) { return entry->theirs.empty(); });
    std::set<std::string> owed_still;
    for (const Owed* entry : order) {
        Version base = version_of(entry->base_mode, entry->base, *content);
        Version theirs = version_of(entry->theirs_mode, entry->theirs, *content);
        Outcome outcome = Outcome::Changed;
        // Starting from Changed makes the first try happen. Any other outcome ends the tries at
        // once; a file that still reports Changed after the fifth stays owed.
        for (int attempt = 0; attempt < kTries && outcome == Outcome::Changed; ++attempt) {
            outcome = landing.land(*entry, base, theirs, logs->contains(entry->path));
        }
        if (outcome != Outcome::Done) owed_still.insert(entry->path);
    }
    std::erase_if(ledger.owed, [&](const Owed& entry) { return !owed_still.contains(entry.path); });
    done();
    // Stat data for the files written; files the agent changed stay changed.
    (void)git::run_git(in_worktree(worktree, {"update-index", "-q", "--refresh"}), std::nullopt, kGitLimit);
    return result;
}

}  // namespace qor::sync::local
