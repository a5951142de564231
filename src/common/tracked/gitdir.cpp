#include "tracked/gitdir.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>

#include <qor/nukery.hpp>
#include <qor/text.hpp>
#include <qor/tracked/tracked.hpp>
#include "platform.hpp"

namespace qor::tracked::gitdir {
namespace {

constexpr std::size_t kPointerBytes = 4096;

// The first line of a small regular file, trimmed.
std::optional<std::string> first_line(const fs::path& file) {
    auto content = nukery::read_whole_file(file, kPointerBytes);
    if (!content) return std::nullopt;
    std::string_view view = *content;
    return std::string(text::trim(view.substr(0, view.find('\n'))));
}

// A path as git wrote it: absolute, or relative to the file's directory.
fs::path resolve(const fs::path& base, std::string_view written) {
    fs::path path{std::string(written)};
    if (path.is_relative()) path = base / path;
    path = path.lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    return path;
}

bool same_file(const fs::path& a, const fs::path& b) {
    auto first = platform::file_stamp(a), second = platform::file_stamp(b);
    return first && second && first->same_file(*second);
}

bool is_commit_id(std::string_view text) {
    return text.size() == 40 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The ref a HEAD line names ("ref: refs/heads/x"); nullopt when detached.
std::optional<std::string> ref_named(std::string_view head) {
    if (!head.starts_with("ref: ")) return std::nullopt;
    return std::string(text::trim(head.substr(5)));
}

// What packed-refs says of a ref: the id it names, empty when it has no
// line for it; nullopt when it cannot be read (no file is a file without
// lines). A sync asks for hundreds of refs of one packed-refs file: it is
// parsed once while it stays the same file (git replaces it whole, by a
// rename), with the same size and times.
std::optional<std::string> packed_ref(const fs::path& file, std::string_view ref) {
    struct Parsed {
        fs::path file;
        platform::FileStamp stamp;
        std::map<std::string, std::string, std::less<>> refs;
    };
    static std::mutex mutex;
    static std::optional<Parsed> parsed;
    auto stamp = platform::file_stamp(file);
    if (!stamp) {
        std::error_code ec;
        bool none = fs::symlink_status(file, ec).type() == fs::file_type::not_found;
        return none ? std::optional<std::string>(std::string()) : std::nullopt;
    }
    std::lock_guard lock(mutex);
    if (!parsed || parsed->file != file || !parsed->stamp.same_file(*stamp) || parsed->stamp.size != stamp->size ||
        parsed->stamp.modified != stamp->modified || parsed->stamp.changed != stamp->changed) {
        auto packed = nukery::read_whole_file(file);
        if (!packed) return std::nullopt;
        parsed = Parsed{file, *stamp, {}};
        std::string_view lines = *packed;
        while (!lines.empty()) {
            std::string_view line = lines.substr(0, lines.find('\n'));
            lines.remove_prefix(std::min(lines.size(), line.size() + 1));
            line = text::trim(line);
            // "<id> <name>", whatever the id's length; peeled ("^") and
            // header ("#") lines name no ref.
            auto space = line.find(' ');
            if (space == std::string_view::npos || line.starts_with('^') || line.starts_with('#')) continue;
            parsed->refs.emplace(line.substr(space + 1), line.substr(0, space));
        }
    }
    auto found = parsed->refs.find(ref);
    return found == parsed->refs.end() ? std::string() : found->second;
}

}  // namespace

std::optional<fs::path> pointer(const fs::path& worktree) {
    fs::path dot_git = worktree / ".git";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(dot_git, ec))) return std::nullopt;
    auto line = first_line(dot_git);
    if (!line || !line->starts_with("gitdir:")) return std::nullopt;
    return resolve(worktree, text::trim(std::string_view(*line).substr(7)));
}

