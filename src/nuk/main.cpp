// nuk: the tool's command line, a thin layer over the library.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <functional>
#include <iostream>
#include <string_view>
#include <vector>

#include <qor/version.hpp>

#include <qor/nukery.hpp>
#include <qor/program.hpp>
#include <qor/text.hpp>
#include <qor/tracked/error.hpp>
#include "commands.hpp"
#include "suggest.hpp"

namespace {

// A word where a command is expected that names none: the whole message,
// with the closest command when one is near. Options stop the search.
std::optional<std::string> unknown_command(CLI::App& app, int argc, char** argv) {
    // The walk starts at nuk itself and goes one level down for each word that names a command, so
    // it needs the commands to be declared but nothing to be parsed yet. A result of nullopt means
    // only that this check has nothing to say, and the next one goes on.
    CLI::App* level = &app;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // The word after an option may be its value, and this loop does not know which options
        // take one, so it gives up here instead of calling a value an unknown command.
        if (word.empty() || word.front() == '-') return std::nullopt;
        // CLI11 returns only the parsed subcommands when it is called without a filter. One that
        // accepts everything gives the declared ones, which is what is needed before the parse.
        auto commands = level->get_subcommands([](CLI::App*) { return true; });
        // A command without commands of its own takes plain arguments from here on: in "help sync
        // now" the walk ends at "sync", as "help" has none, and that word is left to the parser.
        if (commands.empty()) return std::nullopt;
        auto found = std::find_if(commands.begin(), commands.end(),
                                  [&](CLI::App* command) { return command->get_name() == word; });
        if (found == commands.end()) {
            std::vector<std::string> names;
            // Commands with an empty group are the ones started detached. They are still found
            // when typed, but are kept out of the suggestions.
            for (auto* command : commands) {
                if (!command->get_group().empty()) names.push_back(command->get_name());
            }
            std::string message = "unknown command \"";
            message += path;
            message += word;
            message += "\"";
            // The path goes in front of both names. For "sync nwo" it is "sync ", so with "now" as
            // the closest name the message reads: unknown command "sync nwo"; did you mean "sync
            // now"?
            if (auto near = qor::cli::closest(word, names)) {
                message += "; did you mean \"";
                message += path;
                message += *near;
                message += "\"?";
            }
            return message + " (see nuk --help)";
        }
        level = *found;
        path += word + " ";
    }
    return std::nullopt;
}

// A command that needs one of its own after it, given without: "sync
// needs a command: enable, disable, now or status". Options stop the search.
std::optional<std::string> missing_command(CLI::App& app, int argc, char** argv) {
    CLI::App* level = &app;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // A request for help wins over the complaint: "sync --help" has no command after "sync"
        // either, yet must reach the parser, which prints the help.
        if (word == "-h" || word == "--help") return std::nullopt;
        // Options are stepped over, so "sync -q" still ends at "sync" and is told which commands
        // it needs. A value that follows an option is looked up like any other word, and ends the
        // search below when it names no command.
        if (word.empty() || word.front() == '-') continue;
        auto commands = level->get_subcommands([](CLI::App*) { return true; });
        auto found = std::find_if(commands.begin(), commands.end(),
                                  [&](CLI::App* command) { return command->get_name() == word; });
        if (found == commands.end()) return std::nullopt;
        level = *found;
        path += (path.empty() ? "" : " ") + word;
    }
    // "nuk" alone is allowed and shows the help. The minimum is the one set by require_subcommand:
    // 1 for "sync" and "hook", 0 for "agents", which lists the agents when given alone.
    if (level == &app || level->get_require_subcommand_min() == 0) return std::nullopt;
    std::vector<std::string> names;
    for (auto* command : level->get_subcommands([](CLI::App*) { return true; })) names.push_back(command->get_name());
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The last name is joined with " or ", those between with a comma: two names give "install
        // or uninstall", four give "enable, disable, now or status".
        list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    }
    return path + " needs a command: " + list + " (see nuk help " + path + ")";
}

