#include "hook.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include <qor/text.hpp>
#include <qor/tracked/error.hpp>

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

namespace {

using ordered = nlohmann::ordered_json;

constexpr std::string_view kPromptEvent = "UserPromptSubmit";

// The file's JSON object; an empty text is an empty object.
std::expected<ordered, std::string> object_of(std::string_view text) {
    if (text::trim(text).empty()) return ordered::object();
    if (text::json_depth(text) > text::MAX_JSON_DEPTH) return std::unexpected("it is nested too deeply to be read");
    auto parsed = ordered::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::unexpected("it is not valid JSON");
    if (!parsed.is_object()) return std::unexpected("it is JSON, but not an object");
    return parsed;
}

// The new text when the value changed; the file's own text (its layout
// kept) when it did not.
Edited edited(const ordered& value, const ordered& before, std::string_view text) {
    if (value == before) return {std::string(text), false};
    return {value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n", true};
}

// The prompt-submit hook groups of the settings, created when absent.
std::expected<ordered*, std::string> prompt_groups(ordered& settings) {
    auto& hooks = settings["hooks"];
    if (hooks.is_null()) hooks = ordered::object();
    if (!hooks.is_object()) return std::unexpected("its \"hooks\" member is not an object");
    auto& groups = hooks[std::string(kPromptEvent)];
    if (groups.is_null()) groups = ordered::array();
    if (!groups.is_array()) return std::unexpected("its \"hooks\".\"" + std::string(kPromptEvent) + "\" member is not a list");
    return &groups;
}

bool is_prompt_hook_entry(const ordered& hook) {
    if (!hook.is_object()) return false;
    auto command = hook.find("command");
    return command != hook.end() && command->is_string() && is_prompt_hook(command->get_ref<const std::string&>());
}

}  // namespace

std::expected<Edited, std::string> with_last_used(std::string_view live_ids, const std::string& agent) {
    auto live = object_of(live_ids);
    if (!live) return std::unexpected(live.error());
    auto last = live->find("last_used");
    if (last != live->end() && *last == agent) return Edited{std::string(live_ids), false};
    if (live->empty()) (*live)["ids"] = ordered::array();
    (*live)["last_used"] = agent;
    // One line, as the host writes it.
    return Edited{live->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace), true};
}

std::expected<Edited, std::string> without_last_used(std::string_view live_ids, const std::string& agent) {
    auto live = object_of(live_ids);
    if (!live) return std::unexpected(live.error());
    auto last = live->find("last_used");
    if (last == live->end() || *last != agent) return Edited{std::string(live_ids), false};
    live->erase(last);
    return Edited{live->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace), true};
}

std::string prompt_hook_command(std::string_view nuk_path) {
    std::string path(nuk_path);
    // A backslash separates directories on Windows; a POSIX shell would take
    // it for an escape.
#ifdef _WIN32
    constexpr std::string_view kPlain = "/._-+:\\";
#else
    constexpr std::string_view kPlain = "/._-+:";
#endif
    bool plain = std::all_of(path.begin(), path.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || kPlain.find(c) != std::string_view::npos;
    });
    if (plain) return path + " hook-prompt";
#ifdef _WIN32
    return "\"" + path + "\" hook-prompt";
#else
    std::string quoted = "'";
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "' hook-prompt";
#endif
}

bool is_prompt_hook(std::string_view command) {
    command = text::trim(command);
    constexpr std::string_view kVerb = " hook-prompt";
    if (!command.ends_with(kVerb)) return false;
    std::string_view program = text::trim(command.substr(0, command.size() - kVerb.size()));
    if (program.size() >= 2 && (program.front() == '\'' || program.front() == '"') && program.back() == program.front()) {
        program = program.substr(1, program.size() - 2);
    }
    auto slash = program.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
    return name == "nuk" || name == "nuk.exe";
}

std::expected<Edited, std::string> with_prompt_hook(std::string_view settings, const std::string& command) {
    auto root = object_of(settings);
    if (!root) return std::unexpected(root.error());
    const ordered before = *root;
    auto groups = prompt_groups(*root);
    if (!groups) return std::unexpected(groups.error());
    // nuk's own entry is updated where it stands (nuk may have moved); any
    // second one goes, with its group when that is left empty.
    bool placed = false;
    for (auto group = (*groups)->begin(); group != (*groups)->end();) {
        if (!group->is_object() || !group->contains("hooks") || !(*group)["hooks"].is_array()) {
            ++group;
            continue;
        }
        auto& hooks = (*group)["hooks"];
        bool erased = false;
        for (auto it = hooks.begin(); it != hooks.end();) {
            if (!is_prompt_hook_entry(*it)) {
                ++it;
            } else if (!placed) {
                (*it)["command"] = command;
                placed = true;
                ++it;
            } else {
                it = hooks.erase(it);
                erased = true;
            }
        }
        group = erased && hooks.empty() ? (*groups)->erase(group) : group + 1;
    }
    if (!placed) {
        (*groups)->push_back({{"hooks", ordered::array({{{"type", "command"}, {"command", command}}})}});
    }
    return edited(*root, before, settings);
}

std::expected<Edited, std::string> without_prompt_hook(std::string_view settings) {
    auto root = object_of(settings);
    if (!root) return std::unexpected(root.error());
    const ordered before = *root;
    auto hooks = root->find("hooks");
    if (hooks == root->end() || !hooks->is_object()) return Edited{std::string(settings), false};
    auto groups = hooks->find(std::string(kPromptEvent));
    if (groups == hooks->end() || !groups->is_array()) return Edited{std::string(settings), false};
    bool removed = false;
    for (auto group = groups->begin(); group != groups->end();) {
        if (group->is_object() && group->contains("hooks") && (*group)["hooks"].is_array()) {
            auto& list = (*group)["hooks"];
            auto before = list.size();
            list.erase(std::remove_if(list.begin(), list.end(), is_prompt_hook_entry), list.end());
            if (list.size() != before) {
                removed = true;
                if (list.empty()) {
                    group = groups->erase(group);
                    continue;
                }
            }
        }
        ++group;
    }
    if (!removed) return Edited{std::string(settings), false};
    if (groups->empty()) hooks->erase(std::string(kPromptEvent));
    return edited(*root, before, settings);
}

}  // namespace qor::hook
