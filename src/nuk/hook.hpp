// What nuk reads and writes of the host's files: the hook event, the list of
// live agents, the assistant's settings. Pure functions over the bytes, so
// they can be tested and fuzzed.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::hook {

inline constexpr std::size_t MAX_EVENT_BYTES = std::size_t{1024} * 1024;

enum class EventCheck { Object, TooLarge, NotObject };

// An event must be a JSON object of at most MAX_EVENT_BYTES.
EventCheck check_event(std::string_view bytes);

// Which data root the records of LIVE_AGENT_IDS.json are for: a command run
// with another QOR_HOME (a trial) must never change what the prompt hook of
// the data root in daily use pulls for. "last_used" is the agent of the data
// root that "last_used_data_root" names, or of the default data root when the
// file names none (a file of an older nuk's, or one the host wrote); the last
// agent of every other data root is in "last_used_by_data_root", as
// {"/path/of/the/root": "ID"}. The default data root always takes
// "last_used", another only while the file has none or it is already that
// root's. Roots are named as the caller names them (absolute paths).
struct DataRoots {
    std::string ours;          // the data root of the command
    std::string default_root;  // the one used without QOR_HOME
    // Whether two names are one data root.
    std::function<bool(std::string_view, std::string_view)> same;
    // Whether a data root is still there: the agents of those gone are forgotten.
    std::function<bool(std::string_view)> exists;
};

// The agent the prompt hook of `roots.ours` pulls for, when it is a valid id.
std::optional<std::string> last_used_agent(std::string_view live_ids, const DataRoots& roots);

// A file's new text, and whether it differs from the old.
struct Edited {
    std::string text;
    bool changed = false;
};

// LIVE_AGENT_IDS.json (empty text: a file not there yet) with `agent` as
// the agent of `roots.ours` (see DataRoots), every member that is not nuk's
// kept as it was; an error text when it is no JSON object.
std::expected<Edited, std::string> with_last_used(std::string_view live_ids, const std::string& agent,
                                                  const DataRoots& roots);
// The same without the agent of `roots.ours` when it is `agent` (an agent removed).
std::expected<Edited, std::string> without_last_used(std::string_view live_ids, const std::string& agent,
                                                     const DataRoots& roots);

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
