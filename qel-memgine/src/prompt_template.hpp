#pragma once
// Filling the fixed prompt texts of the model calls.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qel::memgine::detail {

// Replaces each "{name}" of the template with its value, in one pass over the
// template (a value that itself holds "{name}" is left as it is). Braces that
// name no given placeholder, like those of a JSON example, stay.
inline std::string fill_template(std::string_view tpl,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(tpl.size() + 256);
  std::size_t i = 0;
  while (i < tpl.size()) {
    bool replaced = false;
    if (tpl[i] == '{') {
      for (const auto& [name, value] : values) {
        const std::size_t n = name.size();
        if (tpl.size() - i >= n + 2 && tpl.compare(i + 1, n, name) == 0 && tpl[i + 1 + n] == '}') {
          out += value;
          i += n + 2;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += tpl[i++];
  }
  return out;
}

}  // namespace qel::memgine::detail
