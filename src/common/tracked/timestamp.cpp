#include "tracked/timestamp.hpp"

// GCC 12 warns about a variable inside the date library's parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <date/date.h>

#include <cctype>
#include <optional>
#include <sstream>

namespace qor::tracked {
namespace {

using namespace std::chrono;

// RFC 3339 date-time: full-date "T" full-time, where the time may carry a
// fraction and the offset is "Z" or +hh:mm / -hh:mm ("t" and "z" allowed).
std::optional<sys_time<nanoseconds>> parse_rfc3339(std::string_view ts) {
    if (ts.size() < 20 || (ts[10] != 'T' && ts[10] != 't')) return std::nullopt;
    std::string text(ts);
    text[10] = 'T';
    bool zulu = text.back() == 'Z' || text.back() == 'z';
    if (zulu) text.back() = 'Z';
    std::istringstream in(text);
    sys_time<nanoseconds> time;
    if (zulu) {
        in >> date::parse("%Y-%m-%dT%H:%M:%SZ", time);
    } else {
        // Parsing into a sys_time applies the offset itself.
        in >> date::parse("%Y-%m-%dT%H:%M:%S%Ez", time);
    }
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    // The fixed-width fields must be digits: the parser also takes "2026-3-1".
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    }
    return time;
}

}  // namespace

std::string format_timestamp(system_clock::time_point time) {
    return date::format("%Y-%m-%dT%H:%M:%SZ", floor<seconds>(time));
}

std::string compact_timestamp(system_clock::time_point time) {
    return date::format("%Y%m%dT%H%M%S", floor<seconds>(time));
}

std::string now_timestamp() { return format_timestamp(system_clock::now()); }

std::string add_seconds(std::string_view ts, std::int64_t seconds_to_add) {
    auto time = parse_rfc3339(ts);
    if (!time) return std::string(ts);
    auto later = floor<std::chrono::seconds>(*time + std::chrono::seconds(seconds_to_add));
    return date::format("%Y-%m-%dT%H:%M:%SZ", later);
}

}  // namespace qor::tracked

#pragma GCC diagnostic pop
