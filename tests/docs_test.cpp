// The man page and the shell completions name every command and option that
// nuk's own help lists, and the README's table every command: a command
// added to nuk and not to them fails here.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using qor::test::read_file;
using qor::test::run;

struct Command {
    std::vector<std::string> path;  // {"sync", "now"}
    std::set<std::string> options;  // "--agent", "-m"
};

// The first column of a help line: "  -n,--max-count UINT  Show ..." gives "-n,--max-count UINT".
std::string first_column(const std::string& line) {
    auto start = line.find_first_not_of(' ');
    if (start == std::string::npos) return {};
    return line.substr(start, line.find("  ", start) - start);
}

// Every command nuk's help lists, with its options, from `nuk help PATH...`.
void walk(std::vector<std::string> path, std::vector<Command>& found) {
    std::vector<std::string> argv{NUK_BIN, "help"};
    argv.insert(argv.end(), path.begin(), path.end());
    auto help = run(argv);
    ASSERT_EQ(help.code, 0) << help.err;
    Command command{path, {}};
    std::vector<std::string> children;
    std::string section;
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A blank line ends a section: a footer's text is no option.
        if (line.empty()) {
            section.clear();
            continue;
        }
        if (!line.empty() && line[0] != ' ' && line.back() == ':') {
            section = line;
            continue;
        }
        std::string column = first_column(line);
        if (column.empty()) continue;
        if (section == "Options:") {
            std::istringstream names(column.substr(0, column.find(' ')));
            for (std::string name; std::getline(names, name, ',');) command.options.insert(name);
        } else if (section.starts_with("Commands") || section == "Subcommands:") {
            children.push_back(column.substr(0, column.find(' ')));
        }
    }
    found.push_back(command);
    for (const auto& child : children) {
        auto deeper = path;
        deeper.push_back(child);
        walk(deeper, found);
    }
}

// The man page as text: "\-" is "-", and fonts are no text.
std::string man_text(std::string roff) {
    std::string text;
    for (std::size_t i = 0; i < roff.size(); ++i) {
        if (roff[i] == '\\' && i + 1 < roff.size() && roff[i + 1] == '-') {
            text += '-';
            ++i;
        } else if (roff[i] == '\\' && i + 2 < roff.size() && roff[i + 1] == 'f') {
            i += 2;
        } else {
            text += roff[i];
        }
    }
    return text;
}

TEST(Docs, ManPageAndCompletionsNameEveryCommandAndOption) {
    std::vector<Command> commands;
    walk({}, commands);
    ASSERT_GT(commands.size(), 10u);
    const fs::path source = QOR_SOURCE_DIR;
    const std::string man = man_text(read_file(source / "doc" / "nuk.1.in"));
    const std::string bash = read_file(source / "completions" / "nuk.bash");
    const std::string zsh = read_file(source / "completions" / "_nuk");
    const std::string fish = read_file(source / "completions" / "nuk.fish");
    const std::string readme = read_file(source / "README.md");
    for (const auto& command : commands) {
        std::string name;
        for (const auto& word : command.path) name += (name.empty() ? "" : " ") + word;
        SCOPED_TRACE(name.empty() ? "nuk" : name);
        if (!command.path.empty()) {
            const std::string& word = command.path.back();
            EXPECT_NE(man.find(name), std::string::npos) << "man page";
            EXPECT_NE(bash.find(word), std::string::npos) << "bash";
            EXPECT_NE(zsh.find(word), std::string::npos) << "zsh";
            EXPECT_NE(fish.find(word), std::string::npos) << "fish";
            EXPECT_NE(readme.find("| `nuk " + name), std::string::npos) << "README";
        }
        for (const auto& option : command.options) {
            SCOPED_TRACE(option);
            bool is_long = option.starts_with("--");
            EXPECT_NE(man.find(option), std::string::npos) << "man page";
            EXPECT_NE(bash.find(option), std::string::npos) << "bash";
            EXPECT_NE(zsh.find(option), std::string::npos) << "zsh";
            std::string fish_form = is_long ? "-l " + option.substr(2) : "-s " + option.substr(1);
            EXPECT_NE(fish.find(fish_form), std::string::npos) << "fish";
        }
    }
}

#ifndef _WIN32
// bash completes nuk commit's files from the agent's worktree, wherever it
// is typed, and makes no agent for a name that is none.
TEST(Docs, BashCompletesCommitsFilesFromTheAgentsWorktree) {
    qor::test::TempDir root, elsewhere;
    fs::create_directories(root / "psyches" / "tracked" / "agents" / "pelk" / ".git");
    qor::test::write_file(root / "psyches" / "tracked" / "agents" / "pelk" / "notes.md", "x");
    qor::test::write_file(root / "psyches" / "tracked" / "agents" / "pelk" / "daemon.log", "x");
    qor::test::write_file(elsewhere / "nothing.md", "x");
    const fs::path script = fs::path(QOR_SOURCE_DIR) / "completions" / "nuk.bash";
    auto complete = [&](const std::string& words, int index) {
        return run({"/bin/bash", "-c",
                    "cd \"$1\" && source \"$2\" && COMP_WORDS=(" + words + ") && COMP_CWORD=" +
                        std::to_string(index) + " && _nuk && printf '%s\\n' \"${COMPREPLY[@]}\" | sort",
                    "bash", elsewhere.path().string(), script.string()},
                   std::nullopt, {{"QOR_HOME", root.path().string()}});
    };
    EXPECT_EQ(complete("nuk commit --agent pelk -m x ''", 6).out, "daemon.log\nnotes.md\n");
    EXPECT_EQ(complete("nuk commit --agent=pelk n", 3).out, "notes.md\n");
    EXPECT_EQ(complete("nuk commit --agent nobody ''", 4).out, "\n");
    EXPECT_FALSE(fs::exists(root / "psyches" / "tracked" / "agents" / "nobody"));
}
#endif

}  // namespace
