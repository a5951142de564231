// POSIX implementation of the process layer: vfork and exec with a new
// session (posix_spawn for the detached start before exit), and one poll loop over the pipes and a pidfd for the timed wait.
#include "process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace qor::process {
namespace {

using Clock = std::chrono::steady_clock;

// How long pipes held open by a descendant are waited for once the child
// itself is gone.
constexpr auto kDrainGrace = std::chrono::milliseconds(200);

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Children that run() is waiting for, so that a termination signal can take
// their process groups down with us.
constexpr std::size_t kSlots = 64;
std::array<std::atomic<int>, kSlots> g_children{};

// --- the guardian ---
//
// A SIGKILL of this process ends the git it waits for (its parent-death
// signal), but not what that git started in its process group: a remote
// helper or an ssh waiting on a server that does not answer would run on.
// The guardian, a small process of ours outside our tree, hears of every
// group we wait for and, when we end however we end (its end of a socket
// reads end of input), ends the groups still open. It makes system calls
// only: it is forked from a process that may have threads.

constexpr std::size_t kGuarded = 4 * kSlots;

// Closes every descriptor from `first` on but `keep` (-1: none is kept).
// System calls only: also for a child forked from a process with threads.
void close_from_but(int first, int keep) {
    if (keep > first) ::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(std::max(keep + 1, first)), ~0U, 0U);
}

// The null device on standard input, output and error.
void null_standard_streams() {
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
}

