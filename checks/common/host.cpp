/*
 * Flushes the standard streams and reads a capture file back, the part of stream capturing that
 * needs no system-specific call.
 */
#include "common/host.hpp"

#include <iostream>

namespace qor::checks {

void flush_standard_streams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

std::string StreamCapture::text() {
    flush_standard_streams();
    std::string content;
    char buffer[4096];
    // Reading to the end leaves the file offset, which the redirected stream shares, behind the
    // last byte, so later output is appended.
    std::rewind(file_);
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) content.append(buffer, n);
    return content;
}

}  // namespace qor::checks
