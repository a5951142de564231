// The user's git configuration changes nothing the tool stores or shows.
// Each case gives nuk a home whose configuration (global, XDG or system) or
// environment would change the committed bytes or message, sign, run hooks,
// skip excluded files, refuse the bare seed or change the log's text; the
// blob must hold the file's bytes, the message must be the one given, no
// script may run, and "nuk agents", "log", "show" and "grep" must print what
// they print with no configuration at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qor/text.hpp>
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using qor::test::Ran;
using qor::test::TempDir;
using qor::test::write_file;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Chooses both the file that receives the case's configuration text and the variables that lead
// git to it: .gitconfig below HOME, git/config below XDG_CONFIG_HOME, or a file named by
// GIT_CONFIG_SYSTEM.
enum class Where { Global, Xdg, System };

// One row of the table that check() runs. Rows use designated initializers, so the fields must be
// named in the order declared here, and a row sets only what differs from the defaults. "{home}"
// is replaced in the configuration, in the contents of files and scripts and in the environment
// values, but not in file names, the payload or the message.
struct Case {
    std::string name;
    // Git configuration text; "{home}" stands for the home directory.
    std::string config{};
    Where where = Where::Global;
    // Files and shell scripts (their bodies) below the home.
    std::vector<std::pair<std::string, std::string>> files{};
    // A script that should never run leaves a file whose name begins with "marker" below the home,
    // or exits 1, or does both.
    std::vector<std::pair<std::string, std::string>> scripts{};
    // Each entry must hold a value, because check() dereferences the optional without testing it.
    Env env{};
    // The .md ending matters: the rows that ignore "*.md" rely on this default to have their
    // payload excluded.
    std::string payload_name = "notes.md";
    std::string payload = "banana\n";
    std::string message = "a note";
};

std::string with_home(std::string text, const fs::path& home) {
    const std::string key = "{home}";
    // The search resumes at the start of the inserted path, not behind it, so the home path itself
    // must not contain "{home}" or the loop would not end.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), home.string());
    }
    return text;
}

// Every file below dir whose name begins with "marker": what a script of
// the user's left behind.
std::vector<std::string> markers(const fs::path& dir) {
    std::vector<std::string> found;
    // The walk goes into subdirectories and looks at directory names as well as file names. The
    // directory must exist, since the iterator's constructor throws otherwise.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        // The full path is kept so that a failed comparison shows which script ran.
        if (it->path().filename().string().starts_with("marker")) found.push_back(it->path().string());
    }
    return found;
}