[[noreturn]] void guard(int from_us) {
    // Out of our session: a terminal's interrupt or hang-up that ends us
    // must not end it first.
    ::setsid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
    close_from_but(0, from_us);
    std::array<int, kGuarded> groups{};
    std::size_t count = 0;
    for (;;) {
        std::int32_t told = 0;
        ssize_t n = ::recv(from_us, &told, sizeof told, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof told)) break;
        if (told > 0 && count < groups.size()) {
            groups[count++] = told;
        } else if (told < 0) {
            for (std::size_t i = 0; i < count; ++i) {
                if (groups[i] == -told) {
                    groups[i] = groups[--count];
                    break;
                }
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
    ::_exit(0);
}

// Our end of the guardian's socket (close-on-exec, non-blocking); -1 when it
// could not be started. Started at the first call, as a grandchild that is
// never ours to reap.
std::atomic<int> g_guardian_channel{-1};  // once started: for a copy of us to keep

int guardian() {
    static const int channel = [] {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
        pid_t middle = ::fork();
        if (middle == 0) {
            if (::_Fork() == 0) guard(ends[1]);
            ::_exit(0);
        }
        ::close(ends[1]);
        if (middle < 0) {
            ::close(ends[0]);
            return -1;
        }
        int status = 0;
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        g_guardian_channel = ends[0];
        return ends[0];
    }();
    return channel;
}

void tell_guardian(std::int32_t told) {
    if (int channel = guardian(); channel >= 0) (void)::send(channel, &told, sizeof told, MSG_NOSIGNAL);
}

void register_child(int pid) {
    tell_guardian(pid);
    for (auto& slot : g_children) {
        int expected = 0;
        if (slot.compare_exchange_strong(expected, pid)) return;
    }
}

void unregister_child(int pid) {
    tell_guardian(-pid);
    for (auto& slot : g_children) {
        int expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

extern "C" void on_termination_signal(int sig) {
    for (auto& slot : g_children) {
        int pid = slot.load();
        if (pid > 0) ::kill(-pid, SIGKILL);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

// The environment block of the child, as owned strings.
std::vector<std::string> child_environment(const Command& command) {
    std::vector<std::string> env;
    if (!command.clear_env) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    }
    for (const auto& [name, value] : command.env) {
        auto same_name = [&name](const std::string& entry) {
            return entry.size() > name.size() && entry[name.size()] == '=' &&
                   entry.compare(0, name.size(), name) == 0;
        };
        std::erase_if(env, same_name);
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

std::vector<std::string> argv_strings(const Command& command) {
    std::vector<std::string> argv;
    argv.reserve(command.args.size() + 1);
    argv.push_back(command.program);
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    return argv;
}

// Owns a started child until it is reaped: leaving the scope early kills its
// group and reaps it, so no path leaves a zombie or a running child behind.
class Child {
public:
    explicit Child(int pid) : pid_(pid) { register_child(pid_); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) {
            ::kill(-pid_, SIGKILL);
            reap();
        }
    }

    int pid() const { return pid_; }
    bool reaped() const { return reaped_; }

    // Waits for the child, which must have exited or be about to.
    std::error_code reap() {
        unregister_child(pid_);
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        reaped_ = true;
        if (r < 0) return last_error();
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        broken_pipe_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE;
        return {};
    }

    int exit_code() const { return exit_code_; }
    bool broken_pipe() const { return broken_pipe_; }

private:
    int pid_;
    bool reaped_ = false;
    int exit_code_ = -1;
    bool broken_pipe_ = false;
};

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// Blocks SIGPIPE on this thread while we write to a child's standard input,
// and swallows the one our own write raised, so a child that stops reading
// cannot kill us.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    ~SigpipeGuard() {
        if (raised_ && !was_pending_) {
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            timespec zero{};
            while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    void raised() { raised_ = true; }

private:
    sigset_t old_;
    bool was_pending_ = false;
    bool raised_ = false;
};

// Marks every descriptor from 3 on close-on-exec; async-signal-safe.
void close_from_three_at_exec() {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    long max = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Looks a bare program name up on our PATH, as execvp would; done before
// fork, where only async-signal-safe calls are allowed.
std::string resolve_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return program;
}

bool descriptor_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// In a forked child: default signals, then none blocked (in that order: a
// child of vfork must never run a handler of ours), then the program; when
// it cannot be started, its errno goes to the parent through report_fd.
// Async-signal-safe.
[[noreturn]] void exec_reporting(const std::string& path, const std::vector<char*>& argv,
                                 const std::vector<char*>& envp, int report_fd) {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

// The child's side of run(), in a frame of its own below ours (a child of
// vfork must not write into the frame its parent goes on with): a session
// of its own, death with its parent, its standard streams, the program.
[[noreturn]] __attribute__((noinline)) void start_child(pid_t parent, const std::array<int, 3>& streams,
                                                        const std::string& path, const std::vector<char*>& argv,
                                                        const std::vector<char*>& envp, int report_fd) {
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Our parent may have died before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) {
        if (streams[static_cast<std::size_t>(fd)] >= 0) ::dup2(streams[static_cast<std::size_t>(fd)], fd);
    }
    exec_reporting(path, argv, envp, report_fd);
}

// What exec_reporting sent: the errno of a start that failed; nullopt once
// the exec succeeded (the pipe closed with nothing in it).
std::optional<int> reported_errno(const Fd& report) {
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof child_errno)) return std::nullopt;
    return child_errno;
}

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int poll_timeout(Clock::time_point now, std::optional<Clock::time_point> until) {
    if (!until) return -1;
    if (*until <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Reads one buffer (so that a flood never keeps the loop from its
// deadline), keeping up to `limit` bytes in sink and noting in `cut` what
// it drops; closes the descriptor at end of input or on error. The bytes
// read, which may be more than were kept.
std::string_view drain(Fd& fd, std::string& sink, std::size_t limit, bool& cut, std::array<char, 65536>& buffer) {
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            auto got = static_cast<std::size_t>(n);
            std::size_t kept = sink.size() < limit ? std::min(got, limit - sink.size()) : 0;
            sink.append(buffer.data(), kept);
            cut = cut || kept < got;
            return {buffer.data(), got};
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return {};
        fd.reset();
        return {};
    }
}

}  // namespace

std::expected<Outcome, Failure> run(const Command& command, const RunOptions& options) {
    auto spawn_error = [](std::error_code ec) {
        return std::unexpected(Failure{FailureKind::SpawnFailed, ec});
    };

    // Before any pipe of ours can take the number of a standard stream we lack.
    const std::array<bool, 3> ours_open{descriptor_open(0), descriptor_open(1), descriptor_open(2)};
    Pipe in, out, err;
    auto open_pipe = [](Pipe& p) -> std::error_code {
        auto made = make_pipe();
        if (!made) return made.error();
        p = std::move(*made);
        return {};
    };
    bool in_pipe = options.stdin_mode == Input::Closed || options.stdin_mode == Input::Bytes;
    if (in_pipe) {
        if (auto ec = open_pipe(in)) return spawn_error(ec);
    }
    if (options.stdout_mode == Output::Capture) {
        if (auto ec = open_pipe(out)) return spawn_error(ec);
    }
    if (options.stderr_mode == Output::Capture) {
        if (auto ec = open_pipe(err)) return spawn_error(ec);
    }

    // What the child's standard streams become: a descriptor of ours to
    // take over, or -1 to keep ours.
    Fd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_device.open()) return spawn_error(last_error());
    std::array<int, 3> streams{-1, -1, -1};
    switch (options.stdin_mode) {
        case Input::Null: streams[0] = null_device.get(); break;
        case Input::Closed:
        case Input::Bytes: streams[0] = in.read.get(); break;
        case Input::Inherit:
            if (!ours_open[0]) streams[0] = null_device.get();
            break;
    }
    auto wire_output = [&](Output mode, const Pipe& p, int target) {
        if (mode == Output::Capture) {
            streams[target] = p.write.get();
        } else if (mode == Output::Null || !ours_open[static_cast<std::size_t>(target)]) {
            streams[target] = null_device.get();
        }
    };
    wire_output(options.stdout_mode, out, 1);
    wire_output(options.stderr_mode, err, 2);

    auto path = resolve_program(command.program);
    auto argv_owned = argv_strings(command);
    auto env_owned = child_environment(command);
    auto argv = pointers(argv_owned);
    auto envp = pointers(env_owned);
    auto report = make_pipe();
    if (!report) return spawn_error(report.error());

    // vfork rather than posix_spawn: the child must ask for the parent-death
    // signal itself, so that a git never outlives the nuk that waits for
    // it, however that nuk ends (SIGKILL included). vfork rather than fork:
    // the child borrows our memory until its exec, so no copy of our page
    // tables is made and torn down again for every git (most of what a
    // start costs a large process, a sanitizer's above all). Until the exec
    // the child makes system calls only, with every signal blocked.
    pid_t parent = ::getpid();
    sigset_t all, ours;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &ours);
    // The analyzer allows a child of vfork nothing but exec and _exit;
    // start_child makes a few system calls first, in a frame of its own, and
    // we wait only for those and the exec.
    pid_t pid = ::vfork();  // NOLINT(clang-analyzer-security.insecureAPI.vfork)
    if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &ours, nullptr);
    if (pid < 0) return spawn_error(last_error());
    // NOLINTNEXTLINE(clang-analyzer-unix.Vfork)
    if (pid == 0) start_child(parent, streams, path, argv, envp, report->write.get());
    report->write.reset();
    if (auto child_errno = reported_errno(report->read)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (*child_errno == E2BIG) return std::unexpected(Failure{FailureKind::Io, {*child_errno, std::system_category()}});
        return spawn_error({*child_errno, std::system_category()});
    }
    Child child(pid);

    // Our copies of the child's ends must go, or we would never see end of input.
    in.read.reset();
    out.write.reset();
    err.write.reset();

    std::optional<SigpipeGuard> sigpipe;
    std::size_t written = 0;
    if (options.stdin_mode == Input::Closed || options.stdin_bytes.empty()) {
        in.write.reset();
    } else {
        sigpipe.emplace();
        ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
    }
    if (out.read.open()) ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
    if (err.read.open()) ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

    Fd pidfd(pidfd_open(pid));
    if (!pidfd.open()) return std::unexpected(Failure{FailureKind::Io, last_error()});

    Outcome outcome;
    std::optional<Clock::time_point> deadline;
    if (options.limit) deadline = Clock::now() + *options.limit;
    std::optional<Clock::time_point> grace_end;
    // On the heap, uninitialized: pages of it fault only once output fills
    // them (on the stack every page would be probed at each run).
    auto buffer = std::make_unique_for_overwrite<std::array<char, 65536>>();
    bool stopped_reading = false;

    for (;;) {
        if (child.reaped() && !out.read.open() && !err.read.open()) break;

        auto now = Clock::now();
        if (!child.reaped() && !outcome.timed_out && deadline && now >= *deadline) {
            outcome.timed_out = true;
            kill_process(pid);
        }
        if (grace_end && now >= *grace_end) break;

        std::array<pollfd, 4> fds{};
        std::size_t count = 0;
        auto watch = [&](const Fd& fd, short events) {
            if (fd.open()) fds[count++] = pollfd{fd.get(), events, 0};
        };
        watch(out.read, POLLIN);
        watch(err.read, POLLIN);
        watch(in.write, POLLOUT);
        if (!child.reaped()) watch(pidfd, POLLIN);

        int timeout = -1;
        if (child.reaped()) {
            timeout = poll_timeout(now, grace_end);
        } else if (!outcome.timed_out) {
            timeout = poll_timeout(now, deadline);
        }
        int ready = ::poll(fds.data(), count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Failure{FailureKind::Io, last_error()});
        }

        for (std::size_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            int fd = fds[i].fd;
            if (fd == out.read.get() || fd == err.read.get()) {
                bool is_err = fd == err.read.get();
                // Output that goes to on_stdout is not kept.
                std::size_t keep = is_err || !options.on_stdout ? options.capture_limit : 0;
                bool dropped = false;
                auto got = is_err ? drain(err.read, outcome.err, keep, outcome.err_cut, *buffer)
                                  : drain(out.read, outcome.out, keep, options.on_stdout ? dropped : outcome.out_cut, *buffer);
                if (!got.empty() && !is_err && options.on_stdout && !options.on_stdout(got)) {
                    // The reader wants no more: the child ends as a writer to a closed pipe would.
                    kill_process(pid);
                    out.read.reset();
                    stopped_reading = true;
                }
                if (!got.empty() && options.limit_is_silence && deadline && !outcome.timed_out) {
                    deadline = Clock::now() + *options.limit;
                }
                if (!got.empty() && is_err && options.on_stderr) options.on_stderr(got);
            } else if (fd == in.write.get()) {
                const auto& bytes = options.stdin_bytes;
                ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 && errno == EPIPE) sigpipe->raised();
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == bytes.size()) {
                    in.write.reset();
                }
            } else if (fd == pidfd.get()) {
                bool end_group = options.after_exit == AfterExit::EndGroup;
                // The exited child still holds its process id, so the group
                // cannot be another's yet.
                if (end_group) kill_process(pid);
                if (auto ec = child.reap()) {
                    return std::unexpected(Failure{FailureKind::Io, ec});
                }
                in.write.reset();
                grace_end = end_group ? std::optional(Clock::now() + kDrainGrace) : deadline;
            }
        }
    }
    outcome.exit_code = child.exit_code();
    outcome.broken_pipe = child.broken_pipe() || stopped_reading;
    return outcome;
}


