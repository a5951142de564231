// POSIX implementation of the platform layer.
#include "platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <functional>
#include <cstdlib>
#include <utility>

#include <qor/text.hpp>

namespace qor::platform {
namespace {

// Takes errno as it stands, so it has to come before any further call that could change it.
std::error_code last_error() { return {errno, std::system_category()}; }

// Closes a descriptor at the end of its scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes now, reporting what close reports.
    std::error_code close() {
        // The number is given up before close is called, so the destructor cannot close it a
        // second time, even after a failure; by then it could belong to another file opened
        // meanwhile.
        int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0 ? std::error_code{} : last_error();
    }

private:
    int fd_;
};

std::chrono::system_clock::time_point modified(const struct stat& info) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

std::chrono::system_clock::time_point status_changed(const struct stat& info) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
}

FileStamp stamp_of(const struct stat& info) {
    return FileStamp{.device = static_cast<std::uint64_t>(info.st_dev),
                     .file = static_cast<std::uint64_t>(info.st_ino),
                     .regular = S_ISREG(info.st_mode),
                     .size = static_cast<std::uintmax_t>(info.st_size),
                     .modified = modified(info),
                     .changed = status_changed(info)};
}

// A rewrite of the same size within one tick of the clock that stamps
// modifications still moves the change time, which nothing but the
// kernel sets.
bool same_state(const FileStamp& a, const FileStamp& b) {
    // The device and file number alone are not enough: a file written in place keeps them, and a
    // number can be given to a new file once the old one is gone.
    return a.same_file(b) && a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

}  // namespace

std::string path_text(const fs::path& path) { return text::utf8_lossy(path.native()); }

std::optional<std::string> path_utf8(const fs::path& path) {
    if (!text::valid_utf8(path.native())) return std::nullopt;
    return path.native();
}

std::string path_argument(const fs::path& path) { return path.native(); }

std::optional<fs::path> get_env_path(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return fs::path(value);
}

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || !text::valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

bool set_env(const std::string& name, const std::optional<std::string>& value) {
    return (value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str())) == 0;
}

int process_id() { return static_cast<int>(::getpid()); }

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

void binary_standard_streams() {}

