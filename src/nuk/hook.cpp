#include "hook.hpp"

#include <nlohmann/json.hpp>

#include "text.hpp"
#include "tracked/error.hpp"

namespace qor::hook {

EventCheck check_event(std::string_view bytes) {
    if (bytes.size() > MAX_EVENT_BYTES) return EventCheck::TooLarge;
    if (text::json_depth(bytes) > text::MAX_JSON_DEPTH) return EventCheck::NotObject;
    return nlohmann::json::parse(bytes, nullptr, false).is_object() ? EventCheck::Object
                                                                      : EventCheck::NotObject;
}

std::optional<std::string> last_used_agent(std::string_view live_ids) {
    if (text::json_depth(live_ids) > text::MAX_JSON_DEPTH) return std::nullopt;
    auto live = nlohmann::json::parse(live_ids, nullptr, false);
    if (!live.is_object()) return std::nullopt;
    auto last = live.find("last_used");
    if (last == live.end() || !last->is_string()) return std::nullopt;
    const auto& id = last->get_ref<const std::string&>();
    if (!tracked::is_valid_id(id)) return std::nullopt;
    return id;
}

}  // namespace qor::hook
