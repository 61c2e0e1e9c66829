#pragma once
// A DevTools connection over a pair of pipes whose other ends the test
// holds, so that the test plays the browser: it reads the commands the
// connection writes and writes the replies and events it should read.
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "cdp/cbor.hpp"
#include "cdp/connection.hpp"
#include "qel/base/json.hpp"

namespace qel::browser::testing {

struct PipedConnection {
  std::shared_ptr<cdp::Connection> conn;
  int from_conn = -1;  // what the connection writes
  int to_conn = -1;    // what it reads

  PipedConnection() {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    auto io = rt::io_executor();
    if (!io) return;
    conn = cdp::Connection::start(rt::PipeStream(*io, out[1]), rt::PipeStream(*io, in[0]));
    from_conn = out[0];
    to_conn = in[1];
  }
  ~PipedConnection() {
    if (conn) conn->close();
    for (int fd : {from_conn, to_conn}) {
      if (fd >= 0) ::close(fd);
    }
  }
  PipedConnection(const PipedConnection&) = delete;
  PipedConnection& operator=(const PipedConnection&) = delete;

  // The next message the connection wrote; none once its end is closed.
  std::optional<json::Value> read_message() {
    std::string buffer;
    char c;
    for (;;) {
      auto size = cdp::cbor_message_size(buffer);
      if (size && *size > 0 && buffer.size() >= *size) break;
      if (::read(from_conn, &c, 1) != 1) return std::nullopt;
      buffer.push_back(c);
    }
    auto message = cdp::parse_cbor_message(buffer);
    if (!message) return json::Value();
    return std::move(*message);
  }

  // Writes a reply or an event for the connection to read; false if the
  // pipe took less than the whole message.
  bool write_message(json::Object message) {
    std::string out;
    cdp::append_cbor_message(out, json::Value(std::move(message)));
    return ::write(to_conn, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  }
};

}  // namespace qel::browser::testing
