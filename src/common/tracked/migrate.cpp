#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <set>

#include <qor/tracked/timestamp.hpp>
#include <qor/tracked/tracked.hpp>
#include <qor/types.hpp>
#include "platform.hpp"
#include "tracked/gitdir.hpp"
#include "tracked/lock.hpp"

namespace qor::tracked {
namespace {

using namespace std::chrono_literals;

constexpr auto kMigrationCommitLimit = 2s;

struct LegacyFile {
    std::string_view suffix;  // after the agent id
    std::string_view target;  // name inside the agent's worktree
};

// In the order the files are moved and staged.
constexpr std::array<LegacyFile, 3> kLegacyFiles{{
    {".log", "daemon.log"},
    {".md", "live_context.md"},
    {"-memformat.xml", "memformat.xml"},
}};

// The order in which suffixes are tried when deriving an id from a name.
constexpr std::array<std::string_view, 3> kIdSuffixes{"-memformat.xml", ".log", ".md"};

thread_local bool migration_done = false;

std::optional<std::string> id_from_file_name(std::string_view name) {
    for (auto suffix : kIdSuffixes) {
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            std::string id(name.substr(0, name.size() - suffix.size()));
            if (id == "seed" || id == "agents" || id == "projects" || !is_valid_id(id)) {
                return std::nullopt;
            }
            return id;
        }
    }
    return std::nullopt;
}

void warn(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

void remove_ghost_repository(const fs::path& tracked) {
    fs::path ghost = tracked / ".git";
    if (!nukery::path_exists(ghost)) return;
    std::string shown = nukery::display_path(ghost);
    std::error_code ec;
    platform::remove_tree(ghost, ec);
    if (ec) {
        warn("WARNING: failed to remove ghost tracked/.git/ at " + shown + ": " + ec.message() +
             " (continuing)");
    } else {
        warn("tracked: removed Phase 23-era ghost .git/ at " + shown);
    }
}

// The legacy files of an agent that can be migrated, with their names in
// the worktree.
std::vector<std::pair<fs::path, std::string>> legacy_candidates(const fs::path& tracked,
                                                                const std::string& id) {
    std::vector<std::pair<fs::path, std::string>> kept;
    for (const auto& file : kLegacyFiles) {
        fs::path source = tracked / (id + std::string(file.suffix));
        if (!nukery::path_exists(source)) continue;
        std::error_code ec;
        auto status = fs::symlink_status(source, ec);
        if (ec) {
            warn("WARNING: cannot stat legacy file " + source.string() + ": " + ec.message());
        } else if (fs::is_symlink(status)) {
            warn("WARNING: skipping symlinked legacy file " + source.string());
        } else if (fs::is_regular_file(status)) {
            kept.emplace_back(source, std::string(file.target));
        } else {
            warn("WARNING: skipping non-regular legacy file " + source.string());
        }
    }
    return kept;
}

bool same_content(const fs::path& a, const fs::path& b) {
    auto first = platform::file_stamp(a), second = platform::file_stamp(b);
    if (!first || !second) return false;
    if (first->same_file(*second)) return true;
    if (!first->regular || !second->regular || first->size != second->size) return false;
    std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
    std::array<char, 65536> one{}, other{};
    while (left && right) {
        left.read(one.data(), one.size());
        right.read(other.data(), other.size());
        if (left.gcount() != right.gcount() ||
            !std::equal(one.begin(), one.begin() + left.gcount(), other.begin())) {
            return false;
        }
    }
    return left.eof() && right.eof();
}

// A regular file of the worktree whose content is what its branch holds, so
// replacing it loses nothing.
bool committed_as_is(const fs::path& worktree, const std::string& name) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(worktree / name, ec))) return false;
    auto status = git::run_git({"-C", git::path_text(worktree), "--literal-pathspecs", "status", "--porcelain",
                                "--untracked-files=all", "--", name},
                               std::nullopt, kMigrationCommitLimit);
    return status && status->empty();
}

// "live_context.md" -> "live_context.legacy.md", then "live_context.legacy-2.md", ...
std::string beside_name(const fs::path& worktree, const fs::path& source, const std::string& target) {
    fs::path name(target);
    std::string stem = name.stem().string(), extension = name.extension().string();
    for (int n = 1;; ++n) {
        std::string candidate = stem + ".legacy";
        if (n > 1) candidate += "-" + std::to_string(n);
        candidate += extension;
        std::error_code ec;
        auto type = fs::symlink_status(worktree / candidate, ec).type();
        if (type == fs::file_type::not_found || same_content(source, worktree / candidate)) return candidate;
    }
}

