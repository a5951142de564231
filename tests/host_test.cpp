// What nuk writes into the assistant's files: the prompt hook in its
// settings and the agent used last. Every other member and hook is kept.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hook.hpp"

namespace {

using nlohmann::json;
using qor::hook::is_prompt_hook;
using qor::hook::prompt_hook_command;
using qor::hook::with_last_used;
using qor::hook::with_prompt_hook;
using qor::hook::without_prompt_hook;

// The command the tests install; it is also what prompt_hook_command gives for /usr/bin/nuk, so
// is_prompt_hook recognises it.
const std::string kOurs = "/usr/bin/nuk hook-prompt";

// The data roots of a machine: the one in daily use (the default), a trial
// one, another that is still there and one removed since.
const std::string kDaily = "/home/me/.local/share/qor";
const std::string kTrial = "/tmp/try";
const std::string kOther = "/srv/qor";
// Describes the machine as seen from one data root: that root, the daily one, a test for two paths
// being the same root, and a test for a root that still exists. No disk is touched: paths are
// compared as text, an empty one equals nothing, and only "/gone" counts as removed.
qor::hook::DataRoots roots_for(const std::string& ours) {
    return {ours, kDaily, [](std::string_view a, std::string_view b) { return !a.empty() && a == b; },
            [](std::string_view root) { return root != "/gone"; }};
}
const qor::hook::DataRoots kDailyRoots = roots_for(kDaily);

// A missing member reads as null here, which equals none of the expected arrays, so a hook that
// was not written shows as a failed comparison.
json prompt_hooks(const std::string& text) { return json::parse(text)["hooks"]["UserPromptSubmit"]; }

// Starts from settings with no hook, someone else's hook, ours, ours under an old path and ours
// twice, and expects one entry of ours in each result.
TEST(HostFiles, ThePromptHookIsAddedOnceAndOthersAreKept) {
    struct Case {
        const char* name;
        std::string before;
        json expected;  // the prompt-submit groups after
    };
    // A group as the settings hold it: an object whose "hooks" is an array of one command object.
    // The extra pair of braces makes that array; without it "hooks" would be the object itself.
    json ours = {{"hooks", {{{"type", "command"}, {"command", kOurs}}}}};
    json other = {{"hooks", {{{"type", "command"}, {"command", "notify-send hi"}}}}};
    // A new entry goes after the ones already there. An entry of ours with another path, quoted or
    // not, is replaced by the current command. Of two copies the first stays, so ours, other, ours
    // becomes ours, other.
    const Case cases[] = {
        {"no file", "", json::array({ours})},
        {"an empty object", "{}", json::array({ours})},
        {"another prompt hook", json{{"hooks", {{"UserPromptSubmit", {other}}}}}.dump(), json::array({other, ours})},
        {"already there", json{{"hooks", {{"UserPromptSubmit", {ours}}}}}.dump(), json::array({ours})},
        {"nuk moved",
         json{{"hooks", {{"UserPromptSubmit", {{{"hooks", {{{"type", "command"}, {"command", "'/old place/nuk' hook-prompt"}}}}}}}}}}.dump(),
         json::array({ours})},
        {"twice", json{{"hooks", {{"UserPromptSubmit", {ours, other, ours}}}}}.dump(), json::array({ours, other})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto edited = with_prompt_hook(c.before, kOurs);
        ASSERT_TRUE(edited) << edited.error();
        EXPECT_EQ(prompt_hooks(edited->text), c.expected);
        // Only the case that already holds the exact command may report no change; a moved nuk or
        // a second copy counts as one.
        EXPECT_EQ(edited->changed, std::string(c.name) != "already there");
        // Installing twice changes nothing the second time.
        auto twice = with_prompt_hook(edited->text, kOurs);
        ASSERT_TRUE(twice);
        EXPECT_FALSE(twice->changed);
    }
}

TEST(HostFiles, MembersKeepTheirOrderAndUninstallTakesOnlyOurs) {
    std::string before =
        R"({"zeta": 1, "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "say done"}]}]}, "alpha": [1, 2]})";
    auto installed = with_prompt_hook(before, kOurs);
    ASSERT_TRUE(installed);
    // The plain json type sorts its keys, which would hide a change of order; ordered_json keeps
    // them as they are in the text.
    auto parsed = nlohmann::ordered_json::parse(installed->text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "hooks", "alpha"}));
    auto removed = without_prompt_hook(installed->text);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->changed);
    // Compared as parsed values, so layout does not matter but members do: "UserPromptSubmit" has
    // to be gone altogether, since the text before had only "Stop" under "hooks".
    EXPECT_EQ(json::parse(removed->text), json::parse(before));
    auto nothing = without_prompt_hook(before);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->changed);
    // With nothing to remove, the very same text comes back, not the same JSON written anew.
    EXPECT_EQ(nothing->text, before);
}

