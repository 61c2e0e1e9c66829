/*
 * Turns a page perception into plain text: warnings about the page state, then the distinct
 * visible texts, then the interactive elements with their ids. Both lists are capped and end with
 * a count of what was left out. listed_in_summary applies the same filter and the same element cap
 * without rendering, so its flags match the elements that get a line in the second list; a change
 * to either loop has to be made in both.
 */
#include "qel/browser/summary.hpp"

#include <set>
#include <string_view>
#include <vector>

#include "qel/base/text.hpp"

namespace qel::browser {

namespace {

constexpr size_t kMaxListed = 50;
// The Visible Text section keeps at most this many lines and bytes: a page of
// tens of thousands of texts would otherwise make a summary of megabytes.
constexpr size_t kMaxTextLines = 200;
constexpr size_t kMaxTextBytes = 16 * 1024;

bool listed(const PerceivedElement& e) {
  return e.role.group() == 0 && e.enabled && e.bounds.width > 0 && e.bounds.height > 0;
}

// The name in quotation marks after a blank; names of 41 bytes or more are
// cut to at most 37 bytes and end in "...".
std::string name_part(const PerceivedElement& e) {
  if (!e.name) return {};
  const std::string& n = *e.name;
  if (n.size() < 41) return " \"" + n + "\"";
  return " \"" + std::string(text::truncate_to_boundary(n, 37)) + "...\"";
}

}  // namespace

std::string render_perception_text(const PagePerception& p) {
  std::string out;
  const auto& s = p.page_state;
  if (s.has_modal) out += "\u26a0 Modal dialog present\n";
  if (s.has_cookie_banner) out += "\u26a0 Cookie banner present\n";
  if (s.is_loading) out += "\u23f3 Page loading...\n";

  out += "\n## Visible Text\n";
  std::set<std::string_view> seen;
  size_t lines = 0, text_bytes = 0, left_lines = 0, left_bytes = 0;
  std::string line;
  for (const auto& e : p.elements) {
    if (!e.name) continue;
    const std::string_view t = text::trim(*e.name);
    // Repeats and texts under two bytes are dropped without counting as left out. Only the trimmed
    // text is compared, so a name met again under another role is a repeat too.
    if (t.size() < 2 || !seen.insert(t).second) continue;
    line = "  (" + e.role.as_str() + ") ";
    if (t.size() >= 81) {
      line += text::truncate_to_boundary(t, 77);
      line += "...";
    } else {
      line += t;
    }
    line += '\n';
    // After the first line left out, left_lines keeps this branch closed, so a later short line
    // that would still fit is left out too and the shown texts stay an unbroken run.
    if (left_lines == 0 && lines < kMaxTextLines && text_bytes + line.size() <= kMaxTextBytes) {
      out += line;
      ++lines;
      text_bytes += line.size();
    } else {
      ++left_lines;
      left_bytes += line.size();
    }
  }
  if (left_lines > 0) {
    out += "  ... and " + std::to_string(left_lines) + " more texts left out (" + std::to_string(left_bytes) +
           " bytes)\n";
  }

  out += "\n## Interactive Elements\n";
  size_t count = 0;
  for (const auto& e : p.elements) {
    if (!listed(e)) continue;
    // Counting goes on past the cap for the closing line: 53 listed elements give 50 lines and "3
    // more".
    if (++count > kMaxListed) continue;
    std::vector<std::string_view> flags;
    if (e.focused) flags.push_back("focused");
    if (e.checked.value_or(false)) flags.push_back("checked");
    if (e.expanded.value_or(false)) flags.push_back("expanded");
    out += "[" + e.id + "] " + e.role.as_str() + name_part(e);
    for (size_t i = 0; i < flags.size(); ++i) {
      out += ' ';
      out += flags[i];
    }
    out += '\n';
  }
  if (count > kMaxListed) out += "  ... and " + std::to_string(count - kMaxListed) + " more interactive elements\n";
  return out;
}

std::vector<bool> listed_in_summary(const PagePerception& p) {
  std::vector<bool> out;
  out.reserve(p.elements.size());
  size_t count = 0;
  // The short circuit raises count for listed elements only, so the 51st listed one is the first
  // to get false because of the cap.
  for (const auto& e : p.elements) out.push_back(listed(e) && ++count <= kMaxListed);
  return out;
}

}  // namespace qel::browser
