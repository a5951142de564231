/*
 * Creates unique directories and switches a standard stream between its own target and a temporary
 * file by duplicating descriptors. The constructor saves the original target and redirects at
 * once; redirected_ makes repeated calls of redirect and restore harmless.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/host.hpp"
#include "common/sync_fixtures.hpp"

namespace qor::checks {
std::filesystem::path make_unique_dir(const std::filesystem::path& parent, const std::string& prefix) {
    // mkdtemp replaces the six X in place, so pattern holds the final name afterwards.
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw CheckFailure("create a directory in " + parent.string() + ": " + std::strerror(errno));
    }
    return pattern;
}

StreamCapture::StreamCapture(int stream) : stream_(stream) {
    file_ = std::tmpfile();
    if (file_ == nullptr) throw CheckFailure(std::string("create a capture file: ") + std::strerror(errno));
    ::fcntl(::fileno(file_), F_SETFD, FD_CLOEXEC);
    // The lower bound 3 keeps the saved copy off the standard descriptors 0 to 2.
    saved_ = ::fcntl(stream_, F_DUPFD_CLOEXEC, 3);
    redirect();
}

StreamCapture::~StreamCapture() {
    // Has to come before the close, because restoring duplicates saved_.
    restore();
    if (saved_ >= 0) ::close(saved_);
    std::fclose(file_);
}

void StreamCapture::redirect() {
    if (redirected_) return;
    flush_standard_streams();
    ::dup2(::fileno(file_), stream_);
    redirected_ = true;
}

void StreamCapture::restore() {
    if (!redirected_) return;
    // Text still buffered belongs to the file, so it is pushed out before the descriptor changes.
    flush_standard_streams();
    ::dup2(saved_, stream_);
    redirected_ = false;
}


}  // namespace qor::checks