// Only the member nuk edits changes: every other byte stays as the user or
// the host wrote it (numbers past 64 bits, escapes, order, indentation).
TEST(HostFiles, EveryByteButTheHookIsKept) {
    struct Case {
        const char* name;
        std::string before;
        std::string installed;
    };
    // The new member follows the layout it finds. Where the first member stands on its own line,
    // its indentation is the unit: with four spaces, "UserPromptSubmit" gets eight and its group
    // twelve, and tabs go the same way. Where the first member is beside the brace, the hook is
    // added in compact form after a comma and a space, even if later members have their own lines.
    // Blank lines before the brace do not count as indentation.
    const Case cases[] = {
        {"four spaces, no hooks yet",
         "{\n    \"env\": {\"TOKEN\": \"s3cr\\u0065t\"},\n    \"big\": 123456789012345678901234567890,\n"
         "    \"pi\": 3.14159265358979323846\n}\n",
         "{\n    \"env\": {\"TOKEN\": \"s3cr\\u0065t\"},\n    \"big\": 123456789012345678901234567890,\n"
         "    \"pi\": 3.14159265358979323846,\n    \"hooks\": {\n        \"UserPromptSubmit\": [\n"
         "            {\n                \"hooks\": [\n                    {\n"
         "                        \"type\": \"command\",\n"
         "                        \"command\": \"/usr/bin/nuk hook-prompt\"\n                    }\n"
         "                ]\n            }\n        ]\n    }\n}\n"},
        {"tabs, hooks in the middle",
         "{\n\t\"a\": 18446744073709551616,\n\t\"hooks\": {},\n\t\"z\": [1,2]\n}",
         "{\n\t\"a\": 18446744073709551616,\n\t\"hooks\": {\n\t\t\"UserPromptSubmit\": [\n\t\t\t{\n"
         "\t\t\t\t\"hooks\": [\n\t\t\t\t\t{\n\t\t\t\t\t\t\"type\": \"command\",\n"
         "\t\t\t\t\t\t\"command\": \"/usr/bin/nuk hook-prompt\"\n\t\t\t\t\t}\n\t\t\t\t]\n\t\t\t}\n\t\t]\n\t},\n"
         "\t\"z\": [1,2]\n}"},
        {"one line",
         R"({"model":"x","n":1.000000000000000000001})",
         R"({"model":"x","n":1.000000000000000000001, "hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"/usr/bin/nuk hook-prompt"}]}]}})"},
        {"one line after blank lines", "\n\n{\"a\":1}\n",
         "\n\n{\"a\":1, \"hooks\":{\"UserPromptSubmit\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"/usr/bin/nuk hook-prompt\"}]}]}}\n"},
        {"the first member beside the brace", "{\"a\": 1,\n \"b\": 2}",
         "{\"a\": 1,\n \"b\": 2, \"hooks\":{\"UserPromptSubmit\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"/usr/bin/nuk hook-prompt\"}]}]}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto installed = with_prompt_hook(c.before, kOurs);
        ASSERT_TRUE(installed) << installed.error();
        // Compares the whole text, since a parsed comparison would miss a rounded number or a
        // rewritten escape.
        EXPECT_EQ(installed->text, c.installed);
        auto removed = without_prompt_hook(installed->text);
        ASSERT_TRUE(removed) << removed.error();
        // The hooks member stays, emptied; everything around it as it was.
        auto again = with_prompt_hook(removed->text, kOurs);
        ASSERT_TRUE(again);
        // Installing again after a removal gives the first installed text byte for byte, so the
        // removal left nothing behind that changes the layout.
        EXPECT_EQ(again->text, c.installed);
    }
    // The agent used last, among the host's own members, in place.
    auto used = with_last_used("{\"ids\": [\"a\"],\n \"last_used\": \"rune\", \"n\": 99999999999999999999}", "pelk", kDailyRoots);
    ASSERT_TRUE(used);
    // Only the value between the quotes differs. The number is larger than 64 bits hold, so
    // reading and writing it as a number would not give the same digits.
    EXPECT_EQ(used->text, "{\"ids\": [\"a\"],\n \"last_used\": \"pelk\", \"n\": 99999999999999999999}");
    auto forgotten = qor::hook::without_last_used(used->text, "pelk", kDailyRoots);
    ASSERT_TRUE(forgotten);
    // The member goes together with one comma and the line break before it, which leaves the list
    // and "n" with a single comma between them.
    EXPECT_EQ(forgotten->text, "{\"ids\": [\"a\"], \"n\": 99999999999999999999}");
    auto beside = with_last_used("\n{\"ids\": []}", "pelk", kDailyRoots);
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->text, "\n{\"ids\": [], \"last_used\":\"pelk\"}");
    auto only = qor::hook::without_last_used(R"({"last_used":"pelk","ids":[]})", "pelk", kDailyRoots);
    ASSERT_TRUE(only);
    // As the first member it has no comma before it, so the one after it goes instead.
    EXPECT_EQ(only->text, R"({"ids":[]})");
}

