#pragma once
// qel::http — the process's HTTP client, on libcurl.
//
// One shared client (Client::shared) drives every transfer from one thread of
// its own through a curl multi handle, so connections (HTTP/1.1 keep-alive and
// HTTP/2 streams) are reused across requests of all callers. Requests to one
// host run at once, each on a connection of its own over HTTP/1.1 (up to
// ClientSettings::max_host_connections), as streams of one connection over
// HTTP/2; a request never waits for another one's reply to learn which.
// Coroutines of the shared runtime wait for a response without blocking a
// thread:
//
//   auto resp = co_await http::Client::shared().send(std::move(req));
//   if (!resp) ...;                        // connect, TLS, limits, cancellation
//   resp->head().status;                   // the final response's head
//   while (auto chunk = co_await resp->next()) {   // expected<optional<string>>
//     if (!*chunk) break;                  // end of body
//     ...
//   }
//
// Bodies arrive chunk by chunk as the network delivers them. A reader that
// falls behind pauses its transfer once `Request::buffer_bytes` wait unread, so
// memory stays flat however large the body. Dropping a Response (or calling
// cancel) ends its transfer; a coroutine cancelled while it waits in send or
// next ends its transfer too.
//
// Proxies come from the environment as curl reads them (http_proxy,
// https_proxy, no_proxy, all_proxy). TLS goes through OpenSSL with the system's
// trust store unless the request names a CA file. curl's automatic
// "Expect: 100-continue" is always suppressed, so the bytes sent are exactly
// the request's.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/rt_sync.hpp"

namespace qel::http {

enum class ErrorCode {
  invalid_request,  // the request cannot be sent as given (bad URL, bad option)
  connect,          // name resolution or connection failed
  tls,              // TLS handshake or certificate verification failed
  timeout,          // a connect, total or idle time limit passed
  head_too_large,   // the response head exceeded Request::max_head_bytes
  body_too_large,   // the response body exceeded Request::max_body_bytes
  cancelled,        // the transfer was cancelled by its caller
  redirect,         // a redirect the request does not allow (another origin)
  transport,        // any other failure while sending or receiving
};

struct Error {
  ErrorCode code;
  std::string message;  // shown to users; names the URL where it helps

