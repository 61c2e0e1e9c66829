#pragma once
// Message: one turn of a conversation handed to a model. Its JSON form is an
// object tagged by "role" ({"role":"user","content":"hi"}), or an array with
// the role first. Only the assistant's fields have defaults; null is refused
// in every field, the assistant's included. Read a message with
// json::from_value<Message>, a conversation with
// json::from_value<std::vector<Message>> (the first failing message fails the
// list). Messages are only read, never written back.
#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/json_record.hpp"
#include "qel/inference/request/content.hpp"
#include "qel/inference/request/tool_call.hpp"

namespace qel::inference {

struct Message {
  // No member initialiser here: GCC 12 would then take the variant below as
  // not default-constructible while the enclosing struct is incomplete.
  struct System {
    std::string content;
    static auto json_fields() { return json::record<System>("System", json::field("content", &System::content)); }
    friend bool operator==(const System&, const System&) = default;
  };
  struct User {
    std::string content{};
    static auto json_fields() { return json::record<User>("User", json::field("content", &User::content)); }
    friend bool operator==(const User&, const User&) = default;
  };
  struct UserMultimodal {
    std::vector<ContentBlock> content{};
    static auto json_fields() {
      return json::record<UserMultimodal>("UserMultimodal", json::field("content", &UserMultimodal::content));
    }
    friend bool operator==(const UserMultimodal&, const UserMultimodal&) = default;
  };
  // Text, tool calls, both or neither.
  struct Assistant {
    std::string content{};
    std::vector<ToolCall> tool_calls{};
    static auto json_fields() {
      return json::record<Assistant>("Assistant", json::field("content", &Assistant::content).or_default(),
                                     json::field("tool_calls", &Assistant::tool_calls).or_default());
    }
    friend bool operator==(const Assistant&, const Assistant&) = default;
  };
  struct ToolResult {
    std::string tool_use_id{};  // not checked against any tool call
    std::string content{};
    static auto json_fields() {
      return json::record<ToolResult>("ToolResult", json::field("tool_use_id", &ToolResult::tool_use_id),
                                      json::field("content", &ToolResult::content));
    }
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };

  std::variant<System, User, UserMultimodal, Assistant, ToolResult> value;

  static constexpr std::string_view json_name = "Message";
  static constexpr std::string_view json_tag = "role";
  static constexpr std::array<std::string_view, 5> json_tags{"system", "user", "user_multimodal", "assistant",
                                                             "tool_result"};

  // The message's "role" tag.
  std::string_view role() const { return json_tags[value.index()]; }

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace qel::inference
