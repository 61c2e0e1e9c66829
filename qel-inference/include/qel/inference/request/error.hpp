#pragma once
// InferenceError: the failures of inference operations. Its display text is
// the message that reaches Python (as a RuntimeError's message, or the error
// of a built-in inference tool's action).
#include <string>
#include <string_view>
#include <system_error>

namespace qel::inference {

struct InferenceError {
  enum class Code {
    ModelNotFound,    // "model not found: {}" — a model name or id as the caller gave it
    DownloadFailed,   // "model download failed: {}"
    InferenceFailed,  // "inference failed: {}" — every failure with a message of the engine's own
    UnsupportedMode,  // "mode {} not implemented on backend {}: {}"
    Tokenization,     // "tokenization error: {}" — the tokenizer failed to load, encode or decode
    Device,           // "device error: {}" — the compute device is not available
    Io,               // "io error: {}" — the operating system's own text, passed on unchanged
    InvalidRequest,   // "invalid request: {}" — the request cannot be served as given; the caller
                      // must change it (Python raises ValueError)
  };
  Code code;
  std::string text;  // what fills the template (for UnsupportedMode, the whole "mode ..." text)

  static InferenceError model_not_found(std::string t) { return {Code::ModelNotFound, std::move(t)}; }
  static InferenceError download_failed(std::string t) { return {Code::DownloadFailed, std::move(t)}; }
  static InferenceError inference_failed(std::string t) { return {Code::InferenceFailed, std::move(t)}; }
  static InferenceError tokenization(std::string t) { return {Code::Tokenization, std::move(t)}; }
  static InferenceError device(std::string t) { return {Code::Device, std::move(t)}; }
  static InferenceError io(std::string t) { return {Code::Io, std::move(t)}; }
  static InferenceError invalid_request(std::string t) { return {Code::InvalidRequest, std::move(t)}; }
  // An operating-system error passed on unchanged: Io with the system's description.
  static InferenceError from_io(const std::error_code& ec) { return {Code::Io, ec.message()}; }
  static InferenceError unsupported_mode(std::string_view mode, std::string_view backend, std::string_view reason);

  std::string to_string() const;
  friend bool operator==(const InferenceError&, const InferenceError&) = default;
};

}  // namespace qel::inference
