// UTF-8 text helpers shared by the library.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#pragma GCC visibility push(default)
namespace qor::text {

// Decodes UTF-8, replacing every invalid sequence by U+FFFD (one per maximal
// invalid prefix).
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

// Remove Unicode white space at the start, the end, or both.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// The pieces of text between separators, empty ones left out ("a\0\0b"
// gives "a" and "b").
std::vector<std::string_view> split(std::string_view text, char separator);

// ASCII letters in lower case; every other byte unchanged. Enough to match
// git's English messages.
std::string ascii_lower(std::string_view text);

// The last component of a path written with "/" or "\" separators, ignoring
// trailing separators; nothing for ".", ".." or text that is not valid UTF-8.
std::optional<std::string> final_component(std::string_view path);

// JSON nested deeper than this is refused before it is parsed: every reader
// of the tool's records and of the host's files stays within bounded stack
// and memory whatever a file holds.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// The deepest nesting of arrays and objects in JSON text (brackets inside
// strings do not count). A scan, not a parse: the text need not be valid.
std::size_t json_depth(std::string_view text);

// One past the last byte of the first complete object or array in the
// text; nothing while it is incomplete or when the text starts (after white
// space) with anything else.
std::optional<std::size_t> json_value_end(std::string_view text);

}  // namespace qor::text
#pragma GCC visibility pop
