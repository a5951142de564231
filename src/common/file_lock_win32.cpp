// Windows implementation of the file lock: LockFileEx on a handle of our own,
// kept as a C runtime descriptor. The system releases the lock when the
// handle closes, also when its process ends.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <utility>

#include "file_lock.hpp"
#include "win32_text.hpp"

namespace qor::filelock {

std::expected<std::optional<FileLock>, std::error_code> FileLock::acquire(
    const std::filesystem::path& path, Wait wait) {
    // A symbolic link is refused, as on POSIX.
    std::error_code link_error;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, link_error))) {
        return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    // Not inheritable (the default): no child we start gets it.
    win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(win32::last_error());
    OVERLAPPED whole{};
    DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait == Wait::Try ? LOCKFILE_FAIL_IMMEDIATELY : 0);
    if (!::LockFileEx(file.get(), flags, 0, MAXDWORD, MAXDWORD, &whole)) {
        if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
        return std::unexpected(win32::last_error());
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_RDWR);
    if (fd < 0) return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
    file.release();
    return std::optional<FileLock>(FileLock(fd));
}

std::string FileLock::note() const {
    std::string text;
    char buffer[512];
    if (::_lseeki64(fd_, 0, SEEK_SET) != 0) return text;
    for (int n; text.size() <= 4096 && (n = ::_read(fd_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
}

void FileLock::set_note(std::string_view text) {
    if (::_chsize_s(fd_, 0) != 0 || ::_lseeki64(fd_, 0, SEEK_SET) != 0) return;
    (void)::_write(fd_, text.data(), static_cast<unsigned>(text.size()));
}

void FileLock::flush_note() { (void)::_commit(fd_); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::_close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::_close(fd_);
}

}  // namespace qor::filelock
