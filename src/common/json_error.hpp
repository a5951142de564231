// Why a record is not JSON, in words for a message about its file.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qor::detail {

// "line L, column C" of a syntax error (counted in bytes, from 1); for any
// other failure (a number no double holds), the parser's words without its
// "[json.exception...]" tag.
inline std::string json_error(std::string_view content, const nlohmann::json::exception& e) {
    if (const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
        std::size_t at = std::min<std::size_t>(syntax->byte == 0 ? 0 : syntax->byte - 1, content.size());
        std::string_view before = content.substr(0, at);
        std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
        std::size_t line_start = before.rfind('\n');
        std::size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    }
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

}  // namespace qor::detail
