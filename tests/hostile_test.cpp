// Hostile environments and files against nuk and the real git: a caller's
// git variables, another identity, another language, prompts that wait,
// files that are FIFOs, devices, deeply nested or oversized, and a host that
// keeps the hook's standard input open. Each case must end quickly with the
// right result and leave everything outside the data root as it was.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <qor/nukery.hpp>
#include <qor/tracked/tracked.hpp>
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qor::nukery;
using qor::test::git;
using qor::test::read_file;
using qor::test::TempDir;
using qor::test::write_file;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr const char* kSeedCommit = "7e10a06f22b25ba4b4cb6ddf79e474a056fb5c04";
constexpr const char* kEvent = R"({"hook_event_name":"UserPromptSubmit","prompt":"hi","cwd":"."})";

// Every file below a directory with its content, to show nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::error_code ec;
        if (it->is_regular_file(ec)) files[fs::relative(it->path(), dir).string()] = read_file(it->path());
    }
    return files;
}

// A home with a data root inside, and a project repository of the caller's
// own that nothing may touch.
class Hostile : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home_ / ".claude");
        write_file(home_ / ".claude" / "LIVE_AGENT_IDS.json",
                   nlohmann::json{{"ids", {"pelk"}}, {"last_used", "pelk"}, {"last_used_data_root", data_.string()}}.dump());
        fs::create_directories(project_);
        git(project_, {"init", "-q"});
        write_file(project_ / "code.txt", "code\n");
        git(project_, {"add", "code.txt"});
        git(project_, {"commit", "-q", "-m", "project"});
        before_ = snapshot(project_);
    }

    qor::test::Ran nuk(std::vector<std::string> args, Env env = {},
                       std::optional<std::string> input = std::nullopt) {
        args.insert(args.begin(), NUK_BIN);
        env.emplace_back("HOME", home_.path().string());
        env.emplace_back("QOR_HOME", data_.string());
        auto start = std::chrono::steady_clock::now();
        auto ran = qor::test::run(args, std::move(input), std::move(env), 60s);
        elapsed_ = std::chrono::steady_clock::now() - start;
        return ran;
    }

    fs::path worktree() const { return data_ / "psyches" / "tracked" / "agents" / "pelk"; }
    void expect_project_untouched() { EXPECT_EQ(snapshot(project_), before_); }

    TempDir home_;
    fs::path data_ = home_ / "qor";
    fs::path project_ = home_ / "project";
    std::map<std::string, std::string> before_;
    std::chrono::nanoseconds elapsed_{};
};