TEST(HostFiles, SettingsTheHostCouldNotReadAreRefused) {
    // In turn: text cut short, two whole values that are not objects, "hooks" and
    // "UserPromptSubmit" of the wrong type, and 100000 nested arrays, which have to end in an
    // error and not in a used-up stack.
    for (const std::string& text : {std::string("{\"hooks\": ["), std::string("[1]"), std::string("\"x\""),
                                    std::string(R"({"hooks": []})"), std::string(R"({"hooks": {"UserPromptSubmit": {}}})"),
                                    std::string(100000, '[') + std::string(100000, ']')}) {
        // Keeps the trace short, as the nested text is 200000 characters long.
        SCOPED_TRACE(text.substr(0, 40));
        auto edited = with_prompt_hook(text, kOurs);
        ASSERT_FALSE(edited);
        EXPECT_FALSE(edited.error().empty());
    }
    // Removal has to refuse what is no JSON object too.
    for (const std::string& text : {std::string("{\"hooks\": ["), std::string("[1]"), std::string("\"x\"")}) {
        EXPECT_FALSE(without_prompt_hook(text)) << text;
    }
}

TEST(HostFiles, TheCommandIsQuotedForTheShellAndRecognisedAnywhere) {
    EXPECT_EQ(prompt_hook_command("/usr/bin/nuk"), "/usr/bin/nuk hook-prompt");
#ifndef _WIN32
    // A single quote cannot stand inside single quotes, so it's becomes it'\''s: close the quotes,
    // an escaped quote, open them again.
    EXPECT_EQ(prompt_hook_command("/home/a b/it's/nuk"), "'/home/a b/it'\\''s/nuk' hook-prompt");
    // A backslash alone is enough to need quotes, since the shell would drop it from a bare word.
    EXPECT_EQ(prompt_hook_command("/opt/a\\b/nuk"), "'/opt/a\\b/nuk' hook-prompt");
#endif
    // What counts is a program named nuk, or nuk.exe, with hook-prompt as its one argument; its
    // directory, the kind of quotes and spaces around the command do not matter.
    for (const char* ours : {"/usr/bin/nuk hook-prompt", "nuk hook-prompt", "'/a b/nuk' hook-prompt",
                             "\"C:/Program Files/nuk/nuk.exe\" hook-prompt", "  /x/nuk hook-prompt  "}) {
        EXPECT_TRUE(is_prompt_hook(ours)) << ours;
    }
    // Near misses that have to be left to their owner: a longer program name, a further argument,
    // the words inside another command, nothing at all, and the argument without a program.
    for (const char* theirs : {"/usr/bin/nuke hook-prompt", "nuk hook-prompt --x", "echo nuk hook-prompt-ish", "",
                               "hook-prompt"}) {
        EXPECT_FALSE(is_prompt_hook(theirs)) << theirs;
    }
}

TEST(HostFiles, TheAgentUsedLastIsRecordedWithTheOtherMembersKept) {
    auto fresh = with_last_used("", "pelk", kDailyRoots);
    ASSERT_TRUE(fresh);
    // A new file gets an empty "ids" beside the agent, and no data root is named because the daily
    // root is the one writing.
    EXPECT_EQ(fresh->text, R"({"ids":[],"last_used":"pelk"})");
    auto kept = with_last_used(R"({"ids":["pelk","rune"],"last_used":"rune","extra":{"a":1}})", "pelk", kDailyRoots);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text, R"({"ids":["pelk","rune"],"last_used":"pelk","extra":{"a":1}})");
    auto same = with_last_used(R"({"ids": [], "last_used": "pelk"})", "pelk", kDailyRoots);
    ASSERT_TRUE(same);
    // The agent is the same, so the spacing inside the file is no reason to write it again.
    EXPECT_FALSE(same->changed);
    // A value that is no object and text that is cut short give an error, so neither is replaced
    // by a new file.
    EXPECT_FALSE(with_last_used("[]", "pelk", kDailyRoots));
    EXPECT_FALSE(with_last_used("{", "pelk", kDailyRoots));
}

}  // namespace

