// The data root, the names of everything below it, atomic writes, and the
// sync settings record kept in settings.json.
//
// Every path is resolved afresh from the environment on each call; nothing is
// cached. Computing a path below the data root creates the data root (and
// psyches/tracked or nukery for the paths below them) when missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#pragma GCC visibility push(default)
namespace qor::nukery {

namespace fs = std::filesystem;

// A data-root failure the process cannot go on from; what() is the whole
// message, e.g. "Failed to create QOR_HOME directory: Permission denied".
class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class WorktreeKind { Agent = 0, Project = 1 };

fs::path qor_home();
fs::path default_qor_home();
fs::path nukery_dir();
fs::path tracked_dir();
fs::path seed_repo_dir();
fs::path agent_worktree_dir(std::string_view agent_id);
fs::path project_worktree_dir(std::string_view name);
fs::path worktree_dir(WorktreeKind kind, std::string_view name);
std::string_view kind_dir_name(WorktreeKind kind);
std::string worktree_branch(WorktreeKind kind, std::string_view name);
fs::path agent_info_path(std::string_view agent_id);
fs::path legacy_agent_dir(std::string_view agent_id);
fs::path legacy_agent_info_path(std::string_view agent_id);
fs::path settings_path();

// The first of the tool's own places below the data root that is a symbolic
// link, named in one sentence: psyches, psyches/tracked and in it agents,
// projects, .locks, seed (and its nuk-sync), .scratch and .aside; nukery. Nothing is followed
// out of the data root: every command refuses to work through such a link.
// Looked at from the data root down with nothing created below it, so a
// link is found before anything is made or changed through it. nullopt
// when there is none.
std::optional<std::string> linked_place_problem();

// The text by which messages show a path: lossy UTF-8, "\" turned into "/",
// without the "//?/" verbatim prefix.
std::string display_path(const fs::path& path);

// The path as UTF-8 text, byte for byte, for a record that names it (a
// JSON string); nullopt when its name is no Unicode text.
std::optional<std::string> path_utf8(const fs::path& path);

// An entry exists at path (links followed); an error reading it counts as
// absence.
bool path_exists(const fs::path& path);

// Files the tool reads are small records; a larger one is refused.
inline constexpr std::size_t MAX_RECORD_BYTES = std::size_t{4} << 20;

// The whole content of a regular file of at most `cap` bytes. Anything else
// is refused at once, without blocking: a FIFO, a device or a directory
// (invalid_argument), a larger file (file_too_large).
std::expected<std::string, std::error_code> read_whole_file(const fs::path& path,
                                                            std::size_t cap = MAX_RECORD_BYTES);

// Replaces the whole file through a new, uniquely named sibling and a
// rename, so a reader sees the old or the new content, never a mix. The
// sibling is created exclusively: a file or a link already at its name is
// never written to or through. A link at target is replaced, not followed.
// On failure the temporary file is removed and the target left as it was.
// A new file is readable by its owner alone; a file already there keeps its
// mode and owner (as far as this process may give them).
std::expected<void, std::error_code> write_atomic(const fs::path& target, std::string_view bytes);
// The same for a file that is not the tool's own (the assistant's
// settings): nothing beside it is touched.
std::expected<void, std::error_code> write_replacing(const fs::path& target, std::string_view bytes);

enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

std::string_view sync_state_text(SyncState state);
std::optional<SyncState> parse_sync_state(std::string_view text);

struct SyncSettings {
    SyncState state = SyncState::Unset;
    std::optional<std::string> remote_url;
    std::optional<std::string> last_prompted_ts;
    std::optional<std::string> remind_after_ts;
    std::optional<std::string> acked_ts;
    std::uint32_t consecutive_failures = 0;
    std::uint32_t recovered_aborts = 0;
    std::optional<std::string> last_failure_ts;
    std::optional<std::string> last_failure_reason;
    std::optional<std::string> next_retry_after_ts;

    bool operator==(const SyncSettings&) const = default;
};

// The record from the member "sync" of settings.json; the default record on
// any problem (missing or unreadable file, invalid JSON, any invalid field).
// Never writes.
SyncSettings load_sync_settings();

// What keeps settings.json from being read as written, in one sentence that
// names the file, the value and what was expected: unreadable, not JSON, a
// state the tool does not know, a field of the wrong kind. nullopt when the
// file is absent or fine. (load_sync_settings reads all of these as the
// default record.)
std::optional<std::string> sync_settings_problem();

// Merges the record into settings.json as its member "sync", keeping every
// other member and the member order. A settings.json that exists but cannot
// be read (not a regular file, too large, no permission) is left alone and
// its error returned. The new file replaces the old one by a
// rename, so a failed save leaves the old file as it was and a reader never
// sees a partial file. A symbolic link at settings.json stays a link: the
// file it points to is replaced.
std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings);

// The record that settings.json with this content holds (load without I/O).
SyncSettings parse_sync_settings(std::string_view content);

// The new content of settings.json: content (nullopt for a missing or
// unreadable file) with its member "sync" set to the record.
std::expected<std::string, std::error_code> merge_sync_settings(
    const std::optional<std::string>& content, const SyncSettings& settings);

// The record as the JSON object that settings.json holds, pretty-printed.
std::string render_sync_settings(const SyncSettings& settings);

}  // namespace qor::nukery
#pragma GCC visibility pop
