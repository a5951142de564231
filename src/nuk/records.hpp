// What nuk prints of commits, built from git's output: for people, and as
// JSON for scripts. One
// vocabulary for every command: "id" for an agent, "commit", "ts" (UTC, as
// "2026-12-17T02:00:03Z"), "subject", "message" and "stamp" for a commit.
// Pure functions over the bytes, so they can be tested and fuzzed.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::records {

using json = nlohmann::ordered_json;

// The fields git prints for one commit, as listed below.
struct CommitText {
    std::string_view commit;     // the full hash
    std::string_view unix_time;  // author time (when the agent committed; a replay keeps it), seconds since 1970
    std::string_view message;    // the whole message
};

// git's output for the formats LOG_FORMAT (with "log -z") and
// REFS_FORMAT (for-each-ref; each record then starts with the ref's full
// name), split into records. A record cut short is dropped.
inline constexpr std::string_view LOG_FORMAT = "--format=format:%H%x00%at%x00%B";
inline constexpr std::string_view REFS_FORMAT = "--format=%(refname)%00%(objectname)%00%(authordate:unix)%00%(contents)%00";

// "log -z" output of LOG_FORMAT read as it comes, in pieces of any size:
// each commit goes to `each` as soon as it is whole.
class LogReader {
public:
    explicit LogReader(std::function<void(const CommitText&)> each) : each_(std::move(each)) {}
    void feed(std::string_view piece);
    // The output has ended: its last commit, which no separator follows.
    void finish();

private:
    void field(std::string_view text);
    std::function<void(const CommitText&)> each_;
    std::string pending_;  // bytes after the last separator
    std::vector<std::string> fields_;
};
struct RefCommit {
    std::string_view ref;
    CommitText text;
};
std::vector<RefCommit> split_refs(std::string_view output);

// {"commit", "ts", "subject", "message", "stamp"}; "stamp" holds the
// provenance stamp's fields ("machine", "project", "branch", "head_sha",
// "head_subject", each null when absent), or is null when the message has
// no stamp.
json commit_json(const CommitText& text);

// The message's first line.
std::string_view subject_of(std::string_view message);

// One commit as nuk log writes it for people: "commit HASH", "Date:   TS",
// a blank line, and the whole message, each line indented by four spaces.
std::string commit_text(const CommitText& commit);

// Every line after the first indented by `indent`.
std::string indented(std::string_view text, std::string_view indent);

// The commit's time as nuk writes times ("2026-12-17T02:00:03Z"); nullopt
// when git's text is no number of seconds.
std::optional<std::string> time_text(std::string_view unix_time);

}  // namespace qor::records
