// UTF-8 text helpers shared by the library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::text {

// Decodes UTF-8, replacing every invalid sequence by U+FFFD (one per maximal
// invalid prefix).
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

// Remove Unicode white space at the start, the end, or both.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// ASCII letters in lower case; every other byte unchanged. Enough to match
// git's English messages.
std::string ascii_lower(std::string_view text);

// The last component of a path written with "/" or "\" separators, ignoring
// trailing separators; nothing for ".", ".." or text that is not valid UTF-8.
std::optional<std::string> final_component(std::string_view path);

}  // namespace qor::text
