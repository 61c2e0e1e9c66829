#pragma once
// InferenceError: the failures of inference operations. Its display text is
// the message that reaches Python.
#include <string>

namespace qel::inference {

struct InferenceError {
  enum class Code {
    ModelNotFound,    // "model not found: {}" — a model name or id
    DownloadFailed,   // "model download failed: {}"
    InferenceFailed,  // "inference failed: {}"
    UnsupportedMode,  // "mode {} not implemented on backend {}: {}"
    Tokenization,     // "tokenization error: {}"
    Device,           // "device error: {}"
    Io,               // "io error: {}" — the operating system's text
  };
  Code code;
  std::string text;  // what fills the template (for UnsupportedMode, the whole "mode ..." text)

  static InferenceError model_not_found(std::string t) { return {Code::ModelNotFound, std::move(t)}; }
  static InferenceError download_failed(std::string t) { return {Code::DownloadFailed, std::move(t)}; }
  static InferenceError inference_failed(std::string t) { return {Code::InferenceFailed, std::move(t)}; }
  static InferenceError io(std::string t) { return {Code::Io, std::move(t)}; }

  std::string to_string() const;
  friend bool operator==(const InferenceError&, const InferenceError&) = default;
};

}  // namespace qel::inference
