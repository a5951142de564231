#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/host.hpp"
#include "common/sync_fixtures.hpp"

namespace qor::checks {
namespace {


// The C runtime's descriptor `fd` and the Win32 standard handle follow each
// other: children we start get the handle, our own writes the descriptor.
void point_stream(int stream, int fd) {
    ::_dup2(fd, stream);
    ::SetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE,
                   reinterpret_cast<HANDLE>(::_get_osfhandle(stream)));
}

}  // namespace

std::filesystem::path make_unique_dir(const std::filesystem::path& parent, const std::string& prefix) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto path = parent / (prefix + std::to_string(::GetCurrentProcessId()) + "-" +
                              std::to_string(::GetTickCount64()) + "-" + std::to_string(counter++));
        if (::CreateDirectoryW(path.c_str(), nullptr)) return path;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw CheckFailure("create a directory in " + parent.string() + ": " +
                       std::system_category().message(static_cast<int>(::GetLastError())));
}

StreamCapture::StreamCapture(int stream) : stream_(stream) {
    // tmpfile() would write to the root of the drive; the temporary directory
    // is ours to use. "D": deleted when closed.
    dir_ = make_unique_dir(std::filesystem::temp_directory_path(), "capture-");
    file_ = ::_wfopen((dir_ / "stream").c_str(), L"w+bD");
    if (file_ == nullptr) {
        std::string reason = std::strerror(errno);
        std::error_code ignored;
        std::filesystem::remove(dir_, ignored);
        throw CheckFailure("create a capture file: " + reason);
    }
    // The C runtime's handles are not inheritable: no child gets the file.
    saved_ = ::_dup(stream_);
    redirect();
}

StreamCapture::~StreamCapture() {
    restore();
    if (saved_ >= 0) ::_close(saved_);
    std::fclose(file_);
    std::error_code ignored;
    std::filesystem::remove(dir_, ignored);
}


void StreamCapture::redirect() {
    if (redirected_) return;
    flush_standard_streams();
    point_stream(stream_, ::_fileno(file_));
    redirected_ = true;
}

void StreamCapture::restore() {
    if (!redirected_) return;
    flush_standard_streams();
    point_stream(stream_, saved_);
    redirected_ = false;
}


}  // namespace qor::checks