std::vector<Case> cases() {
    const std::string hostile_attributes = "* text eol=crlf ident filter=sed\n";
    // The clean command applies when content is added and smudge when it is checked out. With
    // "required" set, git treats a failing filter as an error instead of taking the content
    // unfiltered.
    const std::string sed_filter = "[filter \"sed\"]\n\tclean = sed s/a/b/\n\tsmudge = sed s/b/a/\n\trequired = true\n";
    std::vector<Case> all{
        {.name = "global excludes list the payload's names",
         .config = "[core]\n\texcludesFile = {home}/ignore\n",
         .files = {{"ignore", "*.log\n*.md\n"}},
         .payload_name = "x.log"},
        {.name = "XDG excludes, attributes and filter",
         .config = sed_filter,
         .where = Where::Xdg,
         .files = {{"xdg/git/ignore", "*.md\n"}, {"xdg/git/attributes", hostile_attributes}}},
        {.name = "autocrlf with mixed line ends",
         .config = "[core]\n\tautocrlf = true\n\tsafecrlf = true\n\teol = crlf\n",
         .payload = "one\r\ntwo\nthree\r\n"},
        {.name = "eol, ident and a clean filter from the user's attributes file",
         .config = "[core]\n\tattributesFile = {home}/attributes\n" + sed_filter,
         .files = {{"attributes", hostile_attributes}},
         .payload = "$Id: 1234 $\r\nbanana\r\n"},
        {.name = "working-tree-encoding from the user's attributes file",
         .config = "[core]\n\tattributesFile = {home}/attributes\n",
         .files = {{"attributes", "* working-tree-encoding=UTF-16\n"}},
         .payload = "na\xc3\xafve\n"},
        {.name = "signing with a gpg that fails",
         .config = "[commit]\n\tgpgSign = true\n[tag]\n\tgpgSign = true\n[push]\n\tgpgSign = true\n"
                   "[gpg]\n\tprogram = {home}/gpg\n",
         .scripts = {{"gpg", "touch '{home}/marker-gpg'; exit 1"}}},
        {.name = "a message that begins with the comment character",
         .config = "[commit]\n\tcleanup = strip\n[core]\n\tcommentChar = \"#\"\n",
         .message = "#42 fixed\n# and this line too\n\n\n  indented  "},
        {.name = "another commit and log encoding",
         .config = "[i18n]\n\tcommitEncoding = ISO-8859-1\n\tlogOutputEncoding = ISO-8859-1\n",
         .message = "caf\xc3\xa9 au lait"},
        {.name = "log format, colour, date, decorations, signatures and pager",
         .config = "[log]\n\tshowSignature = true\n\tdate = relative\n\tdecorate = full\n\tabbrevCommit = true\n"
                   "[format]\n\tpretty = oneline\n[color]\n\tui = always\n[core]\n\tpager = {home}/pager\n"
                   "[pager]\n\tlog = {home}/pager\n[gpg]\n\tprogram = {home}/gpg\n",
         .scripts = {{"gpg", "touch '{home}/marker-gpg'; exit 1"}, {"pager", "touch '{home}/marker-pager'; cat"}}},
        {.name = "hooks, from hooksPath and from a template",
         .config = "[core]\n\thooksPath = {home}/hooks\n[init]\n\ttemplateDir = {home}/template\n",
         .scripts = {{"hooks/pre-commit", "exit 1"},
                     {"hooks/commit-msg", "echo changed > \"$1\""},
                     {"hooks/reference-transaction", "touch '{home}/marker-reference-transaction'"},
                     {"hooks/post-commit", "touch '{home}/marker-post-commit'"},
                     {"template/hooks/reference-transaction", "touch '{home}/marker-template'; exit 1"}}},
        {.name = "fsmonitor",
         .config = "[core]\n\tfsmonitor = {home}/fsmonitor\n\tuntrackedCache = true\n",
         .scripts = {{"fsmonitor", "touch '{home}/marker-fsmonitor'; exit 1"}}},
        {.name = "bare repositories only when named", .config = "[safe]\n\tbareRepository = explicit\n"},
        {.name = "rerere", .config = "[rerere]\n\tenabled = true\n\tautoUpdate = true\n"},
        {.name = "grep and diff settings, quoted paths",
         .config = "[grep]\n\tpatternType = perl\n\tlineNumber = false\n\tcolumn = true\n\tfullName = true\n"
                   "[submodule]\n\trecurse = true\n[diff]\n\trenames = copies\n\texternal = {home}/differ\n"
                   "\tnoprefix = true\n\trelative = true\n[core]\n\tquotePath = true\n",
         .scripts = {{"differ", "touch '{home}/marker-differ'; exit 1"}},
         .payload_name = "caf\xc3\xa9 (1).md"},
        {.name = "system configuration",
         .config = "[core]\n\tautocrlf = true\n\texcludesFile = {home}/ignore\n[commit]\n\tgpgSign = true\n"
                   "\tcleanup = strip\n[gpg]\n\tprogram = {home}/gpg\n[safe]\n\tbareRepository = explicit\n",
         .where = Where::System,
         .files = {{"ignore", "*.md\n"}},
         .scripts = {{"gpg", "touch '{home}/marker-gpg'; exit 1"}},
         .payload = "one\r\ntwo\r\n",
         .message = "# heading"},
    };
    // The caller's variables that change what git runs or how it reads names.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"GIT_EXEC_PATH", "{home}/exec"},
             {"GIT_GLOB_PATHSPECS", "1"},
             {"GIT_NOGLOB_PATHSPECS", "1"},
             {"GIT_ICASE_PATHSPECS", "1"},
             {"GIT_LITERAL_PATHSPECS", "1"},
             {"GIT_QUARANTINE_PATH", "{home}/quarantine"}}) {
        // Each variable gets a row of its own with the default payload, message and an empty
        // configuration, so a failure points at one variable. The "{home}" in a value stays as it
        // is until check() knows the directory.
        all.push_back({.name = name, .env = {{name, value}}});
    }
    return all;
}

