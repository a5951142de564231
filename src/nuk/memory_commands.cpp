// nuk show and grep: the agents' memory as committed, read from the seed
// repository, which holds every agent's branch whether or not its worktree
// is there. Whatever a person or a script types is never read as an option
// of git's, and nothing of the user's git configuration changes the output.
#include <algorithm>
#include <iostream>
#include <string_view>

#include <qor/git.hpp>
#include <qor/nukery.hpp>
#include <qor/sync.hpp>
#include <qor/text.hpp>
#include <qor/tracked/tracked.hpp>
#include "commands.hpp"
#include "records.hpp"

namespace qor::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kAgentRefs = "refs/heads/a-";
// The branches searched by one git: a command line every system takes.
constexpr std::size_t kRefsPerGrep = 1000;

// An agent's history here: its branch, and the seed commit every branch
// starts from, which is no commit of the agent's.
struct History {
    std::string agent;
    std::string seed;    // for git's command line
    std::string branch;  // "refs/heads/a-pelk"
    std::string tip;
    std::string seed_commit;
};

// Output as git wrote it: names and contents are bytes, not text.
git::Call raw_read() {
    git::Call call;
    call.limit = READ_LIMIT;
    call.raw_output = true;
    return call;
}

std::string short_id(std::string_view commit) { return std::string(commit.substr(0, 7)); }

// A git that answers with its exit status alone: true for 0, false for 1,
// git's reason for anything else.
std::expected<bool, std::string> yes_or_no(const std::vector<std::string>& args) {
    auto asked = git::run_git(args, std::nullopt, READ_LIMIT);
    if (asked) return true;
    if (asked.error().kind == git::GitErrorKind::NonZero && asked.error().exit_code == 1) return false;
    return std::unexpected(one_line(git::describe(asked.error())));
}

// The commit of the agent's own that `rev` names: nullopt when it names
// none (nothing, something else, another agent's commit, the seed commit).
std::expected<std::optional<std::string>, std::string> own_commit(const History& history, const std::string& rev) {
    // The seed's HEAD is its main branch; to a person, HEAD is the agent's
    // latest commit.
    std::string name = rev;
    if (rev == "HEAD" || rev.starts_with("HEAD~") || rev.starts_with("HEAD^")) name = history.branch + rev.substr(4);
    auto found = git::run_git(
        {"-C", history.seed, "rev-parse", "--verify", "-q", "--end-of-options", name + "^{commit}"}, std::nullopt,
        READ_LIMIT);
    if (!found) {
        if (found.error().kind == git::GitErrorKind::NonZero && found.error().exit_code == 1) return std::nullopt;
        return std::unexpected(one_line(git::describe(found.error())));
    }
    std::string commit = std::move(*found);
    if (commit == history.seed_commit) return std::nullopt;
    if (commit == history.tip) return commit;
    auto ancestor = yes_or_no({"-C", history.seed, "merge-base", "--is-ancestor", commit, history.branch});
    if (!ancestor) return std::unexpected(ancestor.error());
    return *ancestor ? std::optional(commit) : std::nullopt;
}

// The commit in nuk log's form, then each file it changed: "added",
// "changed" or "removed", and the file's name.
int show_commit(const History& history, const std::string& commit) {
    const git::Call raw = raw_read();
    auto logged = git::run_git({"-C", history.seed, "log", "-z", "-1", "--no-color", "--no-show-signature",
                                "--no-decorate", "--no-mailmap", std::string(records::LOG_FORMAT), commit, "--"},
                               raw);
    // Against its first parent, as the agent committed it.
    auto changed = logged ? git::run_git({"-C", history.seed, "diff-tree", "-r", "-z", "--root", "-m", "--first-parent",
                                          "--no-commit-id", "--name-status", "--no-renames", "--no-ext-diff",
                                          "--no-textconv", commit, "--"},
                                         raw)
                          : logged;
    if (!changed) {
        std::cerr << "nuk: error: show: git cannot read " << history.agent << "'s commit " << short_id(commit) << ": "
                  << one_line(git::describe(changed.error())) << "\n";
        return 1;
    }
    records::LogReader reader([](const records::CommitText& text) { std::cout << records::commit_text(text); });
    reader.feed(*logged);
    reader.finish();
    // "-z --name-status": the status letter and the name, each ended by NUL.
    std::string_view rest = *changed;
    bool first = true;
    while (!rest.empty()) {
        auto status_end = rest.find('\0');
        auto name_end = status_end == std::string_view::npos ? status_end : rest.find('\0', status_end + 1);
        if (name_end == std::string_view::npos) break;
        char status = rest.front();
        std::string_view word = status == 'A' ? "added  " : status == 'D' ? "removed" : "changed";
        std::cout << (first ? "\n" : "") << word << "  " << rest.substr(status_end + 1, name_end - status_end - 1)
                  << "\n";
        first = false;
        rest.remove_prefix(name_end + 1);
    }
    std::cout << std::flush;
    return 0;
}

