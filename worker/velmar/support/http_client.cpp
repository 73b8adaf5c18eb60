/*
 * Sends HTTP requests through cpp-httplib and turns failed ones into an Error with a kind and a
 * readable message. Each public request function fills an Exchange for perform, which runs one
 * request, feeds a success body piece by piece to on_chunk and keeps the start of an error body
 * for the message. The pieces are then gathered into a string, cut into lines or passed to a sink.
 * A callback that returns false ends the transfer early, which is reported as stopped and not
 * thrown.
 */
#include "velmar/support/http_client.h"

#include <httplib.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <charconv>
#include <cmath>

#include "velmar/support/json.h"

namespace velmar::http {

namespace {

using Clock = std::chrono::steady_clock;

// Error replies are kept only for their message; a huge one is cut.
constexpr size_t ERROR_BODY_LIMIT = 64 * 1024;
// Counted in bytes, before the "..." is added.
constexpr size_t ERROR_MESSAGE_LIMIT = 300;

bool is_success(int status) { return status >= 200 && status < 300; }

// Changes only A to Z, whatever the locale; other bytes pass through.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// The error reply's own words: the "error" text of a JSON reply, else the
// body itself, shortened.
std::string status_detail(const std::string& body) {
  try {
    // A body that does not parse, perhaps because it was cut at ERROR_BODY_LIMIT, is used as plain
    // text below.
    Value value = json::parse(body);
    if (value.is_table()) {
      const Value* error = value.as_table().find("error");
      // An "error" that is an object or a number is not used; the whole body then serves as the
      // text.
      if (error != nullptr && error->is_string()) return trim(error->as_string());
    }
  } catch (const json::ParseError&) {
  }
  std::string text = trim(body);
  if (text.size() > ERROR_MESSAGE_LIMIT) {
    // Moves back while the byte at the cut continues a UTF-8 character, so none is split: if a
    // two-byte character covers bytes 299 and 300, the cut falls to 299.
    size_t cut = ERROR_MESSAGE_LIMIT;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

Error status_error(int status, std::string body) {
  // Must come before the body is moved into the Error. With an empty body the message is just
  // "HTTP 404".
  std::string detail = status_detail(body);
  std::string message = "HTTP " + std::to_string(status);
  if (!detail.empty()) message += ": " + detail;
  return Error(ErrorKind::status, message, status, std::move(body));
}

std::string host_port(const Url& url) {
  // parse_url stores an IPv6 host without brackets, so they are put back: "::1" with port 8080
  // gives "[::1]:8080".
  bool ipv6 = url.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

void set_timeout(double seconds, const std::function<void(time_t, time_t)>& apply) {
  // Written as a negation so that NaN is caught along with zero and negative values; all become
  // one millisecond.
  if (!(seconds > 0)) seconds = 0.001;
  // Splits into seconds and microseconds: 2.5 becomes 2 and 500000.
  double whole = std::floor(seconds);
  apply(static_cast<time_t>(whole), static_cast<time_t>(std::lround((seconds - whole) * 1e6)));
}

// The library does not say why a connection failed; one plain attempt of
// our own names the reason ("connection refused", an unknown host).
std::string connect_failure(const Url& url, double timeout_seconds) {
  std::string where = host_port(url);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(url.host.c_str(), std::to_string(url.port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return "cannot connect to " + where + ": unknown host";
  }
  int error_number = 0;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Non-blocking, so that connect returns at once and poll can bound the wait. The time-out
    // applies to each address in turn, not to the whole list.
    int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) {
      error_number = errno;
      continue;
    }
    // Clears the failure of the previous address; after the loop the value belongs to the last one
    // tried.
    error_number = 0;
    if (::connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
      error_number = errno;
      if (error_number == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(timeout_seconds * 1000));
        socklen_t length = sizeof error_number;
        // A poll that fails is reported as a time-out as well.
        if (ready <= 0) {
          error_number = ETIMEDOUT;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error_number, &length) != 0) {
          error_number = errno;
        }
      }
    }
    ::close(fd);
    if (error_number == 0) break;
  }
  ::freeaddrinfo(found);
  if (error_number == ECONNREFUSED) return "connection refused by " + where;
  // This attempt succeeded although the library's did not, so there is no reason to name.
  if (error_number == 0) return "cannot connect to " + where;
  return "cannot connect to " + where + ": " + std::strerror(error_number);
}

// One request as perform sees it. The views and the options pointer are borrowed and must outlive
// the call, and options must not be null. Callers initialise the fields by position, so their
// order matters.
struct Exchange {
  std::string_view method;
  std::string_view url;
  std::string_view body;  // sent, with a JSON content type, when has_body
  bool has_body = false;
  bool follow_redirects = false;
  const RequestOptions* options = nullptr;
  // Called with each piece of a success reply; false stops.
  std::function<bool(std::string_view)> on_chunk;
  ProgressHandler on_progress;
};

// What perform returns when it does not throw: a success status, or the status at the moment a
// callback stopped the transfer.
struct Outcome {
  int status = 0;
  bool stopped = false;
};

Outcome perform(const Exchange& exchange) {
  const RequestOptions& options = *exchange.options;
  Url url = parse_url(exchange.url);

  httplib::Client client(url.scheme + "://" + host_port(url));
  set_timeout(options.connect_timeout_seconds,
              [&](time_t s, time_t us) { client.set_connection_timeout(s, us); });
  set_timeout(options.read_timeout_seconds, [&](time_t s, time_t us) {
    client.set_read_timeout(s, us);
    client.set_write_timeout(s, us);
  });
  client.set_follow_location(exchange.follow_redirects);
  // The client is used for a single request, so a kept connection would serve nothing.
  client.set_keep_alive(false);

  httplib::Request request;
  request.method = std::string(exchange.method);
  request.path = url.target;
  for (const auto& [name, value] : options.headers) request.headers.emplace(name, value);
  if (exchange.has_body) {
    request.body = std::string(exchange.body);
    // A Content-Type given by the caller wins over the default.
    if (request.headers.find("Content-Type") == request.headers.end()) {
      request.headers.emplace("Content-Type", "application/json");
    }
  }

  int status = 0;
  bool stopped = false;
  std::string error_body;
  Clock::time_point last_activity = Clock::now();

  // Runs once the headers are in and before any body, so the receiver below already knows whether
  // the pieces belong to a success or an error.
  request.response_handler = [&](const httplib::Response& response) {
    status = response.status;
    last_activity = Clock::now();
    return true;
  };
  request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
    last_activity = Clock::now();
    if (!is_success(status)) {
      // Past the limit the rest of an error body is still received but dropped, so the request can
      // end normally and be reported by its status.
      if (error_body.size() < ERROR_BODY_LIMIT) {
        error_body.append(data, std::min(length, ERROR_BODY_LIMIT - error_body.size()));
      }
      return true;
    }
    if (!exchange.on_chunk(std::string_view(data, length))) {
      // Returning false makes the library report an error of its own; this flag tells a wanted
      // stop from a failure.
      stopped = true;
      return false;
    }
    return true;
  };
  if (exchange.on_progress) {
    request.progress = [&](uint64_t received, uint64_t total) {
      if (is_success(status)) {
        // A total of 0 means the length is not known, which is passed on as no value.
        exchange.on_progress(received, total > 0 ? std::optional<uint64_t>(total) : std::nullopt);
      }
      return true;
    };
  }

