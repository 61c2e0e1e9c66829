#include "backend/layout_snapshot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace qel::browser {

namespace {

// The computed styles asked for, in this order (their values come back by
// position).
enum Style : std::size_t {
  kDisplay,
  kTransform,
  kTranslate,
  kRotate,
  kScale,
  kZoom,
  kOffsetPath,
  kOverflowX,
  kOverflowY,
  kContentVisibility,
  kColumnCount,
  kColumnWidth,
  kWritingMode,
  kPaddingTop,
  kPaddingRight,
  kPaddingBottom,
  kPaddingLeft,
  kBorderTop,
  kBorderRight,
  kBorderBottom,
  kBorderLeft,
  kStyleCount,
};

constexpr std::array<const char*, kStyleCount> kStyleNames = {
    "display",          "transform",        "translate",         "rotate",           "scale",
    "zoom",             "offset-path",      "overflow-x",        "overflow-y",       "content-visibility",
    "column-count",     "column-width",     "writing-mode",      "padding-top",      "padding-right",
    "padding-bottom",   "padding-left",     "border-top-width",  "border-right-width", "border-bottom-width",
    "border-left-width",
};

// Whole 1/64 pixels (the layout unit), small enough that a float holds every
// one of them exactly: the box model's quad is made of floats, so only such
// values come out of it unchanged.
bool exact_layout_value(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 131072.0) return false;
  double units = v * 64.0;
  return units == std::floor(units);
}

// "12.5px" as 12.5; nullopt for anything else or a value that is not exact.
std::optional<double> pixels(std::string_view text) {
  if (text.size() < 3 || !text.ends_with("px")) return std::nullopt;
  std::string number(text.substr(0, text.size() - 2));
  char* end = nullptr;
  double v = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || !exact_layout_value(v)) return std::nullopt;
  return v;
}

// HTML elements of an HTML document have upper-case names; SVG and MathML
// elements, pseudo-elements and XHTML keep lower case and are left out.
bool html_element_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Elements whose box model is not their plain CSS box: form controls and
// replaced content with boxes of their own, the fieldset (its legend sits in
// the border), the root and body (their overflow belongs to the viewport),
// line breaks (laid out as text).
bool special_element(std::string_view name) {
  static constexpr std::array<std::string_view, 19> kSpecial = {
      "HTML",  "BODY",   "INPUT", "SELECT", "TEXTAREA", "FIELDSET", "LEGEND", "IFRAME", "FRAME", "OBJECT",
      "EMBED", "VIDEO",  "AUDIO", "METER",  "PROGRESS", "BR",       "WBR",    "MARQUEE", "FRAMESET",
  };
  for (auto s : kSpecial) {
    if (s == name) return true;
  }
  return false;
}

// Displays whose layout object is a block-level or atomic inline box.
bool box_display(std::string_view d) {
  return d == "block" || d == "inline-block" || d == "list-item" || d == "flex" || d == "inline-flex" ||
         d == "grid" || d == "inline-grid" || d == "flow-root";
}

// Elements that are plain inline boxes when displayed inline (no replaced content).
bool plain_inline_element(std::string_view name) {
  static constexpr std::array<std::string_view, 33> kInline = {
      "A",   "SPAN", "B",    "I",     "EM",  "STRONG", "LABEL", "CODE", "SMALL", "ABBR",   "CITE",
      "Q",   "S",    "U",    "SUB",   "SUP", "TIME",   "MARK",  "KBD",  "SAMP",  "VAR",    "DFN",
      "BDI", "BDO",  "DATA", "DEL",   "INS", "FONT",   "BIG",   "TT",   "STRIKE", "NOBR", "OUTPUT",
  };
  for (auto s : kInline) {
    if (s == name) return true;
  }
  return false;
}

struct Strings {
  const json::Array* table = nullptr;
  std::string_view at(const json::Value& index) const {
    auto i = index.get_i64();
    if (!table || !i || *i < 0 || static_cast<std::size_t>(*i) >= table->size()) return {};
    const std::string* s = (*table)[static_cast<std::size_t>(*i)].get_string();
    return s ? std::string_view(*s) : std::string_view();
  }
};

}  // namespace

