/*
 * Gives the tests their temporary directories, environment guards, git runs and local git servers,
 * and holds the main function that isolates each test process. main sets the temporary home, the
 * environment and the current directory before any test runs, and TempDir builds on that home.
 * Guards and servers work by lifetime: the constructor makes the change or starts the process, the
 * destructor undoes it. Programs that end by themselves go through run, with git and try_git on
 * top of it, while servers run in the background and are polled until they answer. A failed helper
 * is mostly recorded as a test failure, so the test itself goes on.
 */
#include "support.hpp"

#include <map>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <qor/git.hpp>
#include "common/host.hpp"
#include "platform.hpp"
#include "support_platform.hpp"

namespace qor::test {

// Needs the temporary home to be set already. What a test leaves behind here goes with the home at
// the end of main.
TempDir::TempDir() : path_(checks::make_unique_dir(temporary_home(), "tmp-")) {}

TempDir::~TempDir() {
    // Errors are dropped, because a destructor must not throw; remove_tree below is the variant
    // that reports them.
    std::error_code ec;
    // Tests may leave read-only directories behind.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    platform::remove_tree(path_, ec);
}

// prior_ is read through name_, since the parameter has been moved from by then; name_ therefore
// has to be declared before prior_. A value of nullopt unsets the variable, and a prior_ of
// nullopt does the same at the end.
EnvGuard::EnvGuard(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), prior_(platform::get_env(name_)) {
    platform::set_env(name_, value);
}

EnvGuard::~EnvGuard() { platform::set_env(name_, prior_); }

void write_file(const fs::path& path, std::string_view bytes) {
    // Binary mode keeps "\n" from becoming "\r\n" on Windows. The parent directory must exist:
    // without it the open fails, and the check below throws.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void remove_tree(const fs::path& path) {
    std::error_code ec;
    platform::remove_tree(path, ec);
    if (ec) throw fs::filesystem_error("cannot remove " + path.string(), path, ec);
}

std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> found;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = fs::relative(it->path(), dir).generic_string();
        // symlink_status looks at the entry itself, so a link is recorded as "-> target" and not
        // as what it points to; a link to nowhere is no error either.
        auto type = it->symlink_status().type();
        found[name] = type == fs::file_type::symlink ? "-> " + fs::read_symlink(it->path()).string()
                      : type == fs::file_type::directory ? "<dir>"
                                                         : read_file(it->path());
    }
    return found;
}

// A file that cannot be opened reads as an empty string, without an error; a caller to whom the
// difference matters has to check that the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

Ran run(const std::vector<std::string>& argv, std::optional<std::string> input,
        std::vector<std::pair<std::string, std::optional<std::string>>> env,
        std::chrono::seconds limit) {
    // at(0) throws on an empty argv, before argv.begin() + 1 could step past the end.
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
        // Only a program that could not be started is a failure here. A nonzero exit is left to
        // the caller, and an overrun limit shows only in the returned code, as timed_out is not
        // passed on.
        ADD_FAILURE() << "cannot start " << argv.at(0) << ": " << result.error().code.message();
        return {};
    }
    return {result->exit_code, std::move(result->out), std::move(result->err)};
}

