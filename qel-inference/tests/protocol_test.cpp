// The four wire protocols: request bodies and headers byte for byte, message
// and tool conversion, reply and stream-event parsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/base/gcc12_warnings.hpp"
#include "qel/base/log.hpp"
#include "qel/inference/remote/protocol.hpp"

namespace qel::inference {
namespace {

using CB = ContentBlock;
using M = Message;

const ProtocolHandler& openai() { return protocol_handler_for(ApiProtocol::OpenAiCompat); }
const ProtocolHandler& azure() { return protocol_handler_for(ApiProtocol::AzureOpenAi); }
const ProtocolHandler& anthropic() { return protocol_handler_for(ApiProtocol::Anthropic); }
const ProtocolHandler& gemini() { return protocol_handler_for(ApiProtocol::Google); }

// Joins the messages and the separate system text into one string for the tables below. The suffix
// tells an empty system text (" system=") from none at all (" nosystem"), a difference the
// protocols keep. On failure the test is marked failed and an empty string returned, because the
// result may not be dereferenced then.
std::string messages_text(const ProtocolHandler& h, const std::vector<Message>& ms, std::string_view prompt,
                          std::optional<std::string> context, std::optional<std::vector<ContentBlock>> images) {
  auto built = h.build_messages(ms, prompt, context, images);
  EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
  if (!built) return "";
  std::string out = json::to_string(json::Value(built->messages));
  out += built->system ? " system=" + *built->system : " nosystem";
  return out;
}

// Neither the parse nor the array access is checked, so the text must be a valid JSON array.
json::Array tools_of(std::string_view text) { return *json::parse(text)->get_array(); }

TEST(Protocol, SelectionAndFixedAnswers) {
  struct Case {
    ApiProtocol p;
    std::string_view name, path;
    bool stream, anth, video, audio;
  } cases[] = {
      {ApiProtocol::OpenAiCompat, "openai", "/v1/chat/completions", true, false, false, false},
      {ApiProtocol::OpenAiResponses, "openai", "/v1/chat/completions", true, false, false, false},
      {ApiProtocol::Anthropic, "anthropic", "/v1/messages", true, true, false, false},
      {ApiProtocol::Google, "google-gemini", "", false, false, true, true},
      {ApiProtocol::AzureOpenAi, "azure-openai", "/openai/deployments", true, false, false, false},
  };
  for (const auto& c : cases) {
    const auto& h = protocol_handler_for(c.p);
    // A protocol gives the same handler object on each call, so handlers can be compared by
    // address and held by reference or pointer, as the tables in this file do. The last check uses
    // this to show that the two OpenAI protocols share one handler.
    EXPECT_EQ(&h, &protocol_handler_for(c.p));
    EXPECT_EQ(h.name(), c.name);
    EXPECT_EQ(h.chat_path(), c.path);
    EXPECT_EQ(h.supports_streaming(), c.stream);
    EXPECT_EQ(h.anthropic_only_flag(), c.anth);
    EXPECT_EQ(h.supports_video(), c.video);
    EXPECT_EQ(h.supports_audio(), c.audio);
  }
  EXPECT_EQ(&protocol_handler_for(ApiProtocol::OpenAiResponses), &openai());
}

TEST(Protocol, HeadersInOrder) {
  EXPECT_EQ(openai().headers("sk"), (http::Headers{{"Authorization", "Bearer sk"}, {"Content-Type", "application/json"}}));
  // An empty key does not remove the header; it is sent with nothing after the word Bearer.
  // Gemini, further down, gets no key in its headers at all.
  EXPECT_EQ(openai().headers(""), (http::Headers{{"Authorization", "Bearer "}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(azure().headers("k"), (http::Headers{{"api-key", "k"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(anthropic().headers("k"), (http::Headers{{"x-api-key", "k"},
                                                     {"anthropic-version", "2023-06-01"},
                                                     {"anthropic-beta", "prompt-caching-2024-07-31"},
                                                     {"Content-Type", "application/json"}}));
  EXPECT_EQ(gemini().headers("secret"), (http::Headers{{"Content-Type", "application/json"}}));
}

// Builds the smallest request the tables need. Tools are set just when text is given, because no
// tools and an empty list are different requests: "[]" still produces the tools and tool choice
// entries. A negative temperature stands for one that is left out of the body.
ChatRequestParts parts(std::string model, double temp, std::optional<std::string> tools = std::nullopt) {
  ChatRequestParts p;
  p.model = std::move(model);
  p.messages = json::Array{json::Value(json::Object{{"content", "hi"}, {"role", "user"}})};
  p.temperature = temp;
  p.max_tokens = 64;
  if (tools) p.tools = tools_of(*tools);
  return p;
}

TEST(Protocol, RequestBodiesByteForByte) {
  const std::string msgs = R"([{"content":"hi","role":"user"}])";
  // Takes the parts by value, lets the caller change them and returns the copy, so a table row can
  // set extra fields inside one expression.
  auto with = [](ChatRequestParts p, auto f) {
    f(p);
    return p;
  };
  // The wanted texts have their keys in alphabetical order, which is how the bodies are written.
  // Temperature is sent from 0.0 upwards, so zero is a real setting, while negative numbers and
  // NaN leave the key out. With a thinking budget, Anthropic gets no temperature even though 0.2
  // was given.
  struct Case {
    const char* what;
    const ProtocolHandler* h;
    ChatRequestParts parts;
    std::string want;
  } cases[] = {
      {"openai plain", &openai(), parts("gpt-4o", 0.5),
       R"({"max_tokens":64,"messages":)" + msgs + R"(,"model":"gpt-4o","temperature":0.5})"},
      {"openai zero temperature is sent", &openai(), parts("gpt-4", 0.0),
       R"({"max_tokens":64,"messages":)" + msgs + R"(,"model":"gpt-4","temperature":0.0})"},
      {"openai o-series limit, negative temperature left out", &openai(), parts("O1", -1.0),
       R"({"max_completion_tokens":64,"messages":)" + msgs + R"(,"model":"O1"})"},
      {"openai NaN temperature left out", &openai(), parts("GPT-5-mini", std::nan("")),
       R"({"max_completion_tokens":64,"messages":)" + msgs + R"(,"model":"GPT-5-mini"})"},
      {"openai empty tools", &openai(), parts("gpt-4.1-nano", -1, "[]"),
       R"({"max_completion_tokens":64,"messages":)" + msgs + R"(,"model":"gpt-4.1-nano","tool_choice":"auto","tools":[]})"},
      {"openai stream flag", &openai(), with(parts("openai/o3", -1), [](auto& p) { p.stream = true; }),
       R"({"max_tokens":64,"messages":)" + msgs + R"(,"model":"openai/o3","stream":true})"},
      {"azure body equals openai", &azure(), parts("gpt-4o", 1.0),
       R"({"max_tokens":64,"messages":)" + msgs + R"(,"model":"gpt-4o","temperature":1.0})"},
      {"anthropic thinking drops temperature", &anthropic(),
       with(parts("claude", 0.2), [](auto& p) { p.budget_tokens = 2048; }),
       R"({"max_tokens":64,"messages":)" + msgs + R"(,"model":"claude","thinking":{"budget_tokens":2048,"type":"enabled"}})"},
      {"anthropic caching marks system and last tool", &anthropic(),
       with(parts("claude", -1, R"([{"name":"a"},{"name":"b"},{"name":"c"}])"),
            [](auto& p) {
              // Caching changes the shape of the system text from a plain string to a list with
              // one marked block, and puts a mark on the last of the three tools, not on each.
              p.cache_control = true;
              p.system = "sys";
            }),
       R"({"max_tokens":64,"messages":)" + msgs +
           R"(,"model":"claude","system":[{"cache_control":{"type":"ephemeral"},"text":"sys","type":"text"}],)"
           R"("tool_choice":{"type":"auto"},"tools":[{"name":"a"},{"name":"b"},{"cache_control":{"type":"ephemeral"},"name":"c"}]})"},
      {"anthropic caching without system or tools changes nothing", &anthropic(),
       with(parts("claude", 0.0), [](auto& p) { p.cache_control = true; }),
       R"({"max_tokens":64,"messages":)" + msgs + R"(,"model":"claude","temperature":0.0})"},
      {"anthropic empty system is sent, stream true", &anthropic(),
       with(parts("claude", -1), [](auto& p) {
         // The system text is sent because it is set, not because it holds anything: an empty
         // string still gives the key.
         p.system = "";
         p.stream = true;
       }),
       R"({"max_tokens":64,"messages":)" + msgs + R"(,"model":"claude","stream":true,"system":""})"},
      {"gemini ignores model, stream, budget, caching", &gemini(),
       with(parts("gemini-2.0", -1, "[]"),
            [](auto& p) {
              p.stream = true;
              p.budget_tokens = 9;
              p.cache_control = true;
              p.system = "";
            }),
       R"({"contents":)" + msgs +
           R"(,"generationConfig":{"maxOutputTokens":64},"systemInstruction":{"parts":[{"text":""}]},)"
           R"("toolConfig":{"functionCallingConfig":{"mode":"AUTO"}},"tools":[{"functionDeclarations":[]}]})"},
      {"gemini temperature", &gemini(), parts("g", 0.3),
       R"({"contents":)" + msgs + R"(,"generationConfig":{"maxOutputTokens":64,"temperature":0.3}})"},
  };
  // Comparing the serialised text, not the parsed values, also catches a change in key order or
  // number format, such as 1 in place of 1.0.
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(c.h->build_request(c.parts)), c.want) << c.what;
  }
}

TEST(Protocol, OpenAiTokenLimitRule) {
  // The match is on the start of the name, ignoring case: an o followed by a digit, gpt-4.1 or
  // gpt-5. A provider prefix defeats it, so openai/o3 gets max_tokens, and so does a lone o with
  // no digit after it.
  for (std::string_view m : {"o1-mini", "O3", "gpt-4.1-nano", "GPT-5-mini", "gpt-4.1", "O1", "o4"}) {
    EXPECT_EQ(openai_token_limit_key(m), "max_completion_tokens") << m;
  }
  for (std::string_view m : {"gpt-4o", "openai/o3", "o", "gpt-4", "x", ""}) {
    EXPECT_EQ(openai_token_limit_key(m), "max_tokens") << m;
  }
}

TEST(Protocol, OpenAiMessages) {
  // Neither call has an id, so the builder makes them up from the position in the list: call_0 and
  // call_1. The arguments are sent as JSON text inside a string, and missing ones become "{}".
  ToolCall c0{std::nullopt, "f", json::Object{{"x", 1}}};
  ToolCall c1{std::nullopt, "g", {}};
  struct Case {
    std::vector<Message> ms;
    std::string prompt;
    std::optional<std::string> context;
    std::optional<std::vector<ContentBlock>> images;
    std::string want;
  } cases[] = {
      {{}, "P", std::nullopt, std::nullopt, R"([{"content":"P","role":"user"}])" " nosystem"},
      {{}, "P", std::nullopt, std::vector<ContentBlock>{}, R"([{"content":"P","role":"user"}])" " nosystem"},
      {{}, "P", "ctx", std::vector<ContentBlock>{{CB::ImageBase64{"AAAA", "image/png"}}},
       R"([{"content":"ctx","role":"system"},{"content":[{"text":"P","type":"text"},)"
       R"({"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"}],"role":"user"}])" " nosystem"},
      {{{M::System{"s"}}}, "ignored", "ctx", std::nullopt,
       R"([{"content":"ctx","role":"system"},{"content":"s","role":"system"}])" " nosystem"},
      {{{M::Assistant{"", {c0, c1}}}}, "", std::nullopt, std::nullopt,
       R"([{"role":"assistant","tool_calls":[{"function":{"arguments":"{\"x\":1}","name":"f"},"id":"call_0","type":"function"},)"
       R"({"function":{"arguments":"{}","name":"g"},"id":"call_1","type":"function"}]}])" " nosystem"},
      {{{M::Assistant{"", {}}}, {M::ToolResult{"t1", "42"}}, {M::UserMultimodal{{{CB::ImageUrl{"u", "low"}}}}}},
       "",
       std::nullopt,
       std::nullopt,
       R"([{"content":"","role":"assistant"},{"content":"42","role":"tool","tool_call_id":"t1"},)"
       R"({"content":[{"image_url":{"detail":"low","url":"u"},"type":"image_url"}],"role":"user"}])" " nosystem"},
  };
  // The prompt becomes a message just when there is no history, which is why "ignored" does not
  // show up. The context goes first as a system message. An empty image list keeps the content a
  // plain string; with an image it turns into a list that begins with the prompt. Empty assistant
  // text is left out beside tool calls but kept when there are none, so the message is not left
  // without both.
  for (const auto& c : cases) EXPECT_EQ(messages_text(openai(), c.ms, c.prompt, c.context, c.images), c.want);
}

TEST(Protocol, AnthropicMessages) {
  // The first call has no id and gets toolu_0 from its position; the second keeps its own id9.
  ToolCall c0{std::nullopt, "f", json::Object{{"x", 1}}};
  ToolCall c1{"id9", "g", {}};
  struct Case {
    std::vector<Message> ms;
    std::string prompt;
    std::optional<std::string> context;
    std::optional<std::vector<ContentBlock>> images;
    std::string want;
  } cases[] = {
      {{{M::System{"A"}}, {M::System{"B"}}}, "P", "C", std::nullopt, "[] system=C\n\nA\n\nB"},
      {{{M::System{""}}, {M::System{"B"}}}, "P", std::nullopt, std::nullopt, "[] system=B"},
      {{}, "P", "", std::nullopt, R"([{"content":"P","role":"user"}])" " system="},
      {{}, "P", std::nullopt, std::vector<ContentBlock>{{CB::ImageBase64{"AA", "image/gif"}}},
       R"([{"content":[{"text":"P","type":"text"},{"source":{"data":"AA","media_type":"image/gif","type":"base64"},"type":"image"}],"role":"user"}])" " nosystem"},
      {{{M::Assistant{"", {c0, c1}}}, {M::Assistant{}}}, "", std::nullopt, std::nullopt,
       R"([{"content":[{"id":"toolu_0","input":{"x":1},"name":"f","type":"tool_use"},{"id":"id9","input":{},"name":"g","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"text":"","type":"text"}],"role":"assistant"}])" " nosystem"},
      {{{M::ToolResult{"t", "r"}}, {M::UserMultimodal{{{CB::ImageUrl{"u", "auto"}}}}}}, "", std::nullopt,
       std::nullopt,
       R"([{"content":[{"content":"r","tool_use_id":"t","type":"tool_result"}],"role":"user"},)"
       R"({"content":[{"source":{"type":"url","url":"u"},"type":"image"}],"role":"user"}])" " nosystem"},
  };
  // System messages leave the list and are joined into one text by blank lines, with the context
  // in front: C, A, B. An empty system message adds nothing, yet an empty context alone still
  // gives an empty system text. In the first two rows the history is not empty, so the prompt is
  // not added and the list ends up empty. An assistant turn with no content gets one empty text
  // block, and tool results travel in a user message.
  for (const auto& c : cases) EXPECT_EQ(messages_text(anthropic(), c.ms, c.prompt, c.context, c.images), c.want);
}

TEST(Protocol, GeminiMessages) {
  // The id is given to show that it does not reach the request: the function call carries just the
  // name and the arguments.
  ToolCall c0{"dropped", "f", json::Object{{"x", 1}}};
  struct Case {
    std::vector<Message> ms;
    std::optional<std::vector<ContentBlock>> images;
    std::string want;
  } cases[] = {
      {{}, std::nullopt, R"([{"parts":[{"text":"P"}],"role":"user"}])" " nosystem"},
      {{},
       std::vector<ContentBlock>{{CB::ImageUrl{"http://x/a.PNG", "auto"}}, {CB::ImageUrl{"http://x/a.png?q", "auto"}},
                                 {CB::ImageUrl{"a", "auto"}}, {CB::VideoPath{"/tmp/clip.mp4"}},
                                 {CB::AudioUrl{"http://a"}}, {CB::AudioBase64{"QQ", "audio/ogg"}}},
       R"([{"parts":[{"text":"P"},{"fileData":{"fileUri":"http://x/a.PNG","mimeType":"image/png"}},)"
       R"({"fileData":{"fileUri":"http://x/a.png?q","mimeType":"image/jpeg"}},{"fileData":{"fileUri":"a","mimeType":"image/jpeg"}},)"
       R"({"fileData":{"fileUri":"file:///tmp/clip.mp4","mimeType":"video/mp4"}},{"fileData":{"fileUri":"http://a","mimeType":"audio/wav"}},)"
       R"({"inlineData":{"data":"QQ","mimeType":"audio/ogg"}}],"role":"user"}])" " nosystem"},
      {{{M::System{"s"}}}, std::nullopt, "[] system=s"},
      {{{M::Assistant{}}, {M::Assistant{"t", {c0}}}, {M::ToolResult{"T", "C"}}},
       std::nullopt,
       R"([{"parts":[],"role":"model"},{"parts":[{"text":"t"},{"functionCall":{"args":{"x":1},"name":"f"}}],"role":"model"},)"
       R"({"parts":[{"functionResponse":{"name":"T","response":{"content":"C"}}}],"role":"tool"}])" " nosystem"},
  };
  for (const auto& c : cases) EXPECT_EQ(messages_text(gemini(), c.ms, "P", std::nullopt, c.images), c.want);
}

TEST(Protocol, MediaBlockReachingABuilderIsAnErrorValue) {
  // Unsupported media is tried by both ways in: the video through the images argument and the
  // audio inside the message history. Each must give an error value that the caller can handle,
  // while Gemini takes both.
  std::vector<ContentBlock> video{{CB::VideoUrl{"http://v"}}};
  std::vector<Message> audio_msg{{M::UserMultimodal{{{CB::AudioPath{"/a.wav"}}}}}};
  for (const ProtocolHandler* h : {&openai(), &azure(), &anthropic()}) {
    auto a = h->build_messages({}, "P", std::nullopt, video);
    ASSERT_FALSE(a) << h->name();
    EXPECT_NE(a.error().to_string().find("should have been rejected"), std::string::npos);
    EXPECT_FALSE(h->build_messages(audio_msg, "P", std::nullopt, std::nullopt)) << h->name();
  }
  EXPECT_TRUE(gemini().build_messages(audio_msg, "P", std::nullopt, video));
}

TEST(Protocol, BuildTools) {
  // The five entries cover an already wrapped tool, one under function, a bare one with a
  // description of the wrong type, one without a name, and a number. OpenAI passes on an entry
  // that has a type and wraps the rest unchecked, even the number 3. The other two need a name and
  // drop entries without one. They turn a missing or non-string description into "", replace
  // missing parameters by an object schema, and keep an explicit null.
  auto tools = tools_of(
      R"x([{"type":"x","a":1},{"function":{"name":"f","parameters":null}},{"name":"n","description":5},{"description":"no name"},3])x");
  EXPECT_EQ(json::to_string(json::Value(openai().build_tools(tools))),
            R"([{"a":1,"type":"x"},{"function":{"function":{"name":"f","parameters":null}},"type":"function"},)"
            R"({"function":{"description":5,"name":"n"},"type":"function"},{"function":{"description":"no name"},"type":"function"},)"
            R"({"function":3,"type":"function"}])");
  EXPECT_EQ(json::to_string(json::Value(anthropic().build_tools(tools))),
            R"([{"description":"","input_schema":null,"name":"f"},{"description":"","input_schema":{"type":"object"},"name":"n"}])");
  EXPECT_EQ(json::to_string(json::Value(gemini().build_tools(tools))),
            R"([{"description":"","name":"f","parameters":null},{"description":"","name":"n","parameters":{"type":"object"}}])");
}

// Three fields joined by bars show the outcome. A missing usage leaves the last one empty, while a
// null usage in the OpenAI reply reads as 0/0/0. Just the first choice is looked at, so a message
// in the second does not help. Arguments that are not an object become {}. Anthropic text blocks
// are joined directly and Gemini's with a line break. Thinking stands in for the text when there
// is nothing else, but not beside a tool call. Anthropic's total is added up, 10 + 0, whereas
// Gemini's 12 is taken from the reply.
TEST(Protocol, ParseResponses) {
  struct Case {
    const ProtocolHandler* h;
    const char* body;
    std::string want;  // error text, or text|calls|usage
  } cases[] = {
      {&openai(), R"({"choices":[]})", "inference failed: empty response"},
      {&openai(), R"({"choices":[{"x":1},{"message":{"content":"b"}}]})", "inference failed: no message in choice"},
      {&openai(), R"({"choices":[{"message":null}],"usage":null})", "||0/0/0"},
      {&openai(),
       R"({"choices":[{"message":{"content":"hi","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{\"a\":1}"}},{"x":1},{"function":{"arguments":"[1]"}}]}}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})",
       R"(hi|[{"arguments":{"a":1},"id":"c","name":"f"},{"arguments":{},"name":""}]|3/4/7)"},
      {&anthropic(), R"({"content":[{"type":"thinking","thinking":"T"}]})", "T||"},
      {&anthropic(),
       R"({"content":[{"type":"thinking","thinking":"T"},{"type":"tool_use","name":"f","input":"{}"},{"type":"tool_use","name":"g"}],"usage":{"input_tokens":10}})",
       R"(|[{"arguments":{},"name":"f"}]|10/0/10)"},
      {&anthropic(), R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "ab||"},
      {&gemini(), R"({"candidates":[]})", "||"},
      {&gemini(),
       R"({"candidates":[{"content":{"parts":[{"text":"A"},{"text":"B","functionCall":{"name":"f","args":[1]}},{"function_call":{"name":"","args":{}}},{"functionCall":{"name":"g","arguments":{"k":"v"}}}]}}],"usageMetadata":{"promptTokenCount":7,"totalTokenCount":12}})",
       "A\nB|[{\"arguments\":{},\"name\":\"f\"},{\"arguments\":{\"k\":\"v\"},\"name\":\"g\"}]|7/0/12"},
  };
  for (const auto& c : cases) {
    auto r = c.h->parse_response(c.body);
    std::string got;
    if (!r) {
      got = r.error().to_string();
    } else {
      got = r->text + "|" + (r->tool_calls.empty() ? "" : json::to_string(tool_calls_value(r->tool_calls))) + "|";
      if (r->usage) {
        got += std::to_string(r->usage->prompt_tokens) + "/" + std::to_string(r->usage->completion_tokens) + "/" +
               std::to_string(r->usage->total_tokens);
        // The replies do not tell the size of the context window, so the parser leaves it at 0.
        EXPECT_EQ(r->usage->context_window, 0u);
      }
    }
    EXPECT_EQ(got, c.want) << c.body;
  }
  for (const ProtocolHandler* h : {&openai(), &anthropic(), &gemini()}) {
    auto r = h->parse_response("not json");
    ASSERT_FALSE(r);
    // Just the start of the message is compared, since the parser's own wording follows it.
    EXPECT_TRUE(r.error().to_string().starts_with("inference failed: parse response: ")) << r.error().to_string();
  }
}