// An option the command it follows does not have: named, with the closest
// one of that command when one is near. Arguments after "--" are left alone.
std::optional<std::string> unknown_option(CLI::App& app, int argc, char** argv) {
    CLI::App* level = &app;
    std::string path;  // the command so far: "sync now"
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") return std::nullopt;
        // A lone "-" and a word such as "-5" count as arguments, not options. The size is tested
        // first because word[1] is read after it.
        if (word.size() < 2 || word.front() != '-' || (word[1] >= '0' && word[1] <= '9')) {
            auto commands = level->get_subcommands([](CLI::App*) { return true; });
            auto found = std::find_if(commands.begin(), commands.end(),
                                      [&](CLI::App* command) { return command->get_name() == word; });
            // A word that names no command here is a plain argument and does not end the search:
            // in "commit notes.md --al" the option is still compared with those of "commit".
            if (found != commands.end()) {
                level = *found;
                path += (path.empty() ? "" : " ") + word;
            }
            continue;
        }
        // Without "=" the find gives npos and the name is the whole word. "--agent=mia" gives
        // "--agent" and counts as attached. "-mvalue" has no "=", so its attached value is noticed
        // only in the loop over the short names.
        std::string name = word.substr(0, word.find('='));
        std::vector<std::string> names;
        const CLI::Option* known = nullptr;
        bool attached = name != word;  // "--name=value", "-mvalue"
        // Only the options of the command reached so far are looked at, so add_verbosity must have
        // run before: it is what gives each level its own -q and -v. A positional argument has no
        // long or short name and adds nothing here.
        for (const CLI::Option* option : level->get_options()) {
            for (const auto& long_name : option->get_lnames()) {
                names.push_back("--" + long_name);
                if (name == "--" + long_name) known = option;
            }
            for (const auto& short_name : option->get_snames()) {
                // A short option matches by its beginning, since its value or further flags may
                // follow in the same word: "-mfix" is "-m" with "fix" attached (5 characters, more
                // than 2). For a bundle such as "-qv" only this beginning is compared, and the
                // rest is left to the parser.
                if (!word.starts_with("--") && word.starts_with("-" + short_name)) {
                    known = option;
                    attached = word.size() > short_name.size() + 1;
                }
            }
        }
        // A flag expects no value, so nothing is skipped after it. In "-m --all" the second word
        // is the value of "-m" and is stepped over instead of being judged as an option.
        if (known) {
            // The value that follows is a value, whatever it looks like.
            if (!attached && known->get_items_expected_min() > 0) ++i;
            continue;
        }
        // The message names the option without what follows "=". Suggestions come from the long
        // names alone, as the short ones are not put in the list.
        std::string message = "unknown option \"" + name + "\"";
        if (!path.empty()) message += " for \"" + path + "\"";
        if (auto near = qor::cli::closest(name, names)) message += "; did you mean \"" + *near + "\"?";
        return message + " (see nuk " + (path.empty() ? std::string() : path + " ") + "--help)";
    }
    return std::nullopt;
}

// CLI11 reads "--name=" as "--name" followed by the next argument, which
// would make "--agent= -m x" an agent named "-m": a value after "=" is a
// value, also when it is empty. Arguments after "--" are left as they are.
std::vector<std::string> with_explicit_empty_values(const std::vector<std::string>& arguments) {
    std::vector<std::string> split;
    bool options_end = false;
    for (const auto& argument : arguments) {
        // Once "--" has been seen the flag stays set for the rest of the arguments, including the
        // "--" itself, which is copied as it is.
        options_end = options_end || argument == "--";
        // The first "=" must be the last character: "--message=a=" has a value and is left whole.
        // More than 3 characters means at least one letter of a name, so "--=" is not split.
        if (!options_end && argument.starts_with("--") && argument.size() > 3 && argument.find('=') == argument.size() - 1) {
            // "--agent=" becomes the two arguments "--agent" and "". The parser then takes the
            // empty text as the value, and main can refuse an empty agent id with a message of its
            // own.
            split.push_back(argument.substr(0, argument.size() - 1));
            split.emplace_back();
        } else {
            split.push_back(argument);
        }
    }
    return split;
}

