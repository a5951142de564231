// UTF-8 and UTF-16 conversions for the Windows implementation files.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace qor::win32 {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
inline std::wstring widen(std::string_view text) {
    // The API rejects a length of zero, so empty text is answered here.
    if (text.empty()) return {};
    // With no output buffer the call only returns the length needed. The input length is explicit,
    // so no terminator is counted: the two bytes of "é" give n = 1.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
inline std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    // The last two arguments must be null for CP_UTF8, or the call fails.
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                  nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr,
                          nullptr);
    return text;
}

// True when the UTF-16 text has no unpaired surrogate.
inline bool valid_utf16(std::wstring_view wide) {
    // With this flag the size query returns 0 on an unpaired surrogate. Empty text is tested first
    // because it would also return 0.
    return wide.empty() || ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                                 static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                                 nullptr) > 0;
}

// Call this right after the failing API call, as a later one may overwrite the thread's error
// code.
inline std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

// Closes a handle at the end of its scope.
class Handle {
public:
    Handle() = default;
    // Some Windows calls report failure as INVALID_HANDLE_VALUE, others as null; storing both as
    // null leaves one test for validity.
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        // The source is emptied before the handle held here is closed, so the two objects never
        // own the same one.
        if (this != &other) reset(other.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    // The caller must close the returned handle; the destructor no longer will.
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    // The old handle is closed first, so h must not be the one already held.
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr) ::CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }

private:
    // Null means nothing is owned, and CloseHandle is then skipped.
    HANDLE h_ = nullptr;
};

}  // namespace qor::win32
