/*
 * Hands process set-up and queries to the platform and process layers, and moves work into another
 * process: go_on_detached forks, with start_again, which runs this executable anew, as its
 * fallback.
 */
#include <qor/program.hpp>

#include "platform.hpp"
#include "process.hpp"

#include <cstdio>
#include <cstdlib>

namespace qor::program {

void start() {
    process::restore_default_sigchld();
    process::ignore_output_signals();
    process::forward_termination_signals();
    platform::binary_standard_streams();
}

std::vector<std::string> arguments(int argc, char** argv) { return platform::arguments(argc, argv); }

std::optional<std::string> env(const std::string& name) { return platform::get_env(name); }

std::optional<std::filesystem::path> env_path(const std::string& name) { return platform::get_env_path(name); }

bool stdout_is_terminal() { return platform::stdout_is_terminal(); }

std::optional<std::size_t> read_stdin(char* buffer, std::size_t size, std::chrono::milliseconds wait) {
    return platform::read_stdin(buffer, size, wait);
}

std::expected<std::string, std::error_code> self_executable() { return process::self_executable(); }

bool start_again(std::vector<std::string> args) {
    auto self = process::self_executable();
    if (!self) return false;
    return process::spawn_before_exit({.program = *self, .args = std::move(args), .env = {}, .clear_env = false})
        .has_value();
}

// Both arguments must describe the same job: a forked copy runs work, but on Windows or after a
// failed fork the new process gets only args.
bool go_on_detached(const std::function<int()>& work, std::vector<std::string> args) {
#ifndef _WIN32
    // Output still buffered at the fork would be in both processes and could be written twice.
    std::fflush(nullptr);
    switch (process::fork_detached()) {
        case process::Forked::Caller: return true;
        case process::Forked::Failed: break;
        case process::Forked::Copy: {
            // Stays 1 when work throws, so the copy exits as failed.
            int code = 1;
            try {
                code = work();
            } catch (...) {
            }
            // _Exit skips atexit handlers and static destructors, and need not flush streams.
            std::fflush(nullptr);
            std::_Exit(code);
        }
    }
#else
    (void)work;
#endif
    return start_again(std::move(args));
}

}  // namespace qor::program