TEST_F(Hostile, CallersGitVariablesSteerNothing) {
    const fs::path dot_git = project_ / ".git";
    const std::vector<std::pair<std::string, Env>> cases{
        {"GIT_DIR", {{"GIT_DIR", dot_git.string()}}},
        {"GIT_DIR and GIT_WORK_TREE", {{"GIT_DIR", dot_git.string()}, {"GIT_WORK_TREE", project_.string()}}},
        {"GIT_INDEX_FILE", {{"GIT_INDEX_FILE", (dot_git / "index").string()}}},
        {"GIT_OBJECT_DIRECTORY", {{"GIT_OBJECT_DIRECTORY", (dot_git / "objects").string()}}},
        {"identity", {{"GIT_AUTHOR_NAME", "Someone"}, {"GIT_AUTHOR_EMAIL", "s@x"}, {"GIT_COMMITTER_NAME", "Else"},
                      {"GIT_COMMITTER_EMAIL", "e@x"}, {"GIT_AUTHOR_DATE", "2001-01-01T00:00:00Z"},
                      {"GIT_COMMITTER_DATE", "2001-01-01T00:00:00Z"}}},
        {"German", {{"LANGUAGE", "de"}, {"LC_ALL", "C.UTF-8"}}},
        {"GIT_DEFAULT_HASH", {{"GIT_DEFAULT_HASH", "sha256"}}},
        {"GIT_TRACE", {{"GIT_TRACE", "1"}, {"GIT_TRACE2", "1"}, {"GIT_TRACE_SETUP", "1"}}},
        {"GIT_TEMPLATE_DIR", {{"GIT_TEMPLATE_DIR", (home_ / "template").string()}}},
        {"the user's configuration", {{"GIT_CONFIG_GLOBAL", (home_ / "hostile.gitconfig").string()}}},
    };
    // A template and a configuration with hooks that fail, another author
    // and another commit encoding.
    for (const char* hook : {"template/hooks/post-checkout", "hooks/pre-commit", "hooks/post-checkout"}) {
        fs::create_directories((home_ / hook).parent_path());
        qor::test::write_script(home_ / hook, "exit 1");
    }
    write_file(home_ / "hostile.gitconfig", "[author]\n\tname = Evil\n\temail = evil@x\n"
                                            "[committer]\n\tname = Evil\n\temail = evil@x\n"
                                            "[i18n]\n\tcommitEncoding = latin1\n"
                                            "[core]\n\thooksPath = " + qor::test::unix_path(home_ / "hooks") + "\n");
    int round = 0;
    for (const auto& [name, env] : cases) {
        // Which variables reach git is the same code everywhere; under the
        // emulator, where each case costs a quarter of a minute, the ones
        // that redirect the repository and the user's configuration stand
        // for the rest.
        if (qor::test::under_wine() && name != "GIT_DIR and GIT_WORK_TREE" && name != "GIT_INDEX_FILE" &&
            name != "the user's configuration") {
            continue;
        }
        SCOPED_TRACE(name);
        qor::test::remove_tree(data_);
        auto path = nuk({"worktree", "--agent", "pelk"}, env);
        ASSERT_EQ(path.code, 0) << path.err;
        std::string file = "note" + std::to_string(++round) + ".md";
        write_file(worktree() / file, name + "\n");
        auto committed = nuk({"commit", "--agent", "pelk", "-m", name, file}, env);
        ASSERT_EQ(committed.code, 0) << committed.err;

        fs::path seed = data_ / "psyches" / "tracked" / "seed";
        EXPECT_EQ(git(seed, {"rev-parse", "main"}), kSeedCommit);
        EXPECT_EQ(git(worktree(), {"log", "-1", "--format=%an <%ae> %cn <%ce> %s"}),
                  "qor-bootstrap <qor-bootstrap@localhost> qor-bootstrap <qor-bootstrap@localhost> " + name);
        EXPECT_EQ(git(worktree(), {"show", "--format=", "--name-only", "HEAD"}), file);
        EXPECT_EQ(git(worktree(), {"rev-parse", "HEAD~1"}), kSeedCommit);
        expect_project_untouched();

        // A deleted worktree is repaired, whatever language git would speak.
        qor::test::remove_tree(worktree());
        auto repaired = nuk({"worktree", "--agent", "pelk"}, env);
        EXPECT_EQ(repaired.code, 0) << repaired.err;
        EXPECT_EQ(git(worktree(), {"log", "-1", "--format=%s"}), name);
    }
}

TEST_F(Hostile, PromptsThatWaitAreNeverAsked) {
    // A server that asks for credentials, and every kind of askpass waiting.
    qor::test::DenyingHttpServer server;
    auto askpass = home_ / "askpass";
    qor::test::write_script(askpass, "sleep 60; echo secret");
    write_file(home_ / "gitconfig", "[core]\n\taskPass = " + qor::test::unix_path(askpass) + "\n");
    Env env{{"GIT_ASKPASS", askpass.string()},
            {"SSH_ASKPASS", askpass.string()},
            {"DISPLAY", ":0"},
            {"GIT_CONFIG_GLOBAL", (home_ / "gitconfig").string()}};

    fs::create_directories(data_);
    write_file(data_ / "settings.json",
               R"({"sync":{"state":"enabled","remote_url":")" + server.url("memory.git") + R"("}})");
    ASSERT_EQ(nuk({"worktree", "--agent", "pelk"}, env).code, 0);
    write_file(worktree() / "notes.md", "one\n");
    ASSERT_EQ(nuk({"commit", "--agent", "pelk", "-m", "one", "notes.md"}, env).code, 0);
    // The synchronous sync of the hidden command, timed.
    auto synced = nuk({"sync-after-commit", "--agent", "pelk"}, env);
    EXPECT_EQ(synced.code, 0);
    EXPECT_LT(elapsed_, 10s) << "a prompt was waited for";
    // The commit's own detached sync may be the one that carries the attempt.
    std::string settings;
    EXPECT_TRUE(qor::test::eventually([&] {
        settings = read_file(data_ / "settings.json");
        return settings.find("\"last_failure_reason\": \"nonzero: ") != std::string::npos;
    })) << settings;
}

