#include "tracked/gitdir.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <iterator>
#include <mutex>
#include <ranges>
#include <string_view>
#include <type_traits>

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

// The directory the "gitdir:" line of a ".git" file's content names.
std::optional<fs::path> pointer_in(const fs::path& worktree, std::string_view content) {
    std::string_view line = text::trim(content.substr(0, content.find('\n')));
    if (!line.starts_with("gitdir:")) return std::nullopt;
    return resolve(worktree, text::trim(line.substr(7)));
}

// Whether an entry lies in the seed's "worktrees": the same path written
// the same way is the same directory.
bool in_worktrees_of(const fs::path& seed, const fs::path& entry) {
    fs::path entries = seed / "worktrees";
    return entry.parent_path() == entries.lexically_normal() || same_file(entry.parent_path(), entries);
}

// Whether `text` is the path's own bytes followed by `suffix`, as git
// writes a path it was given into its records. Only POSIX paths are bytes;
// the others take the long way.
template <class Native>
bool spelled(std::string_view text, const Native& native, std::string_view suffix) {
    if constexpr (std::is_same_v<Native, std::string>) {
        return text.size() == native.size() + suffix.size() && text.starts_with(native) && text.ends_with(suffix);
    } else {
        return false;
    }
}

// Whether a "gitdir" record of `entry` (a path as git wrote it) names the
// worktree's ".git" (by path: a hard-linked copy of the worktree is not the
// worktree).
bool names_worktree(const fs::path& entry, std::string_view recorded, const fs::path& worktree) {
    // The same path written the same way is the same file, without asking
    // the file system about every directory on the way.
    if (spelled(recorded, worktree.native(), "/.git")) return true;
    fs::path named = resolve(entry, recorded);
    if (named.lexically_normal() == (worktree / ".git").lexically_normal()) return true;
    std::error_code a, b;
    auto real = fs::weakly_canonical(named, a);
    auto actual = fs::weakly_canonical(worktree / ".git", b);
    return !a && !b && real == actual;
}

// The lines of packed-refs, by ref name: calls `use` with them and returns
// true; false when the file cannot be read (no file is a file without
// lines). A sync asks for hundreds of refs of one packed-refs file: it is
// parsed once while it stays the same file (git replaces it whole, by a
// rename), with the same size and times.
using PackedRefs = std::vector<std::pair<std::string, std::string>>;  // (name, id), sorted by name
bool with_packed_refs(const fs::path& file, const std::function<void(const PackedRefs&)>& use) {
    struct Parsed {
        fs::path file;
        platform::FileStamp stamp;
        PackedRefs refs;
    };
    static std::mutex mutex;
    static std::optional<Parsed> parsed;
    auto stamp = platform::file_stamp(file);
    if (!stamp) {
        std::error_code ec;
        if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) return false;
        use(PackedRefs{});
        return true;
    }
    std::lock_guard lock(mutex);
    if (!parsed || parsed->file != file || !parsed->stamp.same_file(*stamp) || parsed->stamp.size != stamp->size ||
        parsed->stamp.modified != stamp->modified || parsed->stamp.changed != stamp->changed) {
        auto packed = nukery::read_whole_file(file);
        if (!packed) return false;
        parsed = Parsed{file, *stamp, {}};
        std::string_view lines = *packed;
        parsed->refs.reserve(static_cast<std::size_t>(std::ranges::count(lines, '\n')) + 1);
        while (!lines.empty()) {
            std::string_view line = lines.substr(0, lines.find('\n'));
            lines.remove_prefix(std::min(lines.size(), line.size() + 1));
            line = text::trim(line);
            // "<id> <name>", whatever the id's length; peeled ("^") and
            // header ("#") lines name no ref.
            auto space = line.find(' ');
            if (space == std::string_view::npos || line.starts_with('^') || line.starts_with('#')) continue;
            parsed->refs.emplace_back(line.substr(space + 1), line.substr(0, space));
        }
        // git writes it sorted (and says so); a name given twice means its first line.
        std::ranges::stable_sort(parsed->refs, std::less<>{}, &PackedRefs::value_type::first);
        auto [from, to] = std::ranges::unique(parsed->refs, std::equal_to<>{}, &PackedRefs::value_type::first);
        parsed->refs.erase(from, to);
    }
    use(parsed->refs);
    return true;
}

