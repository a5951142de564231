#include "hook.hpp"

#include <algorithm>
#include <cctype>
#include <vector>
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

// Where a top-level member of a JSON object's text stands: its key's first
// byte and its value's bytes.
struct Member {
    std::string key;
    std::size_t key_begin = 0;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at])) ++at;
    return at;
}

// Past the string that starts at `at` (its opening quote).
std::size_t string_end(std::string_view text, std::size_t at) {
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
    }
    return std::min(at + 1, text.size());
}

// Past the value that starts at `at`.
std::size_t value_end(std::string_view text, std::size_t at) {
    if (at >= text.size()) return at;
    if (text[at] == '"') return string_end(text, at);
    if (text[at] != '{' && text[at] != '[') {
        while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
        return at;
    }
    std::size_t depth = 0;
    while (at < text.size()) {
        char c = text[at];
        if (c == '"') {
            at = string_end(text, at);
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return at + 1;
        ++at;
    }
    return at;
}

// The top-level members of TEXT, which the JSON parser has read as an
// object: only the bytes between them are walked here, never judged.
std::vector<Member> members_of(std::string_view text) {
    std::vector<Member> members;
    std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    at = skip_space(text, at) + 1;  // past "{"
    while (true) {
        at = skip_space(text, at);
        if (at >= text.size() || text[at] != '"') return members;
        Member member;
        member.key_begin = at;
        at = string_end(text, at);
        member.key = ordered::parse(text.substr(member.key_begin, at - member.key_begin)).get<std::string>();
        at = skip_space(text, skip_space(text, at) + 1);  // past ":"
        member.value_begin = at;
        member.value_end = at = value_end(text, at);
        members.push_back(std::move(member));
        at = skip_space(text, at);
        if (at < text.size() && text[at] == ',') ++at;
    }
}

// The file's unit of indentation: the blanks before its first member on
// that member's line; nullopt for a file whose first member shares its line
// with the opening brace (on one line, or after blank lines).
std::optional<std::string> indent_unit(std::string_view text, const Member& first) {
    auto line = text.rfind('\n', first.key_begin);
    if (line == std::string_view::npos) return std::nullopt;
    std::string_view unit = text.substr(line + 1, first.key_begin - line - 1);
    if (!std::all_of(unit.begin(), unit.end(), is_space)) return std::nullopt;
    return std::string(unit);
}

// VALUE as the file would hold it as a top-level member: in its unit of
// indentation, one level in.
std::string member_text(const ordered& value, const std::optional<std::string>& unit) {
    auto dump = [&](int indent, char fill) {
        return value.dump(indent, fill, false, nlohmann::detail::error_handler_t::replace);
    };
    if (!unit) return dump(-1, ' ');
    bool even = !unit->empty() && unit->find_first_not_of(unit->front()) == std::string::npos &&
                (unit->front() == ' ' || unit->front() == '\t');
    std::string text = even ? dump(static_cast<int>(unit->size()), unit->front()) : dump(2, ' ');
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out += even ? *unit : std::string(2, ' ');
    }
    return out;
}

// TEXT with the top-level member KEY set to VALUE: every other byte of the
// file kept (its members, their numbers however large, its indentation);
// the member's value replaced where it stands, or the member added last.
std::string with_member(std::string_view text, const std::string& key, const ordered& value) {
    auto members = members_of(text);
    if (members.empty()) {
        ordered fresh = ordered::object();
        fresh[key] = value;
        return fresh.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
    }
    auto unit = indent_unit(text, members.front());
    std::string replacement = member_text(value, unit);
    std::string out(text);
    bool found = false;
    // From the last member back, so that earlier places stay where they are;
    // a key given twice gets the value twice.
    for (auto member = members.rbegin(); member != members.rend(); ++member) {
        if (member->key != key) continue;
        out.replace(member->value_begin, member->value_end - member->value_begin, replacement);
        found = true;
    }
    if (found) return out;
    std::string added = ",";
    added += unit ? "\n" + *unit : std::string(" ");
    added += ordered(key).dump() + (unit ? ": " : ":") + replacement;
    out.insert(members.back().value_end, added);
    return out;
}