TEST_F(Hostile, FilesThatAreNotRecordsAreReadAsAbsentWithoutHangOrCrash) {
    fs::create_directories(data_);
    auto deep = std::string(100000, '[') + std::string(100000, ']');
    auto oversized = R"({"sync":{"state":"enabled","remote_url":"/nowhere"},"pad":")" +
                     std::string(std::size_t{5} << 20, 'x') + "\"}";
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> kinds{
#ifndef _WIN32
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
#endif
        {"directory", [](const fs::path& p) { fs::create_directories(p); }},
        {"nested 100,000 deep", [&](const fs::path& p) { write_file(p, deep); }},
        {"over the size cap", [&](const fs::path& p) { write_file(p, oversized); }},
    };
    for (const auto& [kind, make] : kinds) {
        SCOPED_TRACE(kind);
        for (const fs::path& file : {data_ / "settings.json", home_ / ".claude" / "LIVE_AGENT_IDS.json"}) {
            SCOPED_TRACE(file.filename().string());
            qor::test::remove_tree(file);
            make(file);
            // The host's file is read only while sync is enabled.
            if (file.filename() != "settings.json") {
                write_file(data_ / "settings.json",
                           nlohmann::json{{"sync", {{"state", "enabled"}, {"remote_url", (home_ / "nowhere.git").string()}}}}
                               .dump());
            }
            // A record that cannot be read is named, not shown as "unset".
            auto status = nuk({"sync-status"});
            EXPECT_LT(elapsed_, 10s);
            if (file.filename() == "settings.json") {
                EXPECT_EQ(status.code, 1);
                EXPECT_EQ(status.out, "");
                EXPECT_EQ(status.err.rfind("nuk: error: " + display_path(file), 0), 0u) << status.err;
            } else {
                EXPECT_EQ(status.code, 0) << status.err;
            }
            auto hook = nuk({"hook-prompt"}, {}, kEvent);
            EXPECT_EQ(hook.code, 0);
            EXPECT_EQ(hook.out + hook.err, "");
            EXPECT_LT(elapsed_, 10s);
            auto path = nuk({"worktree", "--agent", "pelk"});
            EXPECT_EQ(path.code, 0) << path.err;
            write_file(worktree() / "notes.md", kind + file.string() + "\n");
            auto committed = nuk({"commit", "--agent", "pelk", "-m", kind, "notes.md"});
            EXPECT_EQ(committed.code, 0) << committed.err;
            EXPECT_LT(elapsed_, 10s);
            // The file was not replaced by anything of ours.
            std::error_code ec;
            auto type = fs::symlink_status(file, ec).type();
            EXPECT_NE(type, fs::file_type::not_found);
            if (kind == "over the size cap") {
                EXPECT_EQ(fs::file_size(file), oversized.size());
            }
            qor::test::remove_tree(file);
            fs::remove(data_ / "settings.json");
        }
    }
    expect_project_untouched();
}


