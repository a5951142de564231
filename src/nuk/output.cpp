// How much nuk says: --quiet and --verbose.
#include <iostream>
#include <mutex>

#include <qor/git.hpp>
#include <qor/sync_report.hpp>
#include "commands.hpp"

namespace qor::cli {
namespace {

Verbosity level = Verbosity::Normal;

// An argument as a shell would need it, credentials hidden.
std::string shown_argument(const std::string& argument) {
    std::string text = sync::redact_credentials(argument);
    bool plain = !text.empty() && text.find_first_of(" \t\n'\"\\$`*?;&|<>(){}") == std::string::npos;
    if (plain) return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void print_trace(const git::Trace& trace) {
    std::string line = "nuk: git";
    for (const auto& argument : trace.args) line += " " + shown_argument(argument);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(trace.took).count();
    line += " (" + std::to_string(ms) + " ms, ";
    if (!trace.started) {
        line += "not started)";
    } else if (trace.timed_out) {
        line += "stopped at its time limit)";
    } else if (trace.exit_code < 0) {
        line += "ended by a signal)";
    } else {
        line += "exit " + std::to_string(trace.exit_code) + ")";
    }
    // Gits of one sync end on several threads: one whole line each.
    static std::mutex lines;
    std::lock_guard hold(lines);
    std::cerr << line << "\n" << std::flush;
}

}  // namespace

void set_verbosity(Verbosity chosen) {
    level = chosen;
    git::set_trace(chosen == Verbosity::Verbose ? std::function<void(const git::Trace&)>(print_trace) : nullptr);
}

bool quiet() { return level == Verbosity::Quiet; }

}  // namespace qor::cli
