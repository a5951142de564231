// The replay of local commits onto the fetched ones (see sync_worktree.hpp),
// one commit at a time in a scratch repository: each is picked without
// committing, its conflicts settled by the merge of sync_merge.hpp (the
// local side where nothing can be merged), and committed again with its own
// message, author and date, and trailers that say what became of it.
#include <algorithm>
#include <charconv>
#include <iterator>

#include <nlohmann/json.hpp>

#include <qor/nukery.hpp>
#include "platform.hpp"
#include "sync_merge.hpp"
#include "sync_worktree.hpp"
#include "tracked/durable.hpp"
#include "tracked/gitdir.hpp"

namespace qor::sync::local {
namespace {

using namespace std::chrono_literals;
using git::GitError;
using git::GitErrorKind;

constexpr auto kStepLimit = 5s;
constexpr auto kReplayLimit = 30s;
// What each replayed commit adds to the replay's limit, and per byte of its
// tree: about three times what git takes here to merge a 39 MB log (5.5 s).
constexpr auto kPerReplayedCommit = 500ms;
constexpr auto kPerMergedByte = std::chrono::nanoseconds(400);
constexpr auto kMaxReplayLimit = std::chrono::hours(1);
// The largest conflicted file merged as text; a larger one keeps the local side.
constexpr std::size_t kMaxMergedBlob = std::size_t{256} << 20;

std::unexpected<GitError> failure(std::string text) {
    return std::unexpected(GitError{GitErrorKind::NonZero, std::move(text), {}});
}

using text::split;

// The scratch repository: a checkout of its own whose objects are the seed's.
struct Scratch {
    fs::path dir;
    git::EnvChanges env;
    std::chrono::nanoseconds limit;

