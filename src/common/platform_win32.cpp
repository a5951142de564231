// Windows implementation of the platform layer.
#include "platform.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "win32_text.hpp"

// The C runtime's parse of the command line in UTF-16 (the narrow argv is in
// the ANSI code page). msvcrt exports it; no header declares it. shell32's
// parser would load shell32, and user32 with it, into every start.
extern "C" int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards,
                                      int* new_mode);

namespace qor::platform {
namespace {

using win32::Handle;
using win32::last_error;
using win32::narrow;
using win32::widen;

// FILETIME counts 100 ns steps since 1601-01-01; the system clock counts
// from 1970-01-01.
std::chrono::system_clock::time_point from_filetime(FILETIME time) {
    // This is the 1970 epoch in FILETIME ticks, so that tick count maps to zero. A value 10000000
    // ticks later gives 10000000 * 100 = 1000000000 ns, one second after the epoch. Earlier times
    // come out negative.
    constexpr std::int64_t kEpochDifference = 116444736000000000LL;
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit DWORD by 32 is
    // undefined.
    std::int64_t ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    auto since_epoch = std::chrono::nanoseconds((ticks - kEpochDifference) * 100);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// Opens path for reading its attributes only; directories too.
Handle open_for_attributes(const fs::path& path) {
    // Backup semantics is what lets CreateFileW open a directory. Sharing all three modes keeps
    // this short look from making another process's open, write or rename fail. A link is followed
    // to its target, unlike in open_no_follow.
    return Handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

std::string path_text(const fs::path& path) { return narrow(path.native()); }

// Unlike path_text, this refuses a name with an unpaired surrogate, so a caller that gets a string
// can rely on it naming the same file.
std::optional<std::string> path_utf8(const fs::path& path) {
    if (!win32::valid_utf16(path.native())) return std::nullopt;
    return narrow(path.native());
}

std::string path_argument(const fs::path& path) { return path_text(path); }

namespace {

// The variable's UTF-16 value; nullopt when it is unset.
std::optional<std::wstring> wide_env(const std::string& name) {
    std::wstring wide_name = widen(name);
    ::SetLastError(ERROR_SUCCESS);
    // The last error is cleared beforehand because a return of 0 is ambiguous: a stale
    // ERROR_ENVVAR_NOT_FOUND from an earlier call would make an empty variable look unset.
    DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        // An empty value reports 0 as well, without an error.
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::wstring();
    }
    // The first call counts the terminator and the second does not. For the value "abc" size is 4
    // and n is 3, so the resize below drops the trailing null.
    std::wstring value(size, L'\0');
    DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    value.resize(n);
    return value;
}

}  // namespace

// An unset variable and one that is not valid UTF-16 both give nullopt; a variable set to nothing
// gives an empty string.
std::optional<std::string> get_env(const std::string& name) {
    auto value = wide_env(name);
    if (!value || !win32::valid_utf16(*value)) return std::nullopt;
    return narrow(*value);
}

std::optional<fs::path> get_env_path(const std::string& name) {
    // A Windows path is Unicode: a value that is not (an unpaired
    // surrogate) could be neither shown nor given to git, and counts as unset.
    auto value = wide_env(name);
    if (!value || !win32::valid_utf16(*value)) return std::nullopt;
    return fs::path(*value);
}

// Sets the variable, or removes it when value is nullopt. Two copies are kept in step: the process
// environment, which wide_env reads and child processes inherit by default, and the C runtime's
// own.
bool set_env(const std::string& name, const std::optional<std::string>& value) {
    std::wstring wide_name = widen(name);
    BOOL done = value ? ::SetEnvironmentVariableW(wide_name.c_str(), widen(*value).c_str())
                      : ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    // The C runtime keeps a copy of the environment for getenv; there "NAME="
    // would remove the variable, so an empty value stays out of that copy.
    if (done && (!value || !value->empty())) {
        ::_wputenv((wide_name + L"=" + (value ? widen(*value) : std::wstring())).c_str());
    }
    // When done is 0 the C runtime step was skipped, so the last error is still the one from
    // SetEnvironmentVariableW. Removing a variable that is not there counts as success.
    return done != 0 || (!value && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND);
}

int process_id() { return static_cast<int>(::GetCurrentProcessId()); }

std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    int new_mode = 0;
    // The 0 leaves wildcards as they were typed instead of expanding them to file names. If the
    // runtime gives no wide arguments, the narrow ones are returned as they came.
    if (::__wgetmainargs(&count, &wide, &environment, 0, &new_mode) < 0 || wide == nullptr) {
        return {argv, argv + argc};
    }
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) result.push_back(narrow(wide[i]));
    return result;
}

void binary_standard_streams() {
    // Newline translation happens when the buffer is written out, not when text is put into it.
    // Flushing first sends earlier output under the mode it was written for.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

std::string host_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // On input size is the capacity including the terminator, on output the length without it: a
    // five-letter name leaves 5, which is what the view below needs. On failure the name is empty.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &size)) return {};
    return narrow(std::wstring_view(name, size));
}

bool stdout_is_terminal() {
    DWORD mode = 0;
    // GetConsoleMode succeeds for console handles alone, so output sent to a file, a pipe or the
    // null device yields false.
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool emulated() {
    // Wine's ntdll says what it is; Windows' own has no such export.
    static const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

// Describes the file a link leads to; link_stamp describes the link itself. Directories get a
// stamp too, with regular false. A path that cannot be opened gives nullopt, whatever the reason.
std::optional<FileStamp> file_stamp(const fs::path& path) {
    Handle file = open_for_attributes(path);
    if (!file) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    // The volume serial number and the 64-bit file index identify the file independently of its
    // name. The index is joined from two halves: high 1 and low 2 give 4294967298. The structure
    // has no separate change time, so changed repeats the last write time.
    return FileStamp{
        .device = info.dwVolumeSerialNumber,
        .file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
        .regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                   ::GetFileType(file.get()) == FILE_TYPE_DISK,
        .size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
        .modified = from_filetime(info.ftLastWriteTime),
        .changed = from_filetime(info.ftLastWriteTime)};
}

namespace {

// Opens what stands at path itself, a link (reparse point) included.
Handle open_no_follow(const fs::path& path, DWORD access) {
    return Handle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Borrows the handle: the caller keeps it and closes it. After nullopt the last error still tells
// why, and the callers read it at once.
std::optional<FileStamp> stamp_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
    // Handles from open_no_follow may stand for a link, so a reparse point must not pass as a
    // regular file. That is how snapshot and Appender::open come to refuse links.
    constexpr DWORD kNotRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    return FileStamp{
        .device = info.dwVolumeSerialNumber,
        .file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
        .regular = (info.dwFileAttributes & kNotRegular) == 0 && ::GetFileType(file) == FILE_TYPE_DISK,
        .size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
        .modified = from_filetime(info.ftLastWriteTime),
        .changed = from_filetime(info.ftLastWriteTime)};
}

// The test behind snapshot, unchanged_since and Appender::is. The changed field is left out
// because it is filled from the same write time as modified and would add nothing.
bool same_state(const FileStamp& a, const FileStamp& b) {
    return a.same_file(b) && a.size == b.size && a.modified == b.modified;
}

// ERROR_PATH_NOT_FOUND means a directory on the way is missing, which for the caller is just as
// much an absent file.
bool not_found(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

std::optional<FileStamp> link_stamp(const fs::path& path) {
    Handle file = open_no_follow(path, FILE_READ_ATTRIBUTES);
    if (!file) return std::nullopt;
    return stamp_of(file.get());
}

// Reads the whole file between two stamps and accepts the content if they agree, otherwise starts
// over. A missing file is a success holding an empty optional; links, directories and files above
// cap are errors.
std::expected<std::optional<Snapshot>, std::error_code> snapshot(const fs::path& path, std::size_t cap) {
    constexpr int kReads = 5;
    // The loop has no end condition of its own: it is left by a return, at the latest in the fifth
    // round.
    for (int attempt = 0;; ++attempt) {
        // The path is opened anew in each round, so if another file was renamed over it, the next
        // round reads the new file and not the old one.
        Handle file = open_no_follow(path, GENERIC_READ);
        if (!file) {
            if (not_found(::GetLastError())) return std::nullopt;
            return std::unexpected(last_error());
        }
        auto before = stamp_of(file.get());
        if (!before) return std::unexpected(last_error());
        if (!before->regular) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        // Refuses before reading. With a cap of 100, a file of 100 bytes passes and one of 101
        // does not. The check inside the read loop covers a file that grows after this stamp.
        if (before->size > cap) return std::unexpected(std::make_error_code(std::errc::file_too_large));
        Snapshot taken{.stamp = *before, .executable = false, .content = {}};
        char buffer[16384];
        for (;;) {
            DWORD n = 0;
            if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return std::unexpected(last_error());
            if (n == 0) break;
            taken.content.append(buffer, n);
            if (taken.content.size() > cap) return std::unexpected(std::make_error_code(std::errc::file_too_large));
        }
        auto after = stamp_of(file.get());
        // The byte count is compared as well as the stamps, so a read that ended short of or ran
        // past the stamped size is not handed out as a full copy.
        if (after && same_state(*after, taken.stamp) && taken.content.size() == after->size) return taken;
        // After the last round a file that keeps changing is reported as a temporary condition,
        // which a caller can tell from a real read error.
        if (attempt + 1 == kReads) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

// Looks at path without following a link, matching the stamps that snapshot and link_stamp take. A
// file that has gone or cannot be opened counts as changed.
bool unchanged_since(const fs::path& path, const FileStamp& stamp) {
    auto now = link_stamp(path);
    return now && same_state(*now, stamp);
}

std::expected<Appender, std::error_code> Appender::open(const fs::path& path) {
    // Append access without general write access makes the system put each write at the current
    // end of the file, even if others append too. Read access is needed for the look at the last
    // byte.
    Handle file = open_no_follow(path, FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES);
    if (!file) return std::unexpected(last_error());
    auto stamp = stamp_of(file.get());
    if (!stamp) return std::unexpected(last_error());
    if (!stamp->regular) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // An empty file has no unfinished line, so it starts out as if a newline came last and the
    // read is skipped.
    char last = '\n';
    if (stamp->size > 0) {
        OVERLAPPED at{};
        // The OVERLAPPED structure carries the position of the last byte in two halves. For a size
        // of 4294967297 the position is 4294967296, that is Offset 0 and OffsetHigh 1.
        at.Offset = static_cast<DWORD>((stamp->size - 1) & 0xffffffffU);
        at.OffsetHigh = static_cast<DWORD>((stamp->size - 1) >> 32);
        DWORD n = 0;
        if (!::ReadFile(file.get(), &last, 1, &n, &at) || n != 1) return std::unexpected(last_error());
    }
    // From here on the Appender owns the handle. Without release() it would be closed on return
    // and the Appender would hold a dead one.
    return Appender(reinterpret_cast<std::intptr_t>(file.release()), *stamp, last == '\n');
}

// The source is left with -1, the mark for no handle, so its destructor does not close the handle
// that has moved here.
Appender::Appender(Appender&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), stamp_(other.stamp_), ends_line_(other.ends_line_) {}

Appender::~Appender() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Compares with the stamp taken in open(). write() does not refresh that stamp, so this tells
// which state was opened, not what the file looks like now.
bool Appender::is(const FileStamp& stamp) const { return same_state(stamp_, stamp); }

std::error_code Appender::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit length, so the bytes go out in pieces of at most 1 GiB; 3 GiB
        // takes at least three rounds. If a later piece fails, the earlier ones stay in the file.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        DWORD n = 0;
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), chunk, &n, nullptr)) return last_error();
        bytes.remove_prefix(n);
    }
    return {};
}

std::error_code exchange_files(const fs::path& a, const fs::path& b) {
    // b takes a's file and its own goes to a third name, which then takes a's.
    fs::path displaced = a;
    // The suffix is joined to the file name without a separator, so "x" gives "x.swap" in the same
    // directory and the last step is a plain rename.
    displaced += L".swap";
    if (!::ReplaceFileW(b.c_str(), a.c_str(), displaced.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
        return last_error();
    }
    // If this step fails, b already has its new content and b's former file remains under the
    // third name.
    if (!::MoveFileExW(displaced.c_str(), a.c_str(), MOVEFILE_WRITE_THROUGH)) return last_error();
    return {};
}

// Without the replace flag MoveFileExW fails when the target exists, so the check and the move are
// one step. Both codes for an existing target become file_exists, which callers can test for
// portably.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return std::make_error_code(std::errc::file_exists);
    return {static_cast<int>(error), std::system_category()};
}

// Writes into the existing file rather than putting a new one in its place, so the file keeps its
// identity. A missing file is an error, and other writers are kept out while the handle is open.
std::error_code overwrite_in_place(const fs::path& path, std::string_view bytes) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return last_error();
    while (!bytes.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        DWORD n = 0;
        if (!::WriteFile(file.get(), bytes.data(), chunk, &n, nullptr)) return last_error();
        bytes.remove_prefix(n);
    }
    // Cuts off what is left of longer old content. If 4 bytes were written over 10, the file
    // pointer stands at 4 and the last 6 go. With empty bytes the file ends up empty.
    if (!::SetEndOfFile(file.get())) return last_error();
    return {};
}

void set_executable(const fs::path&, bool) {}

void set_mode(const fs::path&, unsigned, bool) {}

std::expected<std::string, std::error_code> read_regular_file(const fs::path& path, std::size_t cap) {
    // Links are followed. Backup semantics lets a directory open too, so it reaches the type check
    // below and is reported as invalid_argument instead of an access error.
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return std::unexpected(last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) return std::unexpected(last_error());
    // A directory, a pipe or a device is not read (a pipe could wait forever).
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    std::uintmax_t size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > cap) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    std::string content;
    char buffer[16384];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return std::unexpected(last_error());
        // A read of zero bytes is the end of the file. The content is returned without comparing
        // stamps; snapshot is the function that does so.
        if (n == 0) return content;
        content.append(buffer, n);
        // The file grew while we read it.
        if (content.size() > cap) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
}

