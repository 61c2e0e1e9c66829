#include "qel/base/env.hpp"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qel/base/json.hpp"
#include "qel/base/log.hpp"
#include "qel/base/text.hpp"

namespace qel::env {

namespace {

// Per variable, the last few distinct values reported, newest first: a value
// read again and again is reported once, and so are a few values that a
// process switches between; what is kept is bounded by the settings there are
// times kKeptPerVariable (a variable set to ever new values keeps only the
// latest ones). Its mutex is a leaf, held only for a lookup and an
// assignment, and taken around fork() so that a child finds it free.
constexpr std::size_t kKeptPerVariable = 4;

struct Reported {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>, std::less<>> last;  // guarded by mu
};

void lock_for_fork();
void unlock_after_fork();

// Leaked on purpose: settings may be read while static objects are destroyed.
Reported& reported() {
  static Reported* r = [] {
    auto* made = new Reported;
    ::pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    return made;
  }();
  return *r;
}

void lock_for_fork() { reported().mu.lock(); }
void unlock_after_fork() { reported().mu.unlock(); }

// True when this unusable value is not among the ones last reported for this
// variable (and it becomes the newest of them).
bool first_report(std::string_view name, std::string_view value) {
  Reported& r = reported();
  std::lock_guard lock(r.mu);
  auto it = r.last.find(name);
  if (it == r.last.end()) it = r.last.emplace(std::string(name), std::vector<std::string>{}).first;
  std::vector<std::string>& kept = it->second;
  for (const std::string& seen : kept) {
    if (seen == value) return false;
  }
  if (kept.size() == kKeptPerVariable) kept.pop_back();
  kept.emplace(kept.begin(), value);
  return true;
}

}  // namespace

std::optional<std::uint64_t> parse_number(std::string_view text, NumberRule rule) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  bool past_cap = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Past the cap stays past it, whatever digits follow.
    if (past_cap || digit > rule.cap || v > (rule.cap - digit) / 10) {
      past_cap = true;
      continue;
    }
    v = v * 10 + digit;
  }
  if (past_cap) return rule.cap;
  if (v < rule.least) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> number(const char* name, NumberRule rule) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  const std::string_view value(raw);
  if (auto v = parse_number(value, rule)) return v;
  if (first_report(name, value)) {
    QEL_WARN("qel_base::env",
             std::string(name) + "=" + json::quote(text::to_utf8_lossy(value)) +
                 " is not a number this setting can use (ASCII digits only, at least " + std::to_string(rule.least) +
                 "): the default applies",
             {"variable", name}, {"value", text::to_utf8_lossy(value)});
  }
  return std::nullopt;
}

}  // namespace qel::env