// A legacy file placed into a worktree: it stays where it was until its
// content is committed.
struct Placed {
    fs::path source;
    std::string name;   // in the worktree
    bool linked;        // the worktree's file is the legacy file itself
    platform::FileStamp copied;  // the legacy file when it was placed
};

// Puts the legacy file's content at worktree/name, through a temporary name
// in the worktree's git directory, so the name holds the old or the new
// content: a hard link where the file system allows it, else a copy.
std::optional<Placed> place(const fs::path& source, const fs::path& worktree, const fs::path& entry,
                            const std::string& name) {
    Placed placed{source, name, true, {}};
    fs::path target = worktree / name;
    if (same_content(source, target)) {
        // Left by an earlier run whose commit failed: a link, or a copy.
        auto there = platform::file_stamp(target), here = platform::file_stamp(source);
        if (there && here) {
            placed.copied = *here;
            placed.linked = there->same_file(*here);
        }
        return placed;
    }
    // A name of this process's own, made new by the link or the copy: neither
    // writes to a file (or through a link) already there.
    fs::path temp = entry / ("nuk-migrate." + std::to_string(platform::process_id()) + ".tmp");
    std::error_code ec;
    fs::remove(temp, ec);
    fs::create_hard_link(source, temp, ec);
    auto stamp = platform::file_stamp(source);
    if (stamp) placed.copied = *stamp;
    if (ec) {
        placed.linked = false;
        if (!stamp || !fs::copy_file(source, temp, fs::copy_options::none, ec)) {
            if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
            warn("WARNING: cannot migrate " + source.string() + ": rename failed and copy failed (" +
                 ec.message() + ")");
            return std::nullopt;
        }
    }
    ec = platform::replace_file(temp, target);
    if (ec) {
        warn("WARNING: cannot migrate " + source.string() + ": " + target.string() + ": " + ec.message());
        fs::remove(temp, ec);
        return std::nullopt;
    }
    return placed;
}

// Removes the legacy file once its content is committed; a copy that was
// written to since stays for the next run.
void remove_legacy(const Placed& placed, const fs::path& worktree) {
    // A link is still the same file (not replaced by a rename meanwhile); a
    // copy's source has not been written to since.
    auto now = platform::file_stamp(placed.source);
    bool same = now && now->same_file(placed.copied);
    bool unchanged = same && (placed.linked || (now->size == placed.copied.size &&
                                                now->modified == placed.copied.modified));
    if (!unchanged) return;
    std::error_code ec;
    fs::remove(placed.source, ec);
    if (ec) {
        warn("WARNING: copied " + placed.source.string() + " to " + (worktree / placed.name).string() +
             " but could not remove legacy: " + ec.message());
    }
}

// Whether the agent has a legacy file that is a regular file, looked at
// without a word: the worktree's lock is taken only when there is work.
bool has_regular_legacy_file(const fs::path& tracked, const std::string& id) {
    return std::ranges::any_of(kLegacyFiles, [&](const LegacyFile& file) {
        std::error_code ec;
        return fs::is_regular_file(fs::symlink_status(tracked / (id + std::string(file.suffix)), ec));
    });
}

