// Windows implementation of the process layer: CreateProcessW without a
// console window, every child in a job object of its own (so a time limit or
// Ctrl+C ends it with everything it started), and one thread per pipe.
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cwchar>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform.hpp"
#include "process.hpp"
#include "win32_text.hpp"

namespace qor::process {
namespace {

using Clock = std::chrono::steady_clock;
using win32::Handle;
using win32::last_error;
using win32::narrow;
using win32::widen;

// How long pipes held open by a process outside the job are waited for
// once the child itself is gone.
constexpr auto kDrainGrace = std::chrono::milliseconds(200);

Failure spawn_failure(std::error_code ec) { return Failure{FailureKind::SpawnFailed, ec}; }
Failure io_failure(std::error_code ec) { return Failure{FailureKind::Io, ec}; }

// Jobs of the children that run() is waiting for, so that Ctrl+C or a
// closing console can end them with us.
constexpr std::size_t kSlots = 64;
std::array<std::atomic<HANDLE>, kSlots> g_jobs{};

void register_job(HANDLE job) {
    for (auto& slot : g_jobs) {
        HANDLE expected = nullptr;
        if (slot.compare_exchange_strong(expected, job)) return;
    }
}

void unregister_job(HANDLE job) {
    for (auto& slot : g_jobs) {
        HANDLE expected = job;
        if (slot.compare_exchange_strong(expected, nullptr)) return;
    }
}

BOOL WINAPI on_console_event(DWORD) {
    for (auto& slot : g_jobs) {
        if (HANDLE job = slot.load()) ::TerminateJobObject(job, 1);
    }
    // The default handler ends this process.
    return FALSE;
}

// One argument as CommandLineToArgvW and the C runtime read it back:
// quoted when it is empty or holds a blank or a quote; backslashes doubled
// only where a quote follows them.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring command_line(const std::wstring& program, const Command& command) {
    std::wstring line;
    append_quoted(line, program);
    for (const auto& arg : command.args) {
        line += L' ';
        append_quoted(line, widen(arg));
    }
    return line;
}

bool is_file(const std::wstring& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program to start. A bare name is looked up on PATH only, never in the
// current directory (where a project could plant its own "git.exe"); ".exe"
// is added when the name has no extension.
std::expected<std::wstring, std::error_code> resolve_program(const std::string& program) {
    std::wstring name = widen(program);
    auto with_extension = [](std::wstring path) {
        std::filesystem::path p(path);
        if (!p.has_extension()) path += L".exe";
        return path;
    };
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        std::wstring exe = with_extension(name);
        if (is_file(exe)) return exe;
        if (is_file(name)) return name;
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(size, L'\0');
    path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
    std::wstring file = with_extension(name);
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        std::erase(dir, L'"');
        if (!dir.empty()) {
            std::wstring candidate = dir;
            if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
            candidate += file;
            if (is_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

// Variable names compare without regard to case on Windows.
struct NameLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                      static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
    }
};

// The environment block of the child: ours (unless cleared) with the
// command's changes, sorted as the system expects, UTF-16, double-NUL ended.
std::wstring environment_block(const Command& command) {
    std::map<std::wstring, std::wstring, NameLess> vars;
    if (!command.clear_env) {
        if (wchar_t* block = ::GetEnvironmentStringsW()) {
            for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
                std::wstring_view text(entry);
                // Entries such as "=C:=C:\dir" carry the per-drive directories.
                std::size_t equals = text.find(L'=', 1);
                if (equals == std::wstring_view::npos) continue;
                vars.emplace(std::wstring(text.substr(0, equals)), std::wstring(text.substr(equals + 1)));
            }
            ::FreeEnvironmentStringsW(block);
        }
    }
    for (const auto& [name, value] : command.env) {
        std::wstring wide_name = widen(name);
        vars.erase(wide_name);
        if (value) vars.emplace(wide_name, widen(*value));
    }
    std::wstring block;
    for (const auto& [name, value] : vars) {
        block += name;
        block += L'=';
        block += value;
        block += L'\0';
    }
    if (vars.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// Children are created one at a time: their inheritable ends exist only
// while this lock is held, so no child inherits another's pipe.
std::mutex g_spawn_mutex;

HANDLE inheritable_null(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

// A copy of one of our standard handles the child may inherit.
Handle inheritable_copy(DWORD which) {
    HANDLE ours = ::GetStdHandle(which);
    if (ours == nullptr || ours == INVALID_HANDLE_VALUE) {
        return Handle(inheritable_null(which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE));
    }
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ours, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        return Handle(inheritable_null(which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE));
    }
    return Handle(copy);
}

struct Pipe {
    Handle read;
    Handle write;
};

// A pipe whose child end (`child_reads` says which) is inheritable.
std::expected<Pipe, std::error_code> make_pipe(bool child_reads) {
    HANDLE read = nullptr, write = nullptr;
    if (!::CreatePipe(&read, &write, nullptr, 0)) return std::unexpected(last_error());
    Pipe pipe{Handle(read), Handle(write)};
    HANDLE child_end = child_reads ? read : write;
    if (!::SetHandleInformation(child_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return std::unexpected(last_error());
    }
    return pipe;
}

// The three standard handles of a new child, and the process it became.
struct Started {
    Handle process;
    Handle thread;
    DWORD pid = 0;
};

// Creates the child suspended (so it can join a job before it runs) with
// exactly the three given handles inherited.
std::expected<Started, Failure> create(const Command& command, HANDLE in, HANDLE out, HANDLE err,
                                       DWORD extra_flags) {
    auto program = resolve_program(command.program);
    if (!program) return std::unexpected(spawn_failure(program.error()));
    std::wstring line = command_line(*program, command);
    std::wstring env = environment_block(command);
    // The system limits a command line to 32767 characters.
    if (line.size() >= 32767) return std::unexpected(io_failure(std::make_error_code(std::errc::argument_list_too_long)));

    std::array<HANDLE, 3> handles{in, out, err};
    std::size_t count = 0;
    for (HANDLE h : {in, out, err}) {
        if (std::find(handles.begin(), handles.begin() + static_cast<std::ptrdiff_t>(count), h) ==
            handles.begin() + static_cast<std::ptrdiff_t>(count)) {
            handles[count++] = h;
        }
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
        return std::unexpected(spawn_failure(last_error()));
    }
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
    } guard{attributes};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     count * sizeof(HANDLE), nullptr, nullptr)) {
        return std::unexpected(spawn_failure(last_error()));
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | extra_flags;
    // Under load Wine now and then loses a new process while it starts and
    // reports an internal error; there, such a start is tried again.
    std::error_code ec;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                             &startup.StartupInfo, &info)) {
            ec.clear();
            break;
        }
        ec = last_error();
        if (ec.value() != ERROR_INTERNAL_ERROR || !platform::emulated()) break;
    }
    if (ec) {
        if (ec.value() == ERROR_FILENAME_EXCED_RANGE) return std::unexpected(io_failure(ec));
        return std::unexpected(spawn_failure(ec));
    }
    return Started{Handle(info.hProcess), Handle(info.hThread), info.dwProcessId};
}

