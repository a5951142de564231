#include "tracked/relink.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <qor/git.hpp>
#include <qor/tracked/tracked.hpp>
#include "platform.hpp"
#include "tracked/gitdir.hpp"

namespace qor::tracked::relink {
namespace {

using namespace std::chrono_literals;

constexpr auto kSpellingLimit = 2s;

// Whether a ".git" pointer names an entry of a seed laid out as this one:
// ".../tracked/seed/worktrees/<entry>", in whatever data root.
bool names_layout_entry(const fs::path& seed, const fs::path& pointer) {
    fs::path entries = pointer.parent_path();
    fs::path repository = entries.parent_path();
    return entries.filename() == "worktrees" && repository.filename() == seed.filename() &&
           repository.parent_path().filename() == seed.parent_path().filename();
}

// Whether the entry was made for this worktree: it is on the worktree's
// branch, or its record names a worktree of that kind and name (a HEAD left
// detached is on no branch).
bool made_for(const fs::path& entry, const std::optional<fs::path>& recorded, const fs::path& worktree,
              const std::string& branch) {
    if (gitdir::head_ref(entry) == "refs/heads/" + branch) return true;
    return recorded && recorded->filename() == worktree.filename() &&
           recorded->parent_path().filename() == worktree.parent_path().filename();
}

// The seed's path as git writes it into the records: its real path, in
// git's own form (which a Windows git, or a Linux git under an emulator,
// spells differently from this program).
std::optional<std::string> spelled_by_git(const fs::path& seed) {
    git::Call call;
    call.limit = kSpellingLimit;
    call.raw_output = true;
    auto asked = git::run_git({"-C", git::path_text(seed), "rev-parse", "--absolute-git-dir"}, call);
    if (!asked) return std::nullopt;
    std::string spelled = std::move(*asked);
    while (!spelled.empty() && (spelled.back() == '\n' || spelled.back() == '\r')) spelled.pop_back();
    if (spelled.find('/') == std::string::npos) return std::nullopt;
    return spelled;
}

// The entry of the seed that the worktree's ".git" (a file) should name:
// the one of that name when it names an entry of a seed laid out as this one;
// when it names nothing that is there, the one whose record names the
// worktree. A pointer at anything else (another repository) is not the
// tool's to change.
std::optional<fs::path> entry_for(const fs::path& seed, const fs::path& worktree) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(worktree / ".git", ec))) return std::nullopt;
    auto pointer = gitdir::pointer(worktree);
    if (pointer && names_layout_entry(seed, *pointer)) return seed / "worktrees" / pointer->filename();
    if (pointer && nukery::path_exists(*pointer)) return std::nullopt;
    for (fs::directory_iterator it(seed / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
        if (gitdir::points_back(it->path(), worktree)) return it->path();
    }
    return std::nullopt;
}

// The worktree of the layout an entry is for: the one its branch names
// ("a-ID", "p-NAME"), else the one its record names.
std::optional<std::pair<nukery::WorktreeKind, std::string>> place_of(const fs::path& entry,
                                                                     const std::optional<fs::path>& recorded) {
    using Kind = nukery::WorktreeKind;
    if (auto head = gitdir::head_ref(entry)) {
        for (Kind kind : {Kind::Agent, Kind::Project}) {
            std::string prefix = "refs/heads/" + nukery::worktree_branch(kind, "");
            if (head->starts_with(prefix) && is_valid_id(head->substr(prefix.size()))) {
                return std::pair{kind, head->substr(prefix.size())};
            }
        }
    }
    if (!recorded) return std::nullopt;
    std::string name = platform::path_text(recorded->filename());
    for (Kind kind : {Kind::Agent, Kind::Project}) {
        if (recorded->parent_path().filename() == nukery::kind_dir_name(kind) && is_valid_id(name)) {
            return std::pair{kind, name};
        }
    }
    return std::nullopt;
}

}  // namespace

bool relink(const fs::path& seed, nukery::WorktreeKind kind, std::string_view name) {
    fs::path worktree = nukery::worktree_dir(kind, name);
    std::error_code ec;
    if (fs::symlink_status(worktree, ec).type() != fs::file_type::directory) return false;
    if (gitdir::own_entry(seed, worktree)) return true;
    auto found = entry_for(seed, worktree);
    if (!found) return false;
    const fs::path& entry = *found;
    // An entry git is still creating is the creation's to finish or undo.
    if (fs::symlink_status(entry, ec).type() != fs::file_type::directory || gitdir::creation_mark_age(entry)) {
        return false;
    }
    auto recorded = gitdir::recorded_worktree(entry);
    if (!made_for(entry, recorded, worktree, nukery::worktree_branch(kind, name))) return false;
    if (recorded) {
        auto holder = gitdir::own_entry(seed, *recorded);
        if (holder && holder->filename() == entry.filename()) return false;
    }

    auto spelled = spelled_by_git(seed);
    if (!spelled) return false;
    std::string tracked = spelled->substr(0, spelled->rfind('/'));
    std::string dot_git = tracked + "/" + std::string(nukery::kind_dir_name(kind)) + "/" + std::string(name) + "/.git";
    std::string pointed = *spelled + "/worktrees/" + platform::path_text(entry.filename());
    if (!nukery::write_atomic(entry / "gitdir", dot_git + "\n") ||
        !nukery::write_atomic(worktree / ".git", "gitdir: " + pointed + "\n")) {
        return false;
    }
    if (!gitdir::own_entry(seed, worktree)) return false;
    std::fprintf(stderr, "tracked: relinked %s and its entry %s, which named other places\n",
                 nukery::display_path(worktree).c_str(), nukery::display_path(entry).c_str());
    return true;
}

void prune(const fs::path& seed, std::chrono::nanoseconds limit) {
    std::error_code ec;
    for (fs::directory_iterator it(seed / "worktrees", ec), end; !ec && it != end; it.increment(ec)) {
        auto recorded = gitdir::recorded_worktree(it->path());
        // git keeps an entry whose worktree's ".git" is where it says.
        if (recorded && nukery::path_exists(*recorded / ".git")) continue;
        if (auto place = place_of(it->path(), recorded)) (void)relink(seed, place->first, place->second);
    }
    (void)git::run_git({"-C", git::path_text(seed), "worktree", "prune"}, std::nullopt, limit);
}

}  // namespace qor::tracked::relink