class UserConfig : public testing::Test {
protected:
    // Runs the tool with the given environment plus QOR_HOME. Configured and clean runs therefore
    // work on the same data root, which is what makes their output comparable.
    Ran nuk(std::vector<std::string> args, const Env& env) const {
        args.insert(args.begin(), NUK_BIN);
        Env all = env;
        all.emplace_back("QOR_HOME", data_.string());
        return qor::test::run(args, std::nullopt, all);
    }

    // The environment of a user without any git configuration.
    Env clean() const {
        // HOME is a directory that no case writes to, and GIT_CONFIG_NOSYSTEM makes git pass over
        // the machine's own system file.
        return {{"HOME", clean_home_.path().string()}, {"GIT_CONFIG_GLOBAL", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt},
                {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_SYSTEM", std::nullopt}};
    }

    // The real git, reading no configuration of anybody's.
    Ran plain_git(const fs::path& dir, const std::vector<std::string>& args) const {
        std::vector<std::string> argv{qor::test::real_git(), "-C", dir.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // When GIT_CONFIG_GLOBAL is set, git reads neither .gitconfig nor the XDG file, so HOME
        // needs no change here. The repository's own configuration still applies.
        return qor::test::run(argv, std::nullopt, {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}});
    }

    TempDir clean_home_;
    TempDir data_dir_;
    // Initialized from data_dir_, so it must stay declared after it.
    fs::path data_ = data_dir_ / "qor";

    // One case from a fresh data root; a failed step ends only this case.
    void check(const Case& c) {
        TempDir home_dir;
        const fs::path& home = home_dir.path();
        // All cases run inside one test and share data_. Without this, a later case would find the
        // repository that an earlier one had made, and settings that act only at creation, such as
        // init.templateDir, would go untested.
        qor::test::remove_tree(data_);
        for (const auto& [name, content] : c.files) {
            fs::create_directories((home / name).parent_path());
            write_file(home / name, with_home(content, home));
        }
        for (const auto& [name, body] : c.scripts) {
            fs::create_directories((home / name).parent_path());
            qor::test::write_script(home / name, with_home(body, home));
        }
        // Stays empty; it is the target of the GIT_EXEC_PATH row, so a git that honoured the
        // variable would find no subcommands there.
        fs::create_directories(home / "exec");
        fs::path config_file = c.where == Where::Global ? home / ".gitconfig"
                               : c.where == Where::Xdg  ? home / "xdg" / "git" / "config"
                                                        : home / "system.gitconfig";
        fs::create_directories(config_file.parent_path());
        write_file(config_file, with_home(c.config, home));
        // GIT_CONFIG_GLOBAL carries no value because a set one would hide the .gitconfig and XDG
        // files under test. GIT_CONFIG_NOSYSTEM is "1" except in a system case, where it would
        // suppress the very file being tested.
        Env env{{"HOME", home.string()},
                {"GIT_CONFIG_GLOBAL", std::nullopt},
                {"XDG_CONFIG_HOME", c.where == Where::Xdg ? std::optional((home / "xdg").string()) : std::nullopt},
                {"GIT_CONFIG_NOSYSTEM", c.where == Where::System ? std::nullopt : std::optional<std::string>("1")},
                {"GIT_CONFIG_SYSTEM", c.where == Where::System ? std::optional(config_file.string()) : std::nullopt}};
        for (const auto& [name, value] : c.env) env.emplace_back(name, with_home(*value, home));

        // The first call already runs under the case's environment, so setting up the repository
        // is tested along with the commit. The printed path is trimmed before use because it ends
        // in a newline.
        auto path = nuk({"worktree", "--agent", "pelk"}, env);
        ASSERT_EQ(path.code, 0) << path.err;
        fs::path worktree(std::string(qor::text::trim(path.out)));
        EXPECT_EQ(worktree, data_ / "psyches" / "tracked" / "agents" / "pelk");
        write_file(worktree / c.payload_name, c.payload);
        auto committed = nuk({"commit", "--agent", "pelk", "-m", c.message, c.payload_name}, env);
        ASSERT_EQ(committed.code, 0) << committed.err;
        // Exit code 0 is not enough: a warning from git that reaches the user also fails the case.
        EXPECT_EQ(committed.err, "");

        // cat-file -p prints the blob without line end conversion or smudge filters, so this
        // compares stored bytes. Had autocrlf applied, "one\r\ntwo\r\n" would come back as
        // "one\ntwo\n".
        auto blob = plain_git(worktree, {"cat-file", "-p", "HEAD:" + c.payload_name});
        EXPECT_EQ(blob.code, 0) << blob.err;
        EXPECT_EQ(blob.out, c.payload);
        auto raw = plain_git(worktree, {"cat-file", "commit", "HEAD"}).out;
        // In a raw commit object the first empty line ends the headers, and the message starts two
        // bytes after this position.
        auto body_at = raw.find("\n\n");
        ASSERT_NE(body_at, std::string::npos) << raw;
        // The extra byte keeps the newline of the last header, and the leading "\n" in the pattern
        // matches only at the start of a line. Git adds this header when the commit encoding is
        // not UTF-8.
        EXPECT_EQ(raw.substr(0, body_at + 1).find("\nencoding "), std::string::npos) << raw;
        // rfind with position 0 is a prefix test. For "a note" the body must begin "a
        // note\n\nMachine: ", so a stripped "#" line, collapsed empty lines or trimmed spaces
        // would all fail.
        EXPECT_EQ(raw.substr(body_at + 2).rfind(c.message + "\n\nMachine: ", 0), 0u) << raw;
        // Git keeps rerere's records in this directory, and its mere presence turns rerere on by
        // default.
        EXPECT_FALSE(fs::exists(data_ / "psyches" / "tracked" / "seed" / "rr-cache"));

        // Each command, and a part of what it prints.
        const std::string subject = c.message.substr(0, c.message.find('\n'));
        // The expected parts guard against two outputs that are equal but empty or wrong. For the
        // default row, grep looks for "ba" and must print "pelk:notes.md:1:"; the "--" keeps a
        // pattern from being read as an option.
        const std::vector<std::pair<std::vector<std::string>, std::string>> shown{
            {{"agents"}, subject},
            {{"log", "--agent", "pelk"}, subject},
            {{"show", "--agent", "pelk"}, "\nadded    " + c.payload_name + "\n"},
            {{"show", "--agent", "pelk", "HEAD", c.payload_name}, c.payload},
            {{"grep", "--", c.payload.substr(0, 2)}, "pelk:" + c.payload_name + ":1:"},
        };
        for (const auto& [args, part] : shown) {
            SCOPED_TRACE(args.front());
            auto configured = nuk(args, env);
            auto plain = nuk(args, clean());
            EXPECT_EQ(configured.code, 0) << configured.err;
            EXPECT_EQ(plain.code, 0) << plain.err;
            // The part is looked for only in the plain output below, since this equality carries
            // the result over to the configured one.
            EXPECT_EQ(configured.out, plain.out);
            EXPECT_EQ(configured.err, "");
            EXPECT_NE(plain.out.find(part), std::string::npos) << plain.out;
        }
        // Checked last, after every call made with the case's environment, because a pager or
        // differ would run while showing rather than while committing.
        EXPECT_EQ(markers(home), std::vector<std::string>{});
    }
};

// A single test loops over the table, so the fixture's directories live through all cases, and the
// trace names the row in which a check failed.
TEST_F(UserConfig, ChangesNothingTheToolStoresOrShows) {
    QOR_SKIP_ON_WINDOWS("the configurations name shell scripts and Linux paths");
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

}  // namespace
