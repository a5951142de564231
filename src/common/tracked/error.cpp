/*
 * Builds the error values of the tracked directory and turns them into text. The factory functions
 * pair a kind with the one payload it needs, either a text or an error code, and leave the other
 * empty. from_git_error sorts a failed git call into those kinds, and message() and diagnostic()
 * later switch on the kind to read the matching payload. The one piece of shared state is a
 * process-wide flag that limits the missing-git warning to a single print.
 */
#include <qor/tracked/error.hpp>

#include <atomic>
#include <cstdio>

#include <qor/text.hpp>

namespace qor::tracked {
namespace {

std::atomic<bool> git_unavailable_warned{false};

// A quoted, escaped rendering of a text for diagnostics.
std::string escaped(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace

// Text for people: the payload goes in unescaped, and a blank one is replaced only for the two
// kinds that carry git's output.
std::string TrackedError::message() const {
    // A reason is always given, also when git printed none.
    auto reason = [this] { return text::trim(text).empty() ? std::string("git gave no reason") : text; };
    switch (kind) {
        case TrackedErrorKind::GitUnavailable: return "git unavailable \u2014 tracked-dir not versioned";
        case TrackedErrorKind::GitFailed: return "git failed: " + reason();
        case TrackedErrorKind::Io: return "io error: " + code.message();
        case TrackedErrorKind::InvalidId: return "invalid id: " + text + " (must match [A-Za-z0-9_-]+)";
        case TrackedErrorKind::WorktreeFailed: return "worktree add failed: " + reason();
        case TrackedErrorKind::InvalidTrigger:
            return "invalid trigger: " + text + " (must be one of boot|pulse|commune|signoff)";
    }
    // Reached only when kind holds a value outside the enumerators; diagnostic() ends the same
    // way.
    return {};
}

// Unlike message(), this keeps an empty payload visible, as in GitFailed(""), and escapes line
// breaks so that the result stays on one line.
std::string TrackedError::diagnostic() const {
    switch (kind) {
        case TrackedErrorKind::GitUnavailable: return "GitUnavailable";
        case TrackedErrorKind::GitFailed: return "GitFailed(" + escaped(text) + ")";
        case TrackedErrorKind::Io:
            return "Io(Os { code: " + std::to_string(code.value()) +
                   ", message: " + escaped(code.message()) + " })";
        case TrackedErrorKind::InvalidId: return "InvalidId(" + escaped(text) + ")";
        case TrackedErrorKind::WorktreeFailed: return "WorktreeFailed(" + escaped(text) + ")";
        case TrackedErrorKind::InvalidTrigger: return "InvalidTrigger(" + escaped(text) + ")";
    }
    return {};
}

TrackedError git_unavailable() { return {TrackedErrorKind::GitUnavailable, {}, {}}; }

TrackedError git_failed(std::string text) {
    return {TrackedErrorKind::GitFailed, std::move(text), {}};
}

TrackedError worktree_failed(std::string text) {
    return {TrackedErrorKind::WorktreeFailed, std::move(text), {}};
}

TrackedError invalid_id(std::string_view name) {
    return {TrackedErrorKind::InvalidId, std::string(name), {}};
}

TrackedError invalid_trigger(std::string_view word) {
    return {TrackedErrorKind::InvalidTrigger, std::string(word), {}};
}

TrackedError from_io_error(std::error_code code) { return {TrackedErrorKind::Io, {}, code}; }

TrackedError from_git_error(const git::GitError& error) {
    switch (error.kind) {
        case git::GitErrorKind::SpawnFailed:
            // exchange sets the flag and returns its old value in one step, so when several
            // threads fail to start git together, just one prints. Each of them still gets the
            // error.
            if (!git_unavailable_warned.exchange(true)) {
                std::fputs(
                    "WARNING: git unavailable \u2014 tracked-dir not versioned "
                    "(git is not on PATH or cannot be started)\n",
                    stderr);
            }
            return git_unavailable();
        case git::GitErrorKind::TimedOut:
        case git::GitErrorKind::NonZero: return git_failed(git::describe(error));
        case git::GitErrorKind::Io: return from_io_error(error.code);
    }
    return git_failed(git::describe(error));
}

// Accepts "pelk-2" but rejects "" and "a.b". The character set is repeated in the InvalidId text
// of message(), so change both together.
bool is_valid_id(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace qor::tracked
