// The hook event check and the live-agents reader of nuk hook-prompt, and
// the editors of the assistant's files: whatever they are given, an edit is
// a JSON object that holds nuk's hook (or the agent) and one more edit
// changes nothing; a trial data root's agent never changes the daily one's.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <qor/tracked/error.hpp>
#include "hook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)qor::hook::check_event(bytes);
    auto same = [](std::string_view a, std::string_view b) { return !a.empty() && a == b; };
    auto exists = [](std::string_view root) { return root != "/gone"; };
    const qor::hook::DataRoots daily{"/home/me/.local/share/qor", "/home/me/.local/share/qor", same, exists};
    const qor::hook::DataRoots trial{"/tmp/try", "/home/me/.local/share/qor", same, exists};
    if (auto agent = qor::hook::last_used_agent(bytes, daily); agent && !qor::tracked::is_valid_id(*agent)) {
        std::abort();
    }
    const std::string command = "/usr/bin/nuk hook-prompt";
    if (auto added = qor::hook::with_prompt_hook(bytes, command)) {
        auto again = qor::hook::with_prompt_hook(added->text, command);
        if (!again || again->changed) std::abort();
        auto removed = qor::hook::without_prompt_hook(added->text);
        if (!removed || !removed->changed) std::abort();
    }
    if (auto used = qor::hook::with_last_used(bytes, "pelk", daily)) {
        if (qor::hook::last_used_agent(used->text, daily) != "pelk") std::abort();
    }
    // A trial's agent is the trial's alone: the daily data root's stays.
    if (auto tried = qor::hook::with_last_used(bytes, "ag50", trial)) {
        if (qor::hook::last_used_agent(tried->text, trial) != "ag50") std::abort();
        if (qor::hook::last_used_agent(tried->text, daily) != qor::hook::last_used_agent(bytes, daily)) std::abort();
    }
    return 0;
}
