#include <qor/nukery.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include <qor/text.hpp>
#include "platform.hpp"
#include "json_error.hpp"

namespace qor::nukery {
namespace {

using json = nlohmann::ordered_json;

// A variable that names a directory, whatever its bytes: a path need not be
// text, and one that is not must never be replaced by another.
std::optional<fs::path> env_path(const char* name) { return platform::get_env_path(name); }

// The reason given when a required variable is missing.
constexpr std::string_view kNotPresent = "environment variable not found";

// The data root's directories this process has found or made. Every path
// below the root is built from them, often thousands of times in one sync:
// each is looked for once.
class KnownDirs {
public:
    bool contains(const fs::path& dir) const {
        std::lock_guard lock(mutex_);
        return dirs_.contains(dir.native());
    }
    void add(const fs::path& dir) {
        std::lock_guard lock(mutex_);
        dirs_.insert(dir.native());
    }

private:
    mutable std::mutex mutex_;
    std::set<fs::path::string_type, std::less<>> dirs_;
};

KnownDirs& known_dirs() {
    static KnownDirs dirs;
    return dirs;
}

// Creates dir with its parents when it does not exist; an existing entry of
// any type is accepted as it is. A new data root is its owner's alone: it
// holds the remote's URL as given, and every agent's memory.
fs::path ensure_dir(fs::path dir, std::string_view fatal_message, bool owner_only = false) {
    if (known_dirs().contains(dir)) return dir;
    if (!path_exists(dir)) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw FatalError(std::string(fatal_message) + ": " + ec.message());
        if (owner_only) fs::permissions(dir, fs::perms::owner_all, ec);
    }
    known_dirs().add(dir);
    return dir;
}

// The text of settings.json as a JSON value, or nothing when it is not
// UTF-8 or does not parse.
std::optional<json> parse_settings_document(std::string_view content) {
    if (!text::valid_utf8(content) || text::json_depth(content) > text::MAX_JSON_DEPTH) return std::nullopt;
    json document = json::parse(content, nullptr, false);
    if (document.is_discarded()) return std::nullopt;
    return document;
}

json optional_text(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

json to_json(const SyncSettings& s) {
    json j = json::object();
    j["state"] = sync_state_text(s.state);
    j["remote_url"] = optional_text(s.remote_url);
    j["last_prompted_ts"] = optional_text(s.last_prompted_ts);
    j["remind_after_ts"] = optional_text(s.remind_after_ts);
    j["acked_ts"] = optional_text(s.acked_ts);
    j["consecutive_failures"] = s.consecutive_failures;
    j["recovered_aborts"] = s.recovered_aborts;
    j["last_failure_ts"] = optional_text(s.last_failure_ts);
    j["last_failure_reason"] = optional_text(s.last_failure_reason);
    j["next_retry_after_ts"] = optional_text(s.next_retry_after_ts);
    return j;
}

// Reads one member into its field; the problem when the value has the wrong kind.
std::optional<std::string> read_optional_text(const json& object, const char* key,
                                              std::optional<std::string>& field) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::string("sync.") + key + " is " + it->dump() + "; expected a string or null";
    field = it->get<std::string>();
    return std::nullopt;
}

std::optional<std::string> read_counter(const json& object, const char* key, std::uint32_t& field) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        field = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        return std::nullopt;
    }
    // "-0" parses as a signed zero; every other signed value is negative.
    if (it->is_number_integer() && it->get<std::int64_t>() == 0) {
        field = 0;
        return std::nullopt;
    }
    return std::string("sync.") + key + " is " + it->dump() + "; expected a whole number from 0 to 4294967295";
}

// The record, or what is wrong with it.
std::expected<SyncSettings, std::string> from_json(const json& j) {
    if (!j.is_object()) return std::unexpected("\"sync\" is " + j.dump() + "; expected an object");
    SyncSettings s;
    if (auto it = j.find("state"); it != j.end()) {
        auto state = it->is_string() ? parse_sync_state(it->get_ref<const std::string&>()) : std::nullopt;
        if (!state) {
            return std::unexpected("sync.state is " + it->dump() +
                                   "; expected one of \"unset\", \"enabled\", \"declined\", \"remind-later\", "
                                   "\"failing\"");
        }
        s.state = *state;
    }
    for (auto problem : {read_optional_text(j, "remote_url", s.remote_url),
                         read_optional_text(j, "last_prompted_ts", s.last_prompted_ts),
                         read_optional_text(j, "remind_after_ts", s.remind_after_ts),
                         read_optional_text(j, "acked_ts", s.acked_ts),
                         read_counter(j, "consecutive_failures", s.consecutive_failures),
                         read_counter(j, "recovered_aborts", s.recovered_aborts),
                         read_optional_text(j, "last_failure_ts", s.last_failure_ts),
                         read_optional_text(j, "last_failure_reason", s.last_failure_reason),
                         read_optional_text(j, "next_retry_after_ts", s.next_retry_after_ts)}) {
        if (problem) return std::unexpected(*problem);
    }
    return s;
}