// TEXT without the top-level member KEY, every other byte kept.
std::string without_member(std::string_view text, const std::string& key) {
    auto members = members_of(text);
    std::string out(text);
    for (std::size_t i = members.size(); i-- > 0;) {
        if (members[i].key != key) continue;
        // With the separator before it, or after it when it is the first.
        std::size_t begin = i > 0 ? members[i - 1].value_end : members[i].key_begin;
        std::size_t end = i > 0 || members.size() == 1 ? members[i].value_end : members[i + 1].key_begin;
        out.erase(begin, end - begin);
    }
    return out;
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

namespace {

constexpr std::string_view kLastUsed = "last_used";
constexpr std::string_view kLastUsedRoot = "last_used_data_root";
constexpr std::string_view kByRoot = "last_used_by_data_root";

bool is_agent(const ordered& value) {
    return value.is_string() && tracked::is_valid_id(value.get_ref<const std::string&>());
}

// What the file records of the agents used last, by data root.
struct Records {
    std::optional<std::string> last;   // "last_used", when it is a valid id
    std::optional<std::string> owner;  // its data root; nullopt when the file names it in no text
    ordered others = ordered::object();
};

Records records_of(const ordered& live, const DataRoots& roots) {
    Records records;
    if (auto last = live.find(kLastUsed); last != live.end() && is_agent(*last)) records.last = last->get<std::string>();
    auto owner = live.find(kLastUsedRoot);
    if (owner == live.end()) {
        records.owner = roots.default_root;
    } else if (owner->is_string()) {
        records.owner = owner->get<std::string>();
    }
    if (auto others = live.find(kByRoot); others != live.end() && others->is_object()) records.others = *others;
    return records;
}

bool owned_by_ours(const Records& records, const DataRoots& roots) {
    return records.last && records.owner && roots.same(*records.owner, roots.ours);
}

// TEXT with the member KEY set to VALUE, or without it for nullopt; `changed`
// when that differs from what `before` (TEXT's object) holds.
void set_member(std::string& text, const ordered& before, std::string_view key, const std::optional<ordered>& value,
                bool& changed) {
    auto now = before.find(key);
    if (value) {
        if (now != before.end() && *now == *value) return;
        text = with_member(text, std::string(key), *value);
    } else {
        if (now == before.end()) return;
        text = without_member(text, std::string(key));
    }
    changed = true;
}

}  // namespace

std::optional<std::string> last_used_agent(std::string_view live_ids, const DataRoots& roots) {
    if (text::json_depth(live_ids) > text::MAX_JSON_DEPTH) return std::nullopt;
    auto live = ordered::parse(live_ids, nullptr, false);
    if (!live.is_object()) return std::nullopt;
    Records records = records_of(live, roots);
    if (owned_by_ours(records, roots)) return records.last;
    for (const auto& other : records.others.items()) {
        if (is_agent(other.value()) && roots.same(other.key(), roots.ours)) return other.value().get<std::string>();
    }
    return std::nullopt;
}

std::expected<Edited, std::string> with_last_used(std::string_view live_ids, const std::string& agent,
                                                  const DataRoots& roots) {
    auto live = object_of(live_ids);
    if (!live) return std::unexpected(live.error());
    Records records = records_of(*live, roots);
    bool ours_default = roots.same(roots.ours, roots.default_root);
    bool owned = owned_by_ours(records, roots);
    // The other data roots' agents, without ours and those of roots gone.
    ordered others = ordered::object();
    for (const auto& other : records.others.items()) {
        if (is_agent(other.value()) && !roots.same(other.key(), roots.ours) && roots.exists(other.key())) {
            others[other.key()] = other.value();
        }
    }
    bool takes_last = !records.last || owned || ours_default;
    std::optional<ordered> root;
    if (takes_last) {
        // The agent it replaces stays its own data root's.
        if (records.last && !owned && records.owner && !records.owner->empty()) others[*records.owner] = *records.last;
        if (!ours_default) root = roots.ours;
    } else {
        others[roots.ours] = agent;
        if (auto named = live->find(kLastUsedRoot); named != live->end()) root = *named;
    }
    std::optional<ordered> by_root = others.empty() ? std::nullopt : std::optional<ordered>(others);
    if (text::trim(live_ids).empty()) {
        // A new file on one line, as the host writes it.
        ordered fresh = {{"ids", ordered::array()}, {std::string(kLastUsed), agent}};
        if (root) fresh[std::string(kLastUsedRoot)] = *root;
        if (by_root) fresh[std::string(kByRoot)] = *by_root;
        return Edited{fresh.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace), true};
    }
    std::string text(live_ids);
    bool changed = false;
    if (takes_last) set_member(text, *live, kLastUsed, ordered(agent), changed);
    set_member(text, *live, kLastUsedRoot, root, changed);
    set_member(text, *live, kByRoot, by_root, changed);
    return Edited{changed ? std::move(text) : std::string(live_ids), changed};
}

std::expected<Edited, std::string> without_last_used(std::string_view live_ids, const std::string& agent,
                                                     const DataRoots& roots) {
    auto live = object_of(live_ids);
    if (!live) return std::unexpected(live.error());
    Records records = records_of(*live, roots);
    std::string text(live_ids);
    bool changed = false;
    if (owned_by_ours(records, roots) && records.last == agent) {
        set_member(text, *live, kLastUsed, std::nullopt, changed);
        set_member(text, *live, kLastUsedRoot, std::nullopt, changed);
    }
    ordered others = ordered::object();
    for (const auto& other : records.others.items()) {
        if (!(other.value() == agent && roots.same(other.key(), roots.ours))) others[other.key()] = other.value();
    }
    if (others.size() != records.others.size()) {
        set_member(text, *live, kByRoot, others.empty() ? std::nullopt : std::optional<ordered>(others), changed);
    }
    return Edited{changed ? std::move(text) : std::string(live_ids), changed};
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

std::expected<std::vector<std::string>, std::string> prompt_hooks_in(std::string_view settings) {
    auto root = object_of(settings);
    if (!root) return std::unexpected(root.error());
    std::vector<std::string> found;
    auto hooks = root->find("hooks");
    if (hooks == root->end() || !hooks->is_object()) return found;
    auto groups = hooks->find(std::string(kPromptEvent));
    if (groups == hooks->end() || !groups->is_array()) return found;
    for (const auto& group : *groups) {
        if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
        for (const auto& hook : group["hooks"]) {
            if (is_prompt_hook_entry(hook)) found.push_back(hook["command"].get<std::string>());
        }
    }
    return found;
}

std::expected<Edited, std::string> with_prompt_hook(std::string_view settings, const std::string& command) {
    auto root = object_of(settings);
    if (!root) return std::unexpected(root.error());
    const ordered before = *root;
    bool fresh = text::trim(settings).empty();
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
    if (*root == before) return Edited{std::string(settings), false};
    if (fresh) return Edited{root->dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n", true};
    return Edited{with_member(settings, "hooks", (*root)["hooks"]), true};
}

std::expected<Edited, std::string> without_prompt_hook(std::string_view settings) {
    auto root = object_of(settings);
    if (!root) return std::unexpected(root.error());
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
    return Edited{with_member(settings, "hooks", *hooks), true};
}

}  // namespace qor::hook
