// Differential fuzz target: the URL as errors and logs show it
// (http::redact_url) against libcurl's own URL parser, read as a transfer
// reads it. For any text curl accepts, what it reads as the password (or a
// lone user name, often a token), the query and the fragment never show: the
// text shown reads back, under the same parser, as the same scheme, host,
// port and path with each secret part replaced by the mark; and the secret's
// bytes appear nowhere else in it. An "@" in what curl reads as the path, the
// query or the fragment may end a userinfo a "/", "?" or "#" in the password
// cut short: then nothing before the last "@" but the scheme shows; after an
// "@" of the path the text shows as the URL "<scheme>://" + what follows it,
// with the mark for its user (if any), after one of the query or fragment only
// "<scheme>://[REDACTED]". Text curl refuses shows at most the scheme it
// starts with.
//
//   url_redact_fuzz -max_total_time=180 qel-base/fuzz/corpus/url_redact_fuzz
#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "qel/base/http.hpp"

namespace {

constexpr std::string_view kMark = "[REDACTED]";

[[noreturn]] void finding(const char* what, std::string_view input, std::string_view shown) {
  std::fprintf(stderr, "url_redact_fuzz: %s\n  input: %.*s\n  shown: %.*s\n", what,
               static_cast<int>(std::min<size_t>(input.size(), 400)), input.data(),
               static_cast<int>(std::min<size_t>(shown.size(), 400)), shown.data());
  std::abort();
}

struct Parts {
  std::optional<std::string> scheme, user, password, options, host, port, path, query, fragment, zoneid;
};

std::optional<std::string> get(CURLU* h, CURLUPart what, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, what, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// The text as libcurl reads a transfer's URL (the flags of CURLOPT_URL).
std::optional<Parts> parse(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;  // a C string ends there
  CURLU* h = curl_url();
  if (!h) std::abort();
  std::optional<Parts> p;
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    p.emplace();
    p->scheme = get(h, CURLUPART_SCHEME);
    p->user = get(h, CURLUPART_USER);
    p->password = get(h, CURLUPART_PASSWORD);
    p->options = get(h, CURLUPART_OPTIONS);
    p->host = get(h, CURLUPART_HOST, CURLU_URLDECODE);  // curl writes a host decoded
    if (p->host) {
      // and reads a decoded number as an IPv4 address ("%39" writes "9", read as "0.0.0.9").
      CURLU* again = curl_url();
      if (!again) std::abort();
      if (curl_url_set(again, CURLUPART_URL, ("http://" + *p->host + "/").c_str(), 0) == CURLUE_OK) {
        if (auto h2 = get(again, CURLUPART_HOST, CURLU_URLDECODE)) p->host = h2;
      }
      curl_url_cleanup(again);
    }
    p->port = get(h, CURLUPART_PORT);
    p->path = get(h, CURLUPART_PATH);
    p->query = get(h, CURLUPART_QUERY);
    p->fragment = get(h, CURLUPART_FRAGMENT);
    p->zoneid = get(h, CURLUPART_ZONEID);
  }
  curl_url_cleanup(h);
  return p;
}

// The URL as curl writes it with the password (the whole userinfo when
// `user_too`), the login options, the query and the fragment taken out.
std::string without_secrets(const std::string& text, bool user_too) {
  CURLU* h = curl_url();
  if (!h) std::abort();
  std::string out;
  char* url = nullptr;
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      (!user_too || curl_url_set(h, CURLUPART_USER, nullptr, 0) == CURLUE_OK) &&
      curl_url_set(h, CURLUPART_PASSWORD, user_too ? nullptr : "", 0) == CURLUE_OK &&  // "user:@"
      curl_url_set(h, CURLUPART_OPTIONS, nullptr, 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_QUERY, nullptr, 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_FRAGMENT, nullptr, 0) == CURLUE_OK && curl_url_get(h, CURLUPART_URL, &url, 0) == CURLUE_OK &&
      url) {
    out = url;
    curl_free(url);
  }
  curl_url_cleanup(h);
  return out;
}

bool holds_at_sign(const std::optional<std::string>& part) { return part && part->find('@') != std::string::npos; }

