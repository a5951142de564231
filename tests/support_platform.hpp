// Between the portable test support and its platform part.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qor::test {

// The temporary home of this test process, set once by main().
const std::filesystem::path& temporary_home();
void set_temporary_home(std::filesystem::path home);

// The program a server is started with: the real git for "git".
std::string host_program(std::string_view name);

// Starts a server (a Linux program, its paths as unix_path gives them) in a
// process group of its own, its standard streams on the null device; its
// process id, or -1.
int start_background(const std::vector<std::string>& argv);
// Ends the server started with that id, and everything it started.
void stop_background(int pid);

}  // namespace qor::test