// Writes bytes to a new, uniquely named sibling of target ("<name>.<pid>.<n>.tmp",
// created exclusively: never a file that was there, never through a link)
// and renames it over target. The temporary file is removed again on every
// failure. A new file is its owner's alone (records hold URLs as given); one
// already there keeps its mode and owner.
//
// The bytes reach the device before the rename and the rename before the
// return: after a power cut the target holds the old bytes or the new, never
// an empty or partial file (which a rename of unflushed bytes can leave),
// and a record said to be written stays written.
std::expected<void, std::error_code> replace_through_sibling(const fs::path& target, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    fs::path temp;
    std::error_code ec = std::make_error_code(std::errc::file_exists);
    for (int attempt = 0; attempt < 100 && ec == std::errc::file_exists; ++attempt) {
        temp = target;
        if (!target.has_filename()) temp /= "epoch";
        temp += "." + std::to_string(platform::process_id()) + "." + std::to_string(counter++) + ".tmp";
        ec = platform::write_file(temp, bytes, platform::Create::Private, platform::Flush::Yes);
    }
    if (ec == std::errc::file_exists) return std::unexpected(ec);
    if (!ec) {
        platform::copy_ownership(target, temp);
        ec = platform::replace_file(temp, target);
    }
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        // A full disk has no room for the new file: the record is written
        // over the old one, in the room it has, so that it still tells.
        if (ec == std::errc::no_space_on_device && !platform::overwrite_in_place(target, bytes)) return {};
        return std::unexpected(ec);
    }
    fs::path dir = target.parent_path();
    if (auto flushed = platform::flush_directory(dir.empty() ? fs::path(".") : dir)) return std::unexpected(flushed);
    return {};
}

// Where a chain of symbolic links ends, whether that file exists or not.
std::expected<fs::path, std::error_code> link_target(fs::path path) {
    constexpr int kMaxLinks = 40;
    for (int hops = 0; hops < kMaxLinks; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        fs::path next = fs::read_symlink(path, ec);
        if (ec) return std::unexpected(ec);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

}  // namespace

std::optional<std::string> path_utf8(const fs::path& path) { return platform::path_utf8(path); }

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
}

fs::path qor_home() {
    if (auto explicit_home = env_path("QOR_HOME"); explicit_home && !explicit_home->empty()) {
        return ensure_dir(*explicit_home, "Failed to create QOR_HOME directory", true);
    }
    return ensure_dir(default_qor_home(), "Failed to create qor home directory", true);
}

fs::path default_qor_home() {
    if constexpr (platform::kWindows) {
        if (auto local = env_path("LOCALAPPDATA"); local && !local->empty()) {
            return *local / "qor";
        }
        auto profile = env_path("USERPROFILE");
        if (!profile) {
            throw FatalError(std::string("LOCALAPPDATA or USERPROFILE must be set on Windows: ") +
                             std::string(kNotPresent));
        }
        return *profile / "AppData" / "Local" / "qor";
    } else {
        if (auto xdg = env_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) {
            return *xdg / "qor";
        }
        if (auto home = env_path("HOME"); home && !home->empty()) {
            return *home / ".local" / "share" / "qor";
        }
        throw FatalError(std::string("XDG_DATA_HOME or HOME must be set: ") + std::string(kNotPresent));
    }
}

fs::path nukery_dir() { return ensure_dir(qor_home() / "nukery", "Failed to create nukery directory"); }

fs::path tracked_dir() {
    return ensure_dir(qor_home() / "psyches" / "tracked", "Failed to create psyche directory");
}

std::optional<std::string> linked_place_problem() {
    fs::path root = qor_home();
    fs::path tracked = root / "psyches" / "tracked";
    for (const fs::path& place :
         {root / "psyches", tracked, tracked / "agents", tracked / "projects", tracked / ".locks", tracked / "seed",
          tracked / "seed" / "nuk-sync", tracked / ".scratch", tracked / ".aside", root / "nukery"}) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(place, ec))) {
            return display_path(place) + " is a symbolic link; nuk keeps its data in directories of its own "
                                         "and follows no link out of " + display_path(root);
        }
    }
    return std::nullopt;
}

fs::path seed_repo_dir() { return tracked_dir() / "seed"; }

fs::path agent_worktree_dir(std::string_view agent_id) {
    return worktree_dir(WorktreeKind::Agent, agent_id);
}

fs::path project_worktree_dir(std::string_view name) {
    return worktree_dir(WorktreeKind::Project, name);
}

fs::path worktree_dir(WorktreeKind kind, std::string_view name) {
    return tracked_dir() / kind_dir_name(kind) / name;
}

std::string_view kind_dir_name(WorktreeKind kind) {
    return kind == WorktreeKind::Agent ? "agents" : "projects";
}

std::string worktree_branch(WorktreeKind kind, std::string_view name) {
    return (kind == WorktreeKind::Agent ? "a-" : "p-") + std::string(name);
}

