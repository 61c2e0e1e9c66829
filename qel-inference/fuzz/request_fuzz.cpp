// Fuzz target: the request, message, content-block and tool-call readers, from
// text and from parsed values. Any input gives a record or an error with a
// message; a record read from text reads the same from its parsed value; and
// a record written and read back writes the same text again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/json_record.hpp"
#include "qel/inference/request/content.hpp"
#include "qel/inference/request/media_requests.hpp"
#include "qel/inference/request/message.hpp"
#include "qel/inference/request/params.hpp"
#include "qel/inference/request/request.hpp"
#include "qel/inference/request/requests.hpp"
#include "qel/inference/request/tool_call.hpp"
#include "qel/inference/request/tool_params.hpp"

namespace json = qel::json;
namespace inf = qel::inference;

namespace {

[[noreturn]] void finding() { std::abort(); }

template <class T>
void check_written(const T& rec) {
  const std::string text = json::to_string(rec);
  auto again = json::from_str<T>(text);
  if (!again || json::to_string(*again) != text) finding();
  auto from_value = json::from_value<T>(json::to_value(rec));
  if (!from_value || json::to_string(*from_value) != text) finding();
}

template <class T>
void check(std::string_view text, const std::expected<json::Value, json::Error>& value) {
  auto from_text = json::from_str<T>(text);
  if (from_text) {
    check_written(*from_text);
  } else if (from_text.error().message.empty()) {
    finding();
  }
  if (!value) return;
  auto from_value = json::from_value<T>(*value);
  if (from_value) {
    check_written(*from_value);
    if (from_text && json::to_string(*from_text) != json::to_string(*from_value)) finding();
  } else {
    if (from_value.error().message.empty() || from_value.error().line != 0) finding();
    // Text that reads never fails as a value: a value only merges repeated keys.
    if (from_text) finding();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse(text);
  check<inf::GenerateRequest>(text, value);
  check<inf::GenerateParams>(text, value);
  check<inf::ContentBlock>(text, value);
  check<std::vector<inf::Message>>(text, value);
  check<inf::ToolCall>(text, value);
  check<inf::ClassifyRequest>(text, value);
  check<inf::EmbedRequest>(text, value);
  check<inf::TranscribeRequest>(text, value);
  check<inf::SynthesizeRequest>(text, value);
  check<inf::GenerateImageRequest>(text, value);
  check<inf::GenerateVideoRequest>(text, value);
  if (value) {
    auto params = inf::read_tool_params<inf::GenerateRequest>(*value);
    if (!params && params.error().rfind("bad params: ", 0) != 0) finding();
  }
  return 0;
}