// Windows names every file by its path: the directory is only remembered.
std::expected<Directory, std::error_code> Directory::open(const fs::path& path) {
    std::error_code ec;
    // ec has the reason when the status could not be read; without one, the path is there but is
    // something else.
    if (!fs::is_directory(path, ec)) return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
    // The -1 stands for no handle. This is why the move constructor can copy it and the destructor
    // has nothing to close.
    return Directory(-1, path);
}

Directory::Directory(Directory&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)), listed_(other.listed_) {}

Directory::~Directory() = default;

std::expected<std::vector<Directory::Entry>, std::error_code> Directory::list() const {
    std::vector<Entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
        // symlink_status looks at the entry itself, so a link to a file is listed as Other and not
        // as Regular.
        auto type = it->symlink_status(ec).type();
        Kind kind = type == fs::file_type::regular     ? Kind::Regular
                    : type == fs::file_type::directory ? Kind::Directory
                                                       : Kind::Other;
        entries.push_back({path_text(it->path().filename()), kind});
    }
    // A listing that broke off is reported as an error, and the entries gathered so far are
    // dropped.
    if (ec) return std::unexpected(ec);
    return entries;
}

Directory::Kind Directory::kind_of(std::string_view name) const {
    std::error_code ec;
    // Going through u8string marks the name as UTF-8, so its conversion to a path does not depend
    // on the narrow code page.
    auto type = fs::symlink_status(path_ / fs::path(std::u8string(name.begin(), name.end())), ec).type();
    if (ec) return Kind::Unknown;
    return type == fs::file_type::regular ? Kind::Regular : type == fs::file_type::directory ? Kind::Directory : Kind::Other;
}

