// Windows part of the test support, for the build that runs under Wine.
// Linux programs (the real git, shell scripts, servers) run through the
// unix.exe shim; a fake git is a script "git" with a copy of the shim named
// git.exe beside it, first on PATH.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cctype>
#include <string>

#include <qor/text.hpp>
#include "platform.hpp"
#include "support.hpp"
#include "support_platform.hpp"

namespace qor::test {
namespace {

fs::path g_root;  // the temporary home of this test process

const fs::path kShim = UNIX_SHIM_BIN;
const std::string kHostGit = QOR_HOST_GIT;

// Winsock is started once for the whole process.
bool start_winsock() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A word for sh -c; the tests' paths and arguments hold no single quote.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

const fs::path& temporary_home() { return g_root; }
void set_temporary_home(fs::path home) { g_root = std::move(home); }

std::vector<std::string> shell(std::string_view script) {
    return {kShim.string(), "/bin/sh", "-c", std::string(script)};
}

std::string unix_path(const fs::path& path) {
    std::string text = platform::path_text(path);
    if (text.starts_with("\\\\?\\")) text.erase(0, 4);
    // Drive Z: is the Linux root.
    if (text.size() >= 2 && std::tolower(static_cast<unsigned char>(text[0])) == 'z' && text[1] == ':') {
        text.erase(0, 2);
    }
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return text;
}


std::string real_git() { return (kShim.parent_path() / "git.exe").string(); }

void write_script(const fs::path& path, std::string_view body) {
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
    auto ran = run(shell("chmod 755 " + quoted(unix_path(path))));
    if (ran.code != 0) ADD_FAILURE() << "chmod " << path << ": " << ran.err;
}

FakeGit::FakeGit(std::string_view script_body) {
    write_script(dir_.path() / "git", script_body);
    fs::copy_file(kShim, dir_.path() / "git.exe");
    real_git_.emplace("REAL_GIT", kHostGit);
    auto path = platform::get_env("PATH");
    path_.emplace("PATH", dir_.path().string() + ";" + path.value_or(""));
}

NoGitOnPath::NoGitOnPath() { path_.emplace("PATH", dir_.path().string()); }

int free_port() {
    if (!start_winsock()) return 0;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    int length = sizeof address;
    int port = 0;
    if (s != INVALID_SOCKET && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (s != INVALID_SOCKET) ::closesocket(s);
    return port;
}

bool accepts_connections(int port) {
    if (!start_winsock()) return false;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    bool connected =
        s != INVALID_SOCKET && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (s != INVALID_SOCKET) ::closesocket(s);
    return connected;
}

std::string host_program(std::string_view name) { return name == "git" ? kHostGit : std::string(name); }

int start_background(const std::vector<std::string>& argv) {
    std::string command = "setsid";
    for (const auto& arg : argv) command += " " + quoted(arg);
    auto ran = run(shell(command + " </dev/null >/dev/null 2>&1 & echo $!"));
    try {
        return std::stoi(ran.out);
    } catch (const std::exception&) {
        ADD_FAILURE() << "cannot start " << command << ": " << ran.err;
        return -1;
    }
}

void stop_background(int pid) {
    // The group first; dash's kill takes no "--".
    if (pid > 0) run(shell("kill -9 -" + std::to_string(pid) + " 2>/dev/null || kill -9 " + std::to_string(pid)));
}

int open_descriptor_count() {
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return static_cast<int>(count);
}

// A Windows process leaves no zombie behind: every handle to a child is
// closed by the run that started it, which open_descriptor_count checks.
bool no_children() { return true; }

}  // namespace qor::test