std::expected<void, Failure> spawn_detached(const Command& command) {
    auto path = resolve_program(command.program);
    auto argv_owned = argv_strings(command);
    auto env_owned = child_environment(command);
    auto argv = pointers(argv_owned);
    auto envp = pointers(env_owned);

    auto report = make_pipe();
    if (!report) return std::unexpected(Failure{FailureKind::SpawnFailed, report.error()});

    // Fork twice: the middle process starts the session and exits at once,
    // so the detached child belongs to init and is never our zombie.
    pid_t middle = ::fork();
    if (middle < 0) return std::unexpected(Failure{FailureKind::SpawnFailed, last_error()});
    if (middle == 0) {
        int report_fd = report->write.get();
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) {
            if (grandchild < 0) {
                int e = errno;
                (void)!::write(report_fd, &e, sizeof e);
            }
            ::_exit(0);
        }
        null_standard_streams();
        // Only 0-2 go on: descriptors the host left open in us (and the
        // report pipe, once exec succeeds) close at exec.
        close_from_three_at_exec();
        exec_reporting(path, argv, envp, report_fd);
    }
    report->write.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (auto child_errno = reported_errno(report->read)) {
        return std::unexpected(
            Failure{FailureKind::SpawnFailed, {*child_errno, std::system_category()}});
    }
    return {};
}

