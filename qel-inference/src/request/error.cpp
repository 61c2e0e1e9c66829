/*
 * Builds the text of an inference error. One factory composes a whole sentence for an unsupported
 * mode, and to_string puts words for the error's code before the stored text.
 */
#include "qel/inference/request/error.hpp"

namespace qel::inference {

InferenceError InferenceError::unsupported_mode(std::string_view mode, std::string_view backend,
                                                std::string_view reason) {
  std::string t = "mode ";
  t += mode;
  t += " not implemented on backend ";
  t += backend;
  t += ": ";
  t += reason;
  return {Code::UnsupportedMode, std::move(t)};
}

std::string InferenceError::to_string() const {
  switch (code) {
    case Code::ModelNotFound: return "model not found: " + text;
    case Code::DownloadFailed: return "model download failed: " + text;
    case Code::InferenceFailed: return "inference failed: " + text;
    // No prefix, since unsupported_mode already wrote a whole sentence.
    case Code::UnsupportedMode: return text;
    case Code::Tokenization: return "tokenization error: " + text;
    case Code::Device: return "device error: " + text;
    case Code::Io: return "io error: " + text;
    case Code::InvalidRequest: return "invalid request: " + text;
  }
  // A code value outside the cases above yields its bare text.
  return text;
}

}  // namespace qel::inference
