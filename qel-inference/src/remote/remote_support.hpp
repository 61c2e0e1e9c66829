#pragma once
// Pieces shared by the whole and the streamed remote requests (internal).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "qel/inference/remote/key_pool.hpp"
#include "qel/inference/remote/remote.hpp"

namespace qel::inference::remote_detail {

// A key handed out for one request. Ends the key's in-flight count exactly
// once: by the first report, or by release on destruction (every other exit).
class KeyLease {
 public:
  KeyLease() = default;
  KeyLease(std::shared_ptr<KeyPool> pool, std::string endpoint, SelectedKey key)
      : pool_(std::move(pool)), endpoint_(std::move(endpoint)), key_(std::move(key)) {}
  KeyLease(KeyLease&& o) noexcept { *this = std::move(o); }
  KeyLease& operator=(KeyLease&& o) noexcept;
  ~KeyLease() { release(); }

  const std::string& value() const noexcept { return key_.value; }
  const std::string& label() const noexcept { return key_.label; }
  void success(uint64_t latency_ms, uint64_t input_tokens, uint64_t output_tokens);
  void failure(bool rate_limited);
  void release();

 private:
  std::shared_ptr<KeyPool> pool_;  // null once ended
  std::string endpoint_;
  SelectedKey key_;
};

// A key that cannot be sent in a header or URL (control characters other than tab).
bool key_has_control_chars(std::string_view key);
// The text with every occurrence of the key (raw and percent-encoded) replaced.
std::string redact(std::string text, std::string_view key);
// The body cut to `max` bytes at a character boundary, with a note of its size.
std::string quote_body(std::string_view body, std::size_t max);
// "150s", or "250ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::milliseconds limit);
// Follows the head limit's time-out error: names the variable that sets the
// limit, as every limit's error does.
inline constexpr const char* kHeadLimitRemark = " (QEL_HTTP_HEAD_TIMEOUT_MS: qel runtime safety timeout)";
// Whole milliseconds since start.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);
// A 429 status, or an error object whose code is the provider's rate-limit code
// (RESOURCE_EXHAUSTED, rate_limit_error, rate_limit_exceeded, code 429).
bool is_rate_limited(long status, std::string_view body);

}  // namespace qel::inference::remote_detail
