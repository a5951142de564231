#include <qor/tracked/timestamp.hpp>

// GCC 12 warns about a variable inside the date library's parser.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <date/date.h>

#include <cctype>
#include <optional>
#include <sstream>

namespace qor::tracked {
namespace {

using namespace std::chrono;

// RFC 3339 date-time: full-date "T" full-time, where the time may carry a
// fraction and the offset is "Z" or +hh:mm / -hh:mm ("t" and "z" allowed).
// The fraction is dropped: the offsets are whole minutes, so this floors.
std::optional<sys_seconds> parse_rfc3339(std::string_view ts) {
    if (ts.size() < 20 || (ts[10] != 'T' && ts[10] != 't')) return std::nullopt;
    std::string text(ts);
    text[10] = 'T';
    if (text[19] == '.') {
        std::size_t end = 20;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end == 20) return std::nullopt;
        text.erase(19, end - 19);
    }
    // Check the shape before the parser sees it: it takes "2026-3-1", and
    // a malformed offset drives it into signed overflow.
    auto digit = [&text](std::size_t i) { return std::isdigit(static_cast<unsigned char>(text[i])) != 0; };
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
        if (!digit(i)) return std::nullopt;
    }
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
    bool zulu = text.size() == 20 && (text[19] == 'Z' || text[19] == 'z');
    bool offset = text.size() == 25 && (text[19] == '+' || text[19] == '-') && digit(20) &&
                  digit(21) && text[22] == ':' && digit(23) && digit(24);
    if (!zulu && !offset) return std::nullopt;
    if (zulu) text[19] = 'Z';
    std::istringstream in(text);
    sys_seconds time;
    // Parsing into a sys_time applies the offset itself.
    in >> date::parse(zulu ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S%Ez", time);
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return time;
}

std::string format_seconds(sys_seconds time) { return date::format("%Y-%m-%dT%H:%M:%SZ", time); }

}  // namespace

std::string format_timestamp(system_clock::time_point time) {
    return format_seconds(floor<seconds>(time));
}

std::optional<std::string> format_timestamp(sys_seconds time) {
    constexpr std::int64_t kFirst = -1096193865600;  // -32767-01-01T00:00:00Z
    constexpr std::int64_t kEnd = 971890963200;      // 32768-01-01T00:00:00Z
    auto count = time.time_since_epoch().count();
    if (count < kFirst || count >= kEnd) return std::nullopt;
    return format_seconds(time);
}

std::string compact_timestamp(system_clock::time_point time) {
    return date::format("%Y%m%dT%H%M%S", floor<seconds>(time));
}

std::string now_timestamp() { return format_timestamp(system_clock::now()); }

std::optional<sys_seconds> parse_timestamp(std::string_view ts) { return parse_rfc3339(ts); }

std::string add_seconds(std::string_view ts, std::int64_t seconds_to_add) {
    auto time = parse_rfc3339(ts);
    if (!time) return std::string(ts);
    // Whole seconds first, so that no sum can overflow; a result outside the
    // four-digit years of timestamp text cannot be written as one.
    std::int64_t base = time->time_since_epoch().count();
    std::int64_t sum = 0;
    if (__builtin_add_overflow(base, seconds_to_add, &sum)) return std::string(ts);
    constexpr std::int64_t kYear0 = -62167219200;       // 0000-01-01T00:00:00Z
    constexpr std::int64_t kYear10000 = 253402300800;   // 10000-01-01T00:00:00Z
    if (sum < kYear0 || sum >= kYear10000) return std::string(ts);
    return format_seconds(sys_seconds(seconds(sum)));
}

}  // namespace qor::tracked

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
