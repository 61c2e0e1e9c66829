/*
 * Checks that an errno value is turned into its description followed by its number.
 */
#include "qel/base/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

TEST(OsError, DescriptionThenNumber) {
  EXPECT_EQ(qel::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(qel::os_error_text(EACCES), "Permission denied (os error 13)");
}