// The parser's message as the rest of a line: "The following ..." becomes
// "the following ...", an option name or an acronym stays as it is.
std::string sentence_part(std::string text) {
    // "--agent: 1 required TEXT missing": an option given without its value.
    if (auto colon = text.find(": "); colon != std::string::npos && text.ends_with(" missing") &&
                                      text.find(" required ", colon) != std::string::npos) {
        // Everything from the first ": " on is dropped, so the example above becomes "--agent
        // needs a value".
        return text.substr(0, colon) + " needs a value";
    }
    // An upper-case letter followed by a lower-case one is taken for the start of a sentence;
    // "JSON" or "--agent" fails the test. The casts matter because isupper and its kin are
    // undefined for a negative char, which a byte of UTF-8 text can be.
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
        std::islower(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// A count of commits: decimal digits only (no sign, no empty text).
std::string whole_number(const std::string& value) {
    // all_of is true for an empty text, hence the separate test. CLI11 takes an empty string from
    // a check as "accepted" and any other as the error to show. How large the number is does not
    // matter here.
    bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits ? std::string() : "expected a whole number, 0 or more, not \"" + value + "\"";
}

// The prompt hook: never blocks the prompt, and has no one to tell but the
// host's log.
int hook_prompt() {
    // Returns 0 so that each failure below can be reported and turned into a successful exit in
    // one statement.
    auto warn = [](const std::string& why) {
        std::cerr << "WARNING: hook-prompt: " << why << "\n";
        return 0;
    };
    try {
        // main makes this same check before it runs a command, but the short way in for a bare
        // "hook-prompt" leaves main before that, so it is made here too. It stands inside the try
        // so that a throw from it also ends as a warning.
        if (auto linked = qor::nukery::linked_place_problem()) return warn(*linked);
        return qor::cli::hook_prompt();
    } catch (const std::exception& e) {
        return warn(e.what());
    }
}

}  // namespace

// Runs in a fixed order: declare the commands, let three checks of our own look at the words,
// parse, check the values, then call one function of qor::cli. Wrong usage ends with 2, a command
// stopped by an exception or a linked place with 1 (0 for the background ones), and otherwise the
// command's own result is the exit status.
int main(int raw_argc, char** raw_argv) {
    qor::program::start();
    // The hook runs before every prompt a person types: it starts its work
    // without building the parser of every other command first.
    if (raw_argc == 2 && std::string_view(raw_argv[1]) == "hook-prompt") return hook_prompt();
    // Only the exact form "nuk hook-prompt" takes the short way above. With an option, as in "nuk
    // hook-prompt -q", it is parsed like the others and reaches the same hook_prompt further down.
    auto arguments = with_explicit_empty_values(qor::program::arguments(raw_argc, raw_argv));
    // The pointers lead into the strings of `arguments`, which must therefore stay alive and
    // unchanged for as long as argv is used.
    std::vector<char*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (auto& argument : arguments) pointers.push_back(argument.data());
    // Counted before the closing nullptr is added: three arguments give argc 3 and four pointers,
    // with argv[argc] null as C has it.
    int argc = static_cast<int>(pointers.size());
    pointers.push_back(nullptr);
    char** argv = pointers.data();

    CLI::App app{"nuk: persistent memory for coding agents", "nuk"};
    // A value such as a file "/notes.md" is a value on Windows too, never
    // an option written the Windows way.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("nuk ") + QOR_VERSION);
    app.require_subcommand(0, 1);
    const std::string people = "Commands";
    const std::string scripts = "Commands for hooks and scripts";

    // One variable serves every command whose agent id is required. That works because at most one
    // command is accepted per run, so the options bound to it do not compete; as_json is shared in
    // the same way.
    std::string agent;
    auto* show_worktree = app.add_subcommand("worktree", "Print the agent's worktree path");
    show_worktree->add_option("--agent", agent, "Agent id")->required();
    std::string message;
    std::vector<std::string> files;
    auto* commit_cmd = app.add_subcommand("commit", "Commit payload files of the agent's worktree");
    commit_cmd->add_option("--agent", agent, "Agent id")->required();
    commit_cmd->add_option("-m,--message", message, "Commit message (the provenance stamp is added below it)")
        ->required();
    bool commit_all = false;
    commit_cmd->add_option("files", files, "Files, relative to the worktree");
    commit_cmd->add_flag("--all", commit_all, "Every file that changed, is new or was deleted, instead of FILEs");
    bool as_json = false;
    auto* agents_cmd = app.add_subcommand("agents", "List the agents with their last commit");
    agents_cmd->add_flag("--json", as_json, "As JSON");
    // Zero commands means the list itself. When "remove" is given, "agents" counts as parsed too,
    // which the order of the calls at the end relies on.
    agents_cmd->require_subcommand(0, 1);
    bool force = false;
    bool remote = false;
    auto* remove_cmd = agents_cmd->add_subcommand(
        "remove", "Remove an agent's worktree and branch, when nothing would be lost (every commit on the remote)");
    remove_cmd->add_option("id", agent, "Agent id")->required();
    remove_cmd->add_flag("--force", force, "Remove it even when changes or commits would be lost");
    remove_cmd->add_flag("--remote", remote, "Delete the remote's branch too");
    std::optional<std::size_t> max_count;
    auto* log_cmd = app.add_subcommand("log", "Show an agent's commits with their provenance stamps");
    log_cmd->add_option("--agent", agent, "Agent id")->required();
    // The check sees the text before CLI11 converts it to a number, so "-1" is refused with the
    // words of whole_number and not with a conversion error.
    log_cmd->add_option("-n,--max-count", max_count, "Show at most this many commits")->check(whole_number);
    log_cmd->add_flag("--json", as_json, "As JSON");
    std::optional<std::string> show_rev;
    std::optional<std::string> show_file;
    auto* show_cmd =
        app.add_subcommand("show", "Show an agent's commit with the files it changed, or a file as a commit holds it");
    show_cmd->add_option("--agent", agent, "Agent id")->required();
    // Positional arguments are filled in the order they are declared, so a file can be given only
    // after a commit: "show --agent mia HEAD notes.md".
    show_cmd->add_option("rev", show_rev, "The commit (default: the latest)");
    show_cmd->add_option("file", show_file, "A file, relative to the worktree: its bytes at that commit");
    show_cmd->footer(
        "A commit is named by its id or the start of it, as nuk log and nuk sync now print it, or as HEAD (the "
        "latest), HEAD~1 (the one before) and so on; only the agent's own commits are shown. Read from the agent's "
        "branch, so the worktree need not be there.");
    qor::cli::GrepPattern pattern;
    std::optional<std::string> grep_agent;
    auto* grep_cmd = app.add_subcommand("grep", "Search what every agent here has committed");
    grep_cmd->add_option("pattern", pattern.text, "The text to find, as it is (one that begins with - follows --)")
        ->required();
    grep_cmd->add_option("--agent", grep_agent, "Only this agent");
    grep_cmd->add_flag("-i,--ignore-case", pattern.ignore_case, "Ignore case");
    grep_cmd->add_flag("-E,--extended-regexp", pattern.extended, "The pattern is an extended regular expression");
    grep_cmd->footer(
        "Prints each line found as ID:FILE:LINE:TEXT. Only committed files are searched, not changes in the "
        "worktrees, and binary files are left out. Exit status: 0 when a line was found, 1 when none was, 2 on an "
        "error.");

    auto* host_hook = app.add_subcommand("hook", "Add nuk's prompt hook to the assistant's settings, or remove it");
    // This minimum of one is also what missing_command reads to name the commands to choose from.
    // It is why neither "hook" nor "sync" needs a call of its own at the end.
    host_hook->require_subcommand(1);
    std::optional<std::string> settings_path;
    auto* hook_install = host_hook->add_subcommand("install", "Add the prompt hook (again: no change)");
    hook_install->add_option("--settings", settings_path, "The settings file (default: ~/.claude/settings.json)");
    auto* hook_uninstall = host_hook->add_subcommand("uninstall", "Remove nuk's prompt hook, nothing else");
    hook_uninstall->add_option("--settings", settings_path, "The settings file (default: ~/.claude/settings.json)");
    auto* use_cmd = app.add_subcommand("use", "Make an agent the one the prompt hook pulls for");
    use_cmd->add_option("id", agent, "Agent id")->required();

    auto* sync = app.add_subcommand("sync", "Turn sync on or off, sync now, show where it stands");
    sync->require_subcommand(1);
    std::string url;
    auto* enable = sync->add_subcommand("enable", "Check that the remote answers, then turn sync on");
    enable->add_option("url", url, "Remote repository URL")->required();
    auto* disable = sync->add_subcommand("disable", "Turn sync off");
    // An optional rather than the shared `agent`, because leaving the option out has a meaning
    // here: sync every agent.
    std::optional<std::string> now_agent;
    auto* now = sync->add_subcommand("now", "Pull and push now, whatever the back-off says");
    now->add_option("--agent", now_agent, "Only this agent (default: every agent, here and on the remote)");
    auto* sync_status = sync->add_subcommand("status", "Where sync stands, for the whole and for each agent");
    sync_status->add_flag("--json", as_json, "As JSON");

    auto* doctor = app.add_subcommand(
        "doctor", "Check git, the data root, the hook, the remote, the back-off, the agents, locks and free disk space");
    doctor->add_flag("--json", as_json, "As JSON");
    bool repair = false;
    doctor->add_flag("--repair", repair,
                     "First mend what a power cut or a failing disk damaged (objects, refs, indexes, records, locks)");

    auto* help_cmd = app.add_subcommand("help", "Show the help of nuk or of one command");
    std::vector<std::string> help_topic;
    help_cmd->add_option("command", help_topic, "A command, such as: sync now");
    // Reaches only the commands declared so far. One added below this line has to set its own
    // group, as those there do; an empty group hides a command from the help.
    for (auto* command : app.get_subcommands([](CLI::App*) { return true; })) command->group(people);

    auto* pull = app.add_subcommand("sync-pull-async", "Pull the agent's branch from origin, in the background");
    pull->add_option("--agent", agent, "Agent id")->required();
    pull->group(scripts);
    auto* hook = app.add_subcommand("hook-prompt", "Handle the assistant's prompt-submit hook event");
    hook->group(scripts);
    auto* record = app.add_subcommand("sync-status", "Print the sync record as JSON (credentials hidden)");
    record->group(scripts);
    // Started detached by "commit"; not for people.
    auto* after_commit = app.add_subcommand("sync-after-commit", "Pull and push the agent's branch");
    after_commit->add_option("--agent", agent, "Agent id")->required();
    after_commit->group("");
    // Started detached by "sync-pull-async" and "hook-prompt"; not for people.
    auto* pull_now = app.add_subcommand("sync-pull", "Pull the agent's branch from origin, waiting for it");
    pull_now->add_option("--agent", agent, "Agent id")->required();
    pull_now->group("");

    // Every command takes --quiet and --verbose, before or after its name.
    bool quiet = false;
    bool verbose = false;
    // A std::function, since the lambda calls itself by name to go down the tree. Every level
    // binds the same two variables, so "nuk -q log" and "nuk log -q" set the same one.
    std::function<void(CLI::App*)> add_verbosity = [&](CLI::App* command) {
        command->add_flag("-q,--quiet", quiet, "Print only the answer, errors and warnings");
        command->add_flag("-v,--verbose", verbose, "Also show each git run, with its time and exit status");
        for (auto* sub : command->get_subcommands([](CLI::App*) { return true; })) add_verbosity(sub);
    };
    // Must come after the last add_subcommand, or a later command would lack both flags, and
    // before unknown_option, which would otherwise report them as unknown.
    add_verbosity(&app);

    // The three checks come before the parser so that their messages, with a suggestion or a list
    // of commands, are seen instead of its own. They only read the words; whatever they let pass
    // is still judged by the parse.
    if (auto unknown = unknown_command(app, argc, argv)) {
        std::cerr << "nuk: error: " << *unknown << "\n";
        return 2;
    }
    if (auto missing = missing_command(app, argc, argv)) {
        std::cerr << "nuk: error: " << *missing << "\n";
        return 2;
    }
    if (auto unknown = unknown_option(app, argc, argv)) {
        std::cerr << "nuk: error: " << *unknown << "\n";
        return 2;
    }
    // CLI11 reports a request for help or the version by an exception, and those types derive from
    // ParseError. They have to be caught first, or "nuk --help" would end as an error with status
    // 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "nuk: error: " << sentence_part(e.what()) << " (see nuk --help)\n";
        return 2;
    }

    // "nuk" alone and "nuk help [COMMAND...]": the help asked for.
    if (app.get_subcommands().empty() || help_cmd->parsed()) {
        // Goes down one level per word. With no words, as for "nuk" alone, the topic stays nuk
        // itself.
        CLI::App* topic = &app;
        std::string before;  // the words before the topic's own, for its usage line
        for (const auto& word : help_topic) {
            // The name is added before the step down, so it is the parent's. For "help sync now"
            // the text grows from "nuk" to "nuk sync", and the usage line then reads "nuk sync
            // now".
            before += (before.empty() ? "" : " ") + topic->get_name();
            auto commands = topic->get_subcommands([](CLI::App*) { return true; });
            auto found = std::find_if(commands.begin(), commands.end(),
                                      [&](CLI::App* command) { return command->get_name() == word; });
            if (found == commands.end()) {
                std::cerr << "nuk: error: help: no command \"" << word << "\" (see nuk --help)\n";
                return 2;
            }
            topic = *found;
        }
        // Forgets that "help" was given: CLI11 shows the help of the command given.
        app.clear();
        std::cout << topic->help(before);
        return 0;
    }

    if (quiet && verbose) {
        std::cerr << "nuk: error: --quiet and --verbose ask for opposites; give one of them\n";
        return 2;
    }
    // Set before any command runs, because the commands ask for it while they print, through
    // quiet() for example.
    qor::cli::set_verbosity(quiet     ? qor::cli::Verbosity::Quiet
                            : verbose ? qor::cli::Verbosity::Verbose
                                      : qor::cli::Verbosity::Normal);

    // These are the commands that write straight into `agent`. A new command with an agent id has
    // to be added here, or its id reaches the command without the checks below.
    bool takes_agent = pull->parsed() || show_worktree->parsed() || commit_cmd->parsed() ||
                       after_commit->parsed() || pull_now->parsed() || log_cmd->parsed() || use_cmd->parsed() ||
                       remove_cmd->parsed() || show_cmd->parsed();
    // Commands where --agent narrows: the id is checked only when given.
    for (const auto& [command, given] : {std::pair{now, &now_agent}, std::pair{grep_cmd, &grep_agent}}) {
        if (command->parsed() && *given) {
            // Copied only so that the checks below see it. The command itself still gets the
            // optional, with its difference between one agent and all of them.
            agent = **given;
            takes_agent = true;
        }
    }
    // Comes first of the three id checks: an empty id gets a message of its own, and front() in
    // the last one needs at least one character.
    if (takes_agent && agent.empty()) {
        std::cerr << "nuk: error: --agent: the agent id is empty (see nuk --help)\n";
        return 2;
    }
    if (takes_agent && !qor::tracked::is_valid_id(agent)) {
        std::cerr << "nuk: error: " << qor::tracked::invalid_id(agent).message() << "\n";
        return 2;
    }
    // An id that begins with "-" or "_" could be named only after "--", or
    // read as an option of git's.
    if (takes_agent && !std::isalnum(static_cast<unsigned char>(agent.front()))) {
        std::cerr << "nuk: error: --agent: an agent id begins with a letter or a digit, not \"" << agent << "\"\n";
        return 2;
    }

    // Both sides are equal in exactly the two wrong cases: no files and no --all (true == true),
    // or files together with --all (false == false). One of the two alone makes them differ.
    if (commit_cmd->parsed() && files.empty() == !commit_all) {
        std::cerr << "nuk: error: commit: name the FILEs to commit, or --all for every changed file, not both "
                     "(see nuk help commit)\n";
        return 2;
    }
    if (commit_cmd->parsed() && std::any_of(files.begin(), files.end(), [](const auto& f) { return f.empty(); })) {
        std::cerr << "nuk: error: commit: a FILE is empty (see nuk --help)\n";
        return 2;
    }
    // A commit without a subject says nothing in a log of the memory.
    if (commit_cmd->parsed() && qor::text::trim(message).empty()) {
        std::cerr << "nuk: error: commit: the message (-m) is empty; say in a few words what the files record\n";
        return 2;
    }

    namespace cli = qor::cli;
    // The prompt hook must never block the user's prompt, the pull it starts
    // must never fail its starter, and the detached sync has no one to tell.
    auto stop = [&](const std::string& why) {
        // `quiet` is here the command looked at, not the flag of the same name. For these four the
        // reason is only a warning and the status stays 0; any other command ends with 1.
        for (const auto* quiet : {pull, hook, after_commit, pull_now}) {
            if (quiet->parsed()) {
                std::cerr << "WARNING: " << quiet->get_name() << ": " << why << "\n";
                return 0;
            }
        }
        std::cerr << "nuk: error: " << why << "\n";
        return 1;
    };
    try {
        // Comes after the help and the checks of usage, so those still answer when this finds a
        // problem, and before every command, so that none starts work in that state.
        if (auto linked = qor::nukery::linked_place_problem()) return stop(*linked);
        if (pull->parsed()) return cli::sync_pull_async(agent);
        // This is the function of this file that turns exceptions into warnings, not
        // cli::hook_prompt, which it calls.
        if (hook->parsed()) return hook_prompt();
        if (show_worktree->parsed()) return cli::worktree(agent);
        if (commit_cmd->parsed()) return cli::commit(agent, message, files, commit_all);
        // Has to stand before the line for "agents": CLI11 marks the parent as parsed as well, so
        // in the other order "agents remove mia" would only print the list.
        if (remove_cmd->parsed()) return cli::agents_remove(agent, force, remote);
        if (agents_cmd->parsed()) return cli::agents(as_json);
        if (log_cmd->parsed()) return cli::log(agent, max_count, as_json);
        if (show_cmd->parsed()) return cli::show(agent, show_rev, show_file);
        if (grep_cmd->parsed()) return cli::grep(pattern, grep_agent);
        // The cli:: is needed: the plain names hook_install and hook_uninstall are the parser's
        // command objects inside main.
        if (hook_install->parsed()) return cli::hook_install(settings_path);
        if (hook_uninstall->parsed()) return cli::hook_uninstall(settings_path);
        if (use_cmd->parsed()) return cli::use(agent);
        if (enable->parsed()) return cli::sync_enable(url);
        if (disable->parsed()) return cli::sync_disable();
        if (now->parsed()) return cli::sync_now(now_agent);
        if (sync_status->parsed()) return cli::sync_status(as_json);
        if (doctor->parsed()) return cli::doctor(as_json, repair);
        if (record->parsed()) return cli::sync_record();
        if (after_commit->parsed()) return cli::sync_after_commit(agent);
        if (pull_now->parsed()) return cli::sync_pull(agent);
    } catch (const std::exception& e) {
        // A data root that cannot be made (nukery::FatalError), or anything
        // else that stops a command.
        return stop(e.what());
    }
    // Reached only when a parsed command has no line above. A new command needs one there, or it
    // would do nothing and still report success.
    return 0;
}
