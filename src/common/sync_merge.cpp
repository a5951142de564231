#include "sync_merge.hpp"

#include <algorithm>
#include <ranges>
#include <span>
#include <vector>

#include "platform.hpp"

namespace qor::sync::local {
namespace {

using git::GitError;
using git::GitErrorKind;
using Lines = std::vector<std::string_view>;

// The largest merge read back: the three sides are held in memory beside it.
constexpr std::size_t kMaxMerged = std::size_t{1} << 30;

// Each line with its line end; a last line without one as it is.
Lines lines_of(std::string_view text) {
    Lines lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto length = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return lines;
}

std::string_view without_line_end(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// "<<<<<<< ours", "||||||| base", "=======", ">>>>>>> theirs" at `marker`
// characters, the label optional.
bool is_marker(std::string_view line, char c, std::size_t marker) {
    line = without_line_end(line);
    if (line.size() < marker || line.find_first_not_of(c) < marker) return false;
    return line.size() == marker || (c != '=' && line[marker] == ' ');
}

// What one side did to a conflict's base lines: base lines [from, to)
// became `lines` (an insertion when from == to).
struct Change {
    std::size_t from = 0;
    std::size_t to = 0;
    std::span<const std::string_view> lines;
};

Change change_of(const Lines& base, const Lines& side) {
    std::size_t limit = std::min(base.size(), side.size());
    std::size_t prefix = 0;
    while (prefix < limit && base[prefix] == side[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < limit - prefix && base[base.size() - 1 - suffix] == side[side.size() - 1 - suffix]) ++suffix;
    return {prefix, base.size() - suffix, std::span(side).subspan(prefix, side.size() - suffix - prefix)};
}

void append(std::string& out, std::span<const std::string_view> lines) {
    for (auto line : lines) out += line;
}

// Two additions at one place: the other machine's first, what both added
// alike at their start or end once.
void append_both(std::string& out, std::span<const std::string_view> theirs, std::span<const std::string_view> ours) {
    std::size_t limit = std::min(theirs.size(), ours.size());
    std::size_t prefix = 0;
    while (prefix < limit && theirs[prefix] == ours[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < limit - prefix && theirs[theirs.size() - 1 - suffix] == ours[ours.size() - 1 - suffix]) ++suffix;
    append(out, theirs.first(theirs.size() - suffix));
    append(out, ours.subspan(prefix, ours.size() - suffix - prefix));
    append(out, theirs.last(suffix));
}

// How many lines at the end of `first` begin `second`: lines two
// neighbouring changes both hold, written once.
std::size_t overlap(std::span<const std::string_view> first, std::span<const std::string_view> second) {
    for (std::size_t n = std::min(first.size(), second.size()); n > 0; --n) {
        if (std::ranges::equal(first.last(n), second.first(n))) return n;
    }
    return 0;
}

// `outer` holds the change `inner` made (the lines it took out and the ones
// it put in), as a side that took the other's change already does.
bool holds(const Change& outer, const Change& inner) {
    if (inner.from < outer.from || inner.to > outer.to) return false;
    // A deletion is held only by one that puts nothing in its place either.
    if (inner.lines.empty()) return outer.lines.empty();
    return !std::ranges::search(outer.lines, inner.lines).empty();
}

// One conflict region; false when this machine's version stands over lines
// the other side changed.
bool settle_region(std::string& out, const Lines& base, const Lines& ours, const Lines& theirs) {
    Change o = change_of(base, ours);
    Change t = change_of(base, theirs);
    auto span = [&](std::size_t from, std::size_t to) { return std::span(base).subspan(from, to - from); };
    // One change after the other, with what stands between them.
    auto in_turn = [&](const Change& first, const Change& second) {
        append(out, span(0, first.from));
        append(out, first.lines);
        auto between = span(first.to, second.from);
        append(out, between);
        append(out, second.lines.subspan(between.empty() ? overlap(first.lines, second.lines) : 0));
        append(out, span(second.to, base.size()));
    };
    if (o.from == o.to && t.from == t.to && o.from == t.from) {
        append(out, span(0, o.from));
        append_both(out, t.lines, o.lines);
        append(out, span(o.from, base.size()));
    } else if (t.to <= o.from) {
        in_turn(t, o);
    } else if (o.to <= t.from) {
        in_turn(o, t);
    } else {
        append(out, ours);
        return holds(o, t);
    }
    return true;
}

}  // namespace

bool looks_binary(std::string_view bytes) { return bytes.substr(0, 8000).find('\0') != std::string_view::npos; }

std::size_t marker_length(std::initializer_list<std::string_view> texts) {
    std::size_t longest = 6;
    for (auto text : texts) {
        for (auto line : lines_of(text)) {
            if (line.empty() || std::string_view("<|=>").find(line[0]) == std::string_view::npos) continue;
            longest = std::max(longest, std::min(line.find_first_not_of(line[0]), line.size()));
        }
    }
    return longest + 1;
}

std::optional<TextMerge> settle_conflicts(std::string_view merged, std::size_t marker, bool ours_ends_bare,
                                          bool theirs_ends_bare) {
    enum class In { Text, Ours, Base, Theirs } in = In::Text;
    TextMerge result;
    Lines ours, base, theirs;
    bool ends_in_region = false;
    std::string_view line_end = "\n";
    for (auto line : lines_of(merged)) {
        switch (in) {
            case In::Text:
                if (is_marker(line, '<', marker)) {
                    in = In::Ours;
                    line_end = line.ends_with("\r\n") ? "\r\n" : "\n";
                } else {
                    result.text += line;
                    ends_in_region = false;
                }
                break;
            case In::Ours:
                if (is_marker(line, '|', marker)) {
                    in = In::Base;
                } else if (is_marker(line, '=', marker) || is_marker(line, '>', marker)) {
                    return std::nullopt;  // not the output of --diff3
                } else {
                    ours.push_back(line);
                }
                break;
            case In::Base:
                if (is_marker(line, '=', marker)) {
                    in = In::Theirs;
                } else {
                    base.push_back(line);
                }
                break;
            case In::Theirs:
                if (is_marker(line, '>', marker)) {
                    if (!settle_region(result.text, base, ours, theirs)) result.overruled = true;
                    ours.clear();
                    base.clear();
                    theirs.clear();
                    in = In::Text;
                    ends_in_region = true;
                } else {
                    theirs.push_back(line);
                }
                break;
        }
    }
    if (in != In::Text) return std::nullopt;
    // git ends a conflict's last line for its marker; both sides had none.
    if (ends_in_region && ours_ends_bare && theirs_ends_bare && result.text.ends_with(line_end)) {
        result.text.resize(result.text.size() - line_end.size());
    }
    return result;
}

std::expected<TextMerge, GitError> merge_texts(const fs::path& dir, std::string_view base, std::string_view ours,
                                               std::string_view theirs, std::chrono::nanoseconds limit) {
    auto io = [](std::string text, std::error_code code) {
        return std::unexpected(GitError{GitErrorKind::Io, std::move(text), code});
    };
    for (auto [name, bytes] : {std::pair{"base", base}, {"ours", ours}, {"theirs", theirs}}) {
        if (auto written = platform::write_file(dir / name, bytes, platform::Create::Truncate)) {
            return io("cannot write " + git::path_text(dir / name), written);
        }
    }
    std::size_t marker = marker_length({base, ours, theirs});
    // The result goes into "ours": read back as bytes, whatever they are.
    auto done = git::run_git({"merge-file", "-q", "--diff3", "--marker-size=" + std::to_string(marker), "-L", "ours",
                              "-L", "base", "-L", "theirs", git::path_text(dir / "ours"), git::path_text(dir / "base"),
                              git::path_text(dir / "theirs")},
                             std::nullopt, limit);
    // Its exit status counts the conflicts; 255 is a failure.
    bool conflicts = !done && done.error().kind == GitErrorKind::NonZero && done.error().exit_code > 0 &&
                     done.error().exit_code < 128;
    if (!done && !conflicts) return std::unexpected(done.error());
    auto merged = platform::read_regular_file(dir / "ours", kMaxMerged);
    if (!merged) return io("cannot read the merge in " + git::path_text(dir / "ours"), merged.error());
    if (!conflicts) return TextMerge{std::move(*merged), false};
    auto settled = settle_conflicts(*merged, marker, !ours.empty() && !ours.ends_with('\n'),
                                    !theirs.empty() && !theirs.ends_with('\n'));
    if (!settled) {
        return std::unexpected(GitError{GitErrorKind::NonZero, "git merge-file printed conflicts nuk cannot read", {}});
    }
    return std::move(*settled);
}

}  // namespace qor::sync::local
