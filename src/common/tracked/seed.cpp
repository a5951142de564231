#include <array>

#include <qor/tracked/tracked.hpp>
#include "platform.hpp"
#include "tracked/durable.hpp"
#include "tracked/gitdir.hpp"
#include "tracked/lock.hpp"

namespace qor::tracked {
namespace {

using namespace std::chrono_literals;

constexpr auto kBootstrapLimit = 2s;
constexpr std::string_view kSeedDate = "1970-01-01T00:00:00Z";

// The repository's own attributes, which every worktree shares and which
// win over any other attributes file. Payload bytes are stored as they are
// on disk, whatever attributes a payload's own .gitattributes sets. Agents
// append to their "*.log" payloads on every machine: git's union merge keeps
// both sides' lines where a rebase would otherwise pick one side. No commit
// (and no seed id) changes.
constexpr std::array<std::string_view, 2> kSeedAttributes{
    "* -text -eol -ident -filter -working-tree-encoding\n",
    "*.log merge=union\n",
};

void ensure_seed_attributes(const fs::path& seed) {
    fs::path attributes = seed / "info" / "attributes";
    auto current = nukery::read_whole_file(attributes);
    // A file that is there but cannot be read is left as it is.
    if (!current && current.error() != std::errc::no_such_file_or_directory) return;
    std::string content = current.value_or("");
    bool complete = true;
    for (auto line : kSeedAttributes) {
        if (content.find(line) != std::string::npos) continue;
        if (!content.empty() && content.back() != '\n') content += '\n';
        content += line;
        complete = false;
    }
    if (complete) return;
    std::error_code ec;
    fs::create_directories(attributes.parent_path(), ec);
    (void)nukery::write_atomic(attributes, content);
}

// The marker of a complete seed repository: HEAD and the branch "main". git
// creates HEAD first, so HEAD alone is also what a cut-short creation leaves.
bool seed_complete(const fs::path& seed) {
    return nukery::path_exists(seed / "HEAD") && gitdir::ref_commit(seed, "refs/heads/main");
}

Result<std::string> bootstrap_step(const std::vector<std::string>& args,
                                   const std::optional<std::string>& input = std::nullopt,
                                   const git::EnvChanges& env = {}) {
    auto result = git::run_git(args, input, kBootstrapLimit, env);
    if (!result) return std::unexpected(from_git_error(result.error()));
    return *result;
}

// Every step of the seed repository, in a directory that may already hold a
// part of it: each step gives the same result when it is run again.
Result<void> build_seed(const fs::path& seed) {
    std::string s = git::path_text(seed);
    const std::vector<std::vector<std::string>> setup{
        // The seed id is a SHA-1 id on every machine; no template of the
        // user's; the path after "--" is never read as an option.
        // A ref format from the user's configuration is not followed either:
        // git that does not know the key ignores it.
        {"-c", "init.defaultRefFormat=files", "init", "--bare", "--template=", "--object-format=sha1", "--", s},
        {"-C", s, "config", "gc.worktreePruneExpire", "never"},
        {"-C", s, "config", "core.autocrlf", "false"},
        {"-C", s, "config", "core.eol", "lf"},
    };
    for (const auto& args : setup) {
        if (auto done = bootstrap_step(args); !done) return std::unexpected(done.error());
    }
    // The empty tree, written (so that fsck finds it): standard input is
    // given and closed at once.
    auto tree = bootstrap_step({"-C", s, "hash-object", "-w", "-t", "tree", "--stdin"}, "");
    if (!tree) return std::unexpected(tree.error());
    // Fixed identity and dates: every installation makes the same commit.
    // git's environment keeps a configured commit encoding from adding a
    // header, which would change the id.
    std::vector<std::string> commit_args{"-C", s};
    auto identity = git::identity_args();
    commit_args.insert(commit_args.end(), identity.begin(), identity.end());
    commit_args.insert(commit_args.end(), {"commit-tree", *tree, "-m", "init: tracked seed"});
    auto commit = bootstrap_step(commit_args, std::nullopt,
                                 {{"GIT_COMMITTER_DATE", std::string(kSeedDate)},
                                  {"GIT_AUTHOR_DATE", std::string(kSeedDate)}});
    if (!commit) return std::unexpected(commit.error());
    // A main a power cut left empty (or unreadable) holds nothing: it is
    // the seed commit, made again above.
    if (!gitdir::ref_commit(seed, "refs/heads/main")) {
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(seed / "refs" / "heads" / "main", ec))) {
            fs::remove(seed / "refs" / "heads" / "main", ec);
        }
    }
    for (const auto& args : {std::vector<std::string>{"-C", s, "update-ref", "refs/heads/main", *commit},
                             std::vector<std::string>{"-C", s, "symbolic-ref", "HEAD", "refs/heads/main"}}) {
        if (auto done = bootstrap_step(args); !done) return std::unexpected(done.error());
    }
    ensure_seed_attributes(seed);
    if (auto flushed = flush_new_tree(seed)) return std::unexpected(from_io_error(flushed));
    return {};
}