std::string host_name() {
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool emulated() { return false; }

std::optional<FileStamp> file_stamp(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return stamp_of(info);
}

std::optional<FileStamp> link_stamp(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return stamp_of(info);
}

// Each round opens the path anew, reads the open file to its end and takes its state before and
// after. The bytes count only when both states agree and their number is the size; a file written
// during the read costs another round.
std::expected<std::optional<Snapshot>, std::error_code> snapshot(const fs::path& path, std::size_t cap) {
    constexpr int kReads = 5;
    for (int attempt = 0;; ++attempt) {
        // O_NONBLOCK keeps the open from waiting on a FIFO, O_NOCTTY keeps a terminal from
        // becoming this process's own, and O_NOFOLLOW makes a link at the path fail with ELOOP,
        // told apart below.
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
        if (fd.get() < 0) {
            if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
            if (errno == ELOOP) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
            return std::unexpected(last_error());
        }
        struct stat before {};
        if (::fstat(fd.get(), &before) != 0) return std::unexpected(last_error());
        if (!S_ISREG(before.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        if (static_cast<std::uintmax_t>(before.st_size) > cap) {
            return std::unexpected(std::make_error_code(std::errc::file_too_large));
        }
        Snapshot taken{.stamp = stamp_of(before),
                       .executable = (before.st_mode & S_IXUSR) != 0,
                       .mode = static_cast<unsigned>(before.st_mode & 07777),
                       .content = {}};
        taken.content.resize(static_cast<std::size_t>(before.st_size));
        std::size_t got = 0;
        for (;;) {
            // A pread with no room left would return 0 and look like the end. A file of 100 bytes
            // fills its 100, the buffer grows to 16484, and only then does a 0 mean the end.
            if (got == taken.content.size()) taken.content.resize(got + 16384);
            ssize_t n = ::pread(fd.get(), taken.content.data() + got, taken.content.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(last_error());
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
            if (got > cap) return std::unexpected(std::make_error_code(std::errc::file_too_large));
        }
        taken.content.resize(got);
        struct stat after {};
        if (::fstat(fd.get(), &after) != 0) return std::unexpected(last_error());
        auto settled = stamp_of(after);
        if (same_state(settled, taken.stamp) && got == settled.size) return taken;
        if (attempt + 1 == kReads) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

bool unchanged_since(const fs::path& path, const FileStamp& stamp) {
    auto now = link_stamp(path);
    return now && same_state(*now, stamp);
}

std::expected<Appender, std::error_code> Appender::open(const fs::path& path) {
    // Opened for reading as well, because the last byte is read below. O_CREAT is not among the
    // flags, so a missing file is an error and is not made.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(errno == ELOOP ? std::make_error_code(std::errc::invalid_argument) : last_error());
    Fd owned(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Starting from a newline lets an empty file count as ending a line: with size 0 nothing is
    // read and ends_line is true.
    char last = '\n';
    if (info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) != 1) return std::unexpected(last_error());
    Appender appender(fd, stamp_of(info), last == '\n');
    (void)owned.release();
    return appender;
}

Appender::Appender(Appender&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), stamp_(other.stamp_), ends_line_(other.ends_line_) {}

Appender::~Appender() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Compares the stamp taken at opening, so what has been written through this Appender since makes
// no difference to the answer.
bool Appender::is(const FileStamp& stamp) const { return same_state(stamp_, stamp); }

std::error_code Appender::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // O_APPEND puts each write call at the end the file has at that moment. When a call takes
        // only part of the bytes, the rest goes in by another call, and another writer's bytes can
        // land between the two parts.
        ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code exchange_files(const fs::path& a, const fs::path& b) {
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return std::make_error_code(std::errc::not_supported);
    return last_error();
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only a missing call or flag leads on to the link below; other errors, such as EEXIST for a
    // name already there, go to the caller. A directory is refused on that second way, since it
    // cannot have a hard link.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return last_error();
    // Without renameat2: a hard link fails where a name stands, then the
    // old name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    ::unlink(from.c_str());
    return {};
}

std::error_code overwrite_in_place(const fs::path& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return last_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return last_error();
    if (!S_ISREG(info.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    // st_blocks counts units of 512 bytes whatever the block size of the file system. A file of
    // 100 bytes with one block of 4096 has st_blocks 8, so up to 4096 bytes are accepted and 4097
    // are refused.
    if (bytes.size() > static_cast<std::uintmax_t>(info.st_blocks) * 512) {
        return std::make_error_code(std::errc::no_space_on_device);
    }
    // The file is not cut before this loop: that would give its blocks back, and on a full disk
    // the new bytes might find none.
    for (std::size_t at = 0; at < bytes.size();) {
        ssize_t n = ::pwrite(fd.get(), bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        at += static_cast<std::size_t>(n);
    }
    // Cuts off the rest of a longer old content: 300 bytes written over 1000 leave 700 old ones
    // behind until this. When the new content is longer, pwrite has already grown the file to that
    // size.
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0) return last_error();
    if (::fsync(fd.get()) != 0) return last_error();
    return fd.close();
}

namespace {

// chmod through a descriptor of the file itself: a link swapped in is not followed.
void chmod_no_follow(const fs::path& path, const std::function<mode_t(mode_t)>& change) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    struct stat info {};
    // Reports nothing: what cannot be opened for reading, or is no regular file, keeps its mode.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    mode_t mode = change(info.st_mode & 07777);
    // An equal mode is left alone, as fchmod would move the change time and make unchanged_since
    // answer false for a file that is otherwise the same.
    if (mode != (info.st_mode & 07777)) ::fchmod(fd.get(), mode);
}

mode_t with_execute(mode_t mode, bool executable) {
    // A read bit lies two places above the execute bit of the same class: 0640 keeps 0440, shifted
    // to 0110, and gives 0750. Without executable the three execute bits go and the rest stays,
    // 0755 becoming 0644.
    mode_t readable = mode & (S_IRUSR | S_IRGRP | S_IROTH);
    return executable ? mode | (readable >> 2) : mode & ~static_cast<mode_t>(S_IXUSR | S_IXGRP | S_IXOTH);
}

}  // namespace

void set_executable(const fs::path& path, bool executable) {
    chmod_no_follow(path, [&](mode_t mode) { return with_execute(mode, executable); });
}

void set_mode(const fs::path& path, unsigned mode, bool executable) {
    chmod_no_follow(path, [&](mode_t) { return with_execute(static_cast<mode_t>(mode) & 07777, executable); });
}

namespace {

// The content of what `fd` has open, when it is a regular file of at most
// cap bytes (see read_regular_file); `regular` when that is known already.
std::expected<std::string, std::error_code> read_opened(const Fd& fd, std::size_t cap, bool regular = false) {
    // Reports the errno of the caller's open, so the Fd must be passed here before any other call
    // is made.
    if (fd.get() < 0) return std::unexpected(last_error());
    std::size_t size = 0;
    // With regular given, neither type nor size is asked for: size stays 0, each read asks for
    // 4096 bytes, and cap is enforced only by the check after each read.
    if (!regular) {
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
        if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        if (static_cast<std::uintmax_t>(info.st_size) > cap) {
            return std::unexpected(std::make_error_code(std::errc::file_too_large));
        }
        size = static_cast<std::size_t>(info.st_size);
    }
    // Read into the string itself, sized for the file and a byte more (to
    // see its end): no buffer on the stack, whose every page would fault.
    std::string content;
    for (;;) {
        std::size_t at = content.size();
        // For a file of 10000 bytes the first read asks for 10001 and gets 10000, so it is short
        // and ends the loop. The comparison comes before the subtraction because the unsigned
        // difference would wrap round.
        std::size_t want = std::max<std::size_t>(size + 1 > at ? size + 1 - at : 0, 4096);
        content.resize(at + want);
        ssize_t n = ::read(fd.get(), content.data() + at, want);
        content.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) {
            // The file grew while we read it.
            if (content.size() > cap) return std::unexpected(std::make_error_code(std::errc::file_too_large));
            // A regular file reads short only at its end: no read to see it.
            if (static_cast<std::size_t>(n) < want) return content;
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
}

}  // namespace

std::expected<std::string, std::error_code> read_regular_file(const fs::path& path, std::size_t cap) {
    // Non-blocking: opening a FIFO must not wait for a writer.
    return read_opened(Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)), cap);
}

std::expected<Directory, std::error_code> Directory::open(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return Directory(fd, path);
}

Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)), listed_(other.listed_) {}

Directory::~Directory() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// A listing moves the position of the one descriptor, so two on the same Directory must not run at
// once. kind_of and read go by name through fstatat and openat and leave the position alone.
std::expected<std::vector<Directory::Entry>, std::error_code> Directory::list() const {
    // The descriptor's own position: a listing reads from the start.
    if (std::exchange(listed_, true) && ::lseek(static_cast<int>(handle_), 0, SEEK_SET) != 0) {
        return std::unexpected(last_error());
    }
    std::vector<Entry> entries;
    alignas(8) char buffer[16384];
    for (;;) {
        ssize_t n = ::getdents64(static_cast<int>(handle_), buffer, sizeof buffer);
        if (n == 0) return entries;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += entry->d_reclen;
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            // A link is listed as Other. Some file systems give no type at all, and such an entry
            // stays Unknown until kind_of asks for it.
            Kind kind = entry->d_type == DT_REG   ? Kind::Regular
                        : entry->d_type == DT_DIR ? Kind::Directory
                        : entry->d_type == DT_UNKNOWN ? Kind::Unknown
                                                      : Kind::Other;
            entries.push_back({std::string(name), kind});
        }
    }
}

Directory::Kind Directory::kind_of(std::string_view name) const {
    std::string relative(name);
    struct stat info {};
    if (::fstatat(static_cast<int>(handle_), relative.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Unknown;
    return S_ISREG(info.st_mode) ? Kind::Regular : S_ISDIR(info.st_mode) ? Kind::Directory : Kind::Other;
}

std::expected<std::string, std::error_code> Directory::read(std::string_view name, std::size_t cap, Kind listed,
                                                            Links links) const {
    std::string relative(name);
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0);
    int fd = ::openat(static_cast<int>(handle_), relative.c_str(), flags);
    // A link at the name: something other than a regular file.
    if (fd < 0 && errno == ELOOP && links == Links::Refuse) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    return read_opened(Fd(fd), cap, listed == Kind::Regular);
}

std::error_code write_file(const fs::path& path, std::string_view bytes, Create mode, Flush flush) {
    // O_EXCL with O_CREAT makes the check and the creation one step, so of two processes creating
    // the same name only one succeeds; a link at the path fails too, wherever it points.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Create::Truncate ? O_TRUNC : O_EXCL);
    // The umask takes its bits from these modes, and they apply only to a file created here: one
    // that Truncate overwrites keeps the mode it had.
    Fd fd(::open(path.c_str(), flags, mode == Create::Private ? 0600 : 0666));
    if (fd.get() < 0) return last_error();
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (flush == Flush::Yes && ::fsync(fd.get()) != 0) return last_error();
    // Some file systems, network ones above all, report a failed write only at close, so its
    // result belongs to the result of the whole write.
    return fd.close();
}

std::error_code flush_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return errno == ELOOP ? std::make_error_code(std::errc::invalid_argument) : last_error();
    if (::fsync(fd.get()) != 0) return last_error();
    return fd.close();
}

std::error_code flush_directory(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    // A file system that cannot flush a directory (EINVAL) writes its names
    // through, or gives no way to ask for it.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return last_error();
    return fd.close();
}

void copy_ownership(const fs::path& model, const fs::path& file) {
    struct stat old {};
    if (::stat(model.c_str(), &old) != 0) return;
    ::chmod(file.c_str(), old.st_mode & 07777);
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
        // As far as this process may: a user cannot give a file away.
        if (::chown(file.c_str(), old.st_uid, old.st_gid) != 0) return;
    }
}

namespace {

// Removes the entry `name` of the open directory `parent` with everything
// below it. Every step is relative to an open directory and none follows a
// link: a link goes itself, and a directory swapped for a link meanwhile is
// not entered (opening it with O_NOFOLLOW fails, and the link is removed).
std::uintmax_t remove_entry(int parent, const char* name, std::error_code& ec) {
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone already is as good as removed: another process may be clearing the same tree, so
        // ENOENT counts nothing and is no error, here and in the calls on name below.
        if (errno != ENOENT) ec = last_error();
        return 0;
    }
    std::uintmax_t removed = 0;
    if (S_ISDIR(info.st_mode)) {
        Fd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() >= 0) {
            // The listing gets a descriptor of its own, which closedir closes.
            DIR* listing = ::fdopendir(::dup(dir.get()));
            if (listing == nullptr) {
                ec = last_error();
                return removed;
            }
            // The names are gathered and the listing closed before going down, so each level holds
            // one descriptor open, not two, and this function changes no directory while it is
            // reading it.
            std::vector<std::string> names;
            // readdir returns null both at the end and on failure; only an errno cleared
            // beforehand tells which.
            errno = 0;
            while (const dirent* entry = ::readdir(listing)) {
                std::string_view child = entry->d_name;
                if (child != "." && child != "..") names.emplace_back(child);
            }
            bool listed = errno == 0;
            // Taken before closedir, which may change errno.
            std::error_code list_error = last_error();
            ::closedir(listing);
            if (!listed) {
                ec = list_error;
                return removed;
            }
            for (const auto& child : names) {
                removed += remove_entry(dir.get(), child.c_str(), ec);
                // ec is shared by all levels, so the first error ends the whole removal; what went
                // before it stays removed and is counted.
                if (ec) return removed;
            }
            // Counts the directory itself: one holding two files gives 3.
            if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) return removed + 1;
            if (errno != ENOENT) ec = last_error();
            return removed;
        }
        // ELOOP or ENOTDIR means the name is no longer a directory, so control falls to the unlink
        // below.
        if (errno != ELOOP && errno != ENOTDIR) {
            if (errno != ENOENT) ec = last_error();
            return removed;
        }
    }
    if (::unlinkat(parent, name, 0) == 0) return removed + 1;
    if (errno != ENOENT) ec = last_error();
    return removed;
}

}  // namespace