fs::path agent_info_path(std::string_view agent_id) {
    return agent_worktree_dir(agent_id) / "info.json";
}

fs::path legacy_agent_dir(std::string_view agent_id) { return nukery_dir() / agent_id; }

fs::path legacy_agent_info_path(std::string_view agent_id) {
    return legacy_agent_dir(agent_id) / "info.json";
}

fs::path settings_path() { return qor_home() / "settings.json"; }

std::string display_path(const fs::path& path) {
    std::string shown = platform::path_text(path);
    for (char& c : shown) {
        if (c == '\\') c = '/';
    }
    if (shown.starts_with("//?/")) shown.erase(0, 4);
    return shown;
}

std::expected<std::string, std::error_code> read_whole_file(const fs::path& path, std::size_t cap) {
    return platform::read_regular_file(path, cap);
}

std::expected<void, std::error_code> write_atomic(const fs::path& target, std::string_view bytes) {
    // Older versions wrote through the fixed name "<name>.tmp"; what they
    // left there goes (a link itself, never what it points to).
    fs::path leftover = target;
    if (target.has_filename()) {
        leftover += ".tmp";
    } else {
        leftover /= "epoch.tmp";
    }
    std::error_code ignored;
    fs::remove(leftover, ignored);
    return replace_through_sibling(target, bytes);
}

std::expected<void, std::error_code> write_replacing(const fs::path& target, std::string_view bytes) {
    return replace_through_sibling(target, bytes);
}

std::string_view sync_state_text(SyncState state) {
    switch (state) {
        case SyncState::Unset: return "unset";
        case SyncState::Enabled: return "enabled";
        case SyncState::Declined: return "declined";
        case SyncState::RemindLater: return "remind-later";
        case SyncState::Failing: return "failing";
    }
    return "unset";
}

std::optional<SyncState> parse_sync_state(std::string_view text) {
    for (auto state : {SyncState::Unset, SyncState::Enabled, SyncState::Declined,
                       SyncState::RemindLater, SyncState::Failing}) {
        if (sync_state_text(state) == text) return state;
    }
    return std::nullopt;
}

SyncSettings parse_sync_settings(std::string_view content) {
    auto document = parse_settings_document(content);
    if (!document || !document->is_object()) return {};
    auto member = document->find("sync");
    if (member == document->end()) return {};
    return from_json(*member).value_or(SyncSettings{});
}

std::optional<std::string> sync_settings_problem() {
    fs::path path = settings_path();
    std::string shown = display_path(path);
    auto content = read_whole_file(path);
    if (!content) {
        if (content.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        return shown + " cannot be read (" + content.error().message() +
               "); expected a regular file of at most 4 MiB";
    }
    if (content->empty()) {
        return shown + " is empty (as a power cut leaves a file whose bytes had not reached the disk); expected a "
                       "JSON object";
    }
    if (!text::valid_utf8(*content)) return shown + " is not UTF-8 text; expected a JSON object";
    if (text::json_depth(*content) > text::MAX_JSON_DEPTH) {
        return shown + " nests deeper than " + std::to_string(text::MAX_JSON_DEPTH) + " levels; expected a JSON object";
    }
    json document;
    try {
        document = json::parse(*content);
    } catch (const json::exception& e) {
        // A number no double holds (1e400) is out_of_range, not a parse_error.
        return shown + " is not valid JSON (" + detail::json_error(*content, e) + "); expected a JSON object";
    }
    if (!document.is_object()) return shown + " holds " + std::string(document.type_name()) + "; expected a JSON object";
    auto member = document.find("sync");
    if (member == document.end()) return std::nullopt;
    auto record = from_json(*member);
    if (!record) return shown + ": " + record.error();
    return std::nullopt;
}

SyncSettings load_sync_settings() {
    auto content = read_whole_file(settings_path());
    if (!content) return {};
    return parse_sync_settings(*content);
}

std::expected<std::string, std::error_code> merge_sync_settings(
    const std::optional<std::string>& content, const SyncSettings& settings) {
    std::optional<json> document;
    if (content) document = parse_settings_document(*content);
    if (!document || !document->is_object()) document = json::object();
    (*document)["sync"] = to_json(settings);
    try {
        return document->dump(2);
    } catch (const json::exception&) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
}

std::string render_sync_settings(const SyncSettings& settings) { return to_json(settings).dump(2); }

std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings) {
    fs::path path = settings_path();
    auto content = read_whole_file(path);
    // A file that is there but cannot be read is never replaced: it may
    // hold more than the sync record.
    if (!content && content.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(content.error());
    }
    auto rendered = merge_sync_settings(content ? std::optional(*content) : std::nullopt, settings);
    if (!rendered) return std::unexpected(rendered.error());

    // The file a link points to is replaced (created, when the link
    // dangles); the link itself stays.
    auto file = link_target(path);
    if (!file) return std::unexpected(file.error());
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    return replace_through_sibling(*file, *rendered);
}

}  // namespace qor::nukery
