// Test-only bridge from a Windows program under Wine to a Linux program.
//
// Installed as NAME.exe, it runs the Linux file NAME beside it, or NAME from
// the Linux PATH when there is none (git.exe beside a link "git" to the real
// git). Installed as unix.exe, it runs the Linux program its first argument
// names. Drive-letter paths in the arguments and in variable values are
// rewritten into Linux paths, the Windows environment is handed on, standard
// input, output and error pass through (by way of files: Wine gives a Linux
// child none of our Windows handles), and the exit code comes back.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
    return text;
}

std::string g_prefix;  // WINEPREFIX

bool is_drive_path(const std::string& s, std::size_t at) {
    return s.size() >= at + 3 && std::isalpha(static_cast<unsigned char>(s[at])) && s[at + 1] == ':' &&
           (s[at + 2] == '\\' || s[at + 2] == '/');
}

// "Z:\tmp\x" -> "/tmp/x"; "C:\users" -> "$WINEPREFIX/dosdevices/c:/users";
// "/tmp/x\y" (a Linux path a Windows program joined to) -> "/tmp/x/y".
std::string unix_path(std::string s) {
    if (s.starts_with("\\\\?\\")) s.erase(0, 4);
    if (s.starts_with("/")) {
        for (char& c : s) {
            if (c == '\\') c = '/';
        }
        return s;
    }
    if (!is_drive_path(s, 0)) return s;
    char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    std::string rest = s.substr(2);
    for (char& c : rest) {
        if (c == '\\') c = '/';
    }
    if (drive == 'z') return rest;
    return g_prefix + "/dosdevices/" + drive + ":" + rest;
}

// A Linux path that a Windows program extended with backslashes ("/tmp/x"
// read from a file git wrote, then "\\nuk-incoming" joined to it).
bool joined_path(const std::string& s) { return s.starts_with("/") && s.find('\\') != std::string::npos; }

// An argument or value: a path as a whole, or "--option=PATH".
std::string convert(const std::string& s) {
    if (joined_path(s) || s.starts_with("\\\\?\\") || is_drive_path(s, 0)) return unix_path(s);
    auto equals = s.find('=');
    if (equals != std::string::npos && (is_drive_path(s, equals + 1) || joined_path(s.substr(equals + 1)))) {
        return s.substr(0, equals + 1) + unix_path(s.substr(equals + 1));
    }
    return s;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string read_all(HANDLE h) {
    std::string data;
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) data.append(buffer, n);
    return data;
}

void copy_file_to(const std::wstring& path, DWORD which) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string data = read_all(file);
    CloseHandle(file);
    HANDLE out = GetStdHandle(which);
    std::string_view left = data;
    while (!left.empty()) {
        DWORD n = 0;
        if (!WriteFile(out, left.data(), static_cast<DWORD>(left.size()), &n, nullptr)) break;
        left.remove_prefix(n);
    }
}

}  // namespace

// The C runtime's wide arguments: shell32's parser would load shell32, and
// with it user32 and Wine's font setup, into every git started (a third of
// each start).
int wmain(int argc, wchar_t** argv) {
    using spawn_fn = LONG (*)(char* const*, int);
    auto spawn = reinterpret_cast<spawn_fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
    if (spawn == nullptr) {
        std::fprintf(stderr, "unix_shim: not running under Wine\n");
        return 126;
    }
    wchar_t prefix[4096];
    DWORD prefix_size = GetEnvironmentVariableW(L"WINEPREFIX", prefix, 4096);
    if (prefix_size > 0 && prefix_size < 4096) g_prefix = narrow(prefix);
    if (g_prefix.empty()) {
        const char* home = std::getenv("HOME");
        g_prefix = std::string(home != nullptr ? home : "") + "/.wine";
    }

    wchar_t self[4096];
    DWORD self_size = GetModuleFileNameW(nullptr, self, 4096);
    std::wstring self_path(self, self_size);
    std::wstring dir = self_path.substr(0, self_path.find_last_of(L"\\/") + 1);
    std::wstring stem = self_path.substr(dir.size());
    stem = stem.substr(0, stem.rfind(L'.'));

    std::vector<std::string> target;
    int first = 1;
    if (stem == L"unix") {
        if (argc < 2) return 127;
        target.push_back(convert(narrow(argv[1])));
        first = 2;
    } else if (exists(dir + stem)) {
        target.push_back(unix_path(narrow(dir + stem)));
    } else {
        target.push_back(narrow(stem));
    }
    for (int i = first; i < argc; ++i) {
        std::string arg = narrow(argv[i]);
        // The directory after -C is a path even when relative.
        if (i > first && narrow(argv[i - 1]) == "-C" && !is_drive_path(arg, 0)) {
            for (char& c : arg) {
                if (c == '\\') c = '/';
            }
        }
        target.push_back(convert(arg));
    }

    // Standard streams by way of files in a directory of our own.
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    std::wstring work = std::wstring(temp) + L"unix-shim-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(GetTickCount64());
    CreateDirectoryW(work.c_str(), nullptr);
    std::wstring in = work + L"\\in", out = work + L"\\out", err = work + L"\\err";
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::string input_bytes;
    DWORD type = input != nullptr && input != INVALID_HANDLE_VALUE ? GetFileType(input) : FILE_TYPE_UNKNOWN;
    if (type == FILE_TYPE_PIPE || type == FILE_TYPE_DISK) input_bytes = read_all(input);
    HANDLE in_file = CreateFileW(in.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    if (!input_bytes.empty()) WriteFile(in_file, input_bytes.data(), static_cast<DWORD>(input_bytes.size()), &written, nullptr);
    CloseHandle(in_file);

    std::vector<std::string> command = {"/bin/sh", "-c", "exec <\"$1\" >\"$2\" 2>\"$3\"; shift 3; exec \"$@\"",
                                        "sh", unix_path(narrow(in)), unix_path(narrow(out)), unix_path(narrow(err)),
                                        "/usr/bin/env", "-i"};
    // The Windows environment, with a Linux PATH: the Windows one's
    // directories on drives, then the system's.
    std::string path;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            std::string text = narrow(entry);
            auto equals = text.find('=', 1);
            if (equals == std::string::npos || text[0] == '=') continue;
            std::string name = text.substr(0, equals), value = text.substr(equals + 1);
            if (_stricmp(name.c_str(), "PATH") == 0) {
                std::size_t start = 0;
                while (start <= value.size()) {
                    auto end = value.find(';', start);
                    if (end == std::string::npos) end = value.size();
                    std::string part = value.substr(start, end - start);
                    if (is_drive_path(part, 0) && std::tolower(static_cast<unsigned char>(part[0])) == 'z') {
                        path += unix_path(part) + ":";
                    }
                    start = end + 1;
                }
                continue;
            }
            if (name == "WINEPATH" || name == "WINELOADERNOEXEC") continue;
            command.push_back(name + "=" + convert(value));
        }
        FreeEnvironmentStringsW(block);
    }
    command.push_back("PATH=" + path + "/usr/local/bin:/usr/bin:/bin");
    command.insert(command.end(), target.begin(), target.end());

    std::vector<char*> pointers;
    for (auto& s : command) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    int code = static_cast<int>(spawn(pointers.data(), 1));

    copy_file_to(out, STD_OUTPUT_HANDLE);
    copy_file_to(err, STD_ERROR_HANDLE);
    DeleteFileW(in.c_str());
    DeleteFileW(out.c_str());
    DeleteFileW(err.c_str());
    RemoveDirectoryW(work.c_str());
    return code;
}