    git::GitResult git(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                       bool raw = false) const {
        git::Call call;
        call.input = std::move(input);
        call.limit = limit;
        call.env = env;
        call.output_cap = raw ? kMaxMergedBlob * 3 + 4096 : git::DEFAULT_OUTPUT_CAP;
        call.raw_output = raw;
        return git::run_git(args, call);
    }
};

// One side of a conflicted path: its index entry, or nothing (deleted).
struct Side {
    std::string mode;
    std::string object;
    bool regular() const { return mode == "100644" || mode == "100755"; }
};

struct Conflict {
    std::string path;
    std::optional<Side> base;      // stage 1
    std::optional<Side> upstream;  // stage 2: the commits replayed onto
    std::optional<Side> local;     // stage 3: the commit being replayed
    bool as_text() const {
        return upstream && local && upstream->regular() && local->regular() && (!base || base->regular());
    }
};

// From "ls-files -u -z": "<mode> <object> <stage>\t<path>" per entry.
std::optional<std::vector<Conflict>> conflicts_of(const Scratch& scratch) {
    // As bytes: a path that is no UTF-8 names its own file.
    auto listed = scratch.git(in_worktree(scratch.dir, {"ls-files", "-u", "-z"}), std::nullopt, true);
    if (!listed) return std::nullopt;
    std::vector<Conflict> found;
    for (auto entry : split(*listed, '\0')) {
        auto tab = entry.find('\t');
        auto fields = split(entry.substr(0, tab), ' ');
        if (tab == std::string_view::npos || fields.size() != 3 || !is_object_id(fields[1])) return std::nullopt;
        std::string path(entry.substr(tab + 1));
        if (found.empty() || found.back().path != path) found.push_back(Conflict{path, {}, {}, {}});
        Side side{std::string(fields[0]), std::string(fields[1])};
        if (fields[2] == "1") found.back().base = side;
        if (fields[2] == "2") found.back().upstream = side;
        if (fields[2] == "3") found.back().local = side;
    }
    return found;
}

// Each object's type and size, with `contents` its bytes too, in one
// cat-file: "<id> <type> <size>\n", then the bytes and a line end.
struct Object {
    std::string type;
    std::size_t size = 0;
    std::string bytes;
};
std::optional<std::vector<Object>> objects(const Scratch& scratch, const std::vector<std::string>& ids, bool contents) {
    if (ids.empty()) return std::vector<Object>{};
    std::string input;
    for (const auto& id : ids) input += id + "\n";
    auto printed = scratch.git(in_worktree(scratch.dir, {"cat-file", contents ? "--batch" : "--batch-check"}), input,
                               true);
    if (!printed) return std::nullopt;
    std::string_view rest = *printed;
    std::vector<Object> found;
    for (const auto& id : ids) {
        auto line_end = rest.find('\n');
        if (line_end == std::string_view::npos) return std::nullopt;
        auto header = split(rest.substr(0, line_end), ' ');
        Object object;
        if (header.size() != 3 || header[0] != id ||
            std::from_chars(header[2].data(), header[2].data() + header[2].size(), object.size).ptr !=
                header[2].data() + header[2].size()) {
            return std::nullopt;
        }
        object.type = header[1];
        rest.remove_prefix(line_end + 1);
        if (contents) {
            if (rest.size() < object.size + 1) return std::nullopt;
            object.bytes = rest.substr(0, object.size);
            rest.remove_prefix(object.size + 1);
        }
        found.push_back(std::move(object));
    }
    return found;
}

// The merged file written where git left its conflict, as a new regular file.
bool write_merged(const Scratch& scratch, const Conflict& conflict, const std::string& bytes) {
    fs::path file = scratch.dir / conflict.path;
    std::error_code ec;
    fs::remove(file, ec);
    if (platform::write_file(file, bytes, platform::Create::Exclusive)) return false;
    // The executable bit as git merges it: the other side's change of it
    // where the local side kept the base's.
    const Side& mode = conflict.base && conflict.base->mode == conflict.local->mode ? *conflict.upstream : *conflict.local;
    if (mode.mode == "100755") {
        fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, ec);
    }
    return true;
}

// Settles the conflicts of one picked commit and stages the result; the
// paths where the local version stood over a change of the other side.
std::expected<std::vector<std::string>, GitError> settle(const Scratch& scratch, const std::vector<Conflict>& found) {
    auto versions = [](const Conflict& conflict) {
        return std::vector<std::string>{conflict.base ? conflict.base->object : conflict.upstream->object,
                                        conflict.upstream->object, conflict.local->object};
    };
    std::vector<std::string> ids;
    for (const auto& conflict : found) {
        if (conflict.as_text()) std::ranges::copy(versions(conflict), std::back_inserter(ids));
    }
    auto sizes = objects(scratch, ids, false);
    if (!sizes) return failure("git cat-file gave the conflicted files' sizes in a form nuk cannot read");
    // A file too large to merge in memory keeps the local side.
    std::vector<bool> as_text;
    ids.clear();
    std::size_t at = 0;
    for (const auto& conflict : found) {
        bool text = conflict.as_text();
        if (text) {
            text = std::all_of(sizes->begin() + static_cast<std::ptrdiff_t>(at),
                               sizes->begin() + static_cast<std::ptrdiff_t>(at + 3),
                               [](const Object& object) { return object.size <= kMaxMergedBlob; });
            at += 3;
        }
        if (text) std::ranges::copy(versions(conflict), std::back_inserter(ids));
        as_text.push_back(text);
    }
    auto read = objects(scratch, ids, true);
    if (!read) return failure("git cat-file gave the conflicted files' versions in a form nuk cannot read");
    std::vector<std::string> contents;
    for (auto& object : *read) contents.push_back(std::move(object.bytes));
    fs::path merge_dir = scratch.dir / ".git" / "nuk-merge";
    std::error_code ec;
    fs::create_directories(merge_dir, ec);
    std::vector<std::string> overruled, merged, kept, deleted;
    std::size_t next = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const Conflict& conflict = found[i];
        if (as_text[i]) {
            const std::string& base = conflict.base ? contents[next] : std::string();
            const std::string& theirs = contents[next + 1];
            const std::string& ours = contents[next + 2];
            next += 3;
            if (!looks_binary(base) && !looks_binary(ours) && !looks_binary(theirs)) {
                auto done = merge_texts(merge_dir, base, ours, theirs, scratch.limit, scratch.env);
                if (!done) return std::unexpected(done.error());
                if (!write_merged(scratch, conflict, done->text)) {
                    return failure("cannot write the merge of " + conflict.path + " in " +
                                   nukery::display_path(scratch.dir));
                }
                merged.push_back(conflict.path);
                if (done->overruled) overruled.push_back(conflict.path);
                continue;
            }
        }
        // No text to merge (a binary file, a link, a deletion on either
        // side): the local side stands over the other's change.
        (conflict.local ? kept : deleted).push_back(conflict.path);
        overruled.push_back(conflict.path);
    }
    if (!run_on_paths(scratch.dir, {"add"}, merged, scratch.env) ||
        !run_on_paths(scratch.dir, {"checkout", "--theirs"}, kept, scratch.env) ||
        !run_on_paths(scratch.dir, {"add"}, kept, scratch.env) ||
        !run_on_paths(scratch.dir, {"rm", "-q", "--ignore-unmatch"}, deleted, scratch.env)) {
        return failure("git could not stage the settled conflicts in " + nukery::display_path(scratch.dir));
    }
    return overruled;
}