// A thread that reads one pipe into a string, keeping up to `limit` bytes
// and noting what it drops; it tells `heard` of every piece it reads.
class Reader {
public:
    // Answers false when the reader wants no more: the pipe closes.
    using Heard = std::function<bool(std::string_view)>;
    Reader(Handle pipe, std::string& sink, std::size_t limit, bool& cut, Heard heard)
        : pipe_(std::move(pipe)), sink_(sink), limit_(limit), cut_(cut), heard_(std::move(heard)) {
        thread_.reset(::CreateThread(nullptr, 0, &Reader::main, this, 0, nullptr));
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { stop(); }

    bool started() const { return static_cast<bool>(thread_); }
    HANDLE done() const { return thread_.get(); }
    // Ends a read that still waits for a writer outside the job, then joins.
    void stop() {
        if (!thread_) return;
        if (::WaitForSingleObject(thread_.get(), 0) != WAIT_OBJECT_0) {
            ::CancelSynchronousIo(thread_.get());
        }
        ::WaitForSingleObject(thread_.get(), INFINITE);
        thread_.reset();
    }

private:
    static DWORD WINAPI main(void* self) {
        auto* reader = static_cast<Reader*>(self);
        char buffer[65536];
        DWORD n = 0;
        while (::ReadFile(reader->pipe_.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
            std::size_t room = reader->limit_ - std::min(reader->limit_, reader->sink_.size());
            reader->sink_.append(buffer, std::min<std::size_t>(n, room));
            if (n > room) reader->cut_ = true;
            if (reader->heard_ && !reader->heard_(std::string_view(buffer, n))) {
                reader->stopped_ = true;
                reader->pipe_.reset();
                break;
            }
        }
        return 0;
    }

    Handle pipe_;
    std::string& sink_;
    std::size_t limit_;
    bool& cut_;
    Heard heard_;
    Handle thread_;

public:
    bool stopped_ = false;
};

// A thread that writes bytes to the child's standard input, then closes it.
class Writer {
public:
    Writer(Handle pipe, const std::string& bytes) : pipe_(std::move(pipe)), bytes_(bytes) {
        thread_.reset(::CreateThread(nullptr, 0, &Writer::main, this, 0, nullptr));
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() {
        if (!thread_) return;
        if (::WaitForSingleObject(thread_.get(), 0) != WAIT_OBJECT_0) ::CancelSynchronousIo(thread_.get());
        ::WaitForSingleObject(thread_.get(), INFINITE);
    }
    bool started() const { return static_cast<bool>(thread_); }

private:
    static DWORD WINAPI main(void* self) {
        auto* writer = static_cast<Writer*>(self);
        std::string_view left = writer->bytes_;
        while (!left.empty()) {
            DWORD n = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), 1U << 20));
            // A child that stops reading ends the write; nothing else to do.
            if (!::WriteFile(writer->pipe_.get(), left.data(), chunk, &n, nullptr)) break;
            left.remove_prefix(n);
        }
        writer->pipe_.reset();
        return 0;
    }