  httplib::Result result = client.send(request);
  httplib::Error error = result.error();

  // Must precede the error checks, or a stop asked for by the callback would be thrown as a failed
  // request.
  if (stopped) return {status, true};
  if (error == httplib::Error::Success) {
    if (result) status = result->status;
    // Covers every status outside 200 to 299, including a redirect that was not followed.
    if (!is_success(status)) throw status_error(status, std::move(error_body));
    return {status, false};
  }

  std::string where = host_port(url);
  switch (error) {
    case httplib::Error::Connection:
      // Makes a second connection attempt just for the message, so this can add further waiting
      // before the throw.
      throw Error(ErrorKind::connection, connect_failure(url, options.connect_timeout_seconds));
    case httplib::Error::ConnectionTimeout:
      throw Error(ErrorKind::timeout, "connecting to " + where + " timed out after " +
                                          seconds_text(options.connect_timeout_seconds));
    case httplib::Error::SSLConnection:
      throw Error(ErrorKind::connection, "secure connection to " + where + " failed");
    case httplib::Error::SSLServerVerification:
      throw Error(ErrorKind::connection, "the certificate of " + url.host + " could not be verified");
    case httplib::Error::SSLLoadingCerts:
      throw Error(ErrorKind::connection, "the system's certificates could not be loaded");
    case httplib::Error::Read:
    case httplib::Error::Write: {
      // This library reports a read time-out as a plain read error: a silence
      // as long as the time-out tells them apart.
      double silent = std::chrono::duration<double>(Clock::now() - last_activity).count();
      // The margin allows for timing differences: with a time-out of 30 s, 27 s of silence already
      // counts as one.
      if (silent >= options.read_timeout_seconds * 0.9) {
        throw Error(ErrorKind::timeout,
                    "timed out after " + seconds_text(options.read_timeout_seconds));
      }
      throw Error(ErrorKind::read, "the connection to " + where + " closed before the reply was complete");
    }
    case httplib::Error::ExceedRedirectCount:
      throw Error(ErrorKind::read, "too many redirects from " + where);
    default:
      throw Error(ErrorKind::read, "request to " + where + " failed: " + httplib::to_string(error));
  }
}

}  // namespace

