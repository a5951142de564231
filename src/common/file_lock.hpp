// An exclusive lock on a file, held by an open descriptor.
//
// The kernel releases the lock when its holder ends, however it ends, so a
// crash never leaves a stale lock behind. Locks taken through two separate
// FileLock objects exclude each other, also within one process and between
// threads. The descriptor is close-on-exec: no child we start inherits it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qor::filelock {

enum class Wait {
    Block,  // wait for the holder to release it
    Try,    // give up at once when another holder has it
};

class FileLock {
public:
    // Opens the file (created when missing; a symbolic link is refused) and
    // locks it. With Wait::Try, nullopt means another holder has it.
    static std::expected<std::optional<FileLock>, std::error_code> acquire(
        const std::filesystem::path& path, Wait wait);

    // A note the holder keeps in the lock file, read and replaced whole: a
    // holder that ends without clearing its note leaves it for the next.
    std::string note() const;
    void set_note(std::string_view text);
    // Waits until the note is on the device: it then outlasts a power cut
    // too, not only the holder.
    void flush_note();

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace qor::filelock