std::expected<int, Failure> spawn_before_exit(const Command& command) {
    SpawnSetup setup;
    for (int fd = 0; fd < 3; ++fd) {
        ::posix_spawn_file_actions_addopen(&setup.actions_, fd, "/dev/null", O_RDWR, 0);
    }
    // Only 0-2 go on: descriptors the host left open in us close as well.
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
    // Handlers go back to the default at exec by themselves; of the signals
    // ignored, the ones we or a host ignore go back too: seven calls in the
    // child instead of one for each of the 64 signals.
    sigset_t none, ignored;
    sigemptyset(&none);
    sigemptyset(&ignored);
    for (int sig : {SIGPIPE, SIGXFSZ, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) sigaddset(&ignored, sig);
    ::posix_spawnattr_setsigmask(&setup.attr_, &none);
    ::posix_spawnattr_setsigdefault(&setup.attr_, &ignored);
    ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    auto argv_owned = argv_strings(command);
    auto env_owned = child_environment(command);
    auto argv = pointers(argv_owned);
    auto envp = pointers(env_owned);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, command.program.c_str(), &setup.actions_, &setup.attr_, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(Failure{FailureKind::SpawnFailed, {rc, std::system_category()}});
    return pid;
}

Forked fork_detached() {
    // The copy never holds the caller's standard streams, not for a moment:
    // whoever reads them waits for their end, which is the caller's. They
    // stand on the null device across the fork; the caller takes its own
    // back after it.
    std::array<int, 3> own{-1, -1, -1};  // -1: the stream was closed
    auto forget_own = [&] {
        for (int saved : own) {
            if (saved >= 0) ::close(saved);
        }
    };
    for (int fd = 0; fd < 3; ++fd) {
        own[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (own[fd] < 0 && errno != EBADF) {
            forget_own();
            return Forked::Failed;
        }
    }
    // Above the standard streams even where one of them is closed.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0 && null < 3) {
        int high = ::fcntl(null, F_DUPFD_CLOEXEC, 3);
        ::close(null);
        null = high;
    }
    if (null < 0) {
        forget_own();
        return Forked::Failed;
    }
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    // One socket between the two (above the standard streams, which are all
    // open now): the copy waits for the caller to end, so that the caller's
    // way back to its host does not share the CPU with the copy's work.
    int ends[2] = {-1, -1};
    bool paired = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0;
    pid_t pid = paired ? ::fork() : -1;
    if (pid != 0) {
        for (int fd = 0; fd < 3; ++fd) {
            if (own[fd] >= 0) {
                ::dup2(own[fd], fd);
                ::close(own[fd]);
            } else {
                ::close(fd);
            }
        }
        ::close(null);
        if (paired) ::close(ends[1]);
        if (pid < 0) {
            if (paired) ::close(ends[0]);
            return Forked::Failed;
        }
        // Out of the caller's group before the caller returns: whoever ends
        // that group once the caller has ended must not end the copy.
        (void)::setpgid(pid, pid);
        return Forked::Caller;
    }
    forget_own();
    ::close(null);
    ::close(ends[0]);
    // Out of the caller's session too. The caller may have made the copy
    // a group leader first, which may not start a session: a copy of the
    // copy does, and the first one ends.
    if (::setsid() < 0) {
        pid_t again = ::fork();
        if (again > 0) ::_exit(0);
        ::setsid();
    }
    char byte = 0;
    while (::read(ends[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // The guardian's socket stays: it guards the copy's gits as it did ours.
    close_from_but(3, g_guardian_channel);
    return Forked::Copy;
}

void kill_process(int pid) {
    if (pid > 0) ::kill(-pid, SIGKILL);
}

void forward_termination_signals() {
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // A signal our starter ignores (nohup, a background job) stays ignored.
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &action, nullptr);
    }
}

void restore_default_sigchld() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
}

void ignore_output_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, nullptr);
    ::sigaction(SIGPIPE, &action, nullptr);
}

std::expected<std::string, std::error_code> self_executable() {
    std::string buffer(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(last_error());
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

}  // namespace qor::process
