// The older info file reader of the agent info migration: any source gives a
// record that renders as compact JSON and reads back whole.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include <qor/types.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view source(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view kT = "2026-03-15T03:04:05Z";
    // A source that yields no history is treated as an empty one, so rendering and reading back
    // are still exercised for it.
    auto projects = qor::types::project_history_from_source(source, kT).value_or(std::vector<qor::types::ProjectHistoryEntry>{});
    qor::types::TrackedAgentInfo info{
        .agent_id = "pelk",
        .last_started = std::string(kT),
        .last_machine_name = "box",
        .last_project_name = projects.empty() ? std::nullopt
                                              : std::optional<std::string>(projects.front().name),
        .machine_history = {{"box", std::string(kT), std::string(kT)}},
        .project_history = projects,
    };
    auto rendered = qor::types::render_agent_info(info);
    if (!rendered) std::abort();
    // With exceptions off, malformed text gives a discarded value, which is not an object; the
    // test below then aborts before indexing into it.
    auto back = nlohmann::json::parse(*rendered, nullptr, false);
    // Indexing a missing member inserts null, whose size is 0, so a record without project_history
    // passes when projects is empty and aborts otherwise.
    if (!back.is_object() || back["project_history"].size() != projects.size()) std::abort();
    for (std::size_t i = 0; i < projects.size(); ++i) {
        // Entries are compared index by index, so distinct entries that swap places abort just as
        // altered ones do.
        if (qor::types::read_project_history_entry(back["project_history"][i]) != projects[i]) {
            std::abort();
        }
    }
    return 0;
}
