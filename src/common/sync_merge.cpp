#include "sync_merge.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <ranges>
#include <span>

#include "platform.hpp"

namespace qor::sync::local {
namespace {

using git::GitError;
using git::GitErrorKind;
using Lines = std::vector<std::string_view>;
using Span = std::span<const std::string_view>;

// Lines two neighbouring changes both hold are looked for this far.
constexpr std::size_t kMaxRepeated = 256;

// Each line with its line end; a last line without one as it is, which is
// how git's diff counts them.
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

// One side's change with its lines.
struct Change {
    std::size_t from;
    std::size_t to;
    Span lines;
    bool ours;
    bool insertion() const { return from == to; }
};

std::vector<Change> with_lines(const Lines& side, const std::vector<LineChange>& changes, bool ours) {
    std::vector<Change> out;
    for (const auto& change : changes) {
        std::size_t from = std::min(change.side_from, side.size());
        std::size_t count = std::min(change.side_count, side.size() - from);
        out.push_back({change.from, change.to, Span(side).subspan(from, count), ours});
    }
    return out;
}

void append(std::string& out, Span lines) {
    for (auto line : lines) out += line;
}

// One side's version of base lines [from, to), its changes there applied.
std::vector<std::string_view> version(const Lines& base, std::size_t from, std::size_t to,
                                      const std::vector<const Change*>& changes) {
    std::vector<std::string_view> lines;
    std::size_t at = from;
    for (const Change* change : changes) {
        lines.insert(lines.end(), base.begin() + static_cast<std::ptrdiff_t>(at),
                     base.begin() + static_cast<std::ptrdiff_t>(change->from));
        lines.insert(lines.end(), change->lines.begin(), change->lines.end());
        at = change->to;
    }
    lines.insert(lines.end(), base.begin() + static_cast<std::ptrdiff_t>(at), base.begin() + static_cast<std::ptrdiff_t>(to));
    return lines;
}

// How many lines at the end of `first` begin `second` (up to kMaxRepeated).
std::size_t repeated(Span first, Span second) {
    for (std::size_t n = std::min({first.size(), second.size(), kMaxRepeated}); n > 0; --n) {
        if (std::ranges::equal(first.last(n), second.first(n))) return n;
    }
    return 0;
}

// Two additions at one place: the other machine's first, what both added
// alike at their start or end once.
void append_both(std::string& out, Span theirs, Span ours) {
    std::size_t limit = std::min(theirs.size(), ours.size());
    std::size_t prefix = 0;
    while (prefix < limit && theirs[prefix] == ours[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < limit - prefix && theirs[theirs.size() - 1 - suffix] == ours[ours.size() - 1 - suffix]) ++suffix;
    append(out, theirs.first(theirs.size() - suffix));
    append(out, ours.subspan(prefix, ours.size() - suffix - prefix));
    append(out, theirs.last(suffix));
}

// Whether `version` holds what `change` did: its lines, and not the base
// lines it took out (this side took the other's change already). A
// deletion and an edit of the same lines cannot be told from an edit made
// after the deletion was taken: that is told.
bool holds(Span version, const Lines& base, const Change& change) {
    // A deletion is held only where nothing stands in its place.
    if (change.lines.empty()) return version.empty();
    Span removed = Span(base).subspan(change.from, change.to - change.from);
    bool added = !std::ranges::search(version, change.lines).empty();
    bool gone = removed.empty() || std::ranges::search(version, removed).empty();
    return added && gone;
}

// Whether `next` (of either side) belongs to the group of changes covering
// base lines [from, to): it shares a base line with it, or is an insertion
// strictly inside it. An insertion at a replacement's edge, or a change next
// to another, stands on its own.
bool joins(const Change& next, std::size_t from, std::size_t to) {
    if (next.insertion()) return from < next.from && next.from < to;
    return next.from < to;
}

}  // namespace

bool looks_binary(std::string_view bytes) { return bytes.substr(0, 8000).find('\0') != std::string_view::npos; }

std::optional<std::vector<LineChange>> changes_of_diff(std::string_view diff) {
    std::vector<LineChange> changes;
    auto number = [](std::string_view& text, std::size_t& value) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc()) return false;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        return true;
    };
    // "@@ -start[,count] +start[,count] @@": a count of 0 starts after the line named.
    auto range = [&](std::string_view& text, char sign, std::size_t& from, std::size_t& count) {
        if (text.empty() || text.front() != sign) return false;
        text.remove_prefix(1);
        std::size_t start = 0;
        count = 1;
        if (!number(text, start)) return false;
        if (!text.empty() && text.front() == ',') {
            text.remove_prefix(1);
            if (!number(text, count)) return false;
        }
        from = count == 0 ? start : start - 1;
        return count == 0 || start > 0;
    };
    for (auto piece : std::views::split(diff, '\n')) {
        std::string_view line(piece.begin(), piece.end());
        if (!line.starts_with("@@ ")) continue;
        line.remove_prefix(3);
        LineChange change;
        std::size_t removed = 0;
        if (!range(line, '-', change.from, removed) || !line.starts_with(' ')) return std::nullopt;
        line.remove_prefix(1);
        if (!range(line, '+', change.side_from, change.side_count) || !line.starts_with(" @@")) return std::nullopt;
        change.to = change.from + removed;
        if (!changes.empty() && change.from < changes.back().to) return std::nullopt;
        changes.push_back(change);
    }
    return changes;
}