// What packed-refs says of a ref: the id it names, empty when it has no
// line for it; nullopt when it cannot be read.
std::optional<std::string> packed_ref(const fs::path& file, std::string_view ref) {
    std::string id;
    if (!with_packed_refs(file, [&](const PackedRefs& refs) {
            auto found = std::ranges::lower_bound(refs, ref, std::less<>{}, &PackedRefs::value_type::first);
            if (found != refs.end() && found->first == ref) id = found->second;
        })) {
        return std::nullopt;
    }
    return id;
}

// The checks of own_entry_and_head on the entry a worktree's ".git" names,
// with the first line of each of the entry's files as `line` reads it.
template <class Line>
std::optional<Entry> checked_entry(fs::path entry, const fs::path& worktree, const Line& line) {
    auto back = line("gitdir");
    if (!back || !names_worktree(entry, *back, worktree)) return std::nullopt;
    if (line("locked") == "initializing") return std::nullopt;
    // git's placeholder until the new worktree's HEAD is set is all zeros.
    auto head = line("HEAD");
    if (!head || head->empty() || head->find_first_not_of('0') == std::string::npos) return std::nullopt;
    return Entry{.dir = std::move(entry), .head_ref = ref_named(*head)};
}

}  // namespace

std::optional<fs::path> pointer(const fs::path& worktree) {
    fs::path dot_git = worktree / ".git";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(dot_git, ec))) return std::nullopt;
    auto content = nukery::read_whole_file(dot_git, kPointerBytes);
    if (!content) return std::nullopt;
    return pointer_in(worktree, *content);
}

std::optional<fs::path> named_entry(const fs::path& seed, const fs::path& worktree) {
    auto entry = pointer(worktree);
    if (!entry || !in_worktrees_of(seed, *entry)) return std::nullopt;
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
    fs::path dir = *entry;
    return checked_entry(std::move(*entry), worktree, [&](std::string_view name) { return first_line(dir / name); });
}

const platform::Directory::Entry* OpenedEntry::find(std::string_view name) const {
    auto found = std::ranges::lower_bound(listed, name, std::less<>{}, &platform::Directory::Entry::name);
    return found != listed.end() && found->name == name ? &*found : nullptr;
}

std::optional<OpenedEntry> own_entry_opened(const fs::path& seed, const platform::Directory& parent,
                                            const fs::path& worktree, std::string_view extra, std::size_t extra_cap) {
    std::string name = platform::path_text(worktree.filename());
    // A ".git" that is a link is none of the seed's worktrees'.
    auto dot_git = parent.read(name + "/.git", kPointerBytes, platform::Directory::Kind::Unknown,
                               platform::Directory::Links::Refuse);
    if (!dot_git) return std::nullopt;
    std::string_view pointed = text::trim(std::string_view(*dot_git).substr(0, dot_git->find('\n')));
    // The pointer as the seed writes it names its entry of that name.
    bool as_written = pointed.starts_with("gitdir:") &&
                      spelled(text::trim(pointed.substr(7)), seed.native(), "/worktrees/" + name);
    auto path = as_written ? std::optional<fs::path>(seed / "worktrees" / name) : pointer_in(worktree, *dot_git);
    if (!path || (!as_written && !in_worktrees_of(seed, *path))) return std::nullopt;
    auto dir = platform::Directory::open(*path);
    if (!dir) return std::nullopt;
    auto listed = dir->list();
    if (!listed) return std::nullopt;
    OpenedEntry opened{.entry = {}, .listed = std::move(*listed),
                       .extra = std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory))};
    std::ranges::sort(opened.listed, std::less<>{}, &platform::Directory::Entry::name);
    auto read = [&](std::string_view file, std::size_t cap) -> std::expected<std::string, std::error_code> {
        const auto* found = opened.find(file);
        if (!found) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        return dir->read(file, cap, found->kind);
    };
    auto line = [&](std::string_view file) -> std::optional<std::string> {
        auto content = read(file, kPointerBytes);
        if (!content) return std::nullopt;
        std::string_view view = *content;
        return std::string(text::trim(view.substr(0, view.find('\n'))));
    };
    auto checked = checked_entry(std::move(*path), worktree, line);
    if (!checked) return std::nullopt;
    opened.entry = std::move(*checked);
    opened.extra = read(extra, extra_cap);
    return opened;
}

