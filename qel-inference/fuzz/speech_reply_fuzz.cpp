// Fuzz target: what a speech-to-text run answers. The input's first line is the
// Content-Type of a hosted service's reply and the rest its body, decoded to
// text in that charset (always valid UTF-8 afterwards) and read as a
// transcript reply; the whole input is also read as a transcript document as
// a local run writes it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel/base/json.hpp"
#include "qel/base/text.hpp"
#include "qel/inference/speech/speech.hpp"
#include "speech/speech_http.hpp"

namespace inf = qel::inference;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto t = inf::parse_transcript_json(input); t && !qel::json::parse(input)) std::abort();

  const std::size_t eol = input.find('\n');
  qel::http::Head head;
  head.status = 200;
  if (eol != std::string_view::npos) head.headers.push_back({"Content-Type", std::string(input.substr(0, eol))});
  const std::string body(eol == std::string_view::npos ? input : input.substr(eol + 1));
  const std::string text = inf::speech_detail::decode_body(head, body);
  if (!qel::text::is_valid_utf8(text)) std::abort();
  if (auto doc = qel::json::parse(text)) {
    (void)(*doc)["text"].get_string();
    (void)(*doc)["language_code"].get_string();
  }
  (void)inf::parse_transcript_json(text);
  return 0;
}
