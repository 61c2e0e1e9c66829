/*
 * Turns a browser error into the one text callers see: a fixed prefix chosen by its code, followed
 * by the detail given where the error arose.
 */
#include "qel/browser/error.hpp"

namespace qel::browser {

std::string BrowserError::to_string() const {
  switch (code) {
    case BrowserErrorCode::screenshot_failed: return "Screenshot capture failed: " + detail;
    case BrowserErrorCode::accessibility_tree_failed: return "Accessibility tree extraction failed: " + detail;
    case BrowserErrorCode::navigation_failed: return "Navigation failed: " + detail;
    case BrowserErrorCode::input_injection_failed: return "Input injection failed: " + detail;
    case BrowserErrorCode::element_not_found: return "Element not found: " + detail;
    case BrowserErrorCode::platform_internal: return "Platform internal error: " + detail;
    // The one message without the detail: whatever detail a timeout carries is dropped here.
    case BrowserErrorCode::wait_timeout: return "Wait condition timed out";
    case BrowserErrorCode::browser_not_available: return "Browser not available: " + detail;
    case BrowserErrorCode::not_supported: return "Not supported: " + detail;
  }
  // Reached only when code holds none of the values above; the bare detail is returned then.
  return detail;
}

}  // namespace qel::browser
