// Bringing one owed change into its live file (sync_owed.hpp says why and
// when), in ways that cannot drop what the agent writes at the same moment:
//
// - a file that a process holds open for writing without appending (it may
//   write anywhere in it, over what lands there) takes nothing while that
//   process holds it: its change stays owed until the process closes it.
//   One held open for appending takes only what goes at its end (an
//   appender would write on into a file displaced by a swap); readers hold
//   nothing back;
// - a log that no process holds open takes the branch's version with the
//   agent's own lines after it, swapped in as below, so that logs keep one
//   order on every machine and merge without repeating lines; one that a
//   process holds open to read or to append takes the lines the other side
//   added (as many of each as the other side has more than the version the
//   file is based on), appended at its end through a descriptor opened for
//   appending, never by replacing the file; either waits while its last
//   line has no line end yet, unless that very file is being committed;
// - any other file takes the merge of its content and the change
//   (sync_merge.hpp: both sides' additions kept, the agent's side standing
//   where both changed the same lines, which is told): appended in place when
//   the merge only adds to its end, else swapped in: the new version is
//   written beside the worktree, the two names are exchanged in one step,
//   and the file that was displaced is compared with what was read, once
//   no process holds it open for writing (a reader is not waited for); when
//   the agent wrote to it in between, the names are exchanged back (with
//   what the agent may have written into the new file meanwhile) and the
//   try counts as changed;
// - a deletion renames the file away first and compares it the same way;
// - nothing under a link, or where a link stands, is touched: the agent's
//   side stays; what stands where the change needs a directory or a file
//   goes to a named place inside the data root.
//
// Every step that could leave the agent's bytes at a name of ours is
// journalled first ("nuk-land" in the worktree's git directory), and
// recover() puts them back, appends them or sets them aside after a kill;
// appends are journalled with their bytes, so that a change landed before a
// kill is never appended twice. When a place for the agent's bytes cannot be
// made, landing stops and the journal stays.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "platform.hpp"
#include "sync_owed.hpp"

namespace qor::sync::local {

// One side's version of a path.
struct Version {
    enum class Kind { Absent, File, Link, Other } kind = Kind::Absent;
    std::string bytes;  // a file's content, a link's target
    bool executable = false;
};

enum class Outcome {
    Done,     // the file holds the change (or keeps the agent's side)
    Changed,  // the file changed under the try: try again
    Later,    // cannot be made now; stays owed
};

class Landing {
public:
    // `committing`: the paths about to be committed, whose logs take the
    // other side's lines after a last line without its line end.
    Landing(const fs::path& worktree, const fs::path& git_dir, std::set<std::string> committing);

    // Clears what a landing cut short left, keeping anything of the agent's
    // it holds; the paths whose journalled append is found whole in their
    // file (their change has landed). False when the agent's bytes could
    // not be kept anywhere: nothing may land then.
    std::optional<std::set<std::string>> recover();
    // Whether a landing has begun here and left its place (see recover).
    bool begun() const;
    Outcome land(const Owed& entry, const Version& base, const Version& theirs, bool is_log);
    // The ledger no longer names what was appended: its journal goes, with
    // everything else the landing left.
    void finish();
    Landed& result() { return result_; }

private:
    struct Live {
        Version version;
        std::optional<platform::Snapshot> file;  // a regular file
        fs::file_type type = fs::file_type::not_found;
    };
    // Each takes the path relative to the worktree, as the ledger names it.
    std::expected<Live, std::error_code> look(const std::string& path);
    bool beneath_links(const std::string& path);
    Outcome land_log(const std::string& path, const platform::Snapshot& live, const Version& base, const Version& theirs,
                     const platform::FileUse& use);
    // `appended_to`: a process holds the file open for appending, and only
    // an append lands under it.
    Outcome put_file(const std::string& path, const platform::Snapshot& live, const std::string& content,
                     bool executable, bool appended_to);
    Outcome create(const std::string& path, const Version& theirs);
    // `log`: what the agent appends meanwhile follows `next` (a log only
    // grows); any other file written meanwhile lands again later.
    Outcome swap_in(const std::string& path, const platform::Snapshot& live, const Version& next, bool log = false);
    Outcome remove_verified(const std::string& path, const platform::Snapshot& live);
    // `overruled`: the agent's side stood over lines the other side changed.
    std::optional<std::string> merge(const std::string& base, const std::string& live, const std::string& theirs,
                                     bool& overruled);
    // The agent's side stood over a change of the other's.
    void kept_over(const std::string& path);
    bool clear_the_way(const std::string& path);
    bool set_aside(const fs::path& what, const std::string& relative);
    bool journal(std::string_view kind, const std::string& path, const platform::FileStamp& stamp, std::uint64_t hash);
    void end_journal();
    bool recover_swap();
    Outcome fail(const std::string& what, std::error_code ec);

    fs::path worktree_;
    fs::path git_dir_;
    fs::path dir_;
    std::set<std::string> committing_;
    Landed result_;
    // The agent's bytes may be at a name of ours: the directory stays.
    bool holding_ = false;
};

}  // namespace qor::sync::local