    Handle pipe_;
    const std::string& bytes_;
    Handle thread_;
};

// A job that ends every process in it when it is closed.
std::expected<Handle, std::error_code> make_job() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return std::unexpected(last_error());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // A detached start (nuk's background sync) may leave the job, as it leaves the
    // process group on POSIX; git never asks to.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return std::unexpected(last_error());
    }
    return job;
}

// Owns a registered job: leaving the scope ends whatever still runs in it.
class JobScope {
public:
    explicit JobScope(Handle job) : job_(std::move(job)) { register_job(job_.get()); }
    JobScope(const JobScope&) = delete;
    JobScope& operator=(const JobScope&) = delete;
    ~JobScope() {
        unregister_job(job_.get());
        ::TerminateJobObject(job_.get(), 1);
    }
    void terminate() { ::TerminateJobObject(job_.get(), 1); }
    HANDLE get() const { return job_.get(); }

private:
    Handle job_;
};

DWORD wait_ms(std::optional<Clock::time_point> until) {
    if (!until) return INFINITE;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

}  // namespace

std::expected<Outcome, Failure> run(const Command& command, const RunOptions& options) {
    auto job_made = make_job();
    if (!job_made) return std::unexpected(spawn_failure(job_made.error()));
    JobScope job(std::move(*job_made));

    Outcome outcome;
    Pipe in, out, err;
    Handle child_in, child_out, child_err;
    std::optional<Started> started;
    {
        std::lock_guard lock(g_spawn_mutex);
        switch (options.stdin_mode) {
            case Input::Null:
                child_in.reset(inheritable_null(GENERIC_READ));
                break;
            case Input::Closed:
            case Input::Bytes: {
                auto made = make_pipe(true);
                if (!made) return std::unexpected(spawn_failure(made.error()));
                in = std::move(*made);
                child_in = std::move(in.read);
                break;
            }
            case Input::Inherit:
                child_in = inheritable_copy(STD_INPUT_HANDLE);
                break;
        }
        auto wire = [](Output mode, Pipe& pipe, Handle& child_end, DWORD which) -> std::error_code {
            switch (mode) {
                case Output::Capture: {
                    auto made = make_pipe(false);
                    if (!made) return made.error();
                    pipe = std::move(*made);
                    child_end = std::move(pipe.write);
                    return {};
                }
                case Output::Null:
                    child_end.reset(inheritable_null(GENERIC_WRITE));
                    return {};
                case Output::Inherit:
                    child_end = inheritable_copy(which);
                    return {};
            }
            return {};
        };
        if (auto ec = wire(options.stdout_mode, out, child_out, STD_OUTPUT_HANDLE)) {
            return std::unexpected(spawn_failure(ec));
        }
        if (auto ec = wire(options.stderr_mode, err, child_err, STD_ERROR_HANDLE)) {
            return std::unexpected(spawn_failure(ec));
        }
        if (!child_in || !child_out || !child_err) return std::unexpected(spawn_failure(last_error()));

        auto created = create(command, child_in.get(), child_out.get(), child_err.get(), CREATE_SUSPENDED);
        if (!created) return std::unexpected(created.error());
        started.emplace(std::move(*created));
        // Our copies of the child's ends must go, or we would never see end of input.
        child_in.reset();
        child_out.reset();
        child_err.reset();
    }
    if (!::AssignProcessToJobObject(job.get(), started->process.get())) {
        auto ec = last_error();
        ::TerminateProcess(started->process.get(), 1);
        return std::unexpected(spawn_failure(ec));
    }
    ::ResumeThread(started->thread.get());
    started->thread.reset();

    // When the limit counts silence, every piece read sets it going again.
    std::atomic<Clock::rep> last_heard{Clock::now().time_since_epoch().count()};
    auto heard = [&](bool is_err) -> Reader::Heard {
        bool told = is_err ? static_cast<bool>(options.on_stderr) : static_cast<bool>(options.on_stdout);
        if (!options.limit_is_silence && !told) return {};
        return [&, is_err](std::string_view piece) {
            last_heard = Clock::now().time_since_epoch().count();
            if (is_err && options.on_stderr) options.on_stderr(piece);
            return is_err || !options.on_stdout || options.on_stdout(piece);
        };
    };
    std::optional<Reader> out_reader, err_reader;
    bool out_dropped = false;  // output that goes to on_stdout is not kept
    if (out.read) {
        out_reader.emplace(std::move(out.read), outcome.out, options.on_stdout ? 0 : options.capture_limit,
                           options.on_stdout ? out_dropped : outcome.out_cut, heard(false));
    }
    if (err.read) {
        err_reader.emplace(std::move(err.read), outcome.err, options.capture_limit, outcome.err_cut, heard(true));
    }
    std::optional<Writer> writer;
    if (options.stdin_mode == Input::Bytes && !options.stdin_bytes.empty()) {
        writer.emplace(std::move(in.write), options.stdin_bytes);
    }
    in.write.reset();
    if ((out_reader && !out_reader->started()) || (err_reader && !err_reader->started()) ||
        (writer && !writer->started())) {
        return std::unexpected(io_failure(last_error()));
    }

    std::optional<Clock::time_point> deadline;
    if (options.limit) deadline = Clock::now() + *options.limit;
    DWORD waited = ::WaitForSingleObject(started->process.get(), wait_ms(deadline));
    while (waited == WAIT_TIMEOUT && options.limit_is_silence) {
        auto heard_last = Clock::time_point(Clock::duration(last_heard.load()));
        if (heard_last + *options.limit <= Clock::now()) break;
        deadline = heard_last + *options.limit;
        waited = ::WaitForSingleObject(started->process.get(), wait_ms(deadline));
    }
    if (waited == WAIT_TIMEOUT) {
        outcome.timed_out = true;
        job.terminate();
        ::WaitForSingleObject(started->process.get(), INFINITE);
    } else if (waited != WAIT_OBJECT_0) {
        return std::unexpected(io_failure(last_error()));
    }
    // With EndGroup the helpers it left behind go too; their pipes close.
    bool end_group = options.after_exit == AfterExit::EndGroup;
    if (end_group) job.terminate();

    auto readers_until = end_group || outcome.timed_out ? std::optional(Clock::now() + kDrainGrace) : deadline;
    for (auto* reader : {out_reader ? &*out_reader : nullptr, err_reader ? &*err_reader : nullptr}) {
        if (reader == nullptr) continue;
        if (::WaitForSingleObject(reader->done(), wait_ms(readers_until)) == WAIT_TIMEOUT) {
            if (!end_group && !outcome.timed_out) {
                outcome.timed_out = true;
                job.terminate();
            }
        }
        reader->stop();
    }

    DWORD code = 0;
    if (!::GetExitCodeProcess(started->process.get(), &code)) return std::unexpected(io_failure(last_error()));
    outcome.exit_code = outcome.timed_out && waited == WAIT_TIMEOUT ? -1 : static_cast<int>(code);
    outcome.broken_pipe = out_reader && out_reader->stopped_;
    return outcome;
}

