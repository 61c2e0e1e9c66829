#include "qel/inference/error.hpp"

namespace qel::inference {

std::string InferenceError::to_string() const {
  switch (code) {
    case Code::ModelNotFound: return "model not found: " + text;
    case Code::DownloadFailed: return "model download failed: " + text;
    case Code::InferenceFailed: return "inference failed: " + text;
    case Code::UnsupportedMode: return text;
    case Code::Tokenization: return "tokenization error: " + text;
    case Code::Device: return "device error: " + text;
    case Code::Io: return "io error: " + text;
  }
  return text;
}

}  // namespace qel::inference
