#pragma once
// ContentBlock: one piece of multimodal model input (text, image, video or
// audio), given inline as base64, by URL or, for video and audio, by a local
// path. Its JSON form is an object tagged by "type" ({"type":"image_url",
// "url":...}), or an array with the tag first. Blocks are held exactly as
// read: no base64 is decoded, no media type checked, no path opened and no URL
// fetched. Read a block with json::from_value<ContentBlock>, a list with
// json::from_value<std::vector<ContentBlock>> (the first failing block fails
// the list).
//
// The tag is a string only, also inside message content: a numeric variant
// index is refused everywhere.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qel/base/json_record.hpp"

namespace qel::inference {

struct ContentBlock {
  // Each variant's record name is its name in reading messages
  // ("struct variant ContentBlock::ImageUrl with 2 elements").
  // No member initialiser here: GCC 12 would then take the variant below as
  // not default-constructible while the enclosing struct is incomplete.
  struct Text {
    std::string text;
    static auto json_fields() { return json::record<Text>("Text", json::field("text", &Text::text)); }
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ImageBase64 {
    std::string data{};  // base64 text
    std::string media_type{};
    static auto json_fields() {
      return json::record<ImageBase64>("ImageBase64", json::field("data", &ImageBase64::data),
                                       json::field("media_type", &ImageBase64::media_type));
    }
    friend bool operator==(const ImageBase64&, const ImageBase64&) = default;
  };
  struct ImageUrl {
    std::string url{};
    std::string detail = "auto";  // any text; null is refused
    static auto json_fields() {
      return json::record<ImageUrl>("ImageUrl", json::field("url", &ImageUrl::url),
                                    json::field("detail", &ImageUrl::detail).default_to("auto"));
    }
    friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
  };
  struct VideoPath {
    std::string path{};
    std::optional<float> fps{};
    std::optional<uint32_t> max_frames{};
    static auto json_fields() {
      return json::record<VideoPath>("VideoPath", json::field("path", &VideoPath::path),
                                     json::field("fps", &VideoPath::fps),
                                     json::field("max_frames", &VideoPath::max_frames));
    }
    friend bool operator==(const VideoPath&, const VideoPath&) = default;
  };
  struct VideoUrl {
    std::string url{};
    std::optional<float> fps{};
    std::optional<uint32_t> max_frames{};
    static auto json_fields() {
      return json::record<VideoUrl>("VideoUrl", json::field("url", &VideoUrl::url), json::field("fps", &VideoUrl::fps),
                                    json::field("max_frames", &VideoUrl::max_frames));
    }
    friend bool operator==(const VideoUrl&, const VideoUrl&) = default;
  };
  struct VideoBase64 {
    std::string data{};
    std::string media_type{};
    std::optional<float> fps{};
    std::optional<uint32_t> max_frames{};
    static auto json_fields() {
      return json::record<VideoBase64>(
          "VideoBase64", json::field("data", &VideoBase64::data), json::field("media_type", &VideoBase64::media_type),
          json::field("fps", &VideoBase64::fps), json::field("max_frames", &VideoBase64::max_frames));
    }
    friend bool operator==(const VideoBase64&, const VideoBase64&) = default;
  };
  struct AudioPath {
    std::string path{};
    std::optional<uint32_t> sample_rate{};
    static auto json_fields() {
      return json::record<AudioPath>("AudioPath", json::field("path", &AudioPath::path),
                                     json::field("sample_rate", &AudioPath::sample_rate));
    }
    friend bool operator==(const AudioPath&, const AudioPath&) = default;
  };
  struct AudioUrl {
    std::string url{};
    std::optional<uint32_t> sample_rate{};
    static auto json_fields() {
      return json::record<AudioUrl>("AudioUrl", json::field("url", &AudioUrl::url),
                                    json::field("sample_rate", &AudioUrl::sample_rate));
    }
    friend bool operator==(const AudioUrl&, const AudioUrl&) = default;
  };
  struct AudioBase64 {
    std::string data{};
    std::string media_type{};
    std::optional<uint32_t> sample_rate{};
    static auto json_fields() {
      return json::record<AudioBase64>("AudioBase64", json::field("data", &AudioBase64::data),
                                       json::field("media_type", &AudioBase64::media_type),
                                       json::field("sample_rate", &AudioBase64::sample_rate));
    }
    friend bool operator==(const AudioBase64&, const AudioBase64&) = default;
  };

  std::variant<Text, ImageBase64, ImageUrl, VideoPath, VideoUrl, VideoBase64, AudioPath, AudioUrl, AudioBase64> value;

  static constexpr std::string_view json_name = "ContentBlock";
  static constexpr std::string_view json_tag = "type";
  static constexpr std::array<std::string_view, 9> json_tags{"text",      "image_base64", "image_url",
                                                             "video_path", "video_url",    "video_base64",
                                                             "audio_path", "audio_url",    "audio_base64"};

  // The block's "type" tag.
  std::string_view type() const { return json_tags[value.index()]; }
  bool is_image() const { return value.index() >= 1 && value.index() <= 2; }
  bool is_video() const { return value.index() >= 3 && value.index() <= 5; }
  bool is_audio() const { return value.index() >= 6; }

  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

}  // namespace qel::inference
