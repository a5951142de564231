// The hook event check and the live-agents reader of nuk hook-prompt, and
// the editors of the assistant's files: whatever they are given, an edit is
// a JSON object that holds nuk's hook (or the agent) and one more edit
// changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <qor/tracked/error.hpp>
#include "hook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)qor::hook::check_event(bytes);
    if (auto agent = qor::hook::last_used_agent(bytes); agent && !qor::tracked::is_valid_id(*agent)) {
        std::abort();
    }
    const std::string command = "/usr/bin/nuk hook-prompt";
    if (auto added = qor::hook::with_prompt_hook(bytes, command)) {
        auto again = qor::hook::with_prompt_hook(added->text, command);
        if (!again || again->changed) std::abort();
        auto removed = qor::hook::without_prompt_hook(added->text);
        if (!removed || !removed->changed) std::abort();
    }
    if (auto used = qor::hook::with_last_used(bytes, "pelk")) {
        if (qor::hook::last_used_agent(used->text) != "pelk") std::abort();
    }
    return 0;
}
