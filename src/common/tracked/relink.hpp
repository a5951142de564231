// Worktrees of a data root that was moved or copied whole.
//
// git records both links between a worktree and the seed as absolute paths:
// "W/.git" names "seed/worktrees/<entry>", and the entry's "gitdir" names
// "W/.git". After a move both name places that are gone; after a copy both
// name the original, which is still there and belongs to the original data
// root. The data root's own layout says which belong together: the worktree
// "<kind>/<name>" and the entry of this data root's seed that its ".git"
// names (".../tracked/seed/worktrees/<entry>", in whatever data root), or,
// when its ".git" names nothing that is there, the entry whose record names
// the worktree; that entry must be on the worktree's branch or have been
// made for a worktree of that kind and name, and no other worktree of this
// data root may hold it.
//
// Relinking rewrites those two records, in this data root only, keeping the
// entry with everything in it (the index, the pull's ledger, the record of
// the last sync, the refs set aside). git's own repair is never used: it
// also rewrites the ".git" of every worktree the seed's entries name, which
// after a copy are the original's. Every call here runs under the seed's
// lock (lock.hpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include <qor/nukery.hpp>

namespace qor::tracked::relink {

namespace fs = std::filesystem;

// Links the worktree of a kind and name with its entry in `seed` when the
// layout says they belong together (above), and says so on standard error.
// True when the worktree is a complete worktree of the seed afterwards;
// false, with nothing written, when they do not belong together.
bool relink(const fs::path& seed, nukery::WorktreeKind kind, std::string_view name);

// git's prune of the seed's entries ("git worktree prune"). It removes every
// entry whose worktree is not where the entry says, whatever it holds: the
// entries of this data root's worktrees that still name the places they had
// before a move are relinked first, and so kept.
void prune(const fs::path& seed, std::chrono::nanoseconds limit);

}  // namespace qor::tracked::relink
