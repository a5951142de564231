// Removals recorded on the remote, as the sync engine reads and follows them.
//
// "agents remove --remote" deletes the agent's branch and, in the same push,
// records the removal beside it: "refs/nuk/removed/a-<id>", at the commit
// the branch had. Every fetch mirrors those records into the seed, so each
// machine knows of a removal at its next sync and, instead of pushing the
// agent back, takes it off the machine (tracked/retire.hpp): what the
// removed branch never had (commits, changes not committed) is kept in a
// named place. An agent made again on purpose records that in
// "refs/nuk/revived/a-<id>", at the removal it ends; its next sync deletes
// the record on the remote before pushing the branch again.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qor::sync::removal {

namespace fs = std::filesystem;

inline constexpr std::string_view kRemoved = "refs/nuk/removed/";
inline constexpr std::string_view kRevived = "refs/nuk/revived/";

// The refspec that mirrors the remote's removals of the branches matching
// `pattern` ("a-*", "a-pelk*").
std::string refspec(std::string_view pattern);

enum class Fate {
    Live,     // no removal, or one the remote's branch has outlived
    Removed,  // removed on the remote: this machine follows
    Revived,  // made again here on purpose: the removal ends
};
Fate fate(const fs::path& seed, const std::string& branch);

// Takes the removed agent off this machine, keeping what only it had; what
// happened, for people.
std::expected<std::string, std::string> follow(std::string_view id);

// Deletes the removal's record on origin (only while it is the one this
// machine revived) and here.
std::expected<void, std::string> end(const fs::path& seed, const std::string& branch);

}  // namespace qor::sync::removal