// One of the tool's own places in the data root is a link to a directory
// outside, while a pull has work to do (origin and the agent both moved on).
// Every command refuses, naming the link, and nothing outside is written,
// removed or moved: not a worktree moved out there, not a seed, not what a
// pull would clear or set aside.
TEST_F(Hostile, ALinkInTheDataRootsOwnPlacesIsRefusedByEveryCommand) {
    QOR_SKIP_WITHOUT_SYMBOLIC_LINKS();
    struct Case {
        std::string place;  // below the data root
        bool moved_out;     // the real directory moved outside (else a directory of the outside's own)
    };
    const std::vector<Case> cases{
        {"psyches", true},
        {"psyches/tracked", true},
        {"psyches/tracked/agents", true},
        {"psyches/tracked/seed", true},
        {"psyches/tracked/.locks", true},
        {"psyches/tracked/seed/nuk-sync", false},
        {"psyches/tracked/.scratch", false},
        {"psyches/tracked/.aside", false},
        {"nukery", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        qor::test::remove_tree(data_);
        TempDir remote_dir, outside;
        fs::path remote = remote_dir / "remote.git";
        git(remote_dir.path(), {"init", "-q", "--bare", remote.string()});
        ASSERT_EQ(nuk({"worktree", "--agent", "pelk"}).code, 0);
        write_file(worktree() / "notes.md", "local\n");
        ASSERT_EQ(nuk({"commit", "--agent", "pelk", "-m", "local", "notes.md"}).code, 0);
        git(worktree(), {"push", "-q", qor::test::unix_path(remote), "HEAD:refs/heads/a-pelk"});
        git(remote_dir.path(), {"clone", "-q", "-b", "a-pelk", remote.string(), "clone"});
        write_file(remote_dir / "clone" / "theirs.md", "theirs\n");
        git(remote_dir / "clone", {"add", "theirs.md"});
        git(remote_dir / "clone", {"commit", "-q", "-m", "theirs"});
        git(remote_dir / "clone", {"push", "-q", "origin", "a-pelk"});
        write_file(worktree() / "more.md", "more\n");
        ASSERT_EQ(nuk({"commit", "--agent", "pelk", "-m", "more", "more.md"}).code, 0);
        // Sync only now: no detached sync of the commits above runs meanwhile.
        write_file(data_ / "settings.json",
                   R"({"sync":{"state":"enabled","remote_url":")" + qor::test::unix_path(remote) + R"("}})");

        fs::path link = data_ / c.place;
        fs::path target = outside / "place";
        if (c.moved_out) {
            fs::rename(link, target);
        } else {
            fs::create_directories(target / "pelk.scratch");
            fs::create_directories(target / "pelk");
            write_file(target / "pelk.scratch" / "kept", "outside\n");
            write_file(target / "pelk" / "kept", "outside\n");
        }
        fs::create_directory_symlink(target, link);
        auto before = qor::test::tree_of(outside.path());
        std::string named = display_path(link) + " is a symbolic link";

        for (const auto& args : std::vector<std::vector<std::string>>{{"worktree", "--agent", "pelk"},
                                                                       {"commit", "--agent", "pelk", "-m", "x", "notes.md"},
                                                                       {"sync", "now", "--agent", "pelk"}}) {
            SCOPED_TRACE(args.front());
            auto ran = nuk(args);
            EXPECT_EQ(ran.code, 1);
            EXPECT_EQ(ran.err.rfind("nuk: error: " + named, 0), 0u) << ran.err;
        }
        for (const char* quiet : {"sync-pull-async", "sync-after-commit"}) {
            SCOPED_TRACE(quiet);
            auto ran = nuk({quiet, "--agent", "pelk"});
            EXPECT_EQ(ran.code, 0);
            EXPECT_EQ(ran.err.rfind("WARNING: " + std::string(quiet) + ": " + named, 0), 0u) << ran.err;
        }
        EXPECT_EQ(qor::test::tree_of(outside.path()), before);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(git(remote, {"rev-parse", "a-pelk"}), git(remote_dir / "clone", {"rev-parse", "HEAD"}))
            << "nothing was pushed";
    }
}

// A worktree moved out and replaced by a link to it: sync now neither pulls
// into it nor pushes from it, and says why.
TEST_F(Hostile, AWorktreeThatIsALinkIsNotSynced) {
    TempDir remote_dir, outside;
    fs::path remote = remote_dir / "remote.git";
    git(remote_dir.path(), {"init", "-q", "--bare", remote.string()});
    ASSERT_EQ(nuk({"worktree", "--agent", "pelk"}).code, 0);
    write_file(worktree() / "notes.md", "local\n");
    ASSERT_EQ(nuk({"commit", "--agent", "pelk", "-m", "local", "notes.md"}).code, 0);
    write_file(data_ / "settings.json",
               R"({"sync":{"state":"enabled","remote_url":")" + qor::test::unix_path(remote) + R"("}})");
    fs::rename(worktree(), outside / "pelk");
    fs::create_directory_symlink(outside / "pelk", worktree());
    auto before = qor::test::tree_of(outside.path());

    auto ran = nuk({"sync", "now"});
    EXPECT_EQ(ran.code, 1);
    EXPECT_NE(ran.err.find(display_path(worktree()) + " is a symbolic link"), std::string::npos) << ran.err;
    EXPECT_EQ(qor::test::tree_of(outside.path()), before);
    EXPECT_EQ(qor::test::try_git(remote, {"rev-parse", "--verify", "-q", "a-pelk"}), std::nullopt);
}

#ifdef _WIN32
// The host writes the whole event and keeps standard input open.
TEST_F(Hostile, HookReturnsOnceTheEventIsCompleteWhileInputStaysOpen) {
    for (std::string event : {std::string(kEvent), std::string("{\"prompt\":\"unfinished"), std::string()}) {
        SCOPED_TRACE(event);
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE read = nullptr, write = nullptr;
        ASSERT_TRUE(::CreatePipe(&read, &write, &inherit, 0));
        ::SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
        HANDLE null = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
        qor::test::EnvGuard home("HOME", home_.path().string());
        qor::test::EnvGuard qor("QOR_HOME", data_.string());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = read;
        startup.hStdOutput = null;
        startup.hStdError = null;
        PROCESS_INFORMATION info{};
        std::wstring line = fs::path(NUK_BIN).wstring();
        line = L"\"" + line + L"\" hook-prompt";
        ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                     &startup, &info));
        ::CloseHandle(read);
        ::CloseHandle(null);
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(write, event.data(), static_cast<DWORD>(event.size()), &written, nullptr));
        auto start = std::chrono::steady_clock::now();
        bool ended = ::WaitForSingleObject(info.hProcess, 10000) == WAIT_OBJECT_0;
        auto took = std::chrono::steady_clock::now() - start;
        ::CloseHandle(write);
        if (!ended) ::TerminateProcess(info.hProcess, 1);
        DWORD code = 1;
        ::GetExitCodeProcess(info.hProcess, &code);
        ::CloseHandle(info.hProcess);
        ::CloseHandle(info.hThread);
        EXPECT_TRUE(ended) << "hook-prompt waited for the end of its input";
        EXPECT_LT(took, 5s);
        EXPECT_EQ(code, 0u);
    }
}
#else
// nuk hook-prompt with its standard input on a pipe of ours and its output
// on the null device: the child, and the pipe's end to write the event to.
std::pair<pid_t, int> start_hook(const fs::path& home, const fs::path& data) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return {-1, -1};
    std::string home_var = "HOME=" + home.string(), qor_var = "QOR_HOME=" + data.string();
    std::vector<char*> envp{home_var.data(), qor_var.data(), nullptr};
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execle(NUK_BIN, NUK_BIN, "hook-prompt", nullptr, envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    return {child, in[1]};
}

