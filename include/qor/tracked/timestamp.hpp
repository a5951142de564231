// Timestamp text: UTC, RFC 3339, whole seconds, zone designator "Z"
// (2026-03-01T08:30:00Z). All such texts have one width, so two of them
// compare as plain text in time order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#pragma GCC visibility push(default)
namespace qor::tracked {

std::string now_timestamp();

std::string format_timestamp(std::chrono::system_clock::time_point time);
// The same for a time in whole seconds, which reaches past the years a
// system_clock time point holds (1678 to 2262): a year after 9999 has five
// digits. nullopt beyond the years -32767 to 32767.
std::optional<std::string> format_timestamp(std::chrono::sys_seconds time);

// "%Y%m%dT%H%M%S" in UTC, e.g. 20260314T081502.
std::string compact_timestamp(std::chrono::system_clock::time_point time);

// ts (RFC 3339, any offset) as a time; nothing when it is not one.
std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view ts);

// ts (any RFC 3339 offset) plus seconds, as timestamp text; ts itself when it
// does not parse or the result falls outside the years 0000 to 9999.
std::string add_seconds(std::string_view ts, std::int64_t seconds);

}  // namespace qor::tracked
#pragma GCC visibility pop
