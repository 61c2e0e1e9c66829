#pragma once
// Table helpers for the request readers: error cases read from a parsed value
// (the tools' path: texts without position) or from text (with position), and
// round trips through the record writer.
#include <gtest/gtest.h>

#include <expected>
#include <span>
#include <string>

#include "qel/base/json_record.hpp"

namespace qel::inference::testing {

struct ErrorCase {
  const char* name;
  const char* json;
  const char* error;
};

// Parses the text and reads the value as T.
template <class T>
std::expected<T, json::Error> read(const char* text) {
  auto v = json::parse(text);
  if (!v) {
    ADD_FAILURE() << "test input is no JSON: " << text << ": " << v.error().to_string();
    return std::unexpected(v.error());
  }
  return json::from_value<T>(*v);
}

template <class T>
void expect_value_errors(std::span<const ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read<T>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().to_string(), c.error) << c.json;
  }
}

template <class T>
void expect_text_errors(std::span<const ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_str<T>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().to_string(), c.error) << c.json;
  }
}

// Written and read back, as text and as a value, the record is unchanged.
template <class T>
void expect_round_trip(const T& rec) {
  const std::string text = json::to_string(rec);
  auto from_text = json::from_str<T>(text);
  ASSERT_TRUE(from_text) << text << ": " << from_text.error().to_string();
  EXPECT_TRUE(*from_text == rec) << text;
  auto from_value = json::from_value<T>(json::to_value(rec));
  ASSERT_TRUE(from_value) << text << ": " << from_value.error().to_string();
  EXPECT_TRUE(*from_value == rec) << text;
}

}  // namespace qel::inference::testing
