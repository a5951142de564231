// What a program built on the library does around the library's work: at
// its start, the signal handling the gits it runs need; its arguments and
// environment as UTF-8; its own path, and a start of itself (or a copy)
// that goes on after it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#pragma GCC visibility push(default)
namespace qor::program {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// Called first in main: SIGCHLD at its default (an inherited SIG_IGN would
// take the gits' exit statuses), SIGPIPE and SIGXFSZ ignored (a write that
// cannot go on fails instead of ending the program halfway), SIGINT,
// SIGTERM, SIGHUP and SIGQUIT passed on to the gits the library waits for,
// and standard output and error written byte for byte.
void start();

// The program's arguments as UTF-8 (on Windows read from the UTF-16
// command line).
std::vector<std::string> arguments(int argc, char** argv);

// An environment variable as UTF-8; nullopt when unset or not Unicode.
std::optional<std::string> env(const std::string& name);
// An environment variable that names a path, as the system holds it.
std::optional<std::filesystem::path> env_path(const std::string& name);

// True when standard output is a terminal (a person watches it).
bool stdout_is_terminal();

// Up to `size` bytes of standard input within `wait`: the count (0 at its
// end), or nullopt when nothing came in time or it cannot be read.
std::optional<std::size_t> read_stdin(char* buffer, std::size_t size, std::chrono::milliseconds wait);

// The absolute path of the running program.
std::expected<std::string, std::error_code> self_executable();

// Starts this program again with ARGS, detached, for a caller that ends
// right after (one process start, nothing waited for); false when it could
// not be started.
bool start_again(std::vector<std::string> args);

// The same for a caller that has `work` at hand: a detached copy of this
// process (its own session, standard streams on the null device) runs it
// and ends with its result, and this call returns at once. Where a process
// cannot be copied (Windows), or the copy fails, the program is started
// again with ARGS instead, which must do the same work. For a caller that
// ends right after, with no other thread running.
bool go_on_detached(const std::function<int()>& work, std::vector<std::string> args);

}  // namespace qor::program
#pragma GCC visibility pop