namespace {

// A start that does not wait: standard streams on the null device, out of
// our job (when the job allows it) and process group, nothing else inherited.
std::expected<int, Failure> start_detached(const Command& command) {
    std::lock_guard lock(g_spawn_mutex);
    Handle in(inheritable_null(GENERIC_READ));
    Handle out(inheritable_null(GENERIC_WRITE));
    if (!in || !out) return std::unexpected(spawn_failure(last_error()));
    DWORD flags = CREATE_NEW_PROCESS_GROUP;
    auto started = create(command, in.get(), out.get(), out.get(), flags | CREATE_BREAKAWAY_FROM_JOB);
    if (!started && started.error().code.value() == ERROR_ACCESS_DENIED) {
        // The job we run in does not let children leave it.
        started = create(command, in.get(), out.get(), out.get(), flags);
    }
    if (!started) return std::unexpected(started.error());
    return static_cast<int>(started->pid);
}

}  // namespace

std::expected<void, Failure> spawn_detached(const Command& command) {
    auto started = start_detached(command);
    if (!started) return std::unexpected(started.error());
    return {};
}

std::expected<int, Failure> spawn_before_exit(const Command& command) { return start_detached(command); }

void kill_process(int pid) {
    if (pid <= 0) return;
    Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
    if (process) ::TerminateProcess(process.get(), 1);
}

void forward_termination_signals() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

void restore_default_sigchld() {}

// No file-size signal: a write past a quota fails with an error.
void ignore_output_signals() {}

std::expected<std::string, std::error_code> self_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::unexpected(last_error());
        if (n < buffer.size()) {
            buffer.resize(n);
            return narrow(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace qor::process
