// The hook event check and the live-agents reader of nuk hook-prompt.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hook.hpp"
#include "tracked/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)qor::hook::check_event(bytes);
    if (auto agent = qor::hook::last_used_agent(bytes); agent && !qor::tracked::is_valid_id(*agent)) {
        std::abort();
    }
    return 0;
}