std::uintmax_t remove_tree(const fs::path& path, std::error_code& ec) {
    ec.clear();
    fs::path parent = path.has_relative_path() ? path.parent_path() : path;
    if (parent.empty()) parent = ".";
    fs::path name = path.filename();
    // "dir/" names the directory itself, as for fs::remove_all.
    if (name.empty() && path.has_relative_path()) {
        // For a/b/ the filename is empty and parent_path is a/b, so the name is b and the parent
        // a.
        name = path.parent_path().filename();
        parent = path.parent_path().parent_path();
        if (parent.empty()) parent = ".";
    }
    // Refused before anything is opened: the root has no name in a parent, and a directory cannot
    // be removed under the name . or .., though its content would be gone by then.
    if (name.empty() || name == "." || name == "..") {
        ec = std::make_error_code(std::errc::invalid_argument);
        return 0;
    }
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        if (errno != ENOENT && errno != ENOTDIR) ec = last_error();
        return 0;
    }
    return remove_entry(dir.get(), name.c_str(), ec);
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
}

std::error_code rename_directory(const fs::path& from, const fs::path& to) {
    return replace_file(from, to);
}

std::optional<std::size_t> read_stdin(char* buffer, std::size_t size, std::chrono::milliseconds wait) {
    // A fixed end on the steady clock: a wait begun again after a signal uses only the time left,
    // and setting the system time does not stretch it.
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Rounded up, so that 0.4 ms left waits 1 ms and not 0, which would give up before the
        // deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd input{0, POLLIN, 0};
        // A deadline already passed gives a negative count, which poll would take as waiting
        // without end; clamped to 0 it looks once and returns.
        int ready = ::poll(&input, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        // At the end of input poll reports the descriptor as ready and read gives 0, which keeps
        // the end apart from a timeout.
        ssize_t n = ::read(0, buffer, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        return static_cast<std::size_t>(n);
    }
}

namespace {

// A small file of /proc, whole; nullopt when it cannot be read (the
// process or its descriptor ended meanwhile, or is another user's).
std::optional<std::string> read_proc(int dir, const char* name) {
    Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    auto text = read_opened(fd, 1 << 16, true);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// How a descriptor holds its file, from its "flags:" line in fdinfo (octal,
// as open() was given them): an unknown way counts as writing anywhere.
FileUse::Kind use_of(const std::optional<std::string>& fdinfo) {
    if (!fdinfo) return FileUse::Kind::Writing;
    auto at = fdinfo->find("flags:");
    if (at == std::string::npos) return FileUse::Kind::Writing;
    // Skips the six characters of the label and the blanks after it. On x86 a value of 02001 is
    // write only with O_APPEND, so Appending; 0100002 is for reading and writing without that bit,
    // so Writing.
    at = fdinfo->find_first_not_of(" \t", at + 6);
    unsigned long flags = 0;
    if (at == std::string::npos ||
        std::from_chars(fdinfo->data() + at, fdinfo->data() + fdinfo->size(), flags, 8).ec != std::errc{}) {
        return FileUse::Kind::Writing;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) return FileUse::Kind::Reading;
    return (flags & O_APPEND) != 0 ? FileUse::Kind::Appending : FileUse::Kind::Writing;
}

// The strongest use the running processes make of the file `wanted`
// describes, looking no further once one is `enough`. Every process's open
// descriptors are looked at as the kernel lists them, each by the identity
// of the file it has open: a descriptor names it by whatever path it has
// now, which need not be spelled as the caller's is. Processes of other
// users, whose descriptors cannot be seen, hold nothing of ours.
FileUse scan_uses(const struct stat& wanted, FileUse::Kind enough) {
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return {FileUse::Kind::Writing, 0, {}};
    FileUse strongest;
    while (const dirent* process = ::readdir(processes)) {
        std::string_view pid = process->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
        Fd dir(::openat(::dirfd(processes), process->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Fd fds(dir.get() < 0 ? -1 : ::openat(dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fds.get() < 0) continue;
        // The listing gets a descriptor of its own, which closedir closes.
        DIR* listing = ::fdopendir(::dup(fds.get()));
        if (listing == nullptr) continue;
        while (const dirent* fd = ::readdir(listing)) {
            struct stat open {};
            // With flags 0 fstatat follows the entry to the open file itself, so a file since
            // renamed or removed is still recognised by device and number.
            if (fd->d_name[0] == '.' || ::fstatat(fds.get(), fd->d_name, &open, 0) != 0 ||
                open.st_dev != wanted.st_dev || open.st_ino != wanted.st_ino) {
                continue;
            }
            auto kind = use_of(read_proc(dir.get(), ("fdinfo/" + std::string(fd->d_name)).c_str()));
            // The order of the enum is the order of strength. An equal kind does not replace the
            // one found, so the first process seen with the strongest use is named.
            if (kind <= strongest.kind) continue;
            strongest.kind = kind;
            strongest.pid = 0;
            // pid is a view into the entry of the outer readdir; it still holds here because the
            // inner loop reads another stream.
            std::from_chars(pid.data(), pid.data() + pid.size(), strongest.pid);
            strongest.program = std::string(text::trim(read_proc(dir.get(), "comm").value_or("")));
            if (kind >= enough) break;
        }
        ::closedir(listing);
        if (strongest.kind >= enough) break;
    }
    ::closedir(processes);
    return strongest;
}

}  // namespace

bool file_in_use(const fs::path& path) {
    struct stat wanted {};
    if (::lstat(path.c_str(), &wanted) != 0) return false;
    // Reading is the weakest use, so the first descriptor found on the file ends the scan. When
    // /proc cannot be opened the scan answers Writing, which gives true here.
    return scan_uses(wanted, FileUse::Kind::Reading).kind != FileUse::Kind::None;
}

FileUse file_use(const fs::path& path) {
    struct stat wanted {};
    if (::lstat(path.c_str(), &wanted) != 0) return {};
    // Only a use of kind Writing ends this scan early; for a file that is merely read or appended
    // to, the whole of /proc is walked.
    return scan_uses(wanted, FileUse::Kind::Writing);
}

}  // namespace qor::platform