TextMerge merge_changes(std::string_view base_text, std::string_view ours_text,
                        const std::vector<LineChange>& ours_changes, std::string_view theirs_text,
                        const std::vector<LineChange>& theirs_changes) {
    const Lines base = lines_of(base_text), ours = lines_of(ours_text), theirs = lines_of(theirs_text);
    std::vector<Change> all = with_lines(ours, ours_changes, true);
    auto other = with_lines(theirs, theirs_changes, false);
    all.insert(all.end(), other.begin(), other.end());
    // In base order; at one place an insertion before a replacement, the
    // other machine's first.
    std::ranges::stable_sort(all, [](const Change& a, const Change& b) {
        if (a.from != b.from) return a.from < b.from;
        if (a.insertion() != b.insertion()) return a.insertion();
        return !a.ours && b.ours;
    });
    // Changes that touch the same base lines form a group; insertions of
    // both sides at one place form one too.
    struct Group {
        std::size_t from, to;
        std::vector<const Change*> mine, others;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < all.size();) {
        Group group{all[i].from, all[i].to, {}, {}};
        std::size_t next = i;
        for (; next < all.size(); ++next) {
            const Change& change = all[next];
            bool same_place = all[i].insertion() && change.insertion() && change.from == group.from;
            if (next > i && !same_place && !joins(change, group.from, group.to)) break;
            (change.ours ? group.mine : group.others).push_back(&change);
            group.to = std::max(group.to, change.to);
        }
        groups.push_back(std::move(group));
        i = next;
    }
    // An addition of the other side's that this side's change next to it
    // holds already (this side took it in an earlier merge) is not made twice.
    auto held_beside = [&](std::size_t g) {
        const Group& group = groups[g];
        if (group.from != group.to || !group.mine.empty()) return false;
        for (std::size_t n : {g - 1, g + 1}) {
            if (n >= groups.size() || groups[n].mine.empty()) continue;
            const Group& near = groups[n];
            if ((n < g ? near.to : near.from) != group.from) continue;
            auto theirs_held = version(base, near.from, near.to, near.mine);
            if (holds(theirs_held, base, *group.others.front())) return true;
        }
        return false;
    };
    TextMerge merged;
    std::size_t at = 0;
    std::vector<std::string_view> last;  // what the group before wrote, when it ended at `at`
    std::optional<bool> last_ours;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const Group& group = groups[g];
        if (at < group.from) last.clear(), last_ours.reset();
        append(merged.text, Span(base).subspan(at, group.from - at));
        std::vector<std::string_view> wrote;
        if (held_beside(g)) {
            last_ours.reset();
        } else if (group.mine.empty() || group.others.empty()) {
            bool ours_side = group.others.empty();
            wrote = version(base, group.from, group.to, ours_side ? group.mine : group.others);
            // Next to the other side's change, what both hold at the seam once.
            std::size_t skip = last_ours && *last_ours != ours_side ? repeated(last, wrote) : 0;
            wrote.erase(wrote.begin(), wrote.begin() + static_cast<std::ptrdiff_t>(skip));
            append(merged.text, wrote);
            last_ours = ours_side;
        } else if (group.from == group.to) {
            append_both(merged.text, group.others.front()->lines, group.mine.front()->lines);
            last_ours.reset();
        } else {
            wrote = version(base, group.from, group.to, group.mine);
            auto theirs_version = version(base, group.from, group.to, group.others);
            if (wrote != theirs_version && !std::ranges::all_of(group.others, [&](const Change* change) {
                    return holds(wrote, base, *change);
                })) {
                merged.overruled = true;
            }
            append(merged.text, wrote);
            last_ours = true;
        }
        last = std::move(wrote);
        at = group.to;
    }
    append(merged.text, Span(base).subspan(at));
    return merged;
}

