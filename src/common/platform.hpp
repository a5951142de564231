// The file-system, environment and console calls that differ between POSIX
// and Windows. Paths and texts cross this boundary as UTF-8; on Windows the
// implementation converts to and from the system's UTF-16.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qor::platform {

namespace fs = std::filesystem;

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// A path as UTF-8 text, in the system's own form (backslashes on Windows);
// what is not valid Unicode becomes U+FFFD.
std::string path_text(const fs::path& path);
// The same text, or nullopt when the path is not valid Unicode.
std::optional<std::string> path_utf8(const fs::path& path);

// A path as one argument of a child's command line: its bytes as they are
// on POSIX, where a path need not be text; UTF-8 on Windows, which the
// process layer hands on as UTF-16.
std::string path_argument(const fs::path& path);

// An environment variable of this process as UTF-8; nullopt when it is unset
// or not valid Unicode.
std::optional<std::string> get_env(const std::string& name);

// An environment variable that names a path, as the system holds it: bytes
// on POSIX, valid Unicode or not; UTF-16 on Windows, where a value that is
// not valid Unicode counts as unset. nullopt when unset.
std::optional<fs::path> get_env_path(const std::string& name);

// Sets (or, with nullopt, removes) a variable of this process; false when
// the system refuses the name or value.
bool set_env(const std::string& name, const std::optional<std::string>& value);

int process_id();

// The program's arguments as UTF-8 (on Windows read from the UTF-16 command
// line: main's own copy is in the ANSI code page).
std::vector<std::string> arguments(int argc, char** argv);

// Standard output and error carry the bytes written, with no "\r\n" for
// "\n": output reads the same on every platform.
void binary_standard_streams();

// The system's own name for this machine; empty when it has none.
std::string host_name();

// True when standard output is a terminal (a person watches it), not a
// pipe or a file.
bool stdout_is_terminal();

// True under an emulator of the system (Wine), where every program started
// is also a process of the emulator.
bool emulated();

// What a file is at one moment (links followed): its identity on its
// device, its size and its last modification.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool regular = false;
    std::uintmax_t size = 0;
    std::chrono::system_clock::time_point modified;
    std::chrono::system_clock::time_point changed;  // its status (the modification where there is no such time)

    bool same_file(const FileStamp& other) const {
        return device == other.device && file == other.file;
    }
};

std::optional<FileStamp> file_stamp(const fs::path& path);

// The content of a regular file of at most cap bytes. Anything else (a
// directory, a FIFO, a device) is refused with invalid_argument without
// waiting for a writer; a larger file with file_too_large.
std::expected<std::string, std::error_code> read_regular_file(const fs::path& path, std::size_t cap);

enum class Create {
    Truncate,   // a file already there is overwritten
    Exclusive,  // a file already there is an error (file_exists)
    Private,    // as Exclusive, and for its owner alone (0600 where modes exist)
};

// Whether a write waits until its bytes are on the device, where a power
// cut cannot take them (Flush::Yes), or leaves them to the system's cache.
enum class Flush { No, Yes };

// Writes bytes to path and closes it.
std::error_code write_file(const fs::path& path, std::string_view bytes, Create mode, Flush flush = Flush::No);

// Waits until the content of the regular file at path is on the device (a
// link at path is not followed: invalid_argument).
std::error_code flush_file(const fs::path& path);

// Waits until the names in the directory are on the device: a file created,
// renamed into or removed from it stays so after a power cut. Windows
// writes names through at once (MOVEFILE_WRITE_THROUGH): nothing to do there.
std::error_code flush_directory(const fs::path& dir);

// Gives `file` the permissions and owner of `model` as far as this process
// may (a save as root leaves a user's file the user's). Windows files take
// their access rules from their directory: nothing to do there.
void copy_ownership(const fs::path& model, const fs::path& file);

// Removes path with everything below it, as fs::remove_all does; on Windows
// read-only files (git's objects) go too. A link, at path or anywhere
// below it, is removed itself: nothing it points to is entered or removed.
// The count removed; a path that does not exist is no error.
std::uintmax_t remove_tree(const fs::path& path, std::error_code& ec);

// Renames `from` to `to` in one step, replacing a file at `to`.
std::error_code replace_file(const fs::path& from, const fs::path& to);

// Renames the directory `from` to `to`, replacing an empty directory there.
// A directory with entries at `to` gives directory_not_empty (or
// file_exists, as the system reports it) and stays as it is.
std::error_code rename_directory(const fs::path& from, const fs::path& to);

// Reads up to `size` bytes of standard input, waiting at most `wait`:
// the count read (0 at the end of input), or nullopt when nothing came in
// time or the input cannot be read.
std::optional<std::size_t> read_stdin(char* buffer, std::size_t size, std::chrono::milliseconds wait);

// A directory held open, for reading many small files in it: each is found
// from the directory, without walking its whole path again, and the
// directory can be listed once instead of asking for each name.
class Directory {
public:
    enum class Kind { Regular, Directory, Other, Unknown };  // Unknown: the listing does not say
    struct Entry {
        std::string name;
        Kind kind;
    };