// The kind a caller passes is not used here, because read_regular_file checks the type on the
// handle it opens.
std::expected<std::string, std::error_code> Directory::read(std::string_view name, std::size_t cap, Kind,
                                                            Links links) const {
    fs::path file = path_ / fs::path(std::u8string(name.begin(), name.end()));
    std::error_code ec;
    // read_regular_file would follow a link, so the refusal has to come before it.
    if (links == Links::Refuse && fs::is_symlink(fs::symlink_status(file, ec))) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    return read_regular_file(file, cap);
}

// Truncate empties a file that is already there; the other mode insists on creating it. A failure
// after the open leaves the file behind with what was written so far, so the caller has to deal
// with it.
std::error_code write_file(const fs::path& path, std::string_view bytes, Create mode, Flush flush) {
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              mode == Create::Truncate ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    if (!file) {
        if (::GetLastError() == ERROR_FILE_EXISTS) return std::make_error_code(std::errc::file_exists);
        return last_error();
    }
    while (!bytes.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
        DWORD n = 0;
        if (!::WriteFile(file.get(), bytes.data(), chunk, &n, nullptr)) return last_error();
        bytes.remove_prefix(n);
    }
    // The flush comes after the last piece, as it covers what has been written through the handle
    // up to then.
    if (flush == Flush::Yes && !::FlushFileBuffers(file.get())) return last_error();
    return {};
}