std::expected<TextMerge, GitError> merge_texts(const fs::path& dir, std::string_view base, std::string_view ours,
                                               std::string_view theirs, std::chrono::nanoseconds limit,
                                               const git::EnvChanges& env) {
    if (ours == theirs || theirs == base) return TextMerge{std::string(ours), false};
    if (ours == base) return TextMerge{std::string(theirs), false};
    // Each side's last line ends, so that a line added after it is a line of
    // its own; this machine's text keeps its own ending.
    auto ended = [](std::string_view text) {
        std::string whole(text);
        if (!whole.empty() && !whole.ends_with('\n')) whole += '\n';
        return whole;
    };
    const std::string base_text = ended(base), ours_text = ended(ours), theirs_text = ended(theirs);
    for (auto [name, bytes] : {std::pair{"base", &base_text}, {"ours", &ours_text}, {"theirs", &theirs_text}}) {
        if (auto written = platform::write_file(dir / name, *bytes, platform::Create::Truncate)) {
            return std::unexpected(GitError{GitErrorKind::Io, "cannot write " + git::path_text(dir / name), written});
        }
    }
    auto changes = [&](const char* side) -> std::expected<std::vector<LineChange>, GitError> {
        git::Call call;
        call.limit = limit;
        call.env = env;
        call.output_cap = base_text.size() + ours_text.size() + theirs_text.size() + git::DEFAULT_OUTPUT_CAP;
        auto diffed = git::run_git({"-C", git::path_text(dir), "diff", "--no-index", "--no-color", "--no-ext-diff",
                                    "--no-textconv", "--text", "--histogram", "--unified=0", "--inter-hunk-context=0",
                                    "--", "base", side},
                                   call);
        // Exit status 1 says the two differ.
        if (!diffed && !(diffed.error().kind == GitErrorKind::NonZero && diffed.error().exit_code == 1)) {
            return std::unexpected(diffed.error());
        }
        auto found = changes_of_diff(diffed ? *diffed : diffed.error().output);
        if (!found) return std::unexpected(GitError{GitErrorKind::NonZero, "git diff printed hunks nuk cannot read", {}});
        return *found;
    };
    auto ours_changes = changes("ours");
    if (!ours_changes) return std::unexpected(ours_changes.error());
    auto theirs_changes = changes("theirs");
    if (!theirs_changes) return std::unexpected(theirs_changes.error());
    TextMerge merged = merge_changes(base_text, ours_text, *ours_changes, theirs_text, *theirs_changes);
    // Only when the merge still ends with this machine's last line.
    std::string_view last_line = ours.substr(ours.rfind('\n') == std::string_view::npos ? 0 : ours.rfind('\n') + 1);
    if (!ours.empty() && !ours.ends_with('\n') && merged.text.ends_with(std::string(last_line) + '\n') &&
        (merged.text.size() == last_line.size() + 1 || merged.text[merged.text.size() - last_line.size() - 2] == '\n')) {
        merged.text.pop_back();
    }
    return merged;
}

}  // namespace qor::sync::local
