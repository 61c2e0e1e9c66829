#pragma once
// How the browse records read from JSON: the field declarations of the script
// records, shared by the script reader and the session bundle reader.
#include <optional>
#include <string>

#include "qel/base/json_record.hpp"
#include "qel/browser/page_types.hpp"
#include "qel/browser/script.hpp"

namespace qel::browser::script_json {

// CookieParam is a backend record without a declaration of its own; this
// mirror declares its fields (name, value, domain, path "/", secure false,
// http_only false, same_site none) and is moved into it after reading.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  bool secure = false;
  bool http_only = false;
  std::optional<std::string> same_site;
  static auto json_fields() {
    return json::record<Cookie>("CookieParam", json::field("name", &Cookie::name),
                                json::field("value", &Cookie::value), json::field("domain", &Cookie::domain),
                                json::field("path", &Cookie::path).default_to("/"),
                                json::field("secure", &Cookie::secure).or_default(),
                                json::field("http_only", &Cookie::http_only).or_default(),
                                json::field("same_site", &Cookie::same_site));
  }
};

}  // namespace qel::browser::script_json

namespace qel::json {

template <>
struct Codec<browser::CookieParam> {
  static bool read(Reader& r, browser::CookieParam& out) {
    browser::script_json::Cookie c;
    if (!Codec<browser::script_json::Cookie>::read(r, c)) return false;
    out = browser::CookieParam{std::move(c.name), std::move(c.value),     std::move(c.domain),   std::move(c.path),
                               c.secure,          c.http_only,            std::move(c.same_site)};
    return true;
  }
};

}  // namespace qel::json
