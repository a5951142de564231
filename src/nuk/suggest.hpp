// What a mistyped command was most likely meant to be.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::cli {

// The candidate closest to `word` when it is close enough to be what was
// meant: the first that begins with it (two letters or more), else one at
// most a third of the word's letters (and at least one, at most
// three) inserted, deleted, changed or swapped with a neighbour. The first
// of equally close candidates wins.
std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace qor::cli
