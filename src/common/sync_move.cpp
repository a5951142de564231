// Moving an agent's live worktree from one commit of its branch to another.
//
// The new versions are written by git into a directory of the worktree's
// git directory first and renamed into place one by one, so every file is
// at any moment its old or its new version, never half written. A file the
// agent changed (its content is not the old commit's) is never written over:
// its content stays, on top of the new commit. A journal names the two
// commits for as long as the move runs; whoever finds it next (under the
// worktree's lock) runs the same move again, which skips what is done.
#include <map>
#include <set>

#include <qor/nukery.hpp>
#include <qor/tracked/timestamp.hpp>
#include <qor/tracked/tracked.hpp>
#include "platform.hpp"
#include "sync_worktree.hpp"

namespace qor::sync::local {
namespace {

using namespace std::chrono_literals;
using git::GitError;
using git::GitErrorKind;

constexpr auto kLimit = 30s;
// In the worktree's git directory: "<from> <to>" while a move runs, the new
// versions before they are renamed into place, and the new index.
constexpr std::string_view kJournal = "nuk-move";
constexpr std::string_view kIncoming = "nuk-incoming";
constexpr std::string_view kNextIndex = "nuk-index";
// The old versions of files the agent changed, their index, and the merges.
constexpr std::string_view kBase = "nuk-base";
constexpr std::string_view kBaseIndex = "nuk-base-index";
constexpr std::string_view kMerged = "nuk-merged";

Step failed(std::string text) { return std::unexpected(GitError{GitErrorKind::NonZero, std::move(text), {}}); }

git::GitResult run(const std::vector<std::string>& args, const git::EnvChanges& env = {},
                   const std::optional<std::string>& input = std::nullopt) {
    return git::run_git(args, input, kLimit, env);
}

struct Change {
    std::string path;
    std::string old_id;  // empty: the path is new
    std::string new_id;  // empty: the path goes
};

// "diff-tree -r -z" raw output: ":<mode> <mode> <id> <id> <status>\0<path>\0".
std::expected<std::vector<Change>, GitError> changes(const fs::path& worktree, const std::string& from,
                                                     const std::string& to) {
    auto listed = run(in_worktree(worktree, {"diff-tree", "-r", "-z", "--no-renames", "--no-abbrev", from, to}));
    if (!listed) return std::unexpected(listed.error());
    std::vector<Change> found;
    std::string_view rest = *listed;
    while (!rest.empty()) {
        auto head_end = rest.find('\0');
        auto path_end = head_end == std::string_view::npos ? head_end : rest.find('\0', head_end + 1);
        if (path_end == std::string_view::npos) path_end = rest.size();
        std::string_view head = rest.substr(0, head_end);
        std::string_view path = head_end == std::string_view::npos ? std::string_view{}
                                                                   : rest.substr(head_end + 1, path_end - head_end - 1);
        rest.remove_prefix(std::min(rest.size(), path_end + 1));
        // ":100644 100644 <id> <id> M"
        std::vector<std::string_view> fields;
        for (std::size_t at = 0; at < head.size();) {
            auto space = head.find(' ', at);
            fields.push_back(head.substr(at, space - at));
            if (space == std::string_view::npos) break;
            at = space + 1;
        }
        if (fields.size() != 5 || !fields[0].starts_with(':') || path.empty() || !is_object_id(fields[2]) ||
            !is_object_id(fields[3])) {
            return std::unexpected(GitError{GitErrorKind::NonZero, "git diff-tree printed an entry nuk cannot read", {}});
        }
        auto id = [](std::string_view text) {
            return text.find_first_not_of('0') == std::string_view::npos ? std::string() : std::string(text);
        };
        found.push_back({std::string(path), id(fields[2]), id(fields[3])});
    }
    return found;
}

// What is on disk at a path, as far as the move cares.
struct OnDisk {
    fs::file_type type = fs::file_type::not_found;
    std::uintmax_t size = 0;
    fs::file_time_type time{};
    std::string id;  // regular files: the object id of their content
    bool operator==(const OnDisk& other) const {
        return type == other.type && size == other.size && time == other.time;
    }
};

OnDisk look(const fs::path& file) {
    OnDisk disk;
    std::error_code ec;
    disk.type = fs::symlink_status(file, ec).type();
    if (ec) disk.type = fs::file_type::not_found;
    if (disk.type == fs::file_type::regular) {
        disk.size = fs::file_size(file, ec);
        disk.time = fs::last_write_time(file, ec);
    }
    return disk;
}

// The object ids of the regular files among the changes, as git would store them.
bool hash_files(const fs::path& worktree, const std::vector<Change>& list, std::map<std::string, OnDisk>& disk) {
    std::vector<std::string> paths;
    std::string input;
    for (const auto& change : list) {
        // A name with a line break cannot be given to --stdin-paths: it
        // counts as changed by the agent and is left alone.
        if (disk[change.path].type == fs::file_type::regular && change.path.find('\n') == std::string::npos) {
            paths.push_back(change.path);
            input += change.path + "\n";
        }
    }
    if (paths.empty()) return true;
    auto hashed = run(in_worktree(worktree, {"hash-object", "--no-filters", "--stdin-paths"}), {}, input);
    if (!hashed) return false;
    std::vector<std::string> ids;
    for (std::size_t at = 0; at <= hashed->size();) {
        auto end = hashed->find('\n', at);
        if (end == std::string::npos) end = hashed->size();
        ids.push_back(hashed->substr(at, end - at));
        at = end + 1;
    }
    if (ids.size() != paths.size()) return false;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!is_object_id(ids[i])) return false;
        disk[paths[i]].id = ids[i];
    }
    return true;
}