std::error_code flush_file(const fs::path& path) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) return std::make_error_code(std::errc::invalid_argument);
    // FlushFileBuffers demands a handle with write access, though nothing is written here. Full
    // sharing lets the open succeed beside other users of the file that share writing in turn.
    Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return last_error();
    if (!::FlushFileBuffers(file.get())) return last_error();
    return {};
}

// Does no work and reports success, so a caller can flush a directory without a special case for
// the platform.
std::error_code flush_directory(const fs::path&) { return {}; }

void copy_ownership(const fs::path&, const fs::path&) {}

// Removes depth first and returns how many entries went, including those removed before an error.
// A path that does not exist gives 0 with ec clear.
std::uintmax_t remove_tree(const fs::path& path, std::error_code& ec) {
    // fs::remove_all of GCC 12 fails on read-only files here and can loop
    // on a directory it cannot empty: the walk is ours.
    ec.clear();
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) ec = last_error();
        return 0;
    }
    // DeleteFileW refuses a read-only file, so the attribute goes first.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    std::uintmax_t removed = 0;
    // A link or junction goes itself; what it points at stays.
    bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        // The children are collected before the first is removed, so the iterator does not walk a
        // directory that is changing under it.
        std::vector<fs::path> children;
        std::error_code list_error;
        for (fs::directory_iterator it(path, list_error), end; !list_error && it != end; it.increment(list_error)) {
            children.push_back(it->path());
        }
        if (list_error) {
            ec = list_error;
            return removed;
        }
        for (const auto& child : children) {
            removed += remove_tree(child, ec);
            // Must be checked after each child: the next call would clear ec on entry and the
            // error would be lost.
            if (ec) return removed;
        }
    }
    if (directory ? !::RemoveDirectoryW(path.c_str()) : !::DeleteFileW(path.c_str())) {
        ec = last_error();
        return removed;
    }
    // Adds the entry itself. A directory with two files returns 1 + 1 + 1 = 3.
    return removed + 1;
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
    // A reader that opened the old file without FILE_SHARE_DELETE (an editor,
    // a virus scanner) holds the name for a moment: try again for a while.
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        DWORD error = ::GetLastError();
        // Other errors end the loop at once. These two are retried after 10 ms each, 100 times, so
        // a lasting refusal blocks the calling thread for at least a second before it is reported.
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 100) {
            return {static_cast<int>(error), std::system_category()};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::error_code rename_directory(const fs::path& from, const fs::path& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return last_error();
    // An empty directory in the way goes, as rename(2) would replace it.
    if (::RemoveDirectoryW(to.c_str()) && ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return {};
    }
    // RemoveDirectoryW does not remove a directory with content, so nothing is lost when the
    // target is in use. A failure of either step ends here, also when the target is a file.
    return std::make_error_code(std::errc::directory_not_empty);
}

// Gives the number of bytes read, 0 at the end of input, and nullopt when the wait runs out or
// reading fails. It does a single read, so the count may be less than size.
std::optional<std::size_t> read_stdin(char* buffer, std::size_t size, std::chrono::milliseconds wait) {
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    // A process started without a standard input sees an immediate end.
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return 0;
    auto deadline = std::chrono::steady_clock::now() + wait;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 20));
    switch (::GetFileType(input)) {
        case FILE_TYPE_PIPE:
            // Anonymous pipes cannot be waited on: look until data or the end comes.
            for (;;) {
                DWORD available = 0;
                if (!::PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr)) {
                    // A broken pipe means the writer has closed its end and all data has been
                    // taken, which is the normal end of input.
                    return ::GetLastError() == ERROR_BROKEN_PIPE ? std::optional<std::size_t>(0) : std::nullopt;
                }
                if (available > 0) {
                    DWORD n = 0;
                    // Asking for no more than is already there keeps the read from waiting past
                    // the deadline. With a chunk of 4096 and 10 bytes available, it asks for 10.
                    if (!::ReadFile(input, buffer, std::min(chunk, available), &n, nullptr)) {
                        return ::GetLastError() == ERROR_BROKEN_PIPE ? std::optional<std::size_t>(0) : std::nullopt;
                    }
                    return n;
                }
                // The deadline is tested after the look at the pipe, so a wait of zero still picks
                // up data that is ready.
                if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        case FILE_TYPE_CHAR: {
            // A console: wait for input. The null device is always ready and ends at once.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The time left was rounded up, so 0.4 ms waits 1 ms and not 0. The maximum turns a
            // deadline already past into 0; a negative number cast to DWORD would become a very
            // long wait.
            if (::WaitForSingleObject(input, static_cast<DWORD>(std::max<long long>(0, left.count()))) !=
                WAIT_OBJECT_0) {
                return std::nullopt;
            }
            [[fallthrough]];
        }
        // Disk files come straight here, since their reads need no waiting for a sender.
        default: {
            DWORD n = 0;
            if (!::ReadFile(input, buffer, chunk, &n, nullptr)) {
                return ::GetLastError() == ERROR_BROKEN_PIPE ? std::optional<std::size_t>(0) : std::nullopt;
            }
            return n;
        }
    }
}

