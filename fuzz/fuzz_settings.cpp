// The sync settings reader and the merge that saves it, on arbitrary bytes:
// whatever the file holds, the record saved into it reads back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <qor/nukery.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string content(reinterpret_cast<const char*>(data), size);
    auto settings = qor::nukery::parse_sync_settings(content);
    auto merged = qor::nukery::merge_sync_settings(content, settings);
    if (!merged) std::abort();
    if (qor::nukery::parse_sync_settings(*merged) != settings) std::abort();
    return 0;
}
