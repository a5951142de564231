/*
 * Guesses which candidate a word was meant to be. For a word of two characters or more, closest
 * first takes a candidate that begins with it; failing that, it scores each one with distance and
 * keeps the lowest score within a limit set by the word's length.
 */
#include "suggest.hpp"

#include <algorithm>

namespace qor::cli {
namespace {

// Edits from a to b, a swap of neighbours counting as one.
std::size_t distance(std::string_view a, std::string_view b) {
    // d[i][j] is the cost of turning the first i characters of a into the first j of b.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // The last two characters are crossed: "statsu" to "status" costs 1 by this step, not
            // 2 changes.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& candidates) {
    // A beginning of one command ("stat" for "status") means that one.
    if (word.size() >= 2) {
        auto starts = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const std::string& candidate) { return candidate.starts_with(word); });
        if (starts != candidates.end()) return *starts;
    }
    // 6 characters allow 2 edits, 2 still allow 1, and 12 allow 3 rather than 4.
    std::size_t allowed = std::clamp<std::size_t>(word.size() / 3, 1, 3);
    std::optional<std::string> best;
    // Starting one past the limit lets the strict comparison below refuse whatever exceeds it.
    std::size_t best_distance = allowed + 1;
    for (const auto& candidate : candidates) {
        std::size_t d = distance(word, candidate);
        if (d < best_distance) {
            best = candidate;
            best_distance = d;
        }
    }
    return best;
}

}  // namespace qor::cli
