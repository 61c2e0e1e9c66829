#pragma once
// The error of every browser backend operation: a closed set of kinds, each
// with a fixed display text around its detail. Callers show it through
// to_string() only.
#include <string>
#include <utility>

namespace qel::browser {

enum class BrowserErrorCode {
  screenshot_failed,          // "Screenshot capture failed: {}"
  accessibility_tree_failed,  // "Accessibility tree extraction failed: {}"
  navigation_failed,          // "Navigation failed: {}"
  input_injection_failed,     // "Input injection failed: {}"
  element_not_found,          // "Element not found: {}"
  platform_internal,          // "Platform internal error: {}"
  wait_timeout,               // "Wait condition timed out" (never produced by this backend)
  browser_not_available,      // "Browser not available: {}"
  not_supported,              // "Not supported: {}" (never produced by this backend)
};

struct BrowserError {
  BrowserErrorCode code;
  std::string detail;  // fills the braces of the display text

  std::string to_string() const;
  friend bool operator==(const BrowserError&, const BrowserError&) = default;

  static BrowserError screenshot_failed(std::string d) { return {BrowserErrorCode::screenshot_failed, std::move(d)}; }
  static BrowserError accessibility_tree_failed(std::string d) {
    return {BrowserErrorCode::accessibility_tree_failed, std::move(d)};
  }
  static BrowserError navigation_failed(std::string d) { return {BrowserErrorCode::navigation_failed, std::move(d)}; }
  static BrowserError input_injection_failed(std::string d) {
    return {BrowserErrorCode::input_injection_failed, std::move(d)};
  }
  static BrowserError element_not_found(std::string d) { return {BrowserErrorCode::element_not_found, std::move(d)}; }
  static BrowserError platform_internal(std::string d) { return {BrowserErrorCode::platform_internal, std::move(d)}; }
  static BrowserError browser_not_available(std::string d) {
    return {BrowserErrorCode::browser_not_available, std::move(d)};
  }
  // "Browser not available: Page closed": every page operation after close.
  static BrowserError page_closed() { return browser_not_available("Page closed"); }
};

}  // namespace qel::browser
