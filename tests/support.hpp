// Shared test fixtures: temporary directories, environment guards, fake git
// scripts, and helpers that run processes and the real git.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

// The Wine build's bridge to Linux programs (tests/wine/unix_shim.cpp).
#ifndef UNIX_SHIM_BIN
#define UNIX_SHIM_BIN ""
#endif

namespace qor::checks {
class StreamCapture;
}

namespace qor::test {

namespace fs = std::filesystem;

// A fresh directory below the test's temporary home, removed at the end.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

// Sets (or with nullopt removes) a variable and restores it at the end.
class EnvGuard {
public:
    EnvGuard(std::string name, const std::optional<std::string>& value);
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard();

private:
    std::string name_;
    std::optional<std::string> prior_;
};

// A data root of its own: QOR_HOME points at a fresh directory.
class DataRoot {
public:
    DataRoot() : guard_("QOR_HOME", dir_.path().string()) {}
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    EnvGuard guard_;
};

// A script named "git" first on PATH for as long as the object lives. The
// real git stays reachable as $REAL_GIT.
class FakeGit {
public:
    explicit FakeGit(std::string_view script_body);
    const fs::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<EnvGuard> path_;
    std::optional<EnvGuard> real_git_;
};

// PATH without any directory that holds git.
class NoGitOnPath {
public:
    NoGitOnPath();

private:
    TempDir dir_;
    std::optional<EnvGuard> path_;
};

void write_file(const fs::path& path, std::string_view bytes);
// Removes path with everything below it (git's read-only objects too);
// throws on failure, as fs::remove_all does.
void remove_tree(const fs::path& path);
std::string read_file(const fs::path& path);
// Every entry below dir by its relative name: a file's content, "<dir>", or
// "-> TARGET" for a link (never followed).
std::map<std::string, std::string> tree_of(const fs::path& dir);
// A shell script (its body after "#!/bin/sh"), executable.
void write_script(const fs::path& path, std::string_view body);

// The absolute path of the real git.
std::string real_git();

// The command that runs a shell script with sh -c.
std::vector<std::string> shell(std::string_view script);

// The path as a shell script names it (Windows paths of the Wine build
// become the Linux paths they stand for).
std::string unix_path(const fs::path& path);

// Whether this system lets the tests create symbolic links (Windows needs a
// privilege for them, and Wine has none).
bool symbolic_links_work();
#define QOR_SKIP_WITHOUT_SYMBOLIC_LINKS()                                                    \
    if (!qor::test::symbolic_links_work()) GTEST_SKIP() << "symbolic links cannot be created here"

// This test program runs under Wine.
bool under_wine();

// This test program, and the nuk it starts, were built with the address or
// the thread sanitizer, which makes every process of them several times slower.
constexpr bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// A platform in whose tests a case cannot run: skip it, saying why.
#ifdef _WIN32
#define QOR_SKIP_ON_WINDOWS(why) GTEST_SKIP() << why
#else
#define QOR_SKIP_ON_WINDOWS(why) (void)0
#endif

struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs a program and waits (with a generous limit); fails the test if it
// cannot be started.
Ran run(const std::vector<std::string>& argv, std::optional<std::string> input = std::nullopt,
        std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
        std::chrono::seconds limit = std::chrono::seconds(120));

// The real git with a test identity, in dir; fails the test on a non-zero exit.
std::string git(const fs::path& dir, const std::vector<std::string>& args);

// The real git in dir; its output, or nullopt on a non-zero exit.
std::optional<std::string> try_git(const fs::path& dir, const std::vector<std::string>& args);

// Polls the condition until it holds or the limit runs out (for work that a
// detached process finishes); the condition's last answer.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Captures what this process writes to file descriptor 2 while it lives.
class StderrCapture {
public:
    StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture();
    // Stops capturing and returns what was written.
    std::string text();

private:
    std::unique_ptr<checks::StreamCapture> capture_;
    std::string text_;
};

// A fake git that appends its arguments to a log, then runs the real git.
class LoggingGit {
public:
    LoggingGit();
    std::vector<std::string> calls() const;

private:
    TempDir log_dir_;
    std::optional<FakeGit> git_;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment.
int free_port();
// Something listens on this port of 127.0.0.1.
bool accepts_connections(int port);

// git daemon serving the repositories below base, for fetch and push, on
// 127.0.0.1; stopped with all its children at the end.
class GitDaemon {
public:
    explicit GitDaemon(const fs::path& base);
    GitDaemon(const GitDaemon&) = delete;
    GitDaemon& operator=(const GitDaemon&) = delete;
    ~GitDaemon();
    // "git://127.0.0.1:PORT/<repository>"
    std::string url(std::string_view repository) const;

private:
    int port_ = 0;
    int pid_ = -1;
};

// A web server (lighttpd) on 127.0.0.1 serving the repositories below base
// through git's http-backend, for fetch and push; with a password, every
// request needs "user" and it. Stopped at the end.
class GitWebServer {
public:
    GitWebServer(const fs::path& base, std::optional<std::string> password);
    GitWebServer(const GitWebServer&) = delete;
    GitWebServer& operator=(const GitWebServer&) = delete;
    ~GitWebServer();
    // "http://[user:PASSWORD@]127.0.0.1:PORT/git/<repository>"
    std::string url(std::string_view repository) const;

private:
    TempDir dir_;
    std::optional<std::string> password_;
    int port_ = 0;
    int pid_ = -1;
};

// An OpenSSH server on 127.0.0.1 serving the repositories below base to
// the current user, with a throwaway host key and two user keys: one
// without a passphrase and one locked by one. The client side is an ssh
// command line of the test's own (ssh_command): no configuration, known
// hosts or key of the user's is read or written. Stopped at the end.
class SshServer {
public:
    explicit SshServer(const fs::path& base);
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;
    ~SshServer();
    // "ssh://USER@127.0.0.1:PORT/BASE/<repository>"
    std::string url(std::string_view repository) const;
    enum class Client { Trusted, UnknownHost, LockedKey };
    // For GIT_SSH_COMMAND: ssh with the free key and the server's host key
    // known (Trusted), with no host key known, or with the locked key.
    std::string ssh_command(Client client = Client::Trusted) const;
    bool running() const { return pid_ > 0; }

private:
    TempDir dir_;
    fs::path base_;
    int port_ = 0;
    int pid_ = -1;
};

// How the machines of a test reach their remote.
enum class Transport { Path, Daemon, Http, HttpPassword, Ssh };
std::string transport_name(Transport transport);

// A bare repository "remote.git" below `dir`, served the way `transport`
// says for as long as this lives.
class ServedRemote {
public:
    ServedRemote(const fs::path& dir, Transport transport);
    // The URL of a repository below `dir`, "remote.git" by default.
    std::string url(std::string_view repository = "remote.git") const;
    fs::path repository() const { return dir_ / "remote.git"; }

private:
    fs::path dir_;
    std::optional<GitDaemon> daemon_;
    std::optional<GitWebServer> web_;
    std::optional<SshServer> ssh_;

public:
    // GIT_SSH_COMMAND for an ssh remote (see SshServer::ssh_command);
    // nullopt for the others.
    std::optional<std::string> ssh_command(SshServer::Client client = SshServer::Client::Trusted) const {
        return ssh_ ? std::optional(ssh_->ssh_command(client)) : std::nullopt;
    }
};

// An HTTP server on 127.0.0.1 that answers every request with 401 and a
// Basic challenge (a remote that asks for a password); stopped at the end.
class DenyingHttpServer {
public:
    DenyingHttpServer();
    DenyingHttpServer(const DenyingHttpServer&) = delete;
    DenyingHttpServer& operator=(const DenyingHttpServer&) = delete;
    ~DenyingHttpServer();
    // "http://127.0.0.1:PORT/<path>"
    std::string url(std::string_view path) const;

private:
    TempDir dir_;
    std::string port_;
    int pid_ = -1;
};

int open_descriptor_count();
// True when this process has no child left, running or zombie.
bool no_children();

}  // namespace qor::test