// A file's path as the commit's tree names it: relative, without "." or
// "..", no trailing "/"; nullopt for anything else.
std::optional<std::string> tree_path(const std::string& file) {
    fs::path given(file);
    if (file.empty() || given.is_absolute() || given.has_root_name() || given.has_root_directory()) return std::nullopt;
    for (const auto& part : given) {
        if (part == "..") return std::nullopt;
    }
    std::string path = given.lexically_normal().generic_string();
    while (path.ends_with('/')) path.pop_back();
    if (path.empty() || path == ".") return std::nullopt;
    return path;
}

// The file's bytes as the commit holds them, or why not: a name the commit
// does not hold is told with some of those it does.
int show_file(const History& history, const std::string& commit, const std::string& path) {
    std::cout << std::flush;
    auto shown = git::stream_git({"-C", history.seed, "cat-file", "blob", commit + ":" + path}, STREAM_LIMIT);
    if (shown) return 0;
    if (shown.error().kind != git::GitErrorKind::NonZero) {
        std::cerr << "nuk: error: show: " << one_line(git::describe(shown.error())) << "\n";
        return 1;
    }
    auto listed = git::run_git({"-C", history.seed, "ls-tree", "-r", "-z", "--name-only", "--full-tree", commit},
                               raw_read());
    if (!listed) {
        std::cerr << "nuk: error: show: " << one_line(git::describe(listed.error())) << "\n";
        return 1;
    }
    std::vector<std::string> held;
    std::vector<std::string> below;
    for (std::string_view rest = *listed; !rest.empty();) {
        auto end = rest.find('\0');
        std::string name(rest.substr(0, end));
        if (name.starts_with(path + "/")) below.push_back(name);
        held.push_back(std::move(name));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    std::string where = history.agent + "'s commit " + short_id(commit);
    if (!below.empty()) {
        std::cerr << "nuk: error: show: " << path << " is a directory in " << where << " (it holds: "
                  << some_of(below, 5) << "); name one of its files\n";
    } else if (std::find(held.begin(), held.end(), path) != held.end()) {
        std::cerr << "nuk: error: show: " << path << " in " << where << " is no file nuk can print: "
                  << one_line(git::describe(shown.error())) << "\n";
    } else {
        std::cerr << "nuk: error: show: " << path << " is not in " << where
                  << (held.empty() ? " (it holds no files)" : " (it holds: " + some_of(held, 5) + ")") << "\n";
    }
    return 1;
}

}  // namespace

int show(const std::string& agent, const std::optional<std::string>& rev, const std::optional<std::string>& file) {
    // A REV is a name of a commit, never an option of git's.
    if (rev && (rev->empty() || rev->front() == '-')) {
        std::cerr << "nuk: error: show: \"" << *rev << "\" names no commit; give a commit's id as nuk log --agent "
                  << agent << " prints it (see nuk help show)\n";
        return 2;
    }
    auto path = file ? tree_path(*file) : std::nullopt;
    if (file && !path) {
        std::cerr << "nuk: error: show: FILE is a path relative to the agent's worktree, without \"..\", not \""
                  << *file << "\"\n";
        return 2;
    }
    if (auto unknown = unknown_agent(agent)) {
        std::cerr << "nuk: error: " << *unknown << "\n";
        return 1;
    }
    fs::path seed = nukery::seed_repo_dir();
    History history{.agent = agent, .seed = git::path_text(seed), .branch = "refs/heads/" + branch_of(agent),
                    .tip = {}, .seed_commit = {}};
    auto tip = nukery::path_exists(seed / "HEAD") ? tracked::ref_commit(seed, history.branch) : std::nullopt;
    if (!tip) {
        std::cerr << "nuk: error: show: " << agent << " has no commits on this machine (no branch " << branch_of(agent)
                  << "; nuk sync now --agent " << agent << " brings it from the remote)\n";
        return 1;
    }
    history.tip = *tip;
    history.seed_commit = tracked::ref_commit(seed, "refs/heads/main").value_or("");
    std::string commit = history.tip;
    if (rev) {
        auto found = own_commit(history, *rev);
        if (!found) {
            std::cerr << "nuk: error: show: git cannot tell what " << *rev << " names: " << found.error() << "\n";
            return 1;
        }
        if (!*found) {
            // An id a commit had before a pull replayed it.
            if (auto became = sync::replayed_as(branch_of(agent), *rev); became && *became) {
                std::cerr << "nuk: " << *rev << " became " << short_id(**became)
                          << " when a sync replayed it onto the other machine's commits\n";
                found = *became;
            }
        }
        if (!*found) {
            std::cerr << "nuk: error: show: " << agent << " has no commit " << *rev << " (nuk log --agent " << agent
                      << " lists them";
            // A file named alone: the latest version is what was meant.
            auto as_file = tree_path(*rev);
            if (!file && as_file &&
                yes_or_no({"-C", history.seed, "cat-file", "-e", history.tip + ":" + *as_file}).value_or(false)) {
                std::cerr << "; the latest " << *as_file << " is: nuk show --agent " << agent << " HEAD " << *as_file;
            }
            std::cerr << ")\n";
            return 1;
        }
        commit = **found;
    } else if (commit == history.seed_commit) {
        std::cerr << "nuk: error: show: " << agent << " has no commits yet (nuk commit --agent " << agent
                  << " records files)\n";
        return 1;
    }
    return path ? show_file(history, commit, *path) : show_commit(history, commit);
}

