// add_seconds on any text and any count: the input back, or timestamp text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <qor/tracked/timestamp.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int64_t seconds = 0;
    if (size >= sizeof seconds) {
        std::memcpy(&seconds, data, sizeof seconds);
        data += sizeof seconds;
        size -= sizeof seconds;
    }
    std::string_view ts(reinterpret_cast<const char*>(data), size);
    auto result = qor::tracked::add_seconds(ts, seconds);
    if (result == ts) return 0;
    // Timestamp text: 20 characters, "T" at 10, "Z" at the end, and stable.
    if (result.size() != 20 || result[10] != 'T' || result[19] != 'Z') std::abort();
    if (qor::tracked::add_seconds(result, 0) != result) std::abort();
    return 0;
}