Error::Error(ErrorKind kind, const std::string& message, int status, std::string body)
    : std::runtime_error(message), kind_(kind), status_(status), body_(std::move(body)) {}

std::string seconds_text(double seconds) {
  char buffer[32];
  // Gives the shortest text that reads back as the same number: 30.0 becomes "30 s" and 0.5
  // becomes "0.5 s".
  auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return std::string(buffer, result.ptr) + " s";
}

Url parse_url(std::string_view text) {
  auto invalid = [&] { return Error(ErrorKind::invalid_url, "not a web address: " + std::string(text)); };
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) throw invalid();
  Url url;
  url.scheme = lower_ascii(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") throw invalid();
  std::string_view rest = text.substr(scheme_end + 3);
  // A query or fragment may follow the host directly, so a slash is not the only end.
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // Anything before the last "@" is dropped and does not reach the Url.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) throw invalid();
    // In "[::1]:8080" the brackets keep the colons of the address apart from the one before the
    // port.
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw invalid();
      port_text = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    // Without a colon the count is npos, which takes the whole authority as host.
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) throw invalid();
  url.port = url.scheme == "https" ? 443 : 80;
  // "host:" with nothing after the colon keeps the default port.
  if (!port_text.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The number must use up all the text, so "80x" is refused, as are 0 and 65536.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port <= 0 || port > 65535) {
      throw invalid();
    }
    url.port = port;
  }
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // The target always starts with a slash: nothing becomes "/", and "?q=1" becomes "/?q=1".
  url.target = target.empty() ? "/" : (target.front() == '?' ? "/" + std::string(target) : std::string(target));
  return url;
}

std::string with_path(std::string_view text, std::string_view path) {
  Url url = parse_url(text);
  std::string out = url.scheme + "://" + host_port(url);
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

namespace {

Response whole_reply(std::string_view method, std::string_view url, std::optional<std::string_view> body,
                     const RequestOptions& options) {
  Response response;
  // Only GET follows redirects. A body that is given but empty still counts as a body, unlike
  // nullopt.
  Exchange exchange{method, url, body.value_or(""), body.has_value(), method == "GET", &options,
                    [&](std::string_view chunk) {
                      response.body.append(chunk);
                      return true;
                    },
                    {}};
  // perform throws on an error status, so a returned Response is always a success.
  response.status = perform(exchange).status;
  return response;
}

}  // namespace

Response get(std::string_view url, const RequestOptions& options) {
  return whole_reply("GET", url, std::nullopt, options);
}

Response post_json(std::string_view url, std::string_view json_body, const RequestOptions& options) {
  return whole_reply("POST", url, json_body, options);
}

Response delete_json(std::string_view url, std::string_view json_body, const RequestOptions& options) {
  return whole_reply("DELETE", url, json_body, options);
}

StreamResult post_json_lines(std::string_view url, std::string_view json_body,
                             const LineHandler& on_line, const RequestOptions& options) {
  // Holds the unfinished line between chunks, as a chunk may end anywhere: "a\nb" delivers "a" and
  // keeps "b" until its newline arrives.
  std::string pending;
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped without calling on_line.
    if (trim(line).empty()) return true;
    return on_line(line);
  };
  Exchange exchange{"POST", url, json_body, true, false, &options,
                    [&](std::string_view chunk) {
                      pending.append(chunk);
                      size_t start = 0;
                      for (size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
                           start = newline + 1) {
                        // The view points into pending, so the handler may use it only during the
                        // call.
                        if (!deliver(std::string_view(pending).substr(start, newline - start))) {
                          pending.clear();
                          return false;
                        }
                      }
                      // Removes the delivered lines in one go after the loop; erasing inside it
                      // would shift the text under start.
                      pending.erase(0, start);
                      return true;
                    },
                    {}};
  Outcome outcome = perform(exchange);
  // A last line without a newline is delivered only after a complete reply; if perform throws, it
  // is lost. A stop here counts like any other.
  if (!outcome.stopped && !pending.empty() && !deliver(pending)) outcome.stopped = true;
  return {outcome.status, outcome.stopped};
}

StreamResult download(std::string_view url, const ChunkSink& sink, const RequestOptions& options,
                      const ProgressHandler& on_progress) {
  // The sink gets pieces as they arrive, so it may already hold part of the file when perform
  // throws.
  Exchange exchange{"GET", url, {}, false, true, &options, sink, on_progress};
  Outcome outcome = perform(exchange);
  return {outcome.status, outcome.stopped};
}

}  // namespace velmar::http