TEST(Protocol, AnthropicThinkingFallbackWarns) {
  auto sink = std::make_shared<log::CaptureSink>();
  // The sink must be installed before the parse, since the warning is given during it. The
  // fallback puts thinking in place of an answer, and the warning is what lets an operator notice
  // this.
  log::ScopedSink scoped(sink);
  ASSERT_TRUE(anthropic().parse_response(R"({"content":[{"type":"thinking","thinking":"T"}]})"));
  EXPECT_EQ(sink->events_with_message("response had only thinking blocks, using thinking content as text fallback").size(), 1u);
}

std::string events_text(const std::vector<StreamEvent>& events) {
  json::Array a;
  for (const auto& e : events) a.push_back(stream_event_value(e));
  return json::to_string(json::Value(std::move(a)));
}

// One OpenAI chunk can give several events, text first and then the tool calls. An entry with a
// name and empty arguments gives a start without a delta, one without an index counts as 0, and
// one with neither name nor arguments gives nothing. For Anthropic the event name decides: the
// same text delta counts under content_block_delta and is ignored under message_delta. Broken JSON
// gives no events instead of an error. Gemini's parser returns none, in line with its answer that
// it does not stream.
TEST(Protocol, StreamEventParsers) {
  struct Case {
    const ProtocolHandler* h;
    const char* event;
    const char* data;
    const char* want;
  } cases[] = {
      {&openai(), "x", "[DONE]", "[]"},
      {&openai(), "x", "[DONE] ", "[]"},
      {&openai(), "x", R"({"choices":[{"delta":{"content":""}}]})", "[]"},
      {&openai(), "x", R"({"choices":[{"delta":{"content":"hé"}}]})", R"([{"data":"hé","type":"text"}])"},
      {&openai(), "x",
       R"({"choices":[{"delta":{"content":"a","tool_calls":[{"index":1,"function":{"name":"f","arguments":""}},{"function":{"arguments":"{"}},{"index":2}]}}]})",
       R"([{"data":"a","type":"text"},{"index":1,"name":"f","type":"tool_start"},{"data":"{","index":0,"type":"tool_delta"}])"},
      {&azure(), "x", R"({"choices":[{"delta":{"content":"z"}}]})", R"([{"data":"z","type":"text"}])"},
      {&anthropic(), "content_block_delta", R"({"delta":{"type":"input_json_delta","partial_json":"{\"a"}})",
       R"([{"data":"{\"a","index":0,"type":"tool_delta"}])"},
      {&anthropic(), "content_block_delta", R"({"index":2,"delta":{"type":"text_delta","text":"t"}})",
       R"([{"data":"t","type":"text"}])"},
      {&anthropic(), "content_block_start",
       R"({"index":1,"content_block":{"type":"tool_use","id":"tu","name":"f"}})",
       R"([{"index":1,"name":"f","type":"tool_start"}])"},
      {&anthropic(), "message_delta", R"({"delta":{"type":"text_delta","text":"t"}})", "[]"},
      {&anthropic(), "content_block_delta", "{bad", "[]"},
      {&gemini(), "message", R"({"choices":[{"delta":{"content":"z"}}]})", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(events_text(c.h->parse_stream_event(c.event, c.data)), c.want) << c.data;
  // The chunk parser expects the payload alone. With the data: prefix still on, the text is not
  // valid JSON and gives no events, so the caller has to strip the prefix first.
  EXPECT_TRUE(parse_openai_stream_chunk(R"(data:{"choices":[{"delta":{"content":"z"}}]})").empty());
}

}  // namespace
}  // namespace qel::inference
