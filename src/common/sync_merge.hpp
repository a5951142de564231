// How two machines' changes to one text file come together, in a replay of
// local commits and in a live file that takes a pull's change alike.
//
// git's three-way merge (merge-file, both sides and their base shown in
// every conflict) finds the regions both sides changed; each such region is
// then settled line by line against the base:
// - lines both sides added at one place are all kept, the other machine's
//   first, then this machine's, each in its own order (lines both added
//   alike once);
// - changes to different lines of the region, or an addition next to a
//   change, are both kept;
// - only where both sides changed or removed the same lines does this
//   machine's version stand, and the merge says so (`overruled`).
// The merge is a function of its three texts: a replay redone gives the same
// bytes, and one whose side already holds the other's lines adds none twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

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

// A conflict marker length that no line of the texts can be taken for:
// longer than any run of '<', '|', '=' or '>' a line of theirs begins with.
std::size_t marker_length(std::initializer_list<std::string_view> texts);

// Settles every conflict of merge-file's "--diff3" output, made with markers
// of `marker` characters, as above. `ours_ends_bare` and `theirs_ends_bare`:
// that side's text has no line end after its last line, which git adds
// inside a conflict and the result takes away again. nullopt when the text
// is not such output.
std::optional<TextMerge> settle_conflicts(std::string_view merged, std::size_t marker, bool ours_ends_bare,
                                          bool theirs_ends_bare);

// The merge of `ours` and `theirs`, both changed from `base`, through git's
// merge-file in `dir` (a directory of the caller's; its files "base",
// "ours" and "theirs" are replaced). Binary texts are the caller's to keep.
std::expected<TextMerge, git::GitError> merge_texts(const fs::path& dir, std::string_view base, std::string_view ours,
                                                    std::string_view theirs, std::chrono::nanoseconds limit);

}  // namespace qor::sync::local