namespace {

// git grep's "-z -n" output over branches, read as it comes, in pieces of
// any size: "refs/heads/a-ID:PATH" NUL "LINE" NUL "TEXT" LF, each match
// printed as "ID:PATH:LINE:TEXT". A path may hold any byte but NUL.
class Matches {
public:
    void feed(std::string_view piece) {
        while (!piece.empty()) {
            auto end = piece.find(field_ == 2 ? '\n' : '\0');
            fields_[field_].append(piece.substr(0, end));
            if (end == std::string_view::npos) return;
            piece.remove_prefix(end + 1);
            if (++field_ == 3) emit();
        }
    }
    std::size_t found() const { return found_; }

private:
    void emit() {
        std::string_view where = fields_[0];
        if (where.starts_with(kAgentRefs)) where.remove_prefix(kAgentRefs.size());
        std::cout << where << ':' << fields_[1] << ':' << fields_[2] << '\n';
        ++found_;
        for (auto& field : fields_) field.clear();
        field_ = 0;
    }
    std::string fields_[3];
    int field_ = 0;
    std::size_t found_ = 0;
};

}  // namespace

int grep(const GrepPattern& pattern, const std::optional<std::string>& agent) {
    if (pattern.text.empty()) {
        std::cerr << "nuk: error: grep: the PATTERN is empty; give the text to look for\n";
        return 2;
    }
    if (agent) {
        if (auto unknown = unknown_agent(*agent)) {
            std::cerr << "nuk: error: " << *unknown << "\n";
            return 2;
        }
    }
    fs::path seed = nukery::seed_repo_dir();
    if (!nukery::path_exists(seed / "HEAD")) return 1;
    std::string where = git::path_text(seed);
    std::string seed_commit = tracked::ref_commit(seed, "refs/heads/main").value_or("");
    // The branches with commits of their own; the seed commit holds no file.
    std::vector<std::string> refs;
    if (agent) {
        std::string branch = "refs/heads/" + branch_of(*agent);
        auto tip = tracked::ref_commit(seed, branch);
        if (tip && *tip != seed_commit) refs.push_back(branch);
        if (!tip && !quiet()) {
            std::cerr << "nuk: " << *agent << " has no commits on this machine; nuk sync now --agent " << *agent
                      << " brings them from the remote\n";
        }
    } else {
        auto listed = git::run_git({"-C", where, "for-each-ref", "--format=%(objectname) %(refname)",
                                    std::string(kAgentRefs) + "*"},
                                   std::nullopt, READ_LIMIT);
        if (!listed) {
            std::cerr << "nuk: error: grep: cannot list the agents: " << one_line(git::describe(listed.error()))
                      << "\n";
            return 2;
        }
        std::string_view rest = *listed;
        while (!rest.empty()) {
            std::string_view line = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            auto space = line.find(' ');
            if (space != std::string_view::npos && line.substr(0, space) != seed_commit) {
                refs.emplace_back(line.substr(space + 1));
            }
        }
    }
    // Each match as git finds it; the pattern given with -e, so it is never
    // an option; binary files, filters and submodules left out.
    std::vector<std::string> base{"-C", where, "grep", "-z", "-n", "-I", "--no-color", "--no-column", "--no-textconv",
                                  "--no-recurse-submodules", pattern.extended ? "-E" : "-F"};
    if (pattern.ignore_case) base.push_back("-i");
    base.insert(base.end(), {"-e", pattern.text});
    Matches matches;
    for (std::size_t from = 0; from < refs.size(); from += kRefsPerGrep) {
        auto args = base;
        auto to = std::min(refs.size(), from + kRefsPerGrep);
        args.insert(args.end(), refs.begin() + static_cast<std::ptrdiff_t>(from),
                    refs.begin() + static_cast<std::ptrdiff_t>(to));
        args.push_back("--");
        // A reader of ours that has gone (a pipe into head) ends the search quietly.
        auto searched = git::stream_git(args, STREAM_LIMIT, [&](std::string_view piece) {
            matches.feed(piece);
            return static_cast<bool>(std::cout);
        });
        if (!searched && !(searched.error().kind == git::GitErrorKind::NonZero && searched.error().exit_code == 1)) {
            std::cout << std::flush;
            std::cerr << "nuk: error: grep: " << one_line(git::describe(searched.error())) << "\n";
            return 2;
        }
        if (!std::cout) break;
    }
    std::cout << std::flush;
    std::cout.clear();
    return matches.found() > 0 ? 0 : 1;
}

}  // namespace qor::cli
