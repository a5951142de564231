// POSIX part of the test support: fake gits as scripts on PATH, servers
// started with fork, and what /proc says about this process.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <qor/text.hpp>
#include "support.hpp"
#include "support_platform.hpp"

namespace qor::test {
namespace {

fs::path g_root;  // the temporary home of this test process

}  // namespace

const fs::path& temporary_home() { return g_root; }
void set_temporary_home(fs::path home) { g_root = std::move(home); }

std::vector<std::string> shell(std::string_view script) { return {"/bin/sh", "-c", std::string(script)}; }

std::string unix_path(const fs::path& path) { return path.string(); }

std::string real_git() {
    static const std::string path = [] {
        auto found = run({"/bin/sh", "-c", "command -v git"});
        return std::string(text::trim(found.out));
    }();
    return path;
}

FakeGit::FakeGit(std::string_view script_body) {
    std::string git = real_git();
    write_script(dir_.path() / "git", script_body);
    real_git_.emplace("REAL_GIT", git);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", dir_.path().string() + ":" + (path != nullptr ? path : ""));
}

NoGitOnPath::NoGitOnPath() {
    // Only the tools a test's scripts need, linked one by one.
    for (const char* tool : {"sh", "sleep", "cat", "env"}) {
        auto found = run({"/bin/sh", "-c", std::string("command -v ") + tool});
        std::error_code ec;
        fs::create_symlink(std::string(text::trim(found.out)), dir_.path() / tool, ec);
    }
    path_.emplace("PATH", dir_.path().string());
}

void write_script(const fs::path& path, std::string_view body) {
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

std::string host_program(std::string_view name) {
    return name == "git" ? real_git() : std::string(name);
}

int start_background(const std::vector<std::string>& argv) {
    // Built before fork: the child may only make async-signal-safe calls.
    std::vector<std::string> owned = argv;
    std::vector<char*> args;
    args.reserve(owned.size() + 1);
    for (auto& arg : owned) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    if (pid > 0) ::setpgid(pid, pid);
    return pid;
}

void stop_background(int pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

int open_descriptor_count() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

bool no_children() {
    int status;
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace qor::test