    static std::expected<Directory, std::error_code> open(const fs::path& path);
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&&) = delete;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

    // Its entries ("." and ".." aside), in no particular order.
    std::expected<std::vector<Entry>, std::error_code> list() const;
    // What stands at `name` in it, a link not followed (Unknown: nothing,
    // or it cannot be told): for an entry the listing gave as Unknown.
    Kind kind_of(std::string_view name) const;
    // As read_regular_file, for the regular file `name` in it ("a/b" for
    // one further down): a link there is followed, or (Links::Refuse) taken
    // for something else (invalid_argument). `listed` is what the listing
    // said it is: a regular file is then read without asking again.
    enum class Links { Follow, Refuse };
    std::expected<std::string, std::error_code> read(std::string_view name, std::size_t cap,
                                                     Kind listed = Kind::Unknown, Links links = Links::Follow) const;

private:
    Directory(std::intptr_t handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
    std::intptr_t handle_;  // the descriptor (POSIX); unused on Windows, where names go by path
    fs::path path_;         // Windows's way to its names
    mutable bool listed_ = false;  // a listing moved the descriptor's position
};

// --- Files another process may be writing at any moment ---
//
// None of these follows a link at the path itself: a link there counts as
// something other than a regular file.

// What a regular file held when it was read, and the stamp of the file the
// bytes came from.
struct Snapshot {
    FileStamp stamp;
    bool executable = false;
    unsigned mode = 0;  // its permission bits (POSIX)
    std::string content;
};

// The stamp of what stands at path; nullopt when nothing does.
std::optional<FileStamp> link_stamp(const fs::path& path);

// Reads the regular file at path: nullopt when nothing is there (nor a
// directory above it); invalid_argument when something else is (a
// directory, a link, a FIFO); file_too_large past cap;
// resource_unavailable_try_again when it changed under every read.
std::expected<std::optional<Snapshot>, std::error_code> snapshot(const fs::path& path, std::size_t cap);

// Whether path is still the file the stamp describes: the same file, with
// the same size and modification and change times.
bool unchanged_since(const fs::path& path, const FileStamp& stamp);

// A regular file opened for appending: what another writer appends at the
// same moment is kept too, before or after what goes in here.
class Appender {
public:
    static std::expected<Appender, std::error_code> open(const fs::path& path);
    Appender(Appender&& other) noexcept;
    Appender& operator=(Appender&&) = delete;
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;
    ~Appender();

    // As it was opened: its size, and whether it ends a line (or is empty).
    std::uint64_t size() const { return stamp_.size; }
    bool ends_line() const { return ends_line_; }
    // Whether it was opened as the file the stamp describes.
    bool is(const FileStamp& stamp) const;
    std::error_code write(std::string_view bytes);

private:
    Appender(std::intptr_t handle, FileStamp stamp, bool ends_line)
        : handle_(handle), stamp_(stamp), ends_line_(ends_line) {}
    std::intptr_t handle_;  // the descriptor, or the Windows handle
    FileStamp stamp_;
    bool ends_line_;
};

// Swaps the names of two files in one step, so that no moment sees either
// name missing. not_supported where the system or the file system cannot.
std::error_code exchange_files(const fs::path& a, const fs::path& b);

// Renames `from` to `to` only while nothing stands at `to` (file_exists).
std::error_code rename_no_replace(const fs::path& from, const fs::path& to);

// Rewrites the content of the regular file at path in place, within the
// space the file already has on its disk: the way to write a record when
// the disk is full (no_space_on_device when the file has too little). A
// reader may see it half written; the caller chooses this only when the
// usual write in one step cannot be made.
std::error_code overwrite_in_place(const fs::path& path, std::string_view bytes);

// Gives a file the execute permission of its owner, group and others where
// it may read, or takes it away (nothing on Windows; a link is not followed).
void set_executable(const fs::path& path, bool executable);

// Gives a file these permission bits, the execute ones as `executable` says
// (nothing on Windows; a link is not followed).
void set_mode(const fs::path& path, unsigned mode, bool executable);

// Whether a running process has the file open (a git holding its lock
// file). Where this cannot be known, the answer is true.
bool file_in_use(const fs::path& path);

// How the running processes (this one too) hold a file open: the strongest
// use any of them makes of it, and a process that makes it. Each open
// descriptor is told apart by the way it was opened, not by what it did.
struct FileUse {
    enum class Kind {
        None,       // no process holds it open
        Reading,    // held open for reading only
        Appending,  // written only where each write goes to its end
        Writing,    // written where the writer chooses (it may overwrite)
    } kind = Kind::None;
    int pid = 0;          // the process of that use; 0 where the system does not say
    std::string program;  // the name of its program; empty where the system does not say
};
// Where the way a file is held cannot be known, the answer is Writing: a
// writer that is not known to append is taken for one that may overwrite.
// On Windows, where one process cannot see how another opened a file, a
// writer is always Writing and names no process.
FileUse file_use(const fs::path& path);

}  // namespace qor::platform
