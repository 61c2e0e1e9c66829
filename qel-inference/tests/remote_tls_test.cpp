// A remote request over TLS to a server on 127.0.0.1 whose certificate the
// test makes: trusted through the backend's CA file it succeeds; without it
// the handshake fails and the key counts a failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "../../qel-base/tests/py_server.hpp"
#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/rt.hpp"
#include "qel/inference/remote/remote.hpp"
#include "temp_home.hpp"

namespace qel::inference {
namespace {

class RemoteTls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qel-remote-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " + key_ + " -out " + cert_ + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    server_ = std::make_unique<qel::testing::PyServer>(
        qel::testing::source_dir() + "/qel-base/tests/http_test_server.py", std::vector<std::string>{"--tls", cert_, key_});
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  ModelSchema model() const {
    ModelSchema m;
    m.id = "tls";
    m.name = "claude";
    // The server echoes any request under /echo as a JSON object, which the
    // Anthropic reader takes as a reply without content.
    m.source = {ModelSource::RemoteApi{server_->url("https") + "/echo", "QEL_TLS_TEST_KEY", {}, std::nullopt,
                                       ApiProtocol::Anthropic}};
    return m;
  }

  std::filesystem::path dir_;
  std::string cert_, key_;
  std::unique_ptr<qel::testing::PyServer> server_;
};

TEST_F(RemoteTls, TrustedCertificateWorksUntrustedFails) {
  testing::ScopedEnv key("QEL_TLS_TEST_KEY", "sk-tls");
  RemoteRequest req;
  req.prompt = "hi";
  for (bool trusted : {true, false}) {
    RemoteLimits limits;
    if (trusted) limits.ca_file = cert_;
    RemoteBackend backend(http::Client::shared(), limits);
    auto r = rt::block_on(backend.execute_request(model(), req));
    ASSERT_TRUE(r);
    auto s = backend.key_pool().snapshot()[server_->url("https") + "/echo"].at(0);
    EXPECT_EQ(s.in_flight, 0u);
    if (trusted) {
      ASSERT_TRUE(*r) << r->error().to_string();
      EXPECT_EQ(s.successes, 1u);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_TRUE(r->error().to_string().starts_with("inference failed: HTTP error: ")) << r->error().to_string();
      EXPECT_EQ(s.failures, 1u);
    }
  }
}

}  // namespace
}  // namespace qel::inference
