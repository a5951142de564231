#include "process.hpp"
#include "tracked/tracked.hpp"

namespace qor::tracked {
namespace {

using namespace std::chrono_literals;

constexpr auto kBootstrapLimit = 2s;
constexpr auto kPruneLimit = 500ms;
constexpr std::string_view kSeedDate = "1970-01-01T00:00:00Z";

// Starts git directly, without a time limit, with fixed dates so that every
// installation creates the same commit.
Result<std::string> create_seed_commit(const std::string& seed, const std::string& tree) {
    process::Command command{.program = "git", .args = {"-C", seed}, .env = {}, .clear_env = false};
    auto identity = git::identity_args();
    command.args.insert(command.args.end(), identity.begin(), identity.end());
    // A configured commit encoding would add a header, and change the id.
    command.args.insert(command.args.end(),
                        {"-c", "i18n.commitEncoding=UTF-8", "commit-tree", tree, "-m", "init: tracked seed"});
    command.env = git::git_environment({{"GIT_COMMITTER_DATE", std::string(kSeedDate)},
                                        {"GIT_AUTHOR_DATE", std::string(kSeedDate)}});
    process::RunOptions options;
    options.stdin_mode = process::Input::Closed;
    auto run = process::run(command, options);
    if (!run) return std::unexpected(from_io_error(run.error().code));
    if (!run->success()) return std::unexpected(git_failed(text::utf8_lossy(run->err)));
    return std::string(text::trim(text::utf8_lossy(run->out)));
}

// Agents append to their "*.log" payloads on every machine: git's union merge
// keeps both sides' lines where a rebase would otherwise pick one side. It
// lives in the repository's own attributes, so no commit (and no seed id)
// changes, and every worktree of the repository shares it.
constexpr std::string_view kLogUnion = "*.log merge=union\n";

void ensure_log_union(const fs::path& seed) {
    fs::path attributes = seed / "info" / "attributes";
    auto current = nukery::read_whole_file(attributes);
    if (current && current->find(kLogUnion) != std::string::npos) return;
    // A file that is there but cannot be read is left as it is.
    if (!current && current.error() != std::errc::no_such_file_or_directory) return;
    std::string content = current.value_or("");
    if (!content.empty() && content.back() != '\n') content += '\n';
    content += kLogUnion;
    std::error_code ec;
    fs::create_directories(attributes.parent_path(), ec);
    (void)nukery::write_atomic(attributes, content);
}

}  // namespace

Result<fs::path> ensure_seed_repo() {
    fs::path seed = nukery::seed_repo_dir();
    std::string s = git::path_text(seed);
    std::error_code ec;
    if (fs::exists(seed / "HEAD", ec)) {
        ensure_log_union(seed);
        (void)git::run_git({"-C", s, "worktree", "prune"}, std::nullopt, kPruneLimit);
        (void)migrate_legacy_layout(true);
        return seed;
    }
    fs::create_directories(seed, ec);
    if (ec) return std::unexpected(from_io_error(ec));

    auto step = [](const std::vector<std::string>& args,
                   const std::optional<std::string>& input = std::nullopt) -> Result<std::string> {
        auto result = git::run_git(args, input, kBootstrapLimit);
        if (!result) return std::unexpected(from_git_error(result.error()));
        return *result;
    };
    const std::vector<std::vector<std::string>> setup{
        // The seed id is a SHA-1 id on every machine; no template of the user's.
        {"init", "--bare", "--template=", "--object-format=sha1", s},
        {"-C", s, "config", "gc.worktreePruneExpire", "never"},
        {"-C", s, "config", "core.autocrlf", "false"},
        {"-C", s, "config", "core.eol", "lf"},
    };
    for (const auto& args : setup) {
        if (auto done = step(args); !done) return std::unexpected(done.error());
    }
    // The empty tree, written (so that fsck finds it): standard input is
    // given and closed at once.
    auto tree = step({"-C", s, "hash-object", "-w", "-t", "tree", "--stdin"}, "");
    if (!tree) return std::unexpected(tree.error());
    auto commit = create_seed_commit(s, *tree);
    if (!commit) return std::unexpected(commit.error());
    for (const auto& args : {std::vector<std::string>{"-C", s, "update-ref", "refs/heads/main", *commit},
                             std::vector<std::string>{"-C", s, "symbolic-ref", "HEAD", "refs/heads/main"}}) {
        if (auto done = step(args); !done) return std::unexpected(done.error());
    }
    ensure_log_union(seed);
    (void)migrate_legacy_layout(false);
    return seed;
}

}  // namespace qor::tracked