// The first directory above `path` (relative) that is not a directory on
// disk (a file or a link where the new commit needs a directory).
std::optional<std::string> blocking_parent(const fs::path& worktree, const std::string& path) {
    fs::path relative(path);
    fs::path walked;
    std::error_code ec;
    for (auto part = relative.begin(); part != relative.end() && std::next(part) != relative.end(); ++part) {
        walked /= *part;
        auto type = fs::symlink_status(worktree / walked, ec).type();
        if (ec || type == fs::file_type::not_found) return std::nullopt;
        if (type != fs::file_type::directory) return walked.generic_string();
    }
    return std::nullopt;
}

// Removes the directories above a removed file that it left empty.
void remove_empty_parents(const fs::path& worktree, const std::string& path) {
    fs::path dir = fs::path(path).parent_path();
    std::error_code ec;
    while (!dir.empty() && fs::is_empty(worktree / dir, ec) && !ec) {
        if (!fs::remove(worktree / dir, ec)) break;
        dir = dir.parent_path();
    }
}

std::string path_text(const fs::path& path) { return git::path_text(path); }

// The paths whose "merge" attribute is "union" (logs: both sides' lines).
std::set<std::string> union_merged(const fs::path& worktree, const std::vector<std::string>& paths) {
    std::string names;
    for (const auto& path : paths) names.append(path).push_back('\0');
    auto listed = run(in_worktree(worktree, {"check-attr", "-z", "merge", "--stdin"}), {}, names);
    std::set<std::string> found;
    if (!listed) return found;
    // "<path>\0merge\0<value>\0" per path.
    std::vector<std::string> fields;
    std::string_view rest = *listed;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        fields.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
        if (fields[i + 2] == "union") found.insert(fields[i]);
    }
    return found;
}

// Writes the versions of `paths` that `commit` holds below `prefix`, through
// an index of its own.
git::GitResult write_versions(const fs::path& worktree, const std::string& commit, const fs::path& index,
                              const std::vector<std::string>& paths, const fs::path& prefix) {
    git::EnvChanges env{{"GIT_INDEX_FILE", path_text(index)}};
    if (auto read = run(in_worktree(worktree, {"read-tree", commit}), env); !read) return read;
    std::string names;
    for (const auto& path : paths) names.append(path).push_back('\0');
    return run(in_worktree(worktree, {"checkout-index", "-f", "-z", "--stdin", "--prefix=" + path_text(prefix) + "/"}),
               env, names);
}

}  // namespace

std::optional<fs::path> aside_place(const fs::path& git_dir) {
    fs::path entry = nukery::tracked_dir() / ".aside" / git_dir.filename();
    for (const fs::path& level : {entry.parent_path(), entry}) {
        std::error_code ec;
        fs::create_directory(level, ec);
        if (fs::symlink_status(level, ec).type() != fs::file_type::directory) return std::nullopt;
    }
    fs::path base = entry / tracked::compact_timestamp(std::chrono::system_clock::now());
    fs::path place = base;
    for (int n = 1; n <= 1000; ++n) {
        // Only a directory made here and now: never one (or a link) that was there.
        std::error_code ec;
        if (fs::create_directory(place, ec) && !ec) return place;
        place = base.string() + "-" + std::to_string(n);
    }
    return std::nullopt;
}

