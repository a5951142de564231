// A Windows child for the process layer's tests:
//   child args               prints each argument as the C runtime read it, NUL-terminated
//   child cat                copies standard input to standard output
//   child env NAME           prints the variable, or "unset"
//   child flood              writes to both streams without end
//   child hang               sleeps without end
//   child tree PIDFILE EXIT  starts "child hang", writes its process id to PIDFILE,
//                            then exits (EXIT = exit) or hangs
//   child handle VALUE       exit 0 when VALUE (a handle number) is open here, else 1
//   child touch FILE         creates FILE
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>

namespace {

std::string utf8(const wchar_t* wide) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
    return text;  // with its NUL
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"args") {
        for (int i = 2; i < argc; ++i) {
            std::string text = utf8(argv[i]);
            std::fwrite(text.data(), 1, text.size(), stdout);
        }
        return 0;
    }
    if (mode == L"cat") {
        _setmode(_fileno(stdin), _O_BINARY);
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) std::fwrite(buffer, 1, n, stdout);
        return 0;
    }
    if (mode == L"env" && argc > 2) {
        wchar_t value[32768];
        DWORD n = GetEnvironmentVariableW(argv[2], value, 32768);
        std::string text = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND ? utf8(value) : std::string("unset") + '\0';
        std::fwrite(text.data(), 1, text.size() - 1, stdout);
        return 0;
    }
    if (mode == L"flood") {
        std::string line(4096, 'f');
        for (;;) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }
    if (mode == L"hang") {
        Sleep(INFINITE);
        return 0;
    }
    if (mode == L"tree" && argc > 3) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = std::wstring(L"\"") + self + L"\" hang";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                            &info)) {
            return 3;
        }
        FILE* out = _wfopen(argv[2], L"w");
        if (out == nullptr) return 4;
        std::fprintf(out, "%lu", info.dwProcessId);
        std::fclose(out);
        if (std::wcscmp(argv[3], L"exit") == 0) return 0;
        Sleep(INFINITE);
    }
    if (mode == L"handle" && argc > 2) {
        auto value = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
        DWORD flags = 0;
        return GetHandleInformation(value, &flags) ? 0 : 1;
    }
    if (mode == L"touch" && argc > 2) {
        FILE* out = _wfopen(argv[2], L"w");
        if (out == nullptr) return 4;
        std::fclose(out);
        return 0;
    }
    return 2;
}
