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

#include "support.hpp"
#include "support_platform.hpp"
#include "text.hpp"

namespace qor::test {
namespace {

fs::path g_root;  // the temporary home of this test process

}  // namespace

const fs::path& temporary_home() { return g_root; }
void set_temporary_home(fs::path home) { g_root = std::move(home); }

std::vector<std::string> shell(std::string_view script) { return {"/bin/sh", "-c", std::string(script)}; }

std::string unix_path(const fs::path& path) { return path.string(); }

bool under_wine() { return false; }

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

GitDaemon::GitDaemon(const fs::path& base) : port_(free_port()) {
    std::vector<std::string> argv{real_git(), "daemon", "--reuseaddr", "--listen=127.0.0.1",
                                  "--port=" + std::to_string(port_), "--base-path=" + base.string(),
                                  "--export-all", "--enable=receive-pack", base.string()};
    // Built before fork: the child may only make async-signal-safe calls.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    if (!eventually([this] { return accepts_connections(port_); }, std::chrono::seconds(10))) {
        ADD_FAILURE() << "git daemon does not answer on 127.0.0.1:" << port_;
    }
}

GitDaemon::~GitDaemon() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string GitDaemon::url(std::string_view repository) const {
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + std::string(repository);
}

DenyingHttpServer::DenyingHttpServer() {
    write_file(dir_ / "server.py", R"(import http.server, os, sys
class Deny(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="test"')
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_POST = do_GET
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Deny)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
)");
    std::string script = (dir_ / "server.py").string(), port_file = (dir_ / "port").string();
    const char* python = "python3";
    pid_ = ::fork();
    if (pid_ == 0) {
        ::execlp(python, python, script.c_str(), port_file.c_str(), nullptr);
        ::_exit(127);
    }
    if (!eventually([&] { return fs::exists(port_file); }, std::chrono::seconds(10))) {
        ADD_FAILURE() << "the HTTP server did not start";
        return;
    }
    port_ = read_file(port_file);
}

DenyingHttpServer::~DenyingHttpServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string DenyingHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + port_ + "/" + std::string(path);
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
