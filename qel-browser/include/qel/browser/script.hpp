#pragma once
// Browse scripts: the JSON text handed to browser_run, read into records.
//
//   {"operations": [{"op": "navigate", "url": "http://127.0.0.1:8000/"},
//                   {"op": "observe"},
//                   {"op": "click", "element_id": "el_3"},
//                   ["wait", "page_loaded", 5000]],
//    "session_ref": {"service": null, "key": "login"}}
//
// Reading is strict: the script object knows only its two keys; an operation
// names its variant under "op" (anywhere among its keys; other keys are
// skipped); every record may also be written as an array of its fields in
// declaration order. Failures are the JSON reader's texts with their position
// ("missing field `url` at line 1 column 31").
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/browser/page_types.hpp"

namespace qel::browser {

// Names a stored browser session in the secret store: service (absent or null:
// the store's default service) and key.
struct SessionRef {
  std::optional<std::string> service;
  std::string key;
  friend bool operator==(const SessionRef&, const SessionRef&) = default;
  static auto json_fields();  // defined where scripts are read
};

// One operation of a script. Header and storage maps keep the last value of a
// key given twice; their order is the map's, not the text's.
struct BrowseOp {
  struct Navigate {
    std::string url;
    friend bool operator==(const Navigate&, const Navigate&) = default;
    static auto json_fields();
  };
  struct Observe {
    friend bool operator==(const Observe&, const Observe&) = default;
    static auto json_fields();
  };
  struct Click {
    std::string element_id;
    friend bool operator==(const Click&, const Click&) = default;
    static auto json_fields();
  };
  struct Type {
    std::string element_id;
    std::string text;
    friend bool operator==(const Type&, const Type&) = default;
    static auto json_fields();
  };
  struct Scroll {
    std::int32_t delta_y = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
    static auto json_fields();
  };
  struct Keypress {
    std::string key;
    std::vector<std::string> modifiers;  // names as written; empty when absent
    friend bool operator==(const Keypress&, const Keypress&) = default;
    static auto json_fields();
  };
  struct Wait {
    std::string condition;  // checked only when the wait runs
    std::uint64_t timeout_ms = 30000;
    friend bool operator==(const Wait&, const Wait&) = default;
    static auto json_fields();
  };
  struct SetCookies {
    std::vector<CookieParam> cookies;
    friend bool operator==(const SetCookies&, const SetCookies&) = default;
    static auto json_fields();
  };
  struct SetExtraHeaders {
    std::map<std::string, std::string> headers;
    friend bool operator==(const SetExtraHeaders&, const SetExtraHeaders&) = default;
    static auto json_fields();
  };
  struct SetLocalStorage {
    std::string origin;
    std::map<std::string, std::string> items;
    friend bool operator==(const SetLocalStorage&, const SetLocalStorage&) = default;
    static auto json_fields();
  };

  using Value = std::variant<Navigate, Observe, Click, Type, Scroll, Keypress, Wait, SetCookies, SetExtraHeaders,
                             SetLocalStorage>;
  Value value;

  // The operation's name as scripts write it: "navigate" ... "set_local_storage".
  std::string_view name() const noexcept { return json_tags[value.index()]; }
  friend bool operator==(const BrowseOp&, const BrowseOp&) = default;

  // The JSON form: tag key "op", names in the order of the variants.
  static constexpr std::string_view json_name = "BrowseOp";
  static constexpr std::string_view json_tag = "op";
  static constexpr std::array<std::string_view, 10> json_tags{
      "navigate", "observe", "click",       "type",          "scroll",
      "keypress", "wait",    "set_cookies", "set_extra_headers", "set_local_storage"};
};

struct BrowseScript {
  std::vector<BrowseOp> operations;
  std::optional<SessionRef> session_ref;
  friend bool operator==(const BrowseScript&, const BrowseScript&) = default;
  static auto json_fields();
};

// Reads a script text: exactly one JSON value, white space around it allowed.
std::expected<BrowseScript, json::Error> read_browse_script(std::string_view text);

}  // namespace qel::browser