// The text has an "@" past what curl reads as the authority.
void check_cut_userinfo(const std::string& input, const std::string& shown, const Parts& in) {
  const std::string only_scheme = *in.scheme + "://" + std::string(kMark);
  if (holds_at_sign(in.query) || holds_at_sign(in.fragment)) {
    if (shown != only_scheme) finding("text before an \"@\" of the query or fragment shown", input, shown);
    return;
  }
  const std::string rest = *in.scheme + "://" + input.substr(input.rfind('@') + 1);
  const auto after = parse(rest);
  if (!after) {
    if (shown != only_scheme) finding("text before the last \"@\" shown", input, shown);
    return;
  }
  const auto out = parse(shown);
  if (!out) {
    if (parse(without_secrets(rest, true))) finding("what is shown does not read as a URL", input, shown);
    return;
  }
  if (out->scheme != after->scheme || out->host != after->host || out->port != after->port ||
      out->path != after->path || out->zoneid != after->zoneid) {
    finding("scheme, host, port or path not those after the last \"@\"", input, shown);
  }
  // (curl writes no userinfo for a file: URL)
  if ((out->user && out->user != kMark) || out->password || out->options) finding("userinfo not the mark", input, shown);
  if (out->query && !out->query->empty() && !(out->query == kMark && after->query && !after->query->empty())) {
    finding("query shown", input, shown);
  }
  if (out->fragment && !(out->fragment == kMark && after->fragment)) finding("fragment shown", input, shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string shown = qel::http::redact_url(input);
  const auto in = parse(input);
  if (!in) {
    // Refused: nothing but the mark, after the scheme the text starts with.
    if (input.empty()) {
      if (!shown.empty()) finding("empty text shown as something", input, shown);
      return 0;
    }
    if (shown == kMark) return 0;
    const size_t sep = shown.find("://");
    if (sep == std::string::npos || shown.substr(sep + 3) != kMark || input.size() < sep + 3 ||
        input.compare(sep, 3, "://") != 0) {
      finding("refused text shown beyond its scheme", input, shown);
    }
    for (size_t i = 0; i < sep; ++i) {
      const char c = input[i];
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      if (shown[i] != lower || !((lower >= 'a' && lower <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                                           c == '-' || c == '.')))) {
        finding("refused text shown with more than a scheme", input, shown);
      }
    }
    return 0;
  }
  if (holds_at_sign(in->path) || holds_at_sign(in->query) || holds_at_sign(in->fragment)) {
    check_cut_userinfo(input, shown, *in);
    return 0;
  }
  // No byte of the secret elsewhere: unless the URL with its secret parts
  // taken out (what may show in any case) holds the same bytes, the text
  // shown, marks aside, holds none of them.
  // Both parts of the userinfo are secret: a token is often the user name.
  const std::string reference = without_secrets(input, true);
  for (const auto& secret : {in->user, in->password}) {
    if (!secret || secret->empty()) continue;
    std::string marks_aside = shown;
    for (size_t at; (at = marks_aside.find(kMark)) != std::string::npos;) marks_aside.replace(at, kMark.size(), "\x01");
    if (marks_aside.find(*secret) != std::string::npos && reference.find(*secret) == std::string::npos) {
      finding("the secret shows", input, shown);
    }
  }
  const auto out = parse(shown);
  if (!out) {
    // curl writes some hosts it then refuses to read (a control character
    // decoded from "%7f"): only when it does so without the secrets too.
    if (parse(reference)) finding("what is shown does not read as a URL", input, shown);
    return 0;
  }
  if (out->scheme != in->scheme || out->host != in->host || out->port != in->port || out->path != in->path ||
      out->zoneid != in->zoneid) {
    finding("scheme, host, port or path changed", input, shown);
  }
  if (in->user || in->password) {
    if (out->user != kMark || out->password) finding("userinfo not replaced by the mark", input, shown);
  } else if (out->user || out->password) {
    finding("userinfo added", input, shown);
  }
  if (out->options) finding("login options shown", input, shown);
  // The query and the fragment show as the mark, or not at all (curl writes
  // no query for a file: URL).
  if (out->query && !out->query->empty() && !(out->query == kMark && in->query && !in->query->empty())) {
    finding("query shown", input, shown);
  }
  if (out->fragment && !(out->fragment == kMark && in->fragment)) finding("fragment shown", input, shown);
  return 0;
}