// The host writes the whole event and keeps standard input open.
TEST_F(Hostile, HookReturnsOnceTheEventIsCompleteWhileInputStaysOpen) {
    for (std::string event : {std::string(kEvent), std::string("{\"prompt\":\"unfinished"), std::string()}) {
        SCOPED_TRACE(event);
        auto [child, input] = start_hook(home_.path(), data_);
        ASSERT_GT(child, 0);
        ASSERT_EQ(::write(input, event.data(), event.size()), static_cast<ssize_t>(event.size()));
        auto start = std::chrono::steady_clock::now();
        int status = -1;
        bool ended = qor::test::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s);
        auto took = std::chrono::steady_clock::now() - start;
        ::close(input);
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended) << "hook-prompt waited for the end of its input";
        EXPECT_LT(took, 5s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// A host that keeps sending a byte now and then, never finishing its event,
// does not hold the hook: it answers while the host is still sending.
TEST_F(Hostile, HookReturnsWhileAHostKeepsTricklingItsInput) {
    for (auto [start, trickle] : std::vector<std::pair<std::string, char>>{{"", ' '}, {"{", ' '}, {"{\"p\":\"", 'x'}}) {
        SCOPED_TRACE(start);
        auto [child, input] = start_hook(home_.path(), data_);
        ASSERT_GT(child, 0);
        ::signal(SIGPIPE, SIG_IGN);
        (void)!::write(input, start.data(), start.size());
        int status = -1;
        bool ended = false;
        // Twenty seconds of trickling, a byte every 200 ms.
        for (int i = 0; i < 100 && !ended; ++i) {
            (void)!::write(input, &trickle, 1);
            std::this_thread::sleep_for(200ms);
            ended = ::waitpid(child, &status, WNOHANG) == child;
        }
        ::close(input);
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended) << "hook-prompt waited as long as the host sent";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

#endif

}  // namespace