// It runs in the page, as the page's own script would: a look that takes
// long (a style sheet of a hundred thousand rules, on a busy machine) would
// hold the page as a looping script does, and be taken for one. It gives up
// after `budget` ms (answering false, which costs only box model commands).
const char* const kFixedPaddingsScript = R"js(((budget) => {
  // Every padding declaration the page's styles and style attributes hold,
  // open shadow roots included: false when one is in percent or computed by
  // a function (calc, var, ...), or when a style sheet cannot be read.
  const end = performance.now() + budget;
  const late = () => performance.now() > end;
  // A declaration of a property whose name holds "padding", whose value
  // (up to the next ';') holds a '%' or a '('. Read in one pass: a regular
  // expression that looks for such a name and then for the value's end
  // scans the rest of the text again from each name, which on a style
  // attribute of a few hundred kilobytes holds the page for seconds.
  const name = /[a-z-]+/gi;
  const risky = {test: (text) => {
    name.lastIndex = 0;
    for (let m; (m = name.exec(text));) {
      if (!/padding/i.test(m[0])) continue;
      let i = name.lastIndex;
      while (/\s/.test(text[i] || '')) ++i;
      if (text[i] !== ':') continue;
      // The first such name of a declaration decides it: a later one's
      // value is a part of this one's.
      const end = text.indexOf(';', i);
      const value = end < 0 ? text.slice(i) : text.slice(i, end);
      if (/[%(]/.test(value)) return true;
      if (end < 0) return false;
      name.lastIndex = end + 1;
    }
    return false;
  }};
  const sheetOk = (sheet) => {
    let rules;
    try { rules = sheet.cssRules; } catch (e) { return false; }
    if (!rules) return false;
    const walk = (list) => {
      for (const rule of list) {
        if (late()) return false;
        if (rule.style && risky.test(rule.style.cssText)) return false;
        if (rule.styleSheet && !sheetOk(rule.styleSheet)) return false;
        if (rule.cssRules && !walk(rule.cssRules)) return false;
      }
      return true;
    };
    return walk(rules);
  };
  const scopeOk = (scope) => {
    for (const sheet of scope.styleSheets) if (!sheetOk(sheet)) return false;
    for (const sheet of scope.adoptedStyleSheets || []) if (!sheetOk(sheet)) return false;
    for (const el of scope.querySelectorAll('*')) {
      if (late()) return false;
      const inline = el.getAttribute('style');
      if (inline && risky.test(inline)) return false;
      if (el.shadowRoot && !scopeOk(el.shadowRoot)) return false;
    }
    return true;
  };
  return scopeOk(document);
}))js";

json::Value fixed_paddings_params(std::chrono::milliseconds budget) {
  json::Object params;
  const std::string call = "(" + std::to_string(std::max<std::int64_t>(budget.count(), 1)) + ")";
  params.insert_or_assign("expression", json::Value(std::string(kFixedPaddingsScript) + call));
  params.insert_or_assign("returnByValue", json::Value(true));
  params.insert_or_assign("silent", json::Value(true));
  return json::Value(std::move(params));
}

bool fixed_paddings_answer(const json::Value& reply) {
  if (reply.find("exceptionDetails")) return false;
  return reply["result"]["value"].get_bool().value_or(false);
}

std::vector<BackendNodeId> laid_out_text_nodes(const json::Value& reply) {
  std::vector<BackendNodeId> out;
  Strings strings{reply["strings"].get_array()};
  const json::Array* documents = reply["documents"].get_array();
  if (!strings.table || !documents || documents->empty()) return out;
  const json::Value& doc = (*documents)[0];
  const json::Value& nodes = doc["nodes"];
  const json::Array* parents = nodes["parentIndex"].get_array();
  const json::Array* types = nodes["nodeType"].get_array();
  const json::Array* names = nodes["nodeName"].get_array();
  const json::Array* values = nodes["nodeValue"].get_array();
  const json::Array* backend_ids = nodes["backendNodeId"].get_array();
  const json::Array* layout_nodes = doc["layout"]["nodeIndex"].get_array();
  if (!parents || !types || !names || !values || !backend_ids || !layout_nodes) return out;
  const std::size_t n = parents->size();
  if (types->size() != n || names->size() != n || values->size() != n || backend_ids->size() != n) return out;
  std::vector<char> laid_out(n, 0);
  for (const auto& v : *layout_nodes) {
    auto i = v.get_i64();
    if (i && *i >= 0 && static_cast<std::size_t>(*i) < n) laid_out[static_cast<std::size_t>(*i)] = 1;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!laid_out[i] || (*types)[i].get_i64().value_or(0) != 3) continue;
    auto parent = (*parents)[i].get_i64().value_or(-1);
    // The text of a ::marker, ::before or ::after has no node of its own in the tree.
    if (parent >= 0 && static_cast<std::size_t>(parent) < n &&
        strings.at((*names)[static_cast<std::size_t>(parent)]).starts_with("::")) {
      continue;
    }
    const std::string_view text = strings.at((*values)[i]);
    if (text.find_first_not_of(" \t\n\r\f") == std::string_view::npos) continue;
    if (auto id = (*backend_ids)[i].get_i64()) out.push_back(*id);
  }
  return out;
}

