// How two machines' changes to one text file come together, in a replay of
// local commits and in a live file that takes a pull's change alike.
//
// git's diff of each side against the base ("diff --no-index", no context,
// histogram) says which base lines each side changed and what it put in
// their place; the two lists of changes are then merged line by line:
// - a change only one side made is taken;
// - lines both sides added at one place are all kept, the other machine's
//   first, then this machine's, each in its own order (lines both added
//   alike at their start or end once);
// - changes to neighbouring lines, or an addition next to a change, are both
//   kept;
// - only where both sides changed or removed the same base lines does this
//   machine's version of them stand, and the merge says so (`overruled`),
//   unless both made the very same change.
// The merge is a function of its three texts: a replay redone gives the same
// bytes. A text without a line end after its last line keeps that.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <qor/git.hpp>

namespace qor::sync::local {

namespace fs = std::filesystem;

struct TextMerge {
    std::string text;
    // This machine's version replaced lines the other machine changed.
    bool overruled = false;
};

// git's own test for a file it will not merge as text.
bool looks_binary(std::string_view bytes);

// What one side did to the base: base lines [from, to) became `lines`
// (zero-based; an insertion before line `from` when from == to).
struct LineChange {
    std::size_t from = 0;
    std::size_t to = 0;
    std::size_t side_from = 0;  // where `lines` begin in that side's text
    std::size_t side_count = 0;
};

// The changes of a "diff -U0" output, from its hunk headers, in order;
// nullopt when a header cannot be read.
std::optional<std::vector<LineChange>> changes_of_diff(std::string_view diff);

// The merge of `ours` and `theirs` as above, given each side's changes
// against `base`.
TextMerge merge_changes(std::string_view base, std::string_view ours, const std::vector<LineChange>& ours_changes,
                        std::string_view theirs, const std::vector<LineChange>& theirs_changes);

// The merge of `ours` and `theirs`, both changed from `base`, with git's
// diff run in `dir` (a directory of the caller's; its files "base", "ours"
// and "theirs" are replaced). Binary texts are the caller's to keep.
std::expected<TextMerge, git::GitError> merge_texts(const fs::path& dir, std::string_view base, std::string_view ours,
                                                    std::string_view theirs, std::chrono::nanoseconds limit,
                                                    const git::EnvChanges& env = {});

}  // namespace qor::sync::local
