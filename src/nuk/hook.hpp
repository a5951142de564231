// What nuk reads and writes of the host's files: the hook event, the list of
// live agents, the assistant's settings. Pure functions over the bytes, so
// they can be tested and fuzzed.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::hook {

inline constexpr std::size_t MAX_EVENT_BYTES = std::size_t{1024} * 1024;

enum class EventCheck { Object, TooLarge, NotObject };

// An event must be a JSON object of at most MAX_EVENT_BYTES.
EventCheck check_event(std::string_view bytes);

// The "last_used" agent of LIVE_AGENT_IDS.json, when it is a valid id.
std::optional<std::string> last_used_agent(std::string_view live_ids);

// A file's new text, and whether it differs from the old.
struct Edited {
    std::string text;
    bool changed = false;
};

// LIVE_AGENT_IDS.json (empty text: a file not there yet) with "last_used"
// set to `agent`, every other member kept; an error text when it is no JSON
// object.
std::expected<Edited, std::string> with_last_used(std::string_view live_ids, const std::string& agent);
// The same without "last_used" when it names `agent` (an agent removed).
std::expected<Edited, std::string> without_last_used(std::string_view live_ids, const std::string& agent);

// The command the host runs on each prompt: nuk's path, quoted for the
// shell when it needs it, then "hook-prompt".
std::string prompt_hook_command(std::string_view nuk_path);

// Whether a command of the settings is nuk's prompt hook, wherever nuk is.
bool is_prompt_hook(std::string_view command);

// The commands of nuk's prompt hooks in the assistant's settings, in order;
// an error text when the settings are no JSON object.
std::expected<std::vector<std::string>, std::string> prompt_hooks_in(std::string_view settings);

// The assistant's settings (empty text: a file not there yet) with
// `command` as its one prompt-submit hook of nuk's, every other member and
// hook kept in its place; an error text saying what is not as the host
// reads it.
std::expected<Edited, std::string> with_prompt_hook(std::string_view settings, const std::string& command);

// The settings without nuk's prompt-submit hooks; groups and lists left
// empty by that go too.
std::expected<Edited, std::string> without_prompt_hook(std::string_view settings);

}  // namespace qor::hook
