// Moving an agent's live worktree from one commit of its branch to another.
//
// The move records what it owes the live files first (sync_owed.hpp), then
// points the index and the branch at the new commit, then lands the change
// in each file. Each step is recorded after it is done: whoever holds the
// worktree next finishes a move a kill cut short from the ledger alone.
#include <qor/nukery.hpp>
#include <qor/tracked/timestamp.hpp>
#include <qor/tracked/tracked.hpp>
#include "platform.hpp"
#include "sync_owed.hpp"
#include "sync_worktree.hpp"
#include "tracked/durable.hpp"

namespace qor::sync::local {
namespace {

using namespace std::chrono_literals;
using git::GitError;
using git::GitErrorKind;

constexpr auto kLimit = 30s;
// The new index, built beside the worktree's own before it takes its place.
constexpr std::string_view kNextIndex = "nuk-index";
// What an older version of the tool left in the worktree's git directory
// while it moved a worktree, beside its journal (kMoveJournal): its
// temporary files.
constexpr std::array<std::string_view, 4> kOldTemporaries{"nuk-incoming", "nuk-base", "nuk-merged", "nuk-base-index"};
// A change listing of any size is read (a path per changed file).
constexpr std::size_t kListingCap = std::size_t{1} << 30;

Step failed(std::string text) { return std::unexpected(GitError{GitErrorKind::NonZero, std::move(text), {}}); }

git::GitResult run(const std::vector<std::string>& args, const git::EnvChanges& env = {}) {
    return git::run_git(args, std::nullopt, kLimit, env);
}

}  // namespace

// Every path the two commits hold differently, with both sides' modes and
// blobs ("diff-tree -r -z" raw output: ":<mode> <mode> <id> <id> <status>\0
// <path>\0").
std::expected<std::vector<Owed>, GitError> changes(const fs::path& worktree, const std::string& from,
                                                   const std::string& to) {
    git::Call call;
    call.limit = kLimit;
    call.output_cap = kListingCap;
    call.raw_output = true;
    auto listed =
        git::run_git(in_worktree(worktree, {"diff-tree", "-r", "-z", "--no-renames", "--no-abbrev", from, to}), call);
    if (!listed) return std::unexpected(listed.error());
    std::vector<Owed> found;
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
        auto mode = [](std::string_view text) {
            return text.find_first_not_of('0') == std::string_view::npos ? std::string() : std::string(text);
        };
        found.push_back({std::string(path), mode(fields[0].substr(1)), id(fields[2]), mode(fields[1]), id(fields[3])});
    }
    return found;
}