std::string git(const fs::path& dir, const std::vector<std::string>& args) {
    // The identity is given on the command line, so commits work without any configuration. args
    // come last and must start with the git subcommand, or with more global options.
    std::vector<std::string> argv{real_git(), "-C", dir.string(), "-c", "user.name=Test",
                                  "-c", "user.email=test@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = run(argv);
    if (ran.code != 0) {
        std::string line;
        for (const auto& a : args) line += " " + a;
        ADD_FAILURE() << "git" << line << " in " << dir << ": " << ran.err;
    }
    // Trimmed, so that a sha can be compared or put into a text directly. After a failure the
    // output is still returned.
    return std::string(text::trim(ran.out));
}

std::optional<std::string> try_git(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{real_git(), "-C", dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = run(argv);
    // Here a nonzero exit is an answer and not a test failure, for questions that git may well say
    // no to.
    if (ran.code != 0) return std::nullopt;
    return std::string(text::trim(ran.out));
}

bool under_wine() { return platform::emulated(); }

bool symbolic_links_work() {
    // Tried once per process and remembered. Windows may refuse links to an ordinary user; the
    // target need not exist for the attempt to count.
    static const bool work = [] {
        TempDir dir;
        std::error_code ec;
        fs::create_symlink("target", dir / "link", ec);
        return !ec;
    }();
    return work;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // One last look after the deadline: a condition that came true during the final sleep of
        // 20 ms still counts, and with a limit of zero it is checked twice. The time the condition
        // itself takes is not bounded.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// 2 is the descriptor of stderr.
StderrCapture::StderrCapture() : capture_(std::make_unique<checks::StreamCapture>(2)) {}

std::string StderrCapture::text() {
    // The first call ends the capture: it gives the stream back and keeps the text, which later
    // calls return again. Whatever is printed after that goes to the real stderr.
    if (capture_) {
        capture_->restore();
        text_ = capture_->text();
        capture_.reset();
    }
    return text_;
}

// Gives stderr back also when the test never asked for the text.
StderrCapture::~StderrCapture() { text(); }

LoggingGit::LoggingGit() {
    // "$*" joins the arguments with blanks, so a call is one line in the log as long as no
    // argument holds a line break. "$@" then hands them on unchanged, and exec lets the real git's
    // exit status and output through.
    git_.emplace("echo \"$*\" >> '" + unix_path(log_dir_ / "log") + "'\nexec \"$REAL_GIT\" \"$@\"");
}

std::vector<std::string> LoggingGit::calls() const {
    std::vector<std::string> lines;
    // Before the first call there is no log, which reads as empty and gives no lines.
    std::istringstream in(read_file(log_dir_ / "log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

GitDaemon::GitDaemon(const fs::path& base) : port_(free_port()) {
    std::string dir = unix_path(base);
    // --base-path makes the paths in a URL relative to base. --export-all serves repositories that
    // carry no export marker file, and pushing works only because receive-pack is enabled, which
    // the daemon does not do by itself.
    pid_ = start_background({host_program("git"), "daemon", "--reuseaddr", "--listen=127.0.0.1",
                             "--port=" + std::to_string(port_), "--base-path=" + dir, "--export-all",
                             "--enable=receive-pack", dir});
    // The process is started before it listens, and a client that came at once would be refused.
    if (!eventually([this] { return accepts_connections(port_); }, std::chrono::seconds(10))) {
        ADD_FAILURE() << "git daemon does not answer on 127.0.0.1:" << port_;
    }
}

GitDaemon::~GitDaemon() { stop_background(pid_); }

std::string GitDaemon::url(std::string_view repository) const {
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + std::string(repository);
}

GitWebServer::GitWebServer(const fs::path& base, std::optional<std::string> password)
    : password_(std::move(password)), port_(free_port()) {
    // Adds quotes but no escapes, so the paths must not hold a quote themselves.
    auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    // The alias puts what follows /git/ behind the path of git-http-backend, which gets it as its
    // path info and looks it up below GIT_PROJECT_ROOT. The empty cgi.assign entry runs that
    // program directly, without an interpreter. The GIT_CONFIG_ variables switch http.receivepack
    // on, as the backend otherwise takes pushes only from users who have logged in.
    std::string config = "server.document-root = " + quoted(unix_path(dir_.path())) + "\n" +
                         "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port_) + "\n" +
                         "server.errorlog = " + quoted(unix_path(dir_ / "error.log")) + "\n" +
                         "server.modules = (\"mod_alias\", \"mod_setenv\", \"mod_auth\", \"mod_authn_file\", "
                         "\"mod_cgi\")\n"
                         "alias.url = (\"/git/\" => \"/usr/lib/git-core/git-http-backend/\")\n"
                         "$HTTP[\"url\"] =~ \"^/git/\" {\n  cgi.assign = (\"\" => \"\")\n"
                         "  setenv.set-environment = (\"GIT_PROJECT_ROOT\" => " + quoted(unix_path(base)) +
                         ", \"GIT_HTTP_EXPORT_ALL\" => \"1\", \"GIT_CONFIG_COUNT\" => \"1\", "
                         "\"GIT_CONFIG_KEY_0\" => \"http.receivepack\", \"GIT_CONFIG_VALUE_0\" => \"true\")\n}\n";
    if (password_) {
        write_file(dir_ / "users", "user:" + *password_ + "\n");
        config += "auth.backend = \"plain\"\nauth.backend.plain.userfile = " + quoted(unix_path(dir_ / "users")) +
                  "\nauth.require = (\"/git/\" => (\"method\" => \"basic\", \"realm\" => \"git\", "
                  "\"require\" => \"valid-user\"))\n";
    }
    write_file(dir_ / "lighttpd.conf", config);
    // -D keeps lighttpd in the foreground, so pid_ stays the server's own pid and the destructor
    // can stop it.
    pid_ = start_background({host_program("lighttpd"), "-D", "-f", unix_path(dir_ / "lighttpd.conf")});
    if (!eventually([this] { return accepts_connections(port_); }, std::chrono::seconds(10))) {
        ADD_FAILURE() << "lighttpd does not answer on 127.0.0.1:" << port_;
    }
}

GitWebServer::~GitWebServer() { stop_background(pid_); }

std::string GitWebServer::url(std::string_view repository) const {
    // The password goes into the URL as it is, so it must not hold characters with a meaning
    // there, such as "@" or "/".
    std::string user = password_ ? "user:" + *password_ + "@" : "";
    return "http://" + user + "127.0.0.1:" + std::to_string(port_) + "/git/" + std::string(repository);
}

SshServer::SshServer(const fs::path& base) : base_(base), port_(free_port()) {
    std::string dir = unix_path(dir_.path());
    // One key for the server and two for clients. An empty passphrase leaves a key unlocked;
    // locked_key opens only with "locked".
    for (const auto& [key, passphrase] : {std::pair{"host_key", ""}, {"free_key", ""}, {"locked_key", "locked"}}) {
        run({host_program("ssh-keygen"), "-q", "-t", "ed25519", "-N", passphrase, "-C", key, "-f", dir + "/" + key});
    }
    write_file(dir_ / "authorized_keys", read_file(dir_ / "free_key.pub") + read_file(dir_ / "locked_key.pub"));
    // A host on a port other than 22 is looked up as "[host]:port", so an entry without the
    // brackets would never match.
    write_file(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + read_file(dir_ / "host_key.pub"));
    // Knows no host at all: with strict checking, a client that uses it has to refuse the server.
    write_file(dir_ / "unknown_hosts", "");
    write_file(dir_ / "ssh_config", "");
    // StrictModes no makes sshd accept authorized_keys whatever the owner and mode of the
    // directories above it. With passwords and keyboard prompts off, only the two client keys get
    // in.
    write_file(dir_ / "sshd_config",
               "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\nHostKey " + dir + "/host_key\n" +
                   "PidFile " + dir + "/sshd.pid\nAuthorizedKeysFile " + dir + "/authorized_keys\n" +
                   "StrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                   "PermitRootLogin prohibit-password\nLogLevel ERROR\n");
    // Run as root, sshd wants its privilege separation directory.
    if (run({"/usr/bin/id", "-u"}).out == "0\n") fs::create_directories("/run/sshd");
    // sshd insists on being started by its absolute path, because it runs itself again for
    // connections.
    pid_ = start_background({"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"});
    if (!eventually([this] { return accepts_connections(port_); }, std::chrono::seconds(10))) {
        ADD_FAILURE() << "sshd does not answer on 127.0.0.1:" << port_;
    }
}

SshServer::~SshServer() { stop_background(pid_); }

std::string SshServer::url(std::string_view repository) const {
    // The login is the user who runs the tests; an sshd without root rights cannot switch to
    // another one.
    std::string user = run({"/usr/bin/id", "-un"}).out;
    while (!user.empty() && user.back() == '\n') user.pop_back();
    return "ssh://" + user + "@127.0.0.1:" + std::to_string(port_) + unix_path(base_) + "/" + std::string(repository);
}

std::string SshServer::ssh_command(Client client) const {
    std::string dir = unix_path(dir_.path());
    // Each kind of client differs in one thing only: UnknownHost gets the empty hosts file but the
    // free key, LockedKey the known host but the key with a passphrase.
    std::string known = client == Client::UnknownHost ? "unknown_hosts" : "known_hosts";
    std::string key = client == Client::LockedKey ? "locked_key" : "free_key";
    // The empty file behind -F keeps the user's ssh settings out, and IdentitiesOnly with
    // IdentityAgent=none keeps an agent from offering another key. BatchMode=no leaves ssh free to
    // ask for the passphrase.
    return "ssh -F " + dir + "/ssh_config -o BatchMode=no -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
           dir + "/" + known + " -o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes -o IdentityAgent=none -i " +
           dir + "/" + key;
}

std::string transport_name(Transport transport) {
    switch (transport) {
        case Transport::Path: return "ByPath";
        case Transport::Daemon: return "ByGitDaemon";
        case Transport::Http: return "ByHttp";
        case Transport::HttpPassword: return "ByHttpWithPassword";
        case Transport::Ssh: return "BySsh";
    }
    return "Unknown";
}

ServedRemote::ServedRemote(const fs::path& dir, Transport transport) : dir_(dir) {
    // Made before any server starts, and under the same name for each transport, so
    // url("remote.git") fits them all.
    git(dir, {"init", "-q", "--bare", "remote.git"});
    if (transport == Transport::Daemon) daemon_.emplace(dir);
    if (transport == Transport::Http) web_.emplace(dir, std::nullopt);
    if (transport == Transport::HttpPassword) web_.emplace(dir, "s3cret");
    if (transport == Transport::Ssh) ssh_.emplace(dir);
}

std::string ServedRemote::url(std::string_view repository) const {
    // The constructor fills at most one of the three; with none, the plain path on disk is the
    // URL.
    if (daemon_) return daemon_->url(repository);
    if (web_) return web_->url(repository);
    if (ssh_) return ssh_->url(repository);
    return (dir_ / repository).string();
}

DenyingHttpServer::DenyingHttpServer() {
    // Port 0 lets the system choose, so the script has to report its port. It writes the number to
    // a .tmp file and renames that, so the port file never exists half written and can be read as
    // soon as it appears.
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
    fs::path port_file = dir_ / "port";
    pid_ = start_background({host_program("python3"), unix_path(dir_ / "server.py"), unix_path(port_file)});
    if (!eventually([&] { return fs::exists(port_file); }, std::chrono::seconds(10))) {
        ADD_FAILURE() << "the HTTP server did not start";
        return;
    }
    port_ = read_file(port_file);
}

DenyingHttpServer::~DenyingHttpServer() { stop_background(pid_); }

std::string DenyingHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + port_ + "/" + std::string(path);
}

}  // namespace qor::test

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    testing::InitGoogleTest(&argc, argv);
    // Every test process gets a temporary home of its own: nothing touches
    // the real home, data root or git configuration.
    std::error_code ec;
    fs::path home = qor::checks::make_unique_dir(fs::temp_directory_path(ec), "qor-test-");
    qor::test::set_temporary_home(home);
    std::string home_text = home.string();
    // Unix programs look for the home in HOME, Windows ones in the other two.
    for (const char* name : {"HOME", "USERPROFILE", "LOCALAPPDATA"}) qor::platform::set_env(name, home_text);
    // Whatever git configuration the user has (GIT_CONFIG_GLOBAL, XDG, the
    // system's: signing, hooks, excludes, line ends), the tests' own gits
    // read only the temporary home's.
    qor::platform::set_env("GIT_CONFIG_GLOBAL", (home / ".gitconfig").string());
    qor::platform::set_env("GIT_CONFIG_NOSYSTEM", "1");
    qor::platform::set_env("GIT_CONFIG_SYSTEM", std::nullopt);
    // A git a test starts without a directory of its own works in a project
    // of the temporary home (an agent's current directory is usually one),
    // never in the checkout the tests were built in.
    fs::path project = home / "project";
    // Comes after the git variables above, because the child inherits them. The commit gives the
    // project a head.
    auto init = qor::test::run({qor::test::real_git(), "init", "-q", project.string()});
    auto commit = qor::test::run({qor::test::real_git(), "-C", project.string(), "-c", "user.name=t", "-c",
                                  "user.email=t@localhost", "commit", "-q", "--allow-empty", "-m", "project"});
    fs::current_path(project, ec);
    if (init.code != 0 || commit.code != 0 || ec) return 1;
    // Left over from the user, these would move data and configuration out of the temporary home,
    // fix the machine name in stamps or bring in a password prompt. Tests that need one set it
    // themselves.
    for (const char* name : {"QOR_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "COMPUTERNAME", "GIT_ASKPASS",
                             "SSH_ASKPASS"}) {
        qor::platform::set_env(name, std::nullopt);
    }
    int rc = RUN_ALL_TESTS();
    // The project lies inside the home, and Windows does not remove a directory while it is the
    // current one.
    fs::current_path(home.parent_path(), ec);
    qor::platform::remove_tree(home, ec);
    return rc;
}
