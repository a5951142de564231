// The one error type of the tracked directory, and the naming rule for agent
// ids and project names.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <qor/git.hpp>

#pragma GCC visibility push(default)
namespace qor::tracked {

enum class TrackedErrorKind {
    GitUnavailable,
    GitFailed,
    Io,
    InvalidId,
    WorktreeFailed,
    InvalidTrigger,
};

struct TrackedError {
    TrackedErrorKind kind;
    std::string text;      // GitFailed, InvalidId, WorktreeFailed, InvalidTrigger
    std::error_code code;  // Io

    // The user-facing text, e.g. "git failed: git timed out".
    std::string message() const;
    // The kind's name with its payload, e.g. GitFailed("git timed out").
    std::string diagnostic() const;
};

TrackedError git_unavailable();
TrackedError git_failed(std::string text);
TrackedError worktree_failed(std::string text);
TrackedError invalid_id(std::string_view name);
TrackedError invalid_trigger(std::string_view word);

// Any failed file-system call or process start: Io with the error.
TrackedError from_io_error(std::error_code code);

// A git runner failure. SpawnFailed becomes GitUnavailable and prints, once
// per process, a warning that the tracked directory is not versioned.
TrackedError from_git_error(const git::GitError& error);

// Not empty; only ASCII letters, digits, "_" and "-".
bool is_valid_id(std::string_view name);

}  // namespace qor::tracked
#pragma GCC visibility pop
