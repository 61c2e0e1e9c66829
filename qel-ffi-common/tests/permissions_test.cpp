// Permission domains: exact names, error objects and the fixed answers of the
// domains that have no probe.
#include <gtest/gtest.h>

#include "qel/base/json.hpp"
#include "qel/ffi_common/permissions.hpp"
#include "qel/ffi_common/secret_store.hpp"

namespace fc = qel::ffi_common;

TEST(Permissions, NamesParseExactly) {
  for (std::size_t i = 0; i < fc::kPermissionDomainNames.size(); ++i) {
    auto d = fc::parse_permission_domain(fc::kPermissionDomainNames[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(static_cast<std::size_t>(*d), i);
  }
  for (const char* bad : {"Camera", " camera", "screen-capture", "", "browser "}) {
    auto d = fc::parse_permission_domain(bad);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), qel::json::to_string(qel::json::parse(
                             std::string(R"({"code":"invalid_domain","message":"unknown permission domain: )") + bad +
                             "\"}")
                                                  .value()));
  }
}

TEST(Permissions, DomainsWithoutProbe) {
  auto a = fc::permissions_status("health_read", std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(qel::json::to_string(*a), R"({"domain":"health_read","status":"not_applicable","target_bundle_id":null})");
}

TEST(SecretErrors, ErrorObjects) {
  using K = fc::SecretError::Kind;
  EXPECT_EQ(fc::secret_error_json({K::not_found, {}, "s\"", "k"}),
            R"({"code":"not_found","context":{"key":"k","service":"s\""},"message":"no entry for service=s\" key=k"})");
  EXPECT_EQ(fc::secret_error_json({K::unavailable, "get_password: locked", {}, {}}),
            R"({"code":"unavailable","message":"secret store unavailable: get_password: locked"})");
  EXPECT_EQ(fc::secret_error_json({K::backend, "status: value encoding", {}, {}}),
            R"({"code":"backend","message":"secret store error: status: value encoding"})");
  EXPECT_EQ(fc::secret_error_json({K::invalid_json, "x", {}, {}}),
            R"({"code":"invalid_json","message":"stored value is not valid JSON: x"})");
}
