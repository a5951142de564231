#include <iostream>

#include "sync_report.hpp"
#include "tracked/tracked.hpp"

int main() {
    std::cout << qor::tracked::is_valid_id("pelk") << " "
              << qor::sync::redact_credentials("https://user:token@example.com/memory.git") << "\n";
}
