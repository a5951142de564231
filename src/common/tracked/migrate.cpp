#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <set>

#include "tracked/lock.hpp"
#include "tracked/timestamp.hpp"
#include "tracked/tracked.hpp"
#include "types.hpp"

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
    fs::remove_all(ghost, ec);
    if (ec) {
        warn("WARNING: failed to remove ghost tracked/.git/ at " + shown + ": " + ec.message() +
             " (continuing)");
    } else {
        warn("tracked: removed Phase 23-era ghost .git/ at " + shown);
    }
}

// Moves one legacy file into the worktree; true when it is to be staged.
bool move_legacy_file(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::rename(source, target, ec);
    if (!ec) return true;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        warn("WARNING: cannot migrate " + source.string() + ": rename failed and copy failed (" +
             ec.message() + ")");
        return false;
    }
    fs::remove(source, ec);
    if (ec) {
        warn("WARNING: copied " + source.string() + " to " + target.string() +
             " but could not remove legacy: " + ec.message());
    }
    return true;
}

// Migrates one agent; true when its commit was made.
bool migrate_agent(const fs::path& tracked, const std::string& id, bool orphan_recovery) {
    std::vector<std::pair<fs::path, std::string_view>> kept;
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
            kept.emplace_back(source, file.target);
        } else {
            warn("WARNING: skipping non-regular legacy file " + source.string());
        }
    }
    if (kept.empty()) return false;

    // The moves and their commit are one change to the worktree.
    auto lock = WorktreeLock::acquire(nukery::agent_worktree_dir(id));
    if (!lock) {
        warn("WARNING: cannot lock the worktree of " + id + ": " + lock.error().message() +
             " (skipping migration for this agent)");
        return false;
    }
    auto worktree = ensure_agent_worktree(id);
    if (!worktree) {
        warn("WARNING: cannot create worktree for " + id + ": " + worktree.error().message() +
             " (skipping migration for this agent)");
        return false;
    }
    std::vector<std::string> staged;
    for (const auto& [source, target] : kept) {
        if (move_legacy_file(source, *worktree / target)) staged.emplace_back(target);
    }
    if (staged.empty()) return false;
    if (migrate_agent_info(id) || nukery::path_exists(nukery::agent_info_path(id))) {
        staged.emplace_back("info.json");
    }
    std::string message = "migrate: " + id + " \u2014 import legacy flat layout" +
                          (orphan_recovery ? " (orphan recovery)" : "");
    auto committed = commit_agent_files(id, staged, message, kMigrationCommitLimit);
    if (!committed) {
        warn("WARNING: migration commit failed for " + id + ": " + committed.error().message() +
             " (files moved on disk but not committed)");
        return false;
    }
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
        auto name = it->path().filename().native();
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
    struct stat info {};
    if (::stat(source.c_str(), &info) == 0) {
        reference = format_timestamp(std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec));
    } else {
        reference = now_timestamp();
    }

    auto content = nukery::read_whole_file(source);
    auto projects = types::project_history_from_source(content.value_or(""), reference);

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