bool is_object_id(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

namespace {

// The journal: "<from> <to>\n", then each path already merged, NUL-ended,
// so that a move run again does not merge a file twice.
std::string journal_text(const std::string& from, const std::string& to, const std::set<std::string>& merged) {
    std::string text = from + " " + to + "\n";
    for (const auto& path : merged) text.append(path).push_back('\0');
    return text;
}

Moved move_between(const fs::path& worktree, const std::string& branch_ref, const std::string& from, const std::string& to,
           std::set<std::string> merged_before) {
    Moved moved;
    auto dir = git_dir(worktree);
    if (!dir) return {failed("the git directory of " + nukery::display_path(worktree) + " cannot be found"), {}, {}};
    if (!is_object_id(from) || !is_object_id(to) || !branch_ref.starts_with("refs/heads/")) {
        return {failed("a move between commits nuk cannot name"), {}, {}};
    }
    fs::path journal = *dir / kJournal;
    fs::path incoming = *dir / kIncoming;
    fs::path next_index = *dir / kNextIndex;
    std::error_code ec;
    auto clear_temporaries = [&] {
        for (auto name : {kIncoming, kBase, kMerged}) platform::remove_tree(*dir / name, ec);
        for (auto name : {kNextIndex, kBaseIndex}) {
            fs::remove(*dir / name, ec);
            fs::remove(*dir / (std::string(name) + ".lock"), ec);
        }
    };
    if (auto written = nukery::write_atomic(journal, journal_text(from, to, merged_before)); !written) {
        return {failed("the move of " + nukery::display_path(worktree) + " cannot be recorded: " +
                       written.error().message()),
                {}, {}};
    }
    clear_temporaries();

    auto list = changes(worktree, from, to);
    if (!list) return {std::unexpected(list.error()), {}, {}};
    std::map<std::string, OnDisk> disk;
    for (const auto& change : *list) disk[change.path] = look(worktree / change.path);
    if (!hash_files(worktree, *list, disk)) {
        return {failed("the files of " + nukery::display_path(worktree) + " could not be compared with git's"), {}, {}};
    }

    // Per path: the new version goes in only where the file is still the
    // old commit's (or absent from both); anything else is the agent's.
    std::vector<std::string> to_write, to_remove, to_merge;
    std::set<std::string> in_the_way;
    for (const auto& change : *list) {
        const OnDisk& here = disk[change.path];
        bool regular = here.type == fs::file_type::regular;
        bool absent = here.type == fs::file_type::not_found;
        bool unchanged = regular && !change.old_id.empty() && here.id == change.old_id;
        bool done = (change.new_id.empty() && absent) || (regular && here.id == change.new_id);
        if (done) continue;
        if (change.new_id.empty()) {
            if (unchanged) to_remove.push_back(change.path);
            continue;
        }
        if (unchanged || (absent && change.old_id.empty())) {
            to_write.push_back(change.path);
        } else if (here.type == fs::file_type::directory) {
            // A directory of the agent's where a file comes: both cannot be.
            in_the_way.insert(change.path);
            to_write.push_back(change.path);
        } else if (regular && !change.old_id.empty() && !merged_before.contains(change.path)) {
            to_merge.push_back(change.path);
        }
    }
    std::set<std::string> removing(to_remove.begin(), to_remove.end());
    for (const auto& path : to_write) {
        auto parent = blocking_parent(worktree, path);
        if (parent && !removing.contains(*parent)) in_the_way.insert(*parent);
    }

    // What stands where the new commit needs a directory or a file moves to
    // a place of its own inside the data root, named in the outcome.
    if (!in_the_way.empty()) {
        auto place = aside_place(*dir);
        if (!place) {
            return {failed("no place to set aside what stands in the pull's way in " + nukery::display_path(worktree) +
                           " could be made below " + nukery::display_path(nukery::tracked_dir() / ".aside")),
                    {}, {}};
        }
        moved.aside_dir = *place;
        for (const auto& path : in_the_way) {
            fs::path target = moved.aside_dir / path;
            fs::create_directories(target.parent_path(), ec);
            if (auto renamed = platform::replace_file(worktree / path, target)) {
                return {failed("cannot move " + nukery::display_path(worktree / path) + " out of the pull's way: " +
                               renamed.message()),
                        {}, {}};
            }
            moved.set_aside.push_back(path);
        }
    }

    git::EnvChanges index_env{{"GIT_INDEX_FILE", path_text(next_index)}};
    // Made new (cleared above): a link planted at the name is never written through.
    fs::copy_file(*dir / "index", next_index, fs::copy_options::none, ec);
    if (auto read = run(in_worktree(worktree, {"read-tree", "--reset", to}), index_env); !read) {
        return {std::unexpected(read.error()), moved.set_aside, moved.aside_dir};
    }
    if (!to_write.empty() || !to_merge.empty()) {
        std::string names;
        for (const auto& path : to_write) names.append(path).push_back('\0');
        for (const auto& path : to_merge) names.append(path).push_back('\0');
        auto written = run(in_worktree(worktree, {"checkout-index", "-f", "-z", "--stdin",
                                                  "--prefix=" + path_text(incoming) + "/"}),
                           index_env, names);
        if (!written) return {std::unexpected(written.error()), moved.set_aside, moved.aside_dir};
    }
    for (const auto& path : to_remove) {
        // Changed by the agent since it was compared: it stays.
        if (!(look(worktree / path) == disk[path])) continue;
        fs::remove(worktree / path, ec);
        remove_empty_parents(worktree, path);
    }
    for (const auto& path : to_write) {
        OnDisk now = look(worktree / path);
        bool was_moved = in_the_way.contains(path);
        if (!was_moved && !(now == disk[path])) continue;
        fs::create_directories((worktree / path).parent_path(), ec);
        if (auto renamed = platform::replace_file(incoming / path, worktree / path)) {
            return {failed("cannot write " + nukery::display_path(worktree / path) + ": " + renamed.message()),
                    moved.set_aside, moved.aside_dir};
        }
    }
    // Where the agent changed a file that the new commit changes too, both
    // changes are kept, as a replayed commit keeps them: git's three-way
    // merge of the file, the agent's side winning each conflict ("union",
    // both sides' lines, where the attributes ask for it, as for logs). A
    // file git cannot merge (binary) keeps the agent's content.
    if (!to_merge.empty() && write_versions(worktree, from, *dir / kBaseIndex, to_merge, *dir / kBase)) {
        auto unions = union_merged(worktree, to_merge);
        for (const auto& path : to_merge) {
            fs::path merged = *dir / kMerged / path;
            fs::create_directories(merged.parent_path(), ec);
            // A new file: the directory was emptied above, and nothing is written through a link.
            if (!fs::copy_file(worktree / path, merged, fs::copy_options::none, ec)) continue;
            // Changed again while it was copied: the next pull merges it.
            if (!(look(worktree / path) == disk[path])) continue;
            auto done = run({"merge-file", "-q", unions.contains(path) ? "--union" : "--ours", path_text(merged),
                             path_text(*dir / kBase / path), path_text(incoming / path)});
            if (!done || !(look(worktree / path) == disk[path])) continue;
            merged_before.insert(path);
            if (!nukery::write_atomic(journal, journal_text(from, to, merged_before))) break;
            (void)platform::replace_file(merged, worktree / path);
        }
    }
    // Stat data for the files just written; files the agent changed stay changed.
    (void)run(in_worktree(worktree, {"update-index", "-q", "--refresh"}), index_env);

    auto current = ref_commit(worktree, branch_ref);
    if (!current || *current != to) {
        auto updated = run(in_worktree(worktree, {"update-ref", "-m", "nuk: pull", branch_ref, to, from}));
        if (!updated) return {std::unexpected(updated.error()), moved.set_aside, moved.aside_dir};
    }
    if (auto replaced = platform::replace_file(next_index, *dir / "index")) {
        return {failed("cannot replace the index of " + nukery::display_path(worktree) + ": " + replaced.message()),
                moved.set_aside, moved.aside_dir};
    }
    clear_temporaries();
    fs::remove(journal, ec);
    return moved;
}

}  // namespace

Moved move_worktree(const fs::path& worktree, const std::string& branch_ref, const std::string& from,
                    const std::string& to) {
    return move_between(worktree, branch_ref, from, to, {});
}

Moved finish_interrupted_move(const fs::path& worktree) {
    auto dir = git_dir(worktree);
    if (!dir) return {};
    fs::path journal = *dir / kJournal;
    auto text = nukery::read_whole_file(journal);
    if (!text) return {};
    auto line_end = text->find('\n');
    std::string line(text::trim(std::string_view(*text).substr(0, line_end)));
    auto space = line.find(' ');
    std::string from = line.substr(0, space);
    std::string to = space == std::string::npos ? std::string() : line.substr(space + 1);
    std::set<std::string> merged;
    if (line_end != std::string::npos) {
        std::string_view rest = std::string_view(*text).substr(line_end + 1);
        while (!rest.empty()) {
            auto end = rest.find('\0');
            if (end == std::string_view::npos) break;
            merged.emplace(rest.substr(0, end));
            rest.remove_prefix(end + 1);
        }
    }
    auto branch = run(in_worktree(worktree, {"symbolic-ref", "-q", "HEAD"}));
    auto current = branch ? ref_commit(worktree, *branch) : std::unexpected(branch.error());
    std::error_code ec;
    if (!is_object_id(from) || !is_object_id(to) || !current || (*current != from && *current != to)) {
        // Not a move of this branch any more: someone moved it since.
        platform::remove_tree(*dir / kIncoming, ec);
        fs::remove(*dir / kNextIndex, ec);
        fs::remove(journal, ec);
        return {};
    }
    // A git killed with the move may have left a lock behind.
    tracked::clear_stale_git_locks(worktree);
    return move_between(worktree, *branch, from, to, std::move(merged));
}

}  // namespace qor::sync::local
