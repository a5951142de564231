// What nuk hook-prompt reads: the host's hook event and its list of live
// agents. Pure functions over the bytes, so they can be tested and fuzzed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qor::hook {

inline constexpr std::size_t MAX_EVENT_BYTES = std::size_t{1024} * 1024;

enum class EventCheck { Object, TooLarge, NotObject };

// An event must be a JSON object of at most MAX_EVENT_BYTES.
EventCheck check_event(std::string_view bytes);

// The "last_used" agent of LIVE_AGENT_IDS.json, when it is a valid id.
std::optional<std::string> last_used_agent(std::string_view live_ids);

}  // namespace qor::hook