// Asks for the right to delete, without deleting, while itself not sharing deletion. The open is
// refused if another handle withholds that right or holds it.
bool file_in_use(const fs::path& path) {
    // git opens its lock files without sharing them for deletion.
    HANDLE file = ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    // A sharing violation alone means in use. A missing file or one without permission gives
    // false.
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
    ::CloseHandle(file);
    return false;
}

FileUse file_use(const fs::path& path) {
    // Sharing rules are the only view of another process's handles: an open
    // that does not share writing fails while any handle writes (or shares
    // no reading), and one that shares nothing fails while any handle reads.
    // Whether a writer only appends cannot be seen, nor whose handle it is.
    auto refused = [&](DWORD share) -> std::optional<bool> {
        // Gives false if the open went through, true if it was refused and nullopt if the file is
        // gone. The handle is closed on return; left open, the first probe would get in the way of
        // the second.
        Handle file(::CreateFileW(path.c_str(), FILE_READ_DATA, share, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (file) return false;
        DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
        return true;
    };
    // Writers are asked about first, because the second probe is refused by them as well and could
    // not tell the two apart.
    auto writers = refused(FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (!writers) return {};
    if (*writers) return {FileUse::Kind::Writing, 0, {}};
    // With no writer found, a refusal now points to a reader. A handle that reads and shares
    // everything lets the first probe through and stops this one, so the result is Reading.
    auto readers = refused(FILE_SHARE_DELETE);
    if (!readers || !*readers) return {};
    return {FileUse::Kind::Reading, 0, {}};
}

}  // namespace qor::platform
