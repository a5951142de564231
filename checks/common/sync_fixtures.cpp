/*
 * Gives the checks a named lock, a scoped QOR_HOME and two ways to run git. Trouble in setting up
 * or starting something is thrown as CheckFailure, while git's own non-zero exit is handed back
 * for the caller to judge.
 */
#include "common/sync_fixtures.hpp"

#include <map>
#include <system_error>

#include <qor/text.hpp>
#include "platform.hpp"
#include "process.hpp"

namespace qor::checks {

// table_mutex covers only the lookup and is released before the wait for the named lock, so a
// caller waiting on one key does not hold up the others.
std::unique_lock<std::mutex> serial_lock(const std::string& key) {
    static std::mutex table_mutex;
    static std::map<std::string, std::mutex> table;
    std::mutex* lock;
    {
        std::lock_guard guard(table_mutex);
        // Creates the mutex on first use. A std::map never moves its elements, so the pointer
        // stays valid while other keys are added.
        lock = &table[key];
    }
    return std::unique_lock(*lock);
}

// prior_ is read before the variable is changed, or the destructor would put back the new value.
QorHomeGuard::QorHomeGuard(const std::filesystem::path& value) : prior_(platform::get_env("QOR_HOME")) {
    if (!platform::set_env("QOR_HOME", platform::path_text(value))) {
        throw CheckFailure("set QOR_HOME: the system refused " + platform::path_text(value));
    }
}

QorHomeGuard::~QorHomeGuard() {
    // Restoring cannot fail for a well-formed name; a destructor must not throw.
    platform::set_env("QOR_HOME", prior_);
}

bool git_available() {
    process::RunOptions options;
    options.stdin_mode = process::Input::Inherit;
    options.stdout_mode = process::Output::Null;
    options.stderr_mode = process::Output::Null;
    auto run = process::run({.program = "git", .args = {"--version"}, .env = {}, .clear_env = false},
                            options);
    // False both when git cannot be started and when it runs but fails.
    return run && run->success();
}

GitOutput git_in_dir(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    auto dir_text = platform::path_utf8(dir);
    if (!dir_text) throw CheckFailure("directory is not valid text: " + platform::path_text(dir));
    process::Command command{.program = "git", .args = {"-C", *dir_text}, .env = {},
                             .clear_env = false};
    // The caller's arguments follow -C and the directory: {"remote"} runs as git -C dir remote.
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto run = process::run(command, {});
    if (!run) throw CheckFailure("git spawn failed: " + run.error().code.message());
    return {run->exit_code, std::move(run->out), std::move(run->err)};
}

}  // namespace qor::checks
