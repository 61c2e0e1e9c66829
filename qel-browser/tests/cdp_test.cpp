// The DevTools connection's message handling, without a browser.
#include <gtest/gtest.h>

#include "cdp/connection.hpp"
#include "qel/browser/backend.hpp"
#include "qel/browser/error.hpp"

namespace qel::browser {
namespace {

TEST(CdpText, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"a":"x\ud800y"})", R"({"a":"x\uFFFDy"})"},                  // lone high
      {R"({"a":"x\udc00y"})", R"({"a":"x\uFFFDy"})"},                  // lone low
      {R"({"a":"\ud83d\ude00"})", R"({"a":"\ud83d\ude00"})"},          // a proper pair stays
      {R"({"a":"\ud83d\ud83d\ude00"})", R"({"a":"\uFFFD\ud83d\ude00"})"},  // high, then a pair
      {R"({"a":"\ud800"})", R"({"a":"\uFFFD"})"},                      // at the end of the string
      {R"({"a":"\\ud800"})", R"({"a":"\\ud800"})"},                    // an escaped backslash, no escape
      {R"({"\ud800":1})", R"({"\uFFFD":1})"},                          // in a key
      {R"({"a":"\u00e9"})", R"({"a":"\u00e9"})"},                      // ordinary escapes untouched
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    cdp::replace_lone_surrogates(s);
    EXPECT_EQ(s, c.out) << c.in;
    EXPECT_TRUE(json::parse(s)) << s;
  }
}

TEST(BrowserErrorText, EveryKindHasItsDisplayText) {
  struct Case {
    BrowserError e;
    const char* text;
  } cases[] = {
      {BrowserError::screenshot_failed("x"), "Screenshot capture failed: x"},
      {BrowserError::accessibility_tree_failed("x"), "Accessibility tree extraction failed: x"},
      {BrowserError::navigation_failed("x"), "Navigation failed: x"},
      {BrowserError::input_injection_failed("x"), "Input injection failed: x"},
      {BrowserError::element_not_found("x"), "Element not found: x"},
      {BrowserError::platform_internal("x"), "Platform internal error: x"},
      {BrowserError{BrowserErrorCode::wait_timeout, ""}, "Wait condition timed out"},
      {BrowserError::page_closed(), "Browser not available: Page closed"},
      {BrowserError{BrowserErrorCode::not_supported, "x"}, "Not supported: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(UrlOrigin, SchemeHostAndPortAsWritten) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://host:8080/a/b?q", "http://host:8080"},
      {"http://host:8080", "http://host:8080"},
      {"https://Host/", "https://Host"},
      {"http://user@host?x/y", "http://user@host?x"},
      {"about:blank", std::nullopt},
      {"host/path", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(WaitConditionText, ParsesExactForms) {
  using W = WaitCondition;
  EXPECT_EQ(W::parse("url_changed"), W{W::UrlChanged{}});
  EXPECT_EQ(W::parse("page_loaded"), W{W::PageLoaded{}});
  EXPECT_EQ(W::parse("element_with_name:Sign in"), W{W::ElementWithName{"Sign in"}});
  EXPECT_EQ(W::parse("element_with_name:"), W{W::ElementWithName{""}});
  EXPECT_EQ(W::parse("a11y_contains_text:a:b"), W{W::A11yContainsText{"a:b"}});
  for (const char* bad : {"URL_CHANGED", " url_changed", "page_loaded ", "element_with_name", "other"}) {
    EXPECT_FALSE(W::parse(bad)) << bad;
  }
}

TEST(KeyModifiers, MaskBits) {
  EXPECT_EQ(modifier_mask({}), 0);
  EXPECT_EQ(modifier_mask({KeyModifier::Shift, KeyModifier::Ctrl}), 10);
  EXPECT_EQ(modifier_mask({KeyModifier::Alt, KeyModifier::Alt, KeyModifier::Meta}), 5);
}

}  // namespace
}  // namespace qel::browser
