#include <gtest/gtest.h>

#include <string_view>

#include "qel/browser/version.hpp"

TEST(BrowserComponent, UsesThePipeTransport) {
  EXPECT_EQ(std::string_view(qel::browser::kProtocolTransport), "pipe");
}