bool points_back(const fs::path& entry, const fs::path& worktree) {
    auto back = first_line(entry / "gitdir");
    return back && names_worktree(entry, *back, worktree);
}

std::optional<fs::path> recorded_worktree(const fs::path& entry) {
    auto back = first_line(entry / "gitdir");
    if (!back || back->empty()) return std::nullopt;
    fs::path named = resolve(entry, *back);
    if (named.filename() != ".git") return std::nullopt;
    return named.parent_path();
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

std::optional<BranchFiles> branch_files(const fs::path& repository, const std::vector<std::string>& prefixes) {
    std::error_code ec;
    if (fs::symlink_status(repository / "reftable", ec).type() != fs::file_type::not_found) return std::nullopt;
    BranchFiles files;
    files.repository_ = repository;
    auto below = [](std::string_view ref, std::string_view prefix) {
        return ref.starts_with(prefix) && ref.find('/', prefix.size()) == std::string_view::npos;
    };
    // The loose refs first, then packed-refs, as git reads them: a ref
    // packed meanwhile is in packed-refs by the time it is read.
    for (const auto& prefix : prefixes) {
        // "refs/heads/a-": the directory "refs/heads", names beginning "a-".
        auto slash = prefix.rfind('/');
        std::string dir_name = prefix.substr(0, slash), start = prefix.substr(slash + 1);
        auto dir = platform::Directory::open(repository / dir_name);
        if (!dir) {
            if (dir.error() == std::errc::no_such_file_or_directory) continue;
            return std::nullopt;
        }
        auto listed = dir->list();
        if (!listed) return std::nullopt;
        for (auto& entry : *listed) {
            // git's lock files beside refs are no refs.
            if (!entry.name.starts_with(start) || entry.name.ends_with(".lock")) continue;
            // A directory holds longer names ("a-x/y"), which are none of these.
            auto kind = entry.kind == platform::Directory::Kind::Unknown ? dir->kind_of(entry.name) : entry.kind;
            if (kind == platform::Directory::Kind::Directory) continue;
            std::string ref = dir_name + "/" + entry.name;
            files.loose_.push_back({std::move(ref), files.dirs_.size(), std::move(entry.name), kind});
        }
        files.dirs_.push_back(std::move(*dir));
    }
    bool packed = with_packed_refs(repository / "packed-refs", [&](const PackedRefs& refs) {
        for (const auto& prefix : prefixes) {
            auto it = std::ranges::lower_bound(refs, prefix, std::less<>{}, &PackedRefs::value_type::first);
            for (; it != refs.end() && it->first.starts_with(prefix); ++it) {
                if (below(it->first, prefix) && is_commit_id(it->second)) files.packed_.push_back(*it);
            }
        }
    });
    if (!packed) return std::nullopt;
    // In the order of the prefixes: sorted by name again.
    std::ranges::sort(files.packed_);
    std::ranges::sort(files.loose_, std::less<>{}, &BranchFiles::Loose::ref);
    files.names_.reserve(files.packed_.size() + files.loose_.size());
    std::ranges::set_union(files.packed_ | std::views::keys, files.loose_ | std::views::transform(&BranchFiles::Loose::ref),
                           std::back_inserter(files.names_));
    return files;
}

std::expected<std::optional<std::string>, std::error_code> BranchFiles::tip(std::string_view ref) const {
    auto loose = std::ranges::lower_bound(loose_, ref, std::less<>{}, &Loose::ref);
    if (loose == loose_.end() || loose->ref != ref) {
        auto packed = std::ranges::lower_bound(packed_, ref, std::less<>{}, &decltype(packed_)::value_type::first);
        if (packed == packed_.end() || packed->first != ref) return std::nullopt;
        return packed->second;
    }
    // A link is a symbolic ref of git's oldest kind: git knows where it leads.
    auto content = dirs_[loose->dir].read(loose->name, kPointerBytes, loose->kind, platform::Directory::Links::Refuse);
    if (!content && content.error() == std::errc::no_such_file_or_directory) {
        // Packed and pruned since the listing, or deleted: packed-refs says which.
        return ref_commit(repository_, ref);
    }
    if (!content) return std::unexpected(content.error());
    std::string_view id = text::trim(*content);
    if (!is_commit_id(id)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return std::string(id);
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
