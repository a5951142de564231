// The agent info record, info.json in an agent's worktree.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#pragma GCC visibility push(default)
namespace qor::types {

struct MachineHistoryEntry {
    std::string name;
    std::string first_seen;
    std::string last_seen;

    bool operator==(const MachineHistoryEntry&) const = default;
};

struct ProjectHistoryEntry {
    std::string name;
    std::string branch;  // empty when the source gives none
    std::string first_seen;
    std::string last_seen;

    bool operator==(const ProjectHistoryEntry&) const = default;
};

struct TrackedAgentInfo {
    std::string agent_id;
    std::string last_started;
    std::string last_machine_name;
    std::optional<std::string> last_project_name;  // no key at all when absent
    std::vector<MachineHistoryEntry> machine_history;
    std::vector<ProjectHistoryEntry> project_history;

    bool operator==(const TrackedAgentInfo&) const = default;
};

// Compact JSON, keys in record order; nothing when a text is not UTF-8.
std::optional<std::string> render_agent_info(const TrackedAgentInfo& info);

// An object with all four keys as strings (in any order, others ignored).
std::optional<ProjectHistoryEntry> read_project_history_entry(const nlohmann::json& value);

// The project history of an older info file's text, in its order: a string
// is a project seen at `reference`; an object is taken when it reads as an
// entry; anything else is skipped. Text that cannot be read as a record
// (not UTF-8, nested too deep, not JSON, a number no double holds, not an
// object, a project_history that is no array) gives what is wrong with it.
std::expected<std::vector<ProjectHistoryEntry>, std::string> project_history_from_source(
    std::string_view content, std::string_view reference);

}  // namespace qor::types
#pragma GCC visibility pop