// A commit to replay: its id, author and message, read from its object.
struct Original {
    std::string id;
    std::string author_name, author_email, author_date;  // the date as git writes it: "<seconds> <zone>"
    std::string message;
};

std::optional<Original> original_of(const std::string& id, std::string_view object) {
    auto body = object.find("\n\n");
    std::string_view headers = object.substr(0, body);
    Original original{id, {}, {}, {}, body == std::string_view::npos ? std::string() : std::string(object.substr(body + 2))};
    for (auto line : split(headers, '\n')) {
        if (!line.starts_with("author ")) continue;
        line.remove_prefix(7);
        auto open = line.rfind(" <");
        auto close = line.rfind("> ");
        if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
        original.author_name = line.substr(0, open);
        original.author_email = line.substr(open + 2, close - open - 2);
        original.author_date = line.substr(close + 2);
        return original;
    }
    return std::nullopt;
}

// The message with the trailers at its end: in its last paragraph when that
// holds trailers already (the stamp), else in a paragraph of their own.
std::string with_trailers(std::string message, const std::vector<std::string>& trailers) {
    while (message.ends_with("\n\n")) message.pop_back();
    if (!message.empty() && !message.ends_with('\n')) message += '\n';
    auto start = message.rfind("\n\n", message.size() >= 2 ? message.size() - 2 : 0);
    std::string_view last = std::string_view(message).substr(start == std::string::npos ? 0 : start + 2);
    bool trailer_block = start != std::string::npos && std::ranges::all_of(split(last, '\n'), [](std::string_view line) {
        auto colon = line.find(": ");
        return colon != std::string_view::npos && colon > 0 &&
               line.substr(0, colon).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") ==
                   std::string_view::npos;
    });
    if (!trailer_block && !message.empty()) message += '\n';
    for (const auto& trailer : trailers) message += trailer + "\n";
    return message;
}

