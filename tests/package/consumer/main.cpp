#include <iostream>

#include <qor/sync_report.hpp>
#include <qor/tracked/tracked.hpp>
#include <qor/version.hpp>

int main() {
    static_assert(QOR_VERSION_MAJOR >= 0 && QOR_VERSION_MINOR >= 1);
    std::cout << qor::tracked::is_valid_id("pelk") << " "
              << qor::sync::redact_credentials("https://user:token@example.com/memory.git") << "\n";
}