json::Value layout_snapshot_params() {
  json::Array styles;
  for (const char* name : kStyleNames) styles.push_back(json::Value(name));
  json::Object params;
  params.insert_or_assign("computedStyles", json::Value(std::move(styles)));
  return json::Value(std::move(params));
}

std::unordered_map<BackendNodeId, Bounds> content_boxes_from_snapshot(const json::Value& reply, bool paddings_fixed) {
  std::unordered_map<BackendNodeId, Bounds> out;
  Strings strings{reply["strings"].get_array()};
  const json::Array* documents = reply["documents"].get_array();
  if (!strings.table || !documents || documents->empty()) return out;
  // The page's own document comes first; nodes of other frames are left to
  // their box model commands.
  const json::Value& doc = (*documents)[0];
  const json::Value& nodes = doc["nodes"];
  const json::Value& layout = doc["layout"];
  const json::Array* parents = nodes["parentIndex"].get_array();
  const json::Array* types = nodes["nodeType"].get_array();
  const json::Array* names = nodes["nodeName"].get_array();
  const json::Array* backend_ids = nodes["backendNodeId"].get_array();
  const json::Array* layout_nodes = layout["nodeIndex"].get_array();
  const json::Array* styles = layout["styles"].get_array();
  const json::Array* bounds = layout["bounds"].get_array();
  if (!parents || !types || !names || !backend_ids || !layout_nodes || !styles || !bounds) return out;
  const std::size_t n = parents->size();
  if (types->size() != n || names->size() != n || backend_ids->size() != n) return out;
  if (styles->size() != layout_nodes->size() || bounds->size() != layout_nodes->size()) return out;

  // The box is asked for in the viewport; the snapshot's boxes are in the
  // document, moved by the scroll offset rounded to the layout unit.
  const double sx = doc["scrollOffsetX"].get_f64().value_or(0.0);
  const double sy = doc["scrollOffsetY"].get_f64().value_or(0.0);
  if (!exact_layout_value(sx) || !exact_layout_value(sy)) return out;

  // The page script cannot look into closed shadow roots, so it cannot vouch
  // for the paddings there.
  if (const json::Array* values = nodes["shadowRootType"]["value"].get_array()) {
    for (const auto& v : *values) {
      if (strings.at(v) == "closed") paddings_fixed = false;
    }
  }

  // One layout entry per node, or none counted (a node with several, as
  // pseudo-elements have, is left out).
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  constexpr std::size_t kMany = static_cast<std::size_t>(-2);
  std::vector<std::size_t> layout_of(n, kNone);
  std::vector<std::size_t> first_layout(n, kNone);
  for (std::size_t l = 0; l < layout_nodes->size(); ++l) {
    auto i = (*layout_nodes)[l].get_i64();
    if (!i || *i < 0 || static_cast<std::size_t>(*i) >= n) continue;
    auto& slot = layout_of[static_cast<std::size_t>(*i)];
    slot = slot == kNone ? l : kMany;
    if (first_layout[static_cast<std::size_t>(*i)] == kNone) first_layout[static_cast<std::size_t>(*i)] = l;
  }
  // A list item's outside marker comes as its own box followed by the
  // anonymous text inside it: the first entry is the marker's box.
  std::vector<char> marker(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if ((*types)[i].get_i64().value_or(0) == 1 && strings.at((*names)[i]) == "::marker" &&
        first_layout[i] != kNone) {
      marker[i] = 1;
      layout_of[i] = first_layout[i];
    }
  }

  auto style = [&](std::size_t l, Style s) -> std::string_view {
    const json::Array* values = (*styles)[l].get_array();
    if (!values || values->size() != kStyleCount) return {};
    return strings.at((*values)[s]);
  };
  // Nothing on the way from the document to this element that moves, scales
  // or splits its box beyond plain offsets.
  auto plain_geometry = [&](std::size_t l) {
    return style(l, kTransform) == "none" && style(l, kTranslate) == "none" && style(l, kRotate) == "none" &&
           style(l, kScale) == "none" && style(l, kZoom) == "1" && style(l, kOffsetPath) == "none" &&
           style(l, kContentVisibility) == "visible" && style(l, kColumnCount) == "auto" &&
           style(l, kColumnWidth) == "auto" && style(l, kWritingMode) == "horizontal-tb";
  };

  // Parents come before their children in the snapshot's order.
  std::vector<char> plain_chain(n, 0);
  std::vector<char> only_text_children(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    auto type = (*types)[i].get_i64().value_or(0);
    auto parent = (*parents)[i].get_i64().value_or(-1);
    const bool has_parent = parent >= 0 && static_cast<std::size_t>(parent) < i;
    if (parent >= 0 && !has_parent) continue;  // not in the expected order: left out
    if (has_parent && type != 3 && type != 8) only_text_children[static_cast<std::size_t>(parent)] = 0;
    const bool parent_plain = has_parent ? plain_chain[static_cast<std::size_t>(parent)] != 0 : parent < 0;
    if (type != 1) {
      plain_chain[i] = parent_plain;
      continue;
    }
    const std::size_t l = layout_of[i];
    plain_chain[i] = parent_plain && l != kNone && l != kMany &&
                     (marker[i] || html_element_name(strings.at((*names)[i]))) && plain_geometry(l);
  }

  // The snapshot works out the styles of one computed style once, with the
  // box of the first element that has it, and hands the same values to every
  // later element sharing it. A padding in percent depends on the box, so a
  // later element's paddings are its own only when the page has none in
  // percent (or another form resolved against the box).
  std::unordered_map<std::string, std::size_t> first_with_styles;
  std::vector<char> own_styles(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t l = layout_of[i];
    if ((*types)[i].get_i64().value_or(0) != 1 || l == kNone || l == kMany) continue;
    const json::Array* values = (*styles)[l].get_array();
    if (!values) continue;
    std::string key;
    for (const auto& v : *values) key += std::to_string(v.get_i64().value_or(-1)) + ",";
    own_styles[i] = first_with_styles.emplace(std::move(key), i).second;
  }

  for (std::size_t i = 0; i < n; ++i) {
    if ((*types)[i].get_i64().value_or(0) != 1 || !plain_chain[i]) continue;
    if (!own_styles[i] && !paddings_fixed) continue;
    const std::size_t l = layout_of[i];
    const std::string_view name = strings.at((*names)[i]);
    if (special_element(name)) continue;
    const std::string_view overflow_x = style(l, kOverflowX), overflow_y = style(l, kOverflowY);
    if ((overflow_x != "visible" && overflow_x != "clip") || (overflow_y != "visible" && overflow_y != "clip")) {
      continue;  // a scroll container: its content box leaves out the scrollbars
    }
    const std::string_view display = style(l, kDisplay);
    // An inside marker is an inline box of its own kind: left out.
    const bool as_box = box_display(display) && (!marker[i] || display == "inline-block" || display == "block");
    const bool as_inline = display == "inline" && plain_inline_element(name) && only_text_children[i];
    if (!as_box && !as_inline) continue;

    std::array<double, 8> edges{};
    bool exact = true;
    for (std::size_t e = 0; e < 8 && exact; ++e) {
      auto v = pixels(style(l, static_cast<Style>(kPaddingTop + e)));
      if (v) edges[e] = *v;
      exact = v.has_value();
    }
    if (!exact) continue;
    const double pt = edges[0], pr = edges[1], pb = edges[2], pl = edges[3];
    const double bt = edges[4], br = edges[5], bb = edges[6], bl = edges[7];

    const json::Array* rect = (*bounds)[l].get_array();
    if (!rect || rect->size() != 4) continue;
    std::array<double, 4> r{};
    for (std::size_t k = 0; k < 4 && exact; ++k) {
      auto v = (*rect)[k].get_f64();
      if (v) r[k] = *v;
      exact = v && exact_layout_value(*v);
    }
    // An empty box may be placed by rules of its own (an inline without
    // lines is put at its first line's start).
    if (!exact || !(r[2] > 0) || !(r[3] > 0)) continue;

    const double x = r[0] - sx + bl + pl;
    const double y = r[1] - sy + bt + pt;
    const double w = std::max(r[2] - bl - br - pl - pr, 0.0);
    const double h = std::max(r[3] - bt - bb - pt - pb, 0.0);
    if (!exact_layout_value(x) || !exact_layout_value(y) || !exact_layout_value(x + w) || !exact_layout_value(y + h)) {
      continue;
    }
    auto id = (*backend_ids)[i].get_i64();
    if (!id) continue;
    out.emplace(*id, Bounds{x, y, w, h});
  }
  return out;
}

}  // namespace qel::browser
