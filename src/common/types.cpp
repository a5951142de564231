/*
 * Writes an agent's record as JSON text and reads project history back out of JSON text. Rendering
 * builds the whole document in memory and dumps it at the end. Reading goes from the raw text
 * through UTF-8, depth and syntax checks to the array, whose object elements pass through the same
 * entry reader. Nothing here touches files or shared state: failures come back as an empty
 * optional or an error string.
 */
#include <qor/types.hpp>

#include <nlohmann/json.hpp>

#include <qor/text.hpp>
#include "json_error.hpp"

namespace qor::types {
namespace {

using ordered = nlohmann::ordered_json;

}  // namespace

// Keys are printed in the order they are assigned here, because ordered_json keeps insertion
// order; moving an assignment changes the output.
std::optional<std::string> render_agent_info(const TrackedAgentInfo& info) {
    ordered j = ordered::object();
    j["agent_id"] = info.agent_id;
    j["last_started"] = info.last_started;
    j["last_machine_name"] = info.last_machine_name;
    // Without a last project the key is left out, not written as null.
    if (info.last_project_name) j["last_project_name"] = *info.last_project_name;
    ordered machines = ordered::array();
    for (const auto& m : info.machine_history) {
        ordered entry = ordered::object();
        entry["name"] = m.name;
        entry["first_seen"] = m.first_seen;
        entry["last_seen"] = m.last_seen;
        machines.push_back(std::move(entry));
    }
    j["machine_history"] = std::move(machines);
    ordered projects = ordered::array();
    for (const auto& p : info.project_history) {
        ordered entry = ordered::object();
        entry["name"] = p.name;
        entry["branch"] = p.branch;
        entry["first_seen"] = p.first_seen;
        entry["last_seen"] = p.last_seen;
        projects.push_back(std::move(entry));
    }
    j["project_history"] = std::move(projects);
    // dump() throws when a string is not valid UTF-8, so such a record yields nullopt instead of
    // altered text.
    try {
        return j.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// All four fields must be present as strings, though they may be empty; other keys are ignored.
std::optional<ProjectHistoryEntry> read_project_history_entry(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto text = [&value](const char* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto name = text("name");
    auto branch = text("branch");
    auto first_seen = text("first_seen");
    auto last_seen = text("last_seen");
    if (!name || !branch || !first_seen || !last_seen) return std::nullopt;
    return ProjectHistoryEntry{*name, *branch, *first_seen, *last_seen};
}

std::expected<std::vector<ProjectHistoryEntry>, std::string> project_history_from_source(
    std::string_view content, std::string_view reference) {
    if (!text::valid_utf8(content)) return std::unexpected("is not UTF-8 text");
    // Depth is measured on the raw text, so a document nested too deeply is refused before a tree
    // is built.
    if (text::json_depth(content) > text::MAX_JSON_DEPTH) {
        return std::unexpected("nests deeper than " + std::to_string(text::MAX_JSON_DEPTH) + " levels");
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(content);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected("is not valid JSON (" + detail::json_error(content, e) + ")");
    }
    if (!document.is_object()) {
        return std::unexpected(std::string("holds ") + document.type_name() + "; expected a JSON object");
    }
    std::vector<ProjectHistoryEntry> projects;
    auto history = document.find("project_history");
    // A missing key means no history and gives an empty list; an explicit null is an error, since
    // it is found but is not an array.
    if (history == document.end()) return projects;
    if (!history->is_array()) {
        return std::unexpected(std::string("project_history is ") + history->type_name() + "; expected an array");
    }
    for (const auto& element : *history) {
        if (element.is_string()) {
            // A bare string carries only a name: "demo" becomes an entry named demo with an empty
            // branch and the reference as both first and last seen.
            projects.push_back({element.get<std::string>(), "", std::string(reference),
                                std::string(reference)});
        } else if (auto entry = read_project_history_entry(element)) {
            // Elements that are neither strings nor complete entries are skipped, so the result
            // can be shorter than the array.
            projects.push_back(std::move(*entry));
        }
    }
    return projects;
}

}  // namespace qor::types
