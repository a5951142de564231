#include "support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "git.hpp"

namespace qor::test {
namespace {

fs::path g_root;  // the temporary home of this test process

}  // namespace

TempDir::TempDir() {
    std::string pattern = (g_root / "tmp-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only directories behind.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    if (const char* prior = std::getenv(name_.c_str())) prior_ = prior;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

EnvGuard::~EnvGuard() {
    if (prior_) {
        ::setenv(name_.c_str(), prior_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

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

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_script(const fs::path& path, std::string_view body) {
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

Ran run(const std::vector<std::string>& argv, std::optional<std::string> input,
        std::vector<std::pair<std::string, std::optional<std::string>>> env,
        std::chrono::seconds limit) {
    process::Command command{.program = argv.at(0),
                             .args = {argv.begin() + 1, argv.end()},
                             .env = std::move(env),
                             .clear_env = false};
    process::RunOptions options;
    options.limit = limit;
    if (input) {
        options.stdin_mode = process::Input::Bytes;
        options.stdin_bytes = *input;
    }
    auto result = process::run(command, options);
    if (!result) {
        ADD_FAILURE() << "cannot start " << argv.at(0) << ": " << result.error().code.message();
        return {};
    }
    return {result->exit_code, std::move(result->out), std::move(result->err)};
}

std::string git(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{real_git(), "-C", dir.string(), "-c", "user.name=Test",
                                  "-c", "user.email=test@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = run(argv);
    if (ran.code != 0) {
        std::string line;
        for (const auto& a : args) line += " " + a;
        ADD_FAILURE() << "git" << line << " in " << dir << ": " << ran.err;
    }
    return std::string(text::trim(ran.out));
}

std::optional<std::string> try_git(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{real_git(), "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = run(argv);
    if (ran.code != 0) return std::nullopt;
    return std::string(text::trim(ran.out));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

StderrCapture::StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
}

std::string StderrCapture::text() {
    if (file_ != nullptr) {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
            text_.append(buffer, n);
        }
        std::fclose(file_);
        file_ = nullptr;
    }
    return text_;
}

StderrCapture::~StderrCapture() { text(); }

LoggingGit::LoggingGit() {
    git_.emplace("echo \"$*\" >> '" + (log_dir_ / "log").string() + "'\nexec \"$REAL_GIT\" \"$@\"");
}

std::vector<std::string> LoggingGit::calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_dir_ / "log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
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

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Every test process gets a temporary home of its own: nothing touches
    // the real home, data root or git configuration.
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    qor::test::g_root = pattern;
    ::setenv("HOME", pattern.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // A git a test starts without a directory of its own works in a project
    // of the temporary home (an agent's current directory is usually one),
    // never in the checkout the tests were built in.
    std::string project = pattern + "/project";
    std::string init = "git init -q '" + project + "' && git -C '" + project +
                       "' -c user.name=t -c user.email=t@localhost commit -q --allow-empty -m project";
    if (std::system(init.c_str()) != 0 || ::chdir(project.c_str()) != 0) return 1;
    ::unsetenv("QOR_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("COMPUTERNAME");
    ::unsetenv("GIT_ASKPASS");
    ::unsetenv("SSH_ASKPASS");
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    return rc;
}
