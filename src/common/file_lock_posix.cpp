// POSIX implementation of the file lock: flock(2) on a descriptor of our own.
#include "file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qor::filelock {

// Opens the file, hands the descriptor to a FileLock, then locks it; the lock lasts until that
// descriptor is closed.
std::expected<std::optional<FileLock>, std::error_code> FileLock::acquire(
    const std::filesystem::path& path, Wait wait) {
    constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    // O_EXCL makes this open succeed only for the creator, so an existing file skips the directory
    // sync.
    int fd = ::open(path.c_str(), kFlags | O_EXCL, 0644);
    if (fd >= 0) {
        // A new lock file's name reaches the device with it: the note it
        // will hold must be found after a power cut.
        std::filesystem::path dir = path.parent_path();
        int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd >= 0) {
            (void)::fsync(dir_fd);
            ::close(dir_fd);
        }
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), kFlags, 0644);
    }
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    // From here the object owns fd, so the error returns below close it too.
    FileLock lock(fd);
    int operation = LOCK_EX | (wait == Wait::Try ? LOCK_NB : 0);
    while (::flock(fd, operation) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<FileLock>();
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    return std::optional<FileLock>(std::move(lock));
}

std::string FileLock::note() const {
    std::string text;
    char buffer[512];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        // The size is tested before appending: 4096 bytes still pass, so a long note comes back as
        // at most 4096 + 512 = 4608 bytes. A read error returns what was gathered so far.
        if (n <= 0 || text.size() > 4096) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

void FileLock::set_note(std::string_view text) {
    // Without truncating first, writing "ab" over "wxyz" would leave "abyz".
    if (::ftruncate(fd_, 0) != 0) return;
    (void)!::pwrite(fd_, text.data(), text.size(), 0);
}

void FileLock::flush_note() { (void)::fsync(fd_); }

// The -1 left behind keeps the source's destructor from closing the descriptor, which would drop
// the lock.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Gives up the lock held so far before taking over the other.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace qor::filelock
