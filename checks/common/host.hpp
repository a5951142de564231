// What the check executable and the tests need from the system beyond the
// library: a unique temporary directory, and the process's own standard
// output or error sent to a file for a while.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace qor::checks {

// Creates a new directory named `prefix` + a unique suffix inside `parent`;
// throws CheckFailure when that is impossible.
std::filesystem::path make_unique_dir(const std::filesystem::path& parent, const std::string& prefix);

// Flushes the C and C++ standard output and error.
void flush_standard_streams();

// Sends stream 1 or 2 of this process (and what children inherit from it)
// to an unnamed temporary file until restored. Children we start never
// inherit the file or the saved stream.
class StreamCapture {
public:
    explicit StreamCapture(int stream);
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;
    ~StreamCapture();

    // Points the stream at the file again after a restore().
    void redirect();
    // Points the stream back where it went before.
    void restore();
    // Everything written to the file so far.
    std::string text();

private:
    int stream_;
    std::FILE* file_ = nullptr;
    int saved_ = -1;
    bool redirected_ = false;
    std::filesystem::path dir_;  // where the file lives, where the system has no unnamed ones
};

}  // namespace qor::checks