  const std::string& to_string() const noexcept { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The value of the first header of that name (compared without ASCII case), or null.
const std::string* find_header(const Headers& headers, std::string_view name) noexcept;

// One part of a multipart/form-data body: inline data or a file's content.
struct Part {
  std::string name;
  std::string data;                         // used when file_path is empty
  std::string file_path;                    // streamed from disk when set
  std::optional<std::string> filename;      // the part's filename attribute
  std::optional<std::string> content_type;  // the part's Content-Type
};

enum class Version {
  automatic,       // HTTP/2 over TLS when the server offers it, HTTP/1.1 otherwise
  http1_1,         // HTTP/1.1 only
  http2_prior,     // HTTP/2 without upgrade, also over cleartext (h2c)
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;           // sent as is when not empty (no multipart)
  std::vector<Part> multipart;  // not empty: a multipart/form-data body
  Version version = Version::automatic;
  bool follow_redirects = true;
  // When false, a redirect to another origin (scheme, host or port) is not
  // followed: the transfer ends with ErrorCode::redirect naming the status and
  // the target's origin, so headers meant for this origin (API keys) stay here.
  bool cross_origin_redirects = true;
  bool decompress = false;  // ask for and undo gzip/deflate/br encodings
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{0};  // 0: no limit
  // Slower than low_speed_bytes a second for this long ends it (1 byte: no
  // byte at all for this long); 0: no limit.
  std::chrono::seconds idle_timeout{0};
  long low_speed_bytes = 1;
  // The settings behind the connect and low-speed limits, named at the end
  // of the error of a transfer that one of them ended ("...: Timeout was
  // reached (QEL_HTTP_CONNECT_TIMEOUT_MS)"); empty: nothing named.
  std::string connect_timeout_setting;
  std::string idle_timeout_setting;
  std::size_t max_head_bytes = 64 * 1024;      // per response head (status line and headers)
  std::uint64_t max_body_bytes = 0;            // 0: no limit
  std::size_t buffer_bytes = 4 * 1024 * 1024;  // unread body bytes before the transfer pauses
  std::string ca_file;                         // empty: the system's trust store
};

struct Head {
  long status = 0;
  Headers headers;          // the final response's, in arrival order
  std::string effective_url;  // after redirects
  int http_version = 0;     // 11 for HTTP/1.1, 20 for HTTP/2, 10, 30
};

namespace detail {
struct Transfer;
class Engine;
}  // namespace detail

// A response whose body is still arriving. Move-only; dropping it ends the
// transfer when the body has not been read to its end.
class Response {
 public:
  Response() = default;
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  const Head& head() const noexcept { return head_; }

  // The next piece of the body; nullopt at its end; an error when the transfer
  // failed after the head (connection lost, body limit, idle timeout).
  rt::awaitable<std::expected<std::optional<std::string>, Error>> next();
  // The rest of the body as one text.
  rt::awaitable<std::expected<std::string, Error>> text();
  // Ends the transfer now; later next() answers cancelled.
  void cancel() noexcept;

 private:
  friend class Client;
  Response(Head head, std::shared_ptr<detail::Transfer> t) : head_(std::move(head)), t_(std::move(t)) {}
  Head head_;
  std::shared_ptr<detail::Transfer> t_;
};

struct FullResponse {
  Head head;
  std::string body;
};

// Limits of a client. max_host_connections: how many connections to one host
// may be open at once; requests beyond it wait for one to free. 0: no limit.
struct ClientSettings {
  long max_host_connections = 256;
  // The defaults, with QEL_HTTP_MAX_HOST_CONNECTIONS (a whole number) read from
  // the environment when set.
  static ClientSettings from_env();
};

// A client works in a process forked from the one that built it: its first
// request there starts a thread of the child's own, so objects that keep a
// reference to a client made before the fork need not replace it.
class Client {
 public:
  Client() : Client(ClientSettings{}) {}
  explicit Client(ClientSettings settings);
  ~Client();  // ends every transfer still running and joins the client's thread
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The process-wide client, built on first use (with ClientSettings::from_env)
  // and never destroyed.
  static Client& shared();

  // Sends the request and resumes when the final response's head has arrived.
  rt::awaitable<std::expected<Response, Error>> send(Request req);
  // send, then the whole body.
  rt::awaitable<std::expected<FullResponse, Error>> fetch(Request req);

 private:
  struct Slot;
  detail::Engine& engine();  // this process's engine, made on first use after a fork
  ClientSettings settings_;
  std::atomic<Slot*> slot_;
};

// True when the linked libcurl can speak HTTP/2.
bool http2_supported() noexcept;

// "scheme://host:port" of an absolute URL, lower case, with the scheme's
// default port filled in; nullopt when it is not an absolute URL.
std::optional<std::string> origin_of(const std::string& url);
// A Location value resolved against the URL it came from; nullopt when it
// cannot be resolved.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);
// The URL as errors and logs may show it, read by curl's parser as a transfer
// reads it (http:// guessed when there is no scheme): scheme, host, port and path
// kept; the whole userinfo (a token is often given as the user name), the query
// and the fragment (download signatures, tokens) replaced by "[REDACTED]"
// ("http://[REDACTED]@h:1/p?[REDACTED]"). An "@" after the authority may end a
// userinfo that a "/", "?" or "#" in its password cut short: everything up to the
// last "@" is replaced ("http://user:4711/pw@h/p" shows "http://[REDACTED]@h/p"),
// and one in the query or fragment leaves only the scheme ("http://[REDACTED]").
// Text curl refuses shows only a scheme it starts with ("http://[REDACTED]"),
// else "[REDACTED]"; "" stays "".
std::string redact_url(std::string_view url);
// `s` with every byte percent-encoded but the unreserved characters (letters,
// digits, "-", ".", "_", "~") and those in `keep` (a path's "/", say).
std::string percent_encode(std::string_view s, std::string_view keep = {});

// A reply body as UTF-8 text, decoded from the charset its Content-Type names
// (UTF-8 when none; ISO-8859-1, US-ASCII and windows-1252 are converted);
// bytes invalid in the charset become U+FFFD.
std::string decode_text(const Headers& headers, std::string body);

}  // namespace qel::http
