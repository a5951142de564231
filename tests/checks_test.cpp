#include <gtest/gtest.h>

#include "support.hpp"

namespace {

TEST(Checks, PlaceholderUntilWritten) { SUCCEED(); }

}  // namespace
