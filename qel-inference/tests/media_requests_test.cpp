#include <gtest/gtest.h>

#include <string>

#include "qel/inference/request/media_requests.hpp"
#include "read_cases.hpp"

namespace qel::inference {
namespace {

using testing::ErrorCase;
using testing::read;

TEST(MediaRequests, PromptAloneTakesTheDefaults) {
  for (const char* text : {R"({"prompt":"a cat"})", R"(["a cat"])"}) {
    auto image = read<GenerateImageRequest>(text);
    ASSERT_TRUE(image) << text << ": " << image.error().to_string();
    EXPECT_EQ(*image, GenerateImageRequest{.prompt = "a cat"});
    EXPECT_EQ(image->format, "png");
    EXPECT_FALSE(image->model || image->negative_prompt || image->width || image->height || image->steps ||
                 image->guidance || image->seed || image->output_path);
    auto video = read<GenerateVideoRequest>(text);
    ASSERT_TRUE(video) << text << ": " << video.error().to_string();
    EXPECT_EQ(*video, GenerateVideoRequest{.prompt = "a cat"});
    EXPECT_EQ(video->format, "mp4");
    EXPECT_FALSE(video->mode);
  }
}

TEST(MediaRequests, ReadsEveryField) {
  auto image = read<GenerateImageRequest>(
      R"({"prompt":"p","model":"m","negative_prompt":"n","width":1024,"height":0,"steps":30,"guidance":7,)"
      R"("seed":0,"output_path":"/o.png","format":"webp","mode":"ignored"})");
  ASSERT_TRUE(image) << image.error().to_string();
  EXPECT_EQ(*image, (GenerateImageRequest{"p", "m", "n", 1024u, 0u, 30u, 7.0f, 0u, "/o.png", "webp"}));

  auto video = read<GenerateVideoRequest>(
      R"(["p","m","n",640,480,121,40,3.5,-1,18446744073709551615,24,"/o.mp4","webm","/i.png","/v.mp4",)"
      R"(10,4,20,30,{"extend":null}])");
  ASSERT_TRUE(video) << video.error().to_string();
  const GenerateVideoRequest want{"p",     "m",      "n",      640u, 480u, 121u, 40u, 3.5f, -1.0f, 18446744073709551615u,
                                  24u,     "/o.mp4", "webm",   "/i.png", "/v.mp4", 10u, 4u, 20u, 30u, VideoMode::Extend};
  EXPECT_EQ(*video, want);

  for (auto [name, mode] : {std::pair{"t2v", VideoMode::T2v}, std::pair{"i2v", VideoMode::I2v},
                            std::pair{"audio_video", VideoMode::AudioVideo}, std::pair{"retake", VideoMode::Retake}}) {
    const std::string text = std::string(R"({"prompt":"p","mode":")") + name + "\"}";
    auto v = read<GenerateVideoRequest>(text.c_str());
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->mode, mode) << text;
  }
}

TEST(MediaRequests, NullRules) {
  auto image = read<GenerateImageRequest>(
      R"({"prompt":"p","model":null,"negative_prompt":null,"width":null,"height":null,"steps":null,)"
      R"("guidance":null,"seed":null,"output_path":null})");
  ASSERT_TRUE(image) << image.error().to_string();
  EXPECT_EQ(*image, GenerateImageRequest{.prompt = "p"});
  auto video = read<GenerateVideoRequest>(
      R"({"prompt":"p","num_frames":null,"audio_guidance":null,"fps":null,"image_path":null,"video_path":null,)"
      R"("extend_after_frame":null,"extend_context_frames":null,"retake_start_frame":null,"retake_end_frame":null,)"
      R"("mode":null})");
  ASSERT_TRUE(video) << video.error().to_string();
  EXPECT_EQ(*video, GenerateVideoRequest{.prompt = "p"});

  const ErrorCase image_cases[] = {
      {"prompt null", R"({"prompt":null})", "invalid type: null, expected a string"},
      {"format null", R"({"prompt":"p","format":null})", "invalid type: null, expected a string"},
  };
  testing::expect_value_errors<GenerateImageRequest>(image_cases);
  const ErrorCase video_cases[] = {
      {"prompt null", R"({"prompt":null})", "invalid type: null, expected a string"},
      {"format null", R"({"prompt":"p","format":null})", "invalid type: null, expected a string"},
  };
  testing::expect_value_errors<GenerateVideoRequest>(video_cases);
}

TEST(MediaRequests, ImageReadErrors) {
  const ErrorCase cases[] = {
      {"no prompt", R"({"width":5})", "missing field `prompt`"},
      {"width float", R"({"prompt":"p","width":1024.0})", "invalid type: floating point `1024.0`, expected u32"},
      {"width negative", R"({"prompt":"p","width":-1})", "invalid value: integer `-1`, expected u32"},
      {"width too big", R"({"prompt":"p","width":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"steps as a string", R"({"prompt":"p","steps":"30"})", "invalid type: string \"30\", expected u32"},
      {"seed negative", R"({"prompt":"p","seed":-1})", "invalid value: integer `-1`, expected u64"},
      {"seed float", R"({"prompt":"p","seed":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {"guidance as a boolean", R"({"prompt":"p","guidance":false})", "invalid type: boolean `false`, expected f32"},
      {"empty array", "[]", "invalid length 0, expected struct GenerateImageRequest with 10 elements"},
      {"array of eleven", R"(["p",null,null,null,null,null,null,null,null,"png",1])",
       "invalid length 11, expected fewer elements in array"},
      {"a string", R"("p")", "invalid type: string \"p\", expected struct GenerateImageRequest"},
  };
  testing::expect_value_errors<GenerateImageRequest>(cases);
}

TEST(MediaRequests, VideoReadErrors) {
  const ErrorCase cases[] = {
      {"no prompt", "{}", "missing field `prompt`"},
      {"mode in capitals", R"({"prompt":"p","mode":"T2V"})",
       "unknown variant `T2V`, expected one of `t2v`, `i2v`, `audio_video`, `extend`, `retake`"},
      {"mode object with a payload", R"({"prompt":"p","mode":{"extend":true}})",
       "invalid type: boolean `true`, expected unit"},
      {"mode as a number", R"({"prompt":"p","mode":3})", "invalid type: integer `3`, expected string or map"},
      {"frame too big", R"({"prompt":"p","retake_end_frame":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"fps float", R"({"prompt":"p","fps":24.0})", "invalid type: floating point `24.0`, expected u32"},
      {"audio_guidance as a string", R"({"prompt":"p","audio_guidance":"1"})",
       "invalid type: string \"1\", expected f32"},
      {"empty array", "[]", "invalid length 0, expected struct GenerateVideoRequest with 20 elements"},
      {"array of twenty-one",
       R"(["p",null,null,null,null,null,null,null,null,null,null,null,"mp4",null,null,null,null,null,null,null,0])",
       "invalid length 21, expected fewer elements in array"},
  };
  testing::expect_value_errors<GenerateVideoRequest>(cases);
  const ErrorCase text[] = {
      {"unknown mode", R"({"prompt":"p","mode":"T2V"})",
       "unknown variant `T2V`, expected one of `t2v`, `i2v`, `audio_video`, `extend`, `retake` at line 1 column 26"},
      {"duplicate prompt", R"({"prompt":"p","prompt":"q"})", "duplicate field `prompt` at line 1 column 22"},
  };
  testing::expect_text_errors<GenerateVideoRequest>(text);
}

TEST(MediaRequests, WriteInDeclarationOrderAndRoundTrip) {
  EXPECT_EQ(json::to_string(GenerateImageRequest{.prompt = "p", .guidance = 7.5f, .seed = 0u}),
            R"({"prompt":"p","model":null,"negative_prompt":null,"width":null,"height":null,"steps":null,)"
            R"("guidance":7.5,"seed":0,"output_path":null,"format":"png"})");
  EXPECT_EQ(json::to_string(GenerateVideoRequest{.prompt = "p", .mode = VideoMode::AudioVideo}),
            R"({"prompt":"p","model":null,"negative_prompt":null,"width":null,"height":null,"num_frames":null,)"
            R"("steps":null,"guidance":null,"audio_guidance":null,"seed":null,"fps":null,"output_path":null,)"
            R"("format":"mp4","image_path":null,"video_path":null,"extend_after_frame":null,)"
            R"("extend_context_frames":null,"retake_start_frame":null,"retake_end_frame":null,"mode":"audio_video"})");
  testing::expect_round_trip(GenerateImageRequest{"p", "m", "n", 1u, 2u, 3u, 0.3f, 4u, "o", "jpg"});
  testing::expect_round_trip(GenerateVideoRequest{"p", "m", "n", 1u, 2u, 3u, 4u, 0.7f, 1e10f, 5u, 6u, "o", "mov", "i",
                                                  "v", 7u, 8u, 9u, 10u, VideoMode::Retake});
}

}  // namespace
}  // namespace qel::inference
