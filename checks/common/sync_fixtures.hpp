// Fixtures shared by the checks: the QOR_HOME guard and git helpers.
//
// A fixture that cannot do its job stops the running check by throwing
// CheckFailure; the check wrapper turns it into a failed check after the
// check's clean-ups have run.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qor::checks {

class CheckFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One process-wide lock table keyed by name: the checks take the empty key
// for their whole body, so that no two of them ever run at once.
std::unique_lock<std::mutex> serial_lock(const std::string& key);

// Sets QOR_HOME for the whole process and restores the earlier value (or
// removes the variable) when it ends, on every path out of the check.
class QorHomeGuard {
public:
    explicit QorHomeGuard(const std::filesystem::path& value);
    QorHomeGuard(const QorHomeGuard&) = delete;
    QorHomeGuard& operator=(const QorHomeGuard&) = delete;
    ~QorHomeGuard();

private:
    std::optional<std::string> prior_;
};

struct GitOutput {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// git --version starts and exits 0.
bool git_available();

// git -C dir args..., standard input on the null device, no time limit.
GitOutput git_in_dir(const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace qor::checks
