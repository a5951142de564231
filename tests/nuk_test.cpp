// The nuk command line.
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using qor::test::run;

TEST(Nuk, PlaceholderUntilWritten) { SUCCEED(); }

}  // namespace
