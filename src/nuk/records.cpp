/*
 * Turns the bytes git prints for commits into records, and each record into text for a person or
 * JSON for a script. Log output goes through LogReader, which takes it piece by piece and hands
 * over each commit once its three fields are in; a ref listing is split in one go by split_refs.
 * Both yield CommitText, whose views own nothing, so the bytes behind them must outlive their use.
 * commit_text and commit_json then format one such record, sharing time_text for the date.
 */
#include "records.hpp"

#include <charconv>
#include <chrono>

#include <qor/text.hpp>
#include <qor/tracked/timestamp.hpp>

namespace qor::records {
namespace {

// Bytes after the last NUL become a field of their own, but output that ends in NUL gets no empty
// field after it.
std::vector<std::string_view> split_nul(std::string_view output) {
    std::vector<std::string_view> fields;
    while (!output.empty()) {
        auto end = output.find('\0');
        if (end == std::string_view::npos) {
            fields.push_back(output);
            break;
        }
        fields.push_back(output.substr(0, end));
        output.remove_prefix(end + 1);
    }
    return fields;
}

// The stamp is the message's last paragraph, from its "Machine: " line on.
json stamp_json(std::string_view message) {
    std::size_t at = message.starts_with("Machine: ") ? 0 : std::string_view::npos;
    // The last such paragraph wins, even over a message that starts with the label. Adding 2 steps
    // over the two newlines, so `at` points at the label itself.
    if (auto paragraph = message.rfind("\n\nMachine: "); paragraph != std::string_view::npos) at = paragraph + 2;
    if (at == std::string_view::npos) return nullptr;
    json stamp = {{"machine", nullptr}, {"project", nullptr}, {"branch", nullptr},
                  {"head_sha", nullptr}, {"head_subject", nullptr}};
    constexpr std::pair<std::string_view, const char*> kFields[] = {
        {"Machine: ", "machine"},   {"Project: ", "project"},          {"Branch: ", "branch"},
        {"Head-SHA: ", "head_sha"}, {"Head-Subject: ", "head_subject"}};
    std::string_view rest = message.substr(at);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        for (const auto& [label, key] : kFields) {
            // A label met twice keeps its later value; a line with no known label is passed over.
            if (line.starts_with(label)) stamp[key] = std::string(text::trim(line.substr(label.size())));
        }
    }
    return stamp;
}

}  // namespace

void LogReader::feed(std::string_view piece) {
    for (auto end = piece.find('\0'); end != std::string_view::npos; end = piece.find('\0')) {
        // A field may span pieces: "ab" and then "c\0d" give the field "abc" and leave "d"
        // pending.
        pending_.append(piece.substr(0, end));
        field(pending_);
        pending_.clear();
        piece.remove_prefix(end + 1);
    }
    pending_.append(piece);
}

void LogReader::finish() {
    // Two fields and nothing pending mean that the last commit's message is empty, which still
    // completes the record.
    if (!pending_.empty() || fields_.size() == 2) field(pending_);
    pending_.clear();
    fields_.clear();
}

void LogReader::field(std::string_view text) {
    fields_.emplace_back(text);
    if (fields_.size() < 3) return;
    // The views point into fields_, which is cleared next, so the callback must copy what it
    // keeps.
    each_({fields_[0], fields_[1], fields_[2]});
    fields_.clear();
}

std::vector<RefCommit> split_refs(std::string_view output) {
    auto fields = split_nul(output);
    std::vector<RefCommit> refs;
    // git ends each record with a newline after the last NUL, so it lands at the front of the next
    // ref or, at the end, in a field of its own. Two records give 9 fields; at i = 8 the test 11 <
    // 9 fails and the stray newline is left out.
    for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
        std::string_view ref = fields[i];
        if (ref.starts_with('\n')) ref.remove_prefix(1);
        refs.push_back({ref, {fields[i + 1], fields[i + 2], fields[i + 3]}});
    }
    return refs;
}

std::string_view subject_of(std::string_view message) { return message.substr(0, message.find('\n')); }

std::optional<std::string> time_text(std::string_view unix_time) {
    long long seconds = 0;
    auto [end, error] = std::from_chars(unix_time.data(), unix_time.data() + unix_time.size(), seconds);
    // from_chars stops at the first character that doesn't fit, so "12x" would pass as 12 if the
    // end weren't checked.
    if (error != std::errc() || end != unix_time.data() + unix_time.size()) return std::nullopt;
    return tracked::format_timestamp(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
}

std::string indented(std::string_view text, std::string_view indent) {
    std::string out;
    out.reserve(text.size());
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        out.append(text.substr(0, end + 1)).append(indent);
        text.remove_prefix(end + 1);
    }
    return out.append(text);
}

std::string commit_text(const CommitText& commit) {
    // Every line is chosen here, whatever the user's configuration says.
    return "commit " + std::string(commit.commit) + "\nDate:   " + time_text(commit.unix_time).value_or("(no time)") +
           "\n\n    " + indented(text::trim_end(commit.message), "    ") + "\n";
}

json commit_json(const CommitText& text) {
    auto ts = time_text(text.unix_time);
    return {{"commit", std::string(text.commit)},
            {"ts", ts ? json(*ts) : json(nullptr)},
            {"subject", std::string(subject_of(text.message))},
            {"message", std::string(text::trim_end(text.message))},
            {"stamp", stamp_json(text.message)}};
}

}  // namespace qor::records