// Each data root keeps its own agent used last: a trial with another
// QOR_HOME never changes whom the daily data root's hook pulls for, the
// daily one holds "last_used" (what the host and other tools read), and a
// file that names no data root is the daily one's.
TEST(HostFiles, EachDataRootKeepsItsOwnAgentUsedLast) {
    struct Step {
        const char* what;
        // A reference to one of the constants above, which outlive the table.
        const std::string& root;
        bool use;  // else forget
        const char* agent;
        const char* daily;  // whom each root's hook pulls for after the step ("": none)
        const char* trial;
        const char* other;
        const char* last_used;  // what the file's "last_used" says ("": none)
    };
    // The order matters, since each step edits the text the one before it left. Following ag51:
    // the trial records it beside the daily pelk, it stays while the daily root moves to rune and
    // then forgets it, and it gives way to ag52, which takes the free "last_used". When the daily
    // root records pelk again, "last_used" is pelk and the trial still has ag52.
    const Step steps[] = {
        {"the daily root records its agent", kDaily, true, "pelk", "pelk", "", "", "pelk"},
        {"a trial records its own beside it", kTrial, true, "ag50", "pelk", "ag50", "", "pelk"},
        {"and again", kTrial, true, "ag51", "pelk", "ag51", "", "pelk"},
        {"the daily root moves on", kDaily, true, "rune", "rune", "ag51", "", "rune"},
        {"a third root", kOther, true, "x1", "rune", "ag51", "x1", "rune"},
        {"the daily agent is removed", kDaily, false, "rune", "", "ag51", "x1", ""},
        {"a removal elsewhere leaves the daily one alone", kTrial, false, "pelk", "", "ag51", "x1", ""},
        {"with last_used free a trial takes it", kTrial, true, "ag52", "", "ag52", "x1", "ag52"},
        {"the daily root takes it back", kDaily, true, "pelk", "pelk", "ag52", "x1", "pelk"},
        {"the trial's agent is removed", kTrial, false, "ag52", "pelk", "", "x1", "pelk"},
    };
    // Begins with a record for "/gone", the root that roots_for reports as removed, so the first
    // edit already has to drop it.
    std::string text = R"({"ids":["pelk"],"extra":{"a":1},"last_used_by_data_root":{"/gone":"old"}})";
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        auto edited = step.use ? with_last_used(text, step.agent, roots_for(step.root))
                               : qor::hook::without_last_used(text, step.agent, roots_for(step.root));
        ASSERT_TRUE(edited) << edited.error();
        text = edited->text;
        // All three roots are asked after every step, so a change meant for one that reaches
        // another is seen at the step that made it.
        EXPECT_EQ(qor::hook::last_used_agent(text, roots_for(kDaily)).value_or(""), step.daily) << text;
        EXPECT_EQ(qor::hook::last_used_agent(text, roots_for(kTrial)).value_or(""), step.trial) << text;
        EXPECT_EQ(qor::hook::last_used_agent(text, roots_for(kOther)).value_or(""), step.other) << text;
        auto live = json::parse(text);
        // Read straight from the JSON, because "last_used" and the daily root's agent can differ:
        // once the trial has taken it, the file says ag52 while the daily hook pulls for none.
        EXPECT_EQ(live.value("last_used", ""), step.last_used) << text;
        // The host's own members stay as they were; a data root gone is forgotten.
        EXPECT_NE(text.find(R"("ids":["pelk"],"extra":{"a":1})"), std::string::npos) << text;
        EXPECT_EQ(text.find("/gone"), std::string::npos) << text;
        // The same record again changes nothing.
        if (step.use) {
            EXPECT_FALSE(with_last_used(text, step.agent, roots_for(step.root))->changed) << text;
        }
    }
    // A file the host wrote, naming no data root, is the daily one's.
    const std::string hosts = R"({"ids":["a"],"last_used":"a"})";
    EXPECT_EQ(qor::hook::last_used_agent(hosts, roots_for(kDaily)), "a");
    // The trial gets no agent from it, not the daily root's as a substitute.
    EXPECT_EQ(qor::hook::last_used_agent(hosts, roots_for(kTrial)), std::nullopt);
    // A new file made by a trial says whose its agent is.
    auto fresh = with_last_used("", "ag50", roots_for(kTrial));
    ASSERT_TRUE(fresh);
    // Without "last_used_data_root" this file would look like one the host wrote, and the daily
    // root would take ag50 for its own agent.
    EXPECT_EQ(fresh->text, R"({"ids":[],"last_used":"ag50","last_used_data_root":"/tmp/try"})");
}