// Replays one commit onto the scratch repository's HEAD, as a commit of its
// own even when HEAD holds its change already: its id and message stay found.
std::expected<void, GitError> pick(const Scratch& scratch, const Original& original, const std::string& theirs,
                                   std::vector<std::string>& settled) {
    std::vector<std::string> trailers{std::string(kReplayedTrailer) + ": " + original.id};
    if (auto picked = scratch.git(in_worktree(scratch.dir, {"cherry-pick", "--no-commit", original.id})); !picked) {
        auto found = conflicts_of(scratch);
        if (!found || found->empty()) return std::unexpected(picked.error());
        auto overruled = settle(scratch, *found);
        if (!overruled) return std::unexpected(overruled.error());
        for (const auto& path : *overruled) {
            trailers.push_back(replaced_trailer(scratch.dir, theirs, path, scratch.env));
            if (std::ranges::find(settled, path) == settled.end()) settled.push_back(path);
        }
    }
    git::Call call;
    call.input = with_trailers(original.message, trailers);
    call.limit = scratch.limit;
    call.env = scratch.env;
    // git takes no empty name: such an author (written by another tool) is the tool's own.
    if (!original.author_name.empty()) call.env.emplace_back("GIT_AUTHOR_NAME", original.author_name);
    call.env.insert(call.env.end(), {{"GIT_AUTHOR_EMAIL", original.author_email},
                                     {"GIT_AUTHOR_DATE", "@" + original.author_date}});
    auto made = git::run_git(committing(scratch.dir, {"commit", "-q", "--no-verify", "--allow-empty",
                                                      "--allow-empty-message", "--cleanup=verbatim", "-F", "-"}),
                             call);
    if (!made) return std::unexpected(made.error());
    return {};
}

// The bytes of the files checked out below `dir`, its git directory aside.
std::uint64_t checked_out_bytes(const fs::path& dir) {
    std::uint64_t bytes = 0;
    std::error_code ec;
    auto it = fs::recursive_directory_iterator(dir, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        auto type = it->symlink_status(ec).type();
        if (type == fs::file_type::directory && it->path().filename() == ".git") {
            it.disable_recursion_pending();
        } else if (type == fs::file_type::regular) {
            bytes += it->file_size(ec);
        }
    }
    return bytes;
}

// The replay's limit grows with its work: each commit replayed may merge
// every byte of the tree (a log of tens of megabytes takes seconds).
std::chrono::nanoseconds replay_limit(std::size_t commits, std::uint64_t bytes) {
    auto work = static_cast<double>(commits) *
                (std::chrono::duration<double>(kPerReplayedCommit) +
                 std::chrono::duration<double>(kPerMergedByte) * static_cast<double>(bytes));
    auto capped = std::min(work, std::chrono::duration<double>(kMaxReplayLimit));
    return kReplayLimit + std::chrono::duration_cast<std::chrono::nanoseconds>(capped);
}

// The commits of `tip` that `upstream` lacks, oldest first, merges left out.
std::expected<std::vector<std::string>, GitError> to_replay(const fs::path& worktree, const std::string& upstream,
                                                            const std::string& tip) {
    auto listed = git::run_git(in_worktree(worktree, {"rev-list", "--reverse", "--topo-order", "--no-merges",
                                                      upstream + ".." + tip}),
                               std::nullopt, kReplayLimit);
    if (!listed) return std::unexpected(listed.error());
    std::vector<std::string> commits;
    for (auto line : split(*listed, '\n')) {
        if (!is_object_id(text::trim(line))) return failure("git rev-list printed something that is no commit id");
        commits.emplace_back(text::trim(line));
    }
    return commits;
}

}  // namespace

