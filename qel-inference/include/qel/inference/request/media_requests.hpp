#pragma once
// The requests of media generation, read by the built-in tools
// "generate_image" and "generate_video" (read_tool_params, tool_params.hpp).
// Every field but "prompt" has a default, so the array form may stop after the
// prompt. Null is refused in "prompt" and "format" and means unset elsewhere.
// Reading checks no field against another and opens no path.
#include <cstdint>
#include <optional>
#include <string>

#include "qel/base/json_record.hpp"

namespace qel::inference {

// How a video is made; there is no default ("mode" absent stays unset).
enum class VideoMode : uint8_t { T2v, I2v, AudioVideo, Extend, Retake };
QEL_JSON_ENUM(VideoMode, "t2v", "i2v", "audio_video", "extend", "retake")

struct GenerateImageRequest {
  std::string prompt{};
  std::optional<std::string> model{};  // unset: the engine chooses
  std::optional<std::string> negative_prompt{};
  std::optional<uint32_t> width{};
  std::optional<uint32_t> height{};
  std::optional<uint32_t> steps{};
  std::optional<float> guidance{};
  std::optional<uint64_t> seed{};  // 0 is a set seed
  std::optional<std::string> output_path{};
  std::string format = "png";

  static auto json_fields() {
    using R = GenerateImageRequest;
    return json::record<R>("GenerateImageRequest", json::field("prompt", &R::prompt), json::field("model", &R::model),
                           json::field("negative_prompt", &R::negative_prompt), json::field("width", &R::width),
                           json::field("height", &R::height), json::field("steps", &R::steps),
                           json::field("guidance", &R::guidance), json::field("seed", &R::seed),
                           json::field("output_path", &R::output_path),
                           json::field("format", &R::format).default_to("png"));
  }
  friend bool operator==(const GenerateImageRequest&, const GenerateImageRequest&) = default;
};

struct GenerateVideoRequest {
  std::string prompt{};
  std::optional<std::string> model{};
  std::optional<std::string> negative_prompt{};
  std::optional<uint32_t> width{};
  std::optional<uint32_t> height{};
  std::optional<uint32_t> num_frames{};
  std::optional<uint32_t> steps{};
  std::optional<float> guidance{};
  std::optional<float> audio_guidance{};  // guidance strength for the sound
  std::optional<uint64_t> seed{};
  std::optional<uint32_t> fps{};
  std::optional<std::string> output_path{};
  std::string format = "mp4";
  std::optional<std::string> image_path{};  // input image
  std::optional<std::string> video_path{};  // input video
  std::optional<uint32_t> extend_after_frame{};
  std::optional<uint32_t> extend_context_frames{};
  std::optional<uint32_t> retake_start_frame{};  // first and last frame to generate again
  std::optional<uint32_t> retake_end_frame{};
  std::optional<VideoMode> mode{};

  static auto json_fields() {
    using R = GenerateVideoRequest;
    return json::record<R>(
        "GenerateVideoRequest", json::field("prompt", &R::prompt), json::field("model", &R::model),
        json::field("negative_prompt", &R::negative_prompt), json::field("width", &R::width),
        json::field("height", &R::height), json::field("num_frames", &R::num_frames), json::field("steps", &R::steps),
        json::field("guidance", &R::guidance), json::field("audio_guidance", &R::audio_guidance),
        json::field("seed", &R::seed), json::field("fps", &R::fps), json::field("output_path", &R::output_path),
        json::field("format", &R::format).default_to("mp4"), json::field("image_path", &R::image_path),
        json::field("video_path", &R::video_path), json::field("extend_after_frame", &R::extend_after_frame),
        json::field("extend_context_frames", &R::extend_context_frames),
        json::field("retake_start_frame", &R::retake_start_frame),
        json::field("retake_end_frame", &R::retake_end_frame), json::field("mode", &R::mode));
  }
  friend bool operator==(const GenerateVideoRequest&, const GenerateVideoRequest&) = default;
};

}  // namespace qel::inference
