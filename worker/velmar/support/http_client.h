// The worker's one HTTP client: plain blocking calls on cpp-httplib, http and
// https alike. Each call opens its own connection, so any thread may call.
// Time-outs bound the connect and each gap between reads, never the whole
// exchange, so a long download that keeps moving is never cut off.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RequestOptions {
  Headers headers;                      // sent as given, after the client's own
  double connect_timeout_seconds = 10;  // to open the connection (and finish TLS)
  double read_timeout_seconds = 30;     // longest silence while waiting for bytes
};

struct Response {
  int status = 0;    // always a success status (2xx): others raise
  std::string body;  // empty for the streamed calls
};

enum class ErrorKind {
  invalid_url,  // not an http or https address with a host
  connection,   // could not connect (refused, unknown host, TLS failure)
  timeout,      // connect or read time-out
  read,         // the connection broke before the reply was complete
  status,       // the server answered with a status outside 2xx
};

// The one error of this module. what() is the message shown to people:
// "connection refused", "timed out after 15 s", "HTTP 500: model not found".
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, int status = 0, std::string body = {});
  ErrorKind kind() const { return kind_; }
  int status() const { return status_; }            // set for ErrorKind::status
  const std::string& body() const { return body_; }  // the error reply's body

 private:
  ErrorKind kind_;
  int status_;
  std::string body_;
};

// Pieces of an address. `target` is the path with its query ("/" when none).
struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6
  int port = 0;        // the scheme's default when the address names none
  std::string target;
};
// Throws Error(invalid_url).
Url parse_url(std::string_view url);
// scheme://host:port of the address followed by `path`; its own path and
// query are dropped.
std::string with_path(std::string_view url, std::string_view path);

// Requests whose whole reply is read into memory. Redirects are followed for
// GET only. JSON bodies go as given, byte for byte.
Response get(std::string_view url, const RequestOptions& options = {});
Response post_json(std::string_view url, std::string_view json_body,
                   const RequestOptions& options = {});
Response delete_json(std::string_view url, std::string_view json_body,
                     const RequestOptions& options = {});

struct StreamResult {
  int status = 0;
  bool stopped = false;  // the callback asked to stop before the end
};

// POSTs a JSON body and hands the reply to `on_line` one line at a time
// (without its line end; blank lines skipped; a last line without "\n" is
// still delivered). Lines are whole however the bytes arrive. Returning false
// from `on_line` closes the connection and is not an error.
using LineHandler = std::function<bool(std::string_view line)>;
StreamResult post_json_lines(std::string_view url, std::string_view json_body,
                             const LineHandler& on_line, const RequestOptions& options = {});

// GETs a body (following redirects) into `sink` piece by piece. `on_progress`
// gets the bytes received so far and the announced length, when there is one.
// Returning false from `sink` stops the download and is not an error.
using ChunkSink = std::function<bool(std::string_view chunk)>;
using ProgressHandler = std::function<void(uint64_t received, std::optional<uint64_t> total)>;
StreamResult download(std::string_view url, const ChunkSink& sink,
                      const RequestOptions& options = {},
                      const ProgressHandler& on_progress = {});

// "15 s", "2.5 s": seconds as the error messages write them.
std::string seconds_text(double seconds);

}  // namespace velmar::http