std::string replaced_trailer(const fs::path& repo, const std::string& onto, const std::string& path,
                             const git::EnvChanges& env) {
    auto found = git::run_git(in_worktree(repo, {"--literal-pathspecs", "log", "-1",
                                                 "--format=%H%x00%(trailers:key=Machine,valueonly)", onto, "--", path}),
                              std::nullopt, kStepLimit, env);
    auto fields = found ? split(*found, '\0') : std::vector<std::string_view>{};
    std::string commit = !fields.empty() && is_object_id(fields[0]) ? std::string(fields[0]) : onto;
    std::string machine = fields.size() > 1 ? std::string(text::trim(fields[1])) : std::string();
    nlohmann::ordered_json value{{"file", path}, {"commit", commit}, {"machine", machine}};
    return std::string(kReplacedTrailer) + ": " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ReplacedTrailer> parse_replaced(std::string_view value) {
    auto item = nlohmann::json::parse(value, nullptr, false);
    if (!item.is_object()) return std::nullopt;
    ReplacedTrailer parsed;
    for (auto [key, field] : {std::pair{"file", &parsed.file}, {"commit", &parsed.commit}, {"machine", &parsed.machine}}) {
        auto found = item.find(key);
        if (found == item.end() || !found->is_string()) return std::nullopt;
        *field = found->get<std::string>();
    }
    if (!is_object_id(parsed.commit)) return std::nullopt;
    return parsed;
}

std::expected<Replayed, GitError> replay(const fs::path& worktree, const std::string& upstream,
                                         const std::string& tip, const std::string& onto, const std::string& theirs) {
    auto dir = git_dir(worktree);
    if (!dir) return failure("the git directory of " + nukery::display_path(worktree) + " cannot be found");
    auto commits = to_replay(worktree, upstream, tip);
    if (!commits) return std::unexpected(commits.error());
    // A repository of its own, registered nowhere, whose objects are the
    // seed's: the replay's commits land where the move finds them, and a
    // replay cut short leaves a directory nothing else looks at.
    // Nothing of the user's configuration: the scratch repository reaches
    // no remote, and a trailer command or alias would change what it records.
    Scratch scratch{nukery::tracked_dir() / ".scratch" / (dir->filename().string() + ".scratch"),
                    {{"GIT_OBJECT_DIRECTORY", git::path_text(nukery::seed_repo_dir() / "objects")},
                     {"GIT_CONFIG_GLOBAL", "/dev/null"},
                     {"GIT_CONFIG_NOSYSTEM", "1"}},
                    kReplayLimit};
    std::error_code ec;
    platform::remove_tree(scratch.dir, ec);
    fs::create_directories(scratch.dir, ec);
    struct Discard {
        const fs::path& dir;
        ~Discard() {
            std::error_code ignored;
            platform::remove_tree(dir, ignored);
        }
    } discard{scratch.dir};
    if (auto made = git::run_git(in_worktree(scratch.dir, {"init", "-q", "--template="}), std::nullopt, kStepLimit);
        !made) {
        return std::unexpected(made.error());
    }
    // The repository's own attributes (a log's union merge) hold for the replay too.
    if (auto attributes = nukery::read_whole_file(nukery::seed_repo_dir() / "info" / "attributes")) {
        fs::create_directories(scratch.dir / ".git" / "info", ec);
        if (platform::write_file(scratch.dir / ".git" / "info" / "attributes", *attributes, platform::Create::Exclusive)) {
            return std::unexpected(GitError{GitErrorKind::Io, {}, std::make_error_code(std::errc::io_error)});
        }
    }
    if (auto checked_out = scratch.git(in_worktree(scratch.dir, {"checkout", "-q", "--detach", onto})); !checked_out) {
        return std::unexpected(checked_out.error());
    }
    scratch.limit = replay_limit(commits->size(), checked_out_bytes(scratch.dir));
    auto read = objects(scratch, *commits, true);
    if (!read) return failure("git cat-file gave the commits to replay in a form nuk cannot read");
    tracked::SeedWrites writes(nukery::seed_repo_dir());
    Replayed replayed;
    for (std::size_t i = 0; i < commits->size(); ++i) {
        auto original = original_of((*commits)[i], (*read)[i].bytes);
        if (!original) return failure("the commit " + (*commits)[i] + " has no author nuk can read");
        if (auto picked = pick(scratch, *original, theirs, replayed.settled); !picked) {
            return std::unexpected(picked.error());
        }
    }
    if (auto head = tracked::gitdir::head_commit(scratch.dir / ".git")) {
        replayed.tip = *head;
    } else if (auto commit = commit_of(scratch.dir, "HEAD", scratch.env)) {
        replayed.tip = *commit;
    } else {
        return std::unexpected(commit.error());
    }
    // The commits made here are on the device before any branch names them.
    if (auto flushed = writes.settle()) {
        return std::unexpected(GitError{GitErrorKind::Io, "the replayed commits could not be flushed to the disk", flushed});
    }
    return replayed;
}

}  // namespace qor::sync::local