std::optional<fs::path> named_entry(const fs::path& seed, const fs::path& worktree) {
    auto entry = pointer(worktree);
    if (!entry) return std::nullopt;
    // The same path written the same way is the same directory.
    fs::path entries = seed / "worktrees";
    if (entry->parent_path() != entries.lexically_normal() && !same_file(entry->parent_path(), entries)) {
        return std::nullopt;
    }
    return entry;
}

std::optional<fs::path> own_entry(const fs::path& seed, const fs::path& worktree) {
    auto entry = own_entry_and_head(seed, worktree);
    if (!entry) return std::nullopt;
    return std::move(entry->dir);
}

std::optional<Entry> own_entry_and_head(const fs::path& seed, const fs::path& worktree) {
    auto entry = named_entry(seed, worktree);
    if (!entry) return std::nullopt;
    if (!points_back(*entry, worktree)) return std::nullopt;
    if (creation_mark_age(*entry)) return std::nullopt;
    // git's placeholder until the new worktree's HEAD is set is all zeros.
    auto head = first_line(*entry / "HEAD");
    if (!head || head->empty() || head->find_first_not_of('0') == std::string::npos) return std::nullopt;
    return Entry{.dir = std::move(*entry), .head_ref = ref_named(*head)};
}

bool points_back(const fs::path& entry, const fs::path& worktree) {
    auto back = first_line(entry / "gitdir");
    if (!back) return false;
    // The same path written the same way is the same file, without asking
    // the file system about every directory on the way.
    if (resolve(entry, *back).lexically_normal() == (worktree / ".git").lexically_normal()) return true;
    std::error_code a, b;
    auto recorded = fs::weakly_canonical(resolve(entry, *back), a);
    auto actual = fs::weakly_canonical(worktree / ".git", b);
    return !a && !b && recorded == actual;
}

std::optional<std::chrono::seconds> creation_mark_age(const fs::path& entry) {
    fs::path mark = entry / "locked";
    if (first_line(mark) != "initializing") return std::nullopt;
    auto stamp = platform::file_stamp(mark);
    if (!stamp) return std::nullopt;
    auto age = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - stamp->modified);
    return std::max(age, std::chrono::seconds(0));
}

void clear_creation_mark(const fs::path& entry) {
    if (!creation_mark_age(entry)) return;
    std::error_code ec;
    fs::remove(entry / "locked", ec);
}

std::optional<std::string> head_ref(const fs::path& entry) {
    auto head = first_line(entry / "HEAD");
    if (!head) return std::nullopt;
    return ref_named(*head);
}

std::optional<std::string> ref_commit(const fs::path& repository, std::string_view ref) {
    if (auto loose = first_line(repository / ref); loose && is_commit_id(*loose)) return loose;
    auto packed = packed_ref(repository / "packed-refs", ref);
    if (!packed || !is_commit_id(*packed)) return std::nullopt;
    return packed;
}

bool ref_absent(const fs::path& repository, std::string_view ref) {
    std::error_code ec;
    auto type = [&](const fs::path& path) { return fs::symlink_status(path, ec).type(); };
    if (type(repository / ref) != fs::file_type::not_found) return false;
    // A repository that keeps its refs in a reftable has no ref files.
    if (type(repository / "reftable") != fs::file_type::not_found) return false;
    auto packed = packed_ref(repository / "packed-refs", ref);
    return packed && packed->empty();
}

std::optional<std::string> head_commit(const fs::path& entry) {
    auto head = first_line(entry / "HEAD");
    if (!head) return std::nullopt;
    if (is_commit_id(*head)) return head;
    auto ref = head_ref(entry);
    auto common = first_line(entry / "commondir");
    if (!ref || !ref->starts_with("refs/heads/") || !common) return std::nullopt;
    return ref_commit(resolve(entry, *common), *ref);
}

}  // namespace qor::tracked::gitdir

namespace qor::tracked {

std::optional<std::string> ref_commit(const fs::path& repository, std::string_view ref) {
    return gitdir::ref_commit(repository, ref);
}

}  // namespace qor::tracked
