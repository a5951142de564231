/*
 * Validates, repairs, trims and splits byte strings that may not be UTF-8, and measures bracket
 * nesting in JSON text. The UTF-8 half rests on one scanner whose signed result says how many
 * bytes to consume and whether they were valid; repair, validation and trimming loop over it. The
 * JSON half shares one bracket walker, steered by a callback. Trimming and splitting return views
 * into the caller's text, which must outlive them. No state is kept between calls.
 */
#include <qor/text.hpp>

#include <algorithm>

namespace qor::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of bytes, or the length of
// its maximal valid prefix negated (at least -1) when it is invalid.
int utf8_sequence(std::string_view bytes) {
    // Reads the first byte unchecked, so callers must pass at least one byte.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = b(0);
    if (lead < 0x80) return 1;
    int length;
    // These bounds apply to the second byte only. Narrowing them refuses overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4); for example, E0 80 gives -1.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        // Input that ends mid-sequence counts as invalid: E2 82 at the end gives -2, so both bytes
        // are consumed together.
        if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
        unsigned char c = b(static_cast<std::size_t>(i));
        unsigned char min = i == 1 ? lo : 0x80;
        unsigned char max = i == 1 ? hi : 0xBF;
        if (c < min || c > max) return -i;
    }
    return length;
}

// Decodes one code point of valid UTF-8 at the start of text.
char32_t decode(std::string_view text, int length) {
    // Going through unsigned char stops bytes from 0x80 up being sign-extended where char is
    // signed.
    auto b = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
    switch (length) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

// Zero-width characters such as U+200B and U+FEFF are not in the set, so trimming keeps them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string result;
    result.reserve(bytes.size());
    while (!bytes.empty()) {
        // Never zero, so each pass shortens the input and the loop ends.
        int n = utf8_sequence(bytes);
        if (n > 0) {
            result.append(bytes.substr(0, static_cast<std::size_t>(n)));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else {
            result.append(kReplacement);
            bytes.remove_prefix(static_cast<std::size_t>(-n));
        }
    }
    return result;
}

bool valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        int n = utf8_sequence(bytes);
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string_view trim_start(std::string_view text) {
    while (!text.empty()) {
        int n = utf8_sequence(text);
        // The sign is tested first because decode needs a valid length; trimming stops at a broken
        // byte and leaves it in place.
        if (n < 0 || !is_white_space(decode(text, n))) break;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return text;
}

std::string_view trim_end(std::string_view text) {
    while (!text.empty()) {
        // Step back to the start of the last code point.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        std::string_view last = text.substr(start);
        int n = utf8_sequence(last);
        // The sequence must fill the whole tail. For "a" followed by a stray 0x80 the tail has two
        // bytes but n is 1, so nothing is trimmed.
        if (n != static_cast<int>(last.size()) || !is_white_space(decode(last, n))) break;
        text.remove_suffix(last.size());
    }
    return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> items;
    while (!text.empty()) {
        auto end = text.find(separator);
        // Empty items are dropped: "a,,b," split at ',' gives "a" and "b".
        if (end != 0) items.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return items;
}

std::optional<std::string> final_component(std::string_view text) {
    while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
    auto slash = text.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    // An empty name comes from empty text or a lone separator, since the loop above keeps the last
    // character.
    if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) return std::nullopt;
    return std::string(name);
}


std::string ascii_lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

namespace {

// Walks the text's brackets outside strings; stops when `done` says so.
// Returns where it stopped (text.size() when it ran to the end).
template <typename Visit>
std::size_t walk_brackets(std::string_view text, Visit&& visit) {
    bool in_string = false;
    bool escaped = false;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
            // The visitor sees the depth after the change: 1 at an outermost opener, 0 at its
            // closer. Bracket kinds are counted together, not matched.
            if (visit(i, depth)) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
            if (visit(i, depth)) return i;
        }
    }
    return text.size();
}

}  // namespace

// Visits every bracket, as the callback never stops the walk: {"a":[1]} gives 2, and text without
// brackets gives 0.
std::size_t json_depth(std::string_view text) {
    std::size_t deepest = 0;
    walk_brackets(text, [&](std::size_t, std::size_t depth) {
        deepest = std::max(deepest, depth);
        return false;
    });
    return deepest;
}

// Gives the offset just past the first object or array, ignoring what follows: {"a":[1]} x gives
// 9. Scalars and unclosed values give nullopt.
std::optional<std::size_t> json_value_end(std::string_view text) {
    auto start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || (text[start] != '{' && text[start] != '[')) return std::nullopt;
    std::size_t end = walk_brackets(text, [](std::size_t, std::size_t depth) { return depth == 0; });
    // A closing bracket's index is below the size, so equality can only mean the walk ran out.
    if (end == text.size()) return std::nullopt;
    return end + 1;
}

}  // namespace qor::text
