#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/inference/request/message.hpp"
#include "read_cases.hpp"

namespace qel::inference {
namespace {

using testing::ErrorCase;
using testing::read;
using M = Message;

TEST(Message, ReadsEveryVariantFromItsObject) {
  struct Case {
    const char* json;
    Message want;
  } cases[] = {
      {R"({"role":"system","content":"be brief"})", {M::System{"be brief"}}},
      {R"({"content":"","role":"user"})", {M::User{""}}},
      {R"({"role":"user_multimodal","content":[{"type":"text","text":"see"},["image_url","u"]]})",
       {M::UserMultimodal{{{ContentBlock::Text{"see"}}, {ContentBlock::ImageUrl{"u", "auto"}}}}}},
      {R"({"role":"user_multimodal","content":[]})", {M::UserMultimodal{}}},
      {R"({"role":"assistant"})", {M::Assistant{}}},
      {R"({"role":"assistant","content":"ok","tool_calls":[{"name":"f","arguments":{"x":1}}]})",
       {M::Assistant{"ok", {ToolCall{std::nullopt, "f", json::Object{{"x", 1}}}}}}},
      {R"({"role":"tool_result","tool_use_id":"c1","content":"42"})", {M::ToolResult{"c1", "42"}}},
      // Keys of other variants are skipped.
      {R"({"role":"user","content":"hi","tool_calls":5})", {M::User{"hi"}}},
      {R"({"tool_use_id":null,"role":"assistant","content":"a"})", {M::Assistant{"a", {}}}},
  };
  for (const auto& c : cases) {
    auto m = read<Message>(c.json);
    ASSERT_TRUE(m) << c.json << ": " << m.error().to_string();
    EXPECT_EQ(*m, c.want) << c.json;
  }
}

TEST(Message, ArrayFormRoleFirst) {
  struct Case {
    const char* json;
    Message want;
  } cases[] = {
      {R"(["assistant"])", {M::Assistant{}}},
      {R"(["assistant","a"])", {M::Assistant{"a", {}}}},
      {R"(["assistant","a",[[null,"f",{}]]])", {M::Assistant{"a", {ToolCall{std::nullopt, "f", {}}}}}},
      {R"(["tool_result","c","out"])", {M::ToolResult{"c", "out"}}},
      {R"(["user_multimodal",[]])", {M::UserMultimodal{}}},
  };
  for (const auto& c : cases) {
    auto m = read<Message>(c.json);
    ASSERT_TRUE(m) << c.json << ": " << m.error().to_string();
    EXPECT_EQ(*m, c.want) << c.json;
  }
}

TEST(Message, ReadErrors) {
  const ErrorCase cases[] = {
      {"assistant content null", R"({"role":"assistant","content":null})", "invalid type: null, expected a string"},
      {"assistant tool_calls null", R"({"role":"assistant","tool_calls":null})",
       "invalid type: null, expected a sequence"},
      {"role in capitals", R"({"role":"User","content":"x"})",
       "unknown variant `User`, expected one of `system`, `user`, `user_multimodal`, `assistant`, `tool_result`"},
      {"role as a number", R"({"role":1,"content":"x"})", "invalid type: integer `1`, expected variant identifier"},
      {"no role", R"({"content":"x"})", "missing field `role`"},
      {"role error wins over field errors", R"({"content":5,"role":"bot"})",
       "unknown variant `bot`, expected one of `system`, `user`, `user_multimodal`, `assistant`, `tool_result`"},
      {"user without content", R"({"role":"user"})", "missing field `content`"},
      {"system content null", R"({"role":"system","content":null})", "invalid type: null, expected a string"},
      {"tool_result without fields", R"({"role":"tool_result"})", "missing field `tool_use_id`"},
      {"tool_result without content", R"({"role":"tool_result","tool_use_id":"c"})", "missing field `content`"},
      {"multimodal content as a string", R"({"role":"user_multimodal","content":"hi"})",
       "invalid type: string \"hi\", expected a sequence"},
      {"multimodal block without tag", R"({"role":"user_multimodal","content":[{"text":"x"}]})",
       "missing field `type`"},
      // Content-block tags are strings in message content too.
      {"multimodal numeric block tag", R"({"role":"user_multimodal","content":[{"type":0,"text":"x"}]})",
       "invalid type: integer `0`, expected variant identifier"},
      {"failing tool call", R"({"role":"assistant","tool_calls":[{"name":"f","arguments":{}},{"name":"g"}]})",
       "missing field `arguments`"},
      {"a string", R"("hello")", "invalid type: string \"hello\", expected internally tagged enum Message"},
      {"null", "null", "invalid type: null, expected internally tagged enum Message"},
      {"empty array", "[]", "missing field `role`"},
      {"user alone", R"(["user"])", "invalid length 0, expected struct variant Message::User with 1 element"},
      {"system alone", R"(["system"])", "invalid length 0, expected struct variant Message::System with 1 element"},
      {"multimodal alone", R"(["user_multimodal"])",
       "invalid length 0, expected struct variant Message::UserMultimodal with 1 element"},
      {"tool_result with one text", R"(["tool_result","c"])",
       "invalid length 1, expected struct variant Message::ToolResult with 2 elements"},
      {"system with two texts", R"(["system","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"assistant with three", R"(["assistant","a",[],"x"])", "invalid length 3, expected 2 elements in sequence"},
      {"role element as a number", R"([3,"x"])", "invalid type: integer `3`, expected variant identifier"},
  };
  testing::expect_value_errors<Message>(cases);
}

TEST(Message, TextErrorsCarryTheirPosition) {
  const ErrorCase cases[] = {
      {"duplicate role", R"({"role":"user","role":"user"})", "duplicate field `role` at line 1 column 21"},
      {"duplicate content", R"({"role":"user","content":"a","content":"b"})",
       "duplicate field `content` at line 1 column 38"},
      {"unknown role", R"({"content":"x","role":"bot"})",
       "unknown variant `bot`, expected one of `system`, `user`, `user_multimodal`, `assistant`, `tool_result` at "
       "line 1 column 27"},
      {"missing content", "{\"role\":\"user\"\n}", "missing field `content` at line 2 column 1"},
  };
  testing::expect_text_errors<Message>(cases);
}

TEST(Message, ListsKeepOrderAndFailOnTheFirstBadMessage) {
  auto list = read<std::vector<Message>>(
      R"([{"role":"system","content":"s"},{"role":"user","content":"u"},{"role":"assistant"}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].role(), "system");
  EXPECT_EQ((*list)[1].role(), "user");
  EXPECT_EQ((*list)[2].role(), "assistant");
  auto bad = read<std::vector<Message>>(R"([{"role":"user","content":"u"},{"role":"tool_result","content":"c"}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "missing field `tool_use_id`");
}

TEST(Message, WritesRoleThenFieldsAndRoundTrips) {
  EXPECT_EQ(json::to_string(M{M::ToolResult{"c1", "out"}}), R"({"role":"tool_result","tool_use_id":"c1","content":"out"})");
  const Message all[] = {
      {M::System{"s"}},
      {M::User{"u"}},
      {M::UserMultimodal{{{ContentBlock::AudioUrl{"u", 16000u}}, {ContentBlock::Text{"t"}}}}},
      {M::Assistant{"a", {ToolCall{"c1", "f", json::Object{{"q", json::Array{1, "x", nullptr}}}}}}},
      {M::Assistant{}},
      {M::ToolResult{"c1", "{\"a\":1}"}},
  };
  for (const auto& m : all) testing::expect_round_trip(m);
}

}  // namespace
}  // namespace qel::inference
