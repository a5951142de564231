// A worktree's git state, read from the files git keeps, without running git.
//
// A worktree of the seed repository is its own only when both pointers agree:
// "W/.git" is a file that names "seed/worktrees/<entry>", and that entry's
// "gitdir" names "W/.git" back. git marks an entry it is still creating with
// a "locked" file that reads "initializing" and removes it once the checkout
// is done, so a worktree with that mark is not complete yet.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform.hpp"

namespace qor::tracked::gitdir {

namespace fs = std::filesystem;

// The worktree's entry in the seed repository when `worktree` is a complete
// worktree of `seed`; nullopt for anything else: no ".git", a repository of
// its own, a pointer into another repository or at a missing entry, a link,
// a worktree git is still creating.
std::optional<fs::path> own_entry(const fs::path& seed, const fs::path& worktree);

// The same, with the branch its HEAD was on when it was read (nullopt when
// detached): HEAD read once for both.
struct Entry {
    fs::path dir;
    std::optional<std::string> head_ref;
};
std::optional<Entry> own_entry_and_head(const fs::path& seed, const fs::path& worktree);

// The same, read through the entry held open: what it holds is listed
// once, so a file that is not there costs nothing to look for, and its file
// `extra` (one of the caller's, which may be missing) is read on the way.
// `parent` is the directory that holds the worktree.
struct OpenedEntry {
    Entry entry;
    std::vector<platform::Directory::Entry> listed;     // what the entry holds, by name
    std::expected<std::string, std::error_code> extra;  // no_such_file_or_directory: not there
    bool has(std::string_view name) const { return find(name) != nullptr; }
    // What the listing says of `name`; nullptr when the entry holds none.
    const platform::Directory::Entry* find(std::string_view name) const;
};
std::optional<OpenedEntry> own_entry_opened(const fs::path& seed, const platform::Directory& parent,
                                            const fs::path& worktree, std::string_view extra, std::size_t extra_cap);

// The directory a ".git" file in the worktree names, wherever it is.
std::optional<fs::path> pointer(const fs::path& worktree);

// The entry that "W/.git" names when it lies in `seed`, complete or not.
std::optional<fs::path> named_entry(const fs::path& seed, const fs::path& worktree);

// Whether the entry's record ("gitdir") names this worktree's ".git" (by
// path: a hard-linked copy of the worktree is not the worktree).
bool points_back(const fs::path& entry, const fs::path& worktree);

// The worktree an entry's record ("gitdir") names: the directory of the
// ".git" it names, wherever that is and whether or not it is there.
std::optional<fs::path> recorded_worktree(const fs::path& entry);

// How long ago git began creating the entry, while its creation mark is
// there; nullopt when it is not.
std::optional<std::chrono::seconds> creation_mark_age(const fs::path& entry);

// Removes the creation mark: git's creation has ended without removing it.
void clear_creation_mark(const fs::path& entry);

// The commit id a branch ("refs/heads/...") of a repository points at, read
// from its loose ref or from packed-refs.
std::optional<std::string> ref_commit(const fs::path& repository, std::string_view ref);

// Whether the repository certainly has no such ref: its refs are files,
// and neither a loose ref nor a line of packed-refs names it. false when it
// has the ref, or when that cannot be told without git.
bool ref_absent(const fs::path& repository, std::string_view ref);

// The branches of a repository (and its remote-tracking branches) whose
// names begin with one of the prefixes ("refs/heads/a-") and hold no
// further "/", as "git for-each-ref" would list them, from the files git
// keeps: listed once, and each loose one read when asked for, from any
// thread. branch_files gives nullopt when the refs are not files (a
// reftable) or cannot be listed: then git must be asked.
class BranchFiles {
public:
    // Every such branch, by full name, sorted.
    const std::vector<std::string>& names() const { return names_; }
    // Its commit, from its loose ref or else from packed-refs; nullopt when
    // there is no such branch; invalid_argument when its file holds no
    // commit id (a symbolic ref), or the error reading it.
    std::expected<std::optional<std::string>, std::error_code> tip(std::string_view ref) const;

private:
    friend std::optional<BranchFiles> branch_files(const fs::path& repository, const std::vector<std::string>& prefixes);
    struct Loose {
        std::string ref;
        std::size_t dir;  // in dirs_
        std::string name;
        platform::Directory::Kind kind;
    };
    fs::path repository_;
    std::vector<platform::Directory> dirs_;
    std::vector<Loose> loose_;  // by ref
    std::vector<std::pair<std::string, std::string>> packed_;  // (ref, id), by ref
    std::vector<std::string> names_;
};
std::optional<BranchFiles> branch_files(const fs::path& repository, const std::vector<std::string>& prefixes);

// Branches' tips by full name.
using RefTips = std::map<std::string, std::string, std::less<>>;

// The commit id HEAD of a worktree entry names (a loose ref, a line of
// packed-refs, or a detached id); nullopt when it is stored any other way.
std::optional<std::string> head_commit(const fs::path& entry);

// The full name of the branch HEAD of a worktree entry is on.
std::optional<std::string> head_ref(const fs::path& entry);

}  // namespace qor::tracked::gitdir