constexpr std::string_view kBuildPrefix = ".seed-build-";

// A directory beside the seed to build a new one in.
Result<fs::path> make_build_dir(const fs::path& seed) {
    fs::path parent = seed.parent_path();
    for (int attempt = 0;; ++attempt) {
        auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        fs::path dir = parent / (std::string(kBuildPrefix) + std::to_string(platform::process_id()) + "-" +
                                 std::to_string(now));
        std::error_code ec;
        if (fs::create_directory(dir, ec)) return dir;
        if (ec != std::errc::file_exists || attempt == 100) {
            return std::unexpected(from_io_error(ec ? ec : std::make_error_code(std::errc::file_exists)));
        }
    }
}

// What builds killed before their move into place left behind. Only called
// under the seed lock, when no build runs.
void remove_stale_builds(const fs::path& seed) {
    std::error_code ec;
    for (fs::directory_iterator it(seed.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(kBuildPrefix)) {
            std::error_code ignored;
            platform::remove_tree(it->path(), ignored);
        }
    }
}

// Removes a build directory on every path that does not move it into place.
class BuildDir {
public:
    explicit BuildDir(fs::path path) : path_(std::move(path)) {}
    BuildDir(const BuildDir&) = delete;
    BuildDir& operator=(const BuildDir&) = delete;
    ~BuildDir() {
        std::error_code ec;
        if (!path_.empty()) platform::remove_tree(path_, ec);
    }
    const fs::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

// Creates the seed repository, or completes one that an earlier run left
// half made. A new one is built aside and moved into place whole, so the
// seed path never holds a half-made repository of ours.
Result<void> create_or_repair_seed(const fs::path& seed) {
    if (nukery::path_exists(seed / "HEAD")) return build_seed(seed);
    remove_stale_builds(seed);
    auto made = make_build_dir(seed);
    if (!made) return std::unexpected(made.error());
    BuildDir build(*made);
    if (auto built = build_seed(build.path()); !built) return built;
    // An empty directory in the way is replaced; one with files of its own
    // is not, and the repository is built in it instead, as git allows.
    auto moved = platform::rename_directory(build.path(), seed);
    if (!moved) {
        build.release();
        return {};
    }
    if (moved != std::errc::directory_not_empty && moved != std::errc::file_exists) {
        return std::unexpected(from_io_error(moved));
    }
    return build_seed(seed);
}

}  // namespace

Result<fs::path> ensure_seed_repo() {
    if (auto linked = nukery::linked_place_problem()) return std::unexpected(worktree_failed(*linked));
    fs::path seed = nukery::seed_repo_dir();
    if (seed_complete(seed)) {
        ensure_seed_attributes(seed);
        (void)migrate_legacy_layout(true);
        return seed;
    }
    bool created = false;
    {
        auto lock = lock_seed_repo(seed);
        if (!lock) return std::unexpected(from_io_error(lock.error()));
        // Another process may have finished it while this one waited.
        if (!seed_complete(seed)) {
            created = !nukery::path_exists(seed / "HEAD");
            if (auto done = create_or_repair_seed(seed); !done) return std::unexpected(done.error());
            // The directories made on the way to it, up to the data root's name.
            if (auto flushed = flush_directories_up(seed, nukery::qor_home())) {
                return std::unexpected(from_io_error(flushed));
            }
        }
    }
    (void)migrate_legacy_layout(!created);
    return seed;
}

}  // namespace qor::tracked