// Migrates one agent; true when its commit was made.
bool migrate_agent(const fs::path& tracked, const std::string& id, bool orphan_recovery) {
    if (!has_regular_legacy_file(tracked, id)) {
        (void)legacy_candidates(tracked, id);  // its warnings
        return false;
    }
    // The placements and their commit are one change to the worktree; the
    // files are looked at only once no other run can be moving them.
    auto lock = WorktreeLock::acquire(nukery::agent_worktree_dir(id));
    if (!lock) {
        warn("WARNING: cannot lock the worktree of " + id + ": " + lock.error().message() +
             " (skipping migration for this agent)");
        return false;
    }
    auto kept = legacy_candidates(tracked, id);
    if (kept.empty()) return false;
    auto worktree = ensure_worktree(nukery::WorktreeKind::Agent, id);
    if (!worktree) {
        warn("WARNING: cannot create worktree for " + id + ": " + worktree.error().message() +
             " (skipping migration for this agent)");
        return false;
    }
    auto entry = gitdir::own_entry(nukery::seed_repo_dir(), *worktree);
    if (!entry) return false;

    std::vector<Placed> placed;
    std::vector<std::string> staged;
    for (const auto& [source, target] : kept) {
        std::string name = target;
        std::error_code ec;
        bool occupied = fs::symlink_status(*worktree / target, ec).type() != fs::file_type::not_found;
        if (occupied && !same_content(source, *worktree / target) && !committed_as_is(*worktree, target)) {
            // The worktree's own file has changes no commit holds: both stay.
            name = beside_name(*worktree, source, target);
            warn("WARNING: " + (*worktree / target).string() + " has changes that are not committed; legacy file " +
                 source.string() + " kept beside it as " + name);
        }
        if (auto done = place(source, *worktree, *entry, name)) {
            placed.push_back(*done);
            staged.push_back(name);
        }
    }
    if (staged.empty()) return false;
    if (migrate_agent_info(id) || nukery::path_exists(nukery::agent_info_path(id))) {
        staged.emplace_back("info.json");
    }
    std::string message = "migrate: " + id + " \u2014 import legacy flat layout" +
                          (orphan_recovery ? " (orphan recovery)" : "");
    auto committed = commit_in_worktree(*worktree, staged, message, false, kMigrationCommitLimit);
    if (!committed) {
        warn("WARNING: migration commit failed for " + id + ": " + committed.error().message() +
             " (legacy files left in place)");
        return false;
    }
    for (const auto& done : placed) remove_legacy(done, *worktree);
    return true;
}

}  // namespace

Result<std::uint32_t> migrate_legacy_layout(bool orphan_recovery) {
    if (migration_done) return 0u;
    // Set before any work: the provisioning below re-enters here.
    migration_done = true;

    fs::path tracked = nukery::tracked_dir();
    if (!nukery::path_exists(tracked)) return 0u;
    remove_ghost_repository(tracked);

    std::error_code ec;
    fs::directory_iterator it(tracked, ec);
    if (ec) return std::unexpected(from_io_error(ec));
    std::set<std::string> ids;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_error;
        auto type = it->symlink_status(type_error).type();
        if (type_error || (type != fs::file_type::regular && type != fs::file_type::symlink)) {
            continue;
        }
        auto name = platform::path_text(it->path().filename());
        if (!text::valid_utf8(name)) continue;
        if (auto id = id_from_file_name(name)) ids.insert(*id);
    }

    std::uint32_t count = 0;
    for (const auto& id : ids) {
        if (migrate_agent(tracked, id, orphan_recovery)) ++count;
    }
    if (count > 0) std::fprintf(stderr, "migrated %u agents to forked layout\n", count);
    return count;
}

bool migrate_agent_info(std::string_view agent_id) {
    fs::path target = nukery::agent_info_path(agent_id);
    if (nukery::path_exists(target)) return false;
    fs::path source = nukery::legacy_agent_info_path(agent_id);

    std::string reference;
    if (auto stamp = platform::file_stamp(source)) {
        reference = format_timestamp(stamp->modified);
    } else {
        reference = now_timestamp();
    }

    std::vector<types::ProjectHistoryEntry> projects;
    auto content = nukery::read_whole_file(source);
    if (content) {
        auto read = types::project_history_from_source(*content, reference);
        if (read) {
            projects = std::move(*read);
        } else {
            warn("WARNING: " + nukery::display_path(source) + " " + read.error() + "; " + std::string(agent_id) +
                 "'s project history starts empty");
        }
    } else if (content.error() != std::errc::no_such_file_or_directory) {
        warn("WARNING: " + nukery::display_path(source) + " cannot be read (" + content.error().message() + "); " +
             std::string(agent_id) + "'s project history starts empty");
    }

    std::string machine = git::machine_name();
    types::TrackedAgentInfo record{
        .agent_id = std::string(agent_id),
        .last_started = reference,
        .last_machine_name = machine,
        .last_project_name = projects.empty() ? std::nullopt
                                              : std::optional<std::string>(projects.front().name),
        .machine_history = {{machine, reference, reference}},
        .project_history = std::move(projects),
    };
    auto rendered = types::render_agent_info(record);
    if (!rendered) return false;
    return nukery::write_atomic(target, *rendered).has_value();
}

}  // namespace qor::tracked