namespace {

// The index takes the new commit's tree (built beside it, then put in its
// place) and the branch the new commit. Either may be done already when a
// move is finished after a kill.
Step point_index_and_branch(const fs::path& worktree, const fs::path& dir, const std::string& branch_ref,
                            const std::string& from, const std::string& to) {
    fs::path next_index = dir / kNextIndex;
    git::EnvChanges index_env{{"GIT_INDEX_FILE", git::path_text(next_index)}};
    std::error_code ec;
    fs::remove(next_index, ec);
    fs::remove(dir / (std::string(kNextIndex) + ".lock"), ec);
    // Made new (cleared above): a link planted at the name is never written
    // through. The old index's stat data saves rehashing unchanged files.
    fs::copy_file(dir / "index", next_index, fs::copy_options::none, ec);
    if (auto read = run(in_worktree(worktree, {"read-tree", "--reset", to}), index_env); !read) {
        return std::unexpected(read.error());
    }
    auto current = ref_commit(worktree, branch_ref);
    if (!current || (*current != from && *current != to)) {
        fs::remove(next_index, ec);
        return failed("the branch " + branch_ref + " of " + nukery::display_path(worktree) +
                      " moved while the pull moved it");
    }
    if (*current == from) {
        if (auto updated = run(in_worktree(worktree, {"update-ref", "-m", "nuk: pull", branch_ref, to, from})); !updated) {
            return std::unexpected(updated.error());
        }
    }
    if (auto replaced = platform::replace_file(next_index, dir / "index")) {
        return failed("cannot replace the index of " + nukery::display_path(worktree) + ": " + replaced.message());
    }
    // The branch and the index are on the device before the ledger lets
    // the move go.
    if (auto flushed = tracked::SeedWrites(nukery::seed_repo_dir()).settle({dir})) {
        return failed("the moved branch of " + nukery::display_path(worktree) + " could not be flushed to the disk: " +
                      flushed.message());
    }
    return {};
}

Moved outcome_of(Step step, Landed landed) {
    Moved moved{std::move(step), std::move(landed.set_aside), std::move(landed.aside_dir), std::move(landed.kept_over)};
    // A change that could not land for a reason of its own (a full disk, a
    // git that failed) fails the move; one the agent's writing holds back
    // waits, named in the ledger.
    if (moved.step && landed.failure) moved.step = std::unexpected(*landed.failure);
    return moved;
}

// From the ledger's move on: index and branch, then every live file.
Moved finish(const fs::path& worktree, const fs::path& dir, const std::string& branch_ref, Ledger& ledger,
             const std::set<std::string>& committing) {
    auto [from, to] = *ledger.moving;
    if (auto pointed = point_index_and_branch(worktree, dir, branch_ref, from, to); !pointed) return {pointed, {}, {}};
    ledger.moving.reset();
    if (auto written = write_ledger(dir, ledger)) {
        return {failed("cannot record the move of " + nukery::display_path(worktree) + ": " + written.message()), {}, {}};
    }
    return outcome_of({}, land(worktree, dir, ledger, committing));
}

std::expected<std::string, GitError> head_branch(const fs::path& worktree) {
    auto branch = run(in_worktree(worktree, {"symbolic-ref", "-q", "HEAD"}));
    if (!branch) return std::unexpected(branch.error());
    if (!branch->starts_with("refs/heads/")) return std::unexpected(GitError{GitErrorKind::NonZero, "HEAD is on " + *branch, {}});
    return *branch;
}

// A move an older version of the tool left half done ("<from> <to>\n", then
// the paths it merged) becomes a move of the ledger: every change of it is
// owed again, and landing it again where it was done changes nothing.
void adopt_old_journal(const fs::path& worktree, const fs::path& dir, Ledger& ledger) {
    auto text = nukery::read_whole_file(dir / kMoveJournal);
    if (!text) return;
    std::string line(text::trim(std::string_view(*text).substr(0, text->find('\n'))));
    auto space = line.find(' ');
    std::string from = line.substr(0, space);
    std::string to = space == std::string::npos ? std::string() : line.substr(space + 1);
    std::error_code ec;
    if (is_object_id(from) && is_object_id(to)) {
        // Its leftovers stay until the ledger names what they were for.
        if (ledger.moving) return;
        auto list = changes(worktree, from, to);
        if (!list) return;
        owe(ledger, std::move(*list));
        ledger.moving.emplace(from, to);
        if (write_ledger(dir, ledger)) return;
    }
    for (auto name : kOldTemporaries) platform::remove_tree(dir / name, ec);
    fs::remove(dir / kNextIndex, ec);
    fs::remove(dir / kMoveJournal, ec);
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

Moved move_worktree(const fs::path& worktree, const std::string& branch_ref, const std::string& from,
                    const std::string& to) {
    auto dir = git_dir(worktree);
    if (!dir) return {failed("the git directory of " + nukery::display_path(worktree) + " cannot be found"), {}, {}};
    if (!is_object_id(from) || !is_object_id(to) || !branch_ref.starts_with("refs/heads/")) {
        return {failed("a move between commits nuk cannot name"), {}, {}};
    }
    auto ledger = read_ledger(*dir);
    if (!ledger) {
        return {failed("cannot read " + nukery::display_path(*dir / "nuk-owed") + ": " + ledger.error().message()), {}, {}};
    }
    // A move not finished yet comes first: its changes are owed from its start.
    if (ledger->moving) return {failed("a move of " + nukery::display_path(worktree) + " is not finished yet"), {}, {}};
    auto list = changes(worktree, from, to);
    if (!list) return {std::unexpected(list.error()), {}, {}};
    owe(*ledger, std::move(*list));
    ledger->moving.emplace(from, to);
    if (auto written = write_ledger(*dir, *ledger)) {
        return {failed("the move of " + nukery::display_path(worktree) + " cannot be recorded: " + written.message()), {}, {}};
    }
    return finish(worktree, *dir, branch_ref, *ledger, {});
}

Moved settle_owed(const fs::path& worktree, const std::set<std::string>& committing) {
    auto dir = git_dir(worktree);
    if (!dir) return {};
    auto ledger = read_ledger(*dir);
    if (!ledger) {
        return {failed("cannot read " + nukery::display_path(*dir / "nuk-owed") + ": " + ledger.error().message()), {}, {}};
    }
    adopt_old_journal(worktree, *dir, *ledger);
    if (ledger->moving) {
        auto branch = head_branch(worktree);
        auto current = branch ? ref_commit(worktree, *branch) : std::unexpected(branch.error());
        if (!current) return {std::unexpected(current.error()), {}, {}};
        if (*current == ledger->moving->first || *current == ledger->moving->second) {
            // A git killed with the move may have left a lock behind.
            tracked::clear_stale_git_locks(worktree);
            return finish(worktree, *dir, *branch, *ledger, committing);
        }
        // Not a move of this branch any more: someone moved it since. What
        // is owed stays owed.
        ledger->moving.reset();
    }
    return outcome_of({}, land(worktree, *dir, *ledger, committing));
}

std::expected<std::vector<std::string>, std::string> owed_paths(const fs::path& worktree) {
    auto dir = git_dir(worktree);
    if (!dir) return std::vector<std::string>{};
    auto ledger = read_ledger(*dir);
    if (!ledger) return std::unexpected("cannot read " + nukery::display_path(*dir / "nuk-owed") + ": " + ledger.error().message());
    if (ledger->moving) return std::unexpected("a pull's move of " + nukery::display_path(worktree) + " is not finished yet");
    std::vector<std::string> paths;
    paths.reserve(ledger->owed.size());
    for (const auto& entry : ledger->owed) paths.push_back(entry.path);
    return paths;
}

bool move_interrupted(const fs::path& worktree) {
    auto dir = git_dir(worktree);
    return dir && ledger_view(*dir).move_interrupted;
}

LedgerView ledger_view(const fs::path& dir) {
    LedgerView view;
    auto ledger = read_ledger(dir);
    view.move_interrupted = nukery::path_exists(dir / kMoveJournal) || (ledger && ledger->moving);
    if (ledger && !ledger->moving) {
        for (const auto& entry : ledger->owed) view.owed.push_back(entry.path);
    }
    return view;
}

}  // namespace qor::sync::local
