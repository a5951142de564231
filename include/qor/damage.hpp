// Damage in the data root of the kind a power cut or a failing disk leaves:
// a file whose bytes never reached the disk (an object, a ref or an index
// that is empty, cut short or unreadable), a record that does not parse, a
// lock file of git's whose holder died. Found, named in one sentence each,
// and repaired.
//
// find reads only. repair changes only what is damaged, and deletes nothing:
// a damaged file of git's or of the tool's is set aside below
// "tracked/.damaged/<time>" before anything takes its place. An index is
// rebuilt from its branch, the worktree's files as they are; a branch that
// names lost objects goes back to the newest commit of its own that is
// whole (its reflog's, or the remote's), its files staying in the worktree,
// where the next commit records them again; a record goes back to what the
// rest of the data root says it held, or to its default.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#pragma GCC visibility push(default)
namespace qor::damage {

namespace fs = std::filesystem;

struct Damage {
    enum class Kind { Object, Ref, Index, Record, Lock };
    Kind kind;
    std::string agent;  // the agent it concerns; empty for what all share
    fs::path file;
    std::string what;  // one sentence: what is damaged
};

// Quick: file reads alone, for the start of every sync. Full: git checks
// besides (every object a branch names is there, every index reads), for
// nuk doctor.
enum class Depth { Quick, Full };

std::vector<Damage> find(Depth depth);

// What mends each kind, for a person.
std::string fix_for(Damage::Kind kind);

struct Repaired {
    std::vector<std::string> done;  // one sentence each: what was mended and how
    std::vector<std::string> left;  // what could not be, and where the files are
};

// Mends what find(Full) finds. `fetch_all` brings every branch's objects
// from the remote again (false when there is none, or it failed): it runs
// when objects are missing. The caller holds the machine's sync turn.
Repaired repair(const std::function<bool()>& fetch_all);

}  // namespace qor::damage
#pragma GCC visibility pop
