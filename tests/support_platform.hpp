// Between the portable test support and its platform part.
#pragma once

#include <filesystem>

namespace qor::test {

// The temporary home of this test process, set once by main().
const std::filesystem::path& temporary_home();
void set_temporary_home(std::filesystem::path home);

}  // namespace qor::test
