/*
 * Drives the HTTP client against a live httplib server in the same process, so status codes,
 * redirects, silences and broken connections cross a real socket. The fixture registers its
 * routes, starts the server on its own thread and gives each test a fresh port. Handlers leave
 * what they received in a shared record under a mutex, and the test thread reads it back under the
 * same lock once its call returns. Address parsing is tested last, without a server.
 */
#include "velmar/support/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace velmar::http {
namespace {

using ::testing::HasSubstr;

// A real server on a free loopback port, running on its own thread.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  // The listening thread returns only after stop(), so joining first would wait forever. The
  // joinable() check covers a server that was never started; destroying a std::thread that is
  // still joinable would end the process.
  ~LoopbackServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Binding happens on the calling thread, before the listener thread exists, so url() has the
  // real port as soon as this returns.
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

// A port nothing listens on: bound once, then released.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialised, so sin_port is 0 and bind lets the system choose a free port; getsockname
  // then writes the chosen one back into the same struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order and must be converted before it is printed in an
  // address.
  return ntohs(address.sin_port);
}

// Holds only the latest request: each echo overwrites the one before, so after a redirect it
// describes the request that reached /echo.
struct Seen {
  std::mutex mutex;
  std::string method, body, content_type, custom_header;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // get_header_value gives an empty string for a header that was not sent, which is why the GET
    // cases expect an empty content type.
    auto record = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(seen.mutex);
      seen.method = request.method;
      seen.body = request.body;
      seen.content_type = request.get_header_value("Content-Type");
      seen.custom_header = request.get_header_value("X-Talvesh-Test");
      response.set_content("{\"ok\": true}", "application/json");
    };
    server.server.Get("/echo", record);
    server.server.Post("/echo", record);
    server.server.Delete("/echo", record);
    server.server.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/echo");
    });
    server.server.Post("/missing-model", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("{\"error\": \"model 'qwen3:4b' not found\"}", "application/json");
    });
    server.server.Get("/broken", [](const httplib::Request&, httplib::Response& response) {
      response.status = 500;
      // The surrounding blanks and the line end are deliberate: the expected message is "HTTP 500:
      // internal trouble", so the client has to trim the body.
      response.set_content("  internal trouble\n", "text/plain");
    });
    server.server.Get("/empty-error", [](const httplib::Request&, httplib::Response& response) {
      response.status = 503;
    });
    server.server.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
      // Longer than the 0.5 s read time-out of the failure test, yet far below the default of 30
      // s, so only the shortened time-out can expire.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      response.set_content("late", "text/plain");
    });
    // Announces 100 bytes, sends 10 and hangs up.
    server.server.Get("/cut", [](const httplib::Request&, httplib::Response& response) {
      // The provider is called again while bytes are owed. The first call, at offset 0, sends 10
      // of 100; the second, at offset 10, returns false, which makes the server drop the
      // connection.
      response.set_content_provider(100, "text/plain",
                                    [](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (offset > 0) return false;
                                      sink.write("0123456789", 10);
                                      return true;
                                    });
    });
    // Lines split across chunks at awkward places, a blank line, CRLF, and a
    // last line without a line end.
    server.server.Post("/lines", [](const httplib::Request&, httplib::Response& response) {
      // Joined, the pieces read as three JSON lines. The first break falls inside "pulling", the
      // second inside "completed", and the last line is ended only by the end of the reply.
      response.set_chunked_content_provider("application/x-ndjson",
                                            [](size_t, httplib::DataSink& sink) {
                                              for (const char* piece : {"{\"status\":\"pul", "ling\"}\n{\"comp",
                                                                        "leted\":5}\r\n\n", "{\"status\":\"success\"}"}) {
                                                sink.write(piece, std::strlen(piece));
                                              }
                                              // Sends the closing chunk. Without it the client
                                              // could not tell a finished reply from a broken one.
                                              sink.done();
                                              return true;
                                            });
    });
    // One line, then the connection breaks.
    server.server.Post("/lines-cut", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/x-ndjson",
                                            [](size_t offset, httplib::DataSink& sink) {
                                              // The offset counts bytes already sent, so the first
                                              // call delivers one complete 21-byte line and the
                                              // second aborts before any closing chunk.
                                              if (offset > 0) return false;
                                              sink.write("{\"status\":\"pulling\"}\n", 21);
                                              return true;
                                            });
    });
    server.server.Get("/file", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(file_body, "application/octet-stream");
    });
    // Comes last so that every route is in place before the first request can be served.
    server.start();
  }

  LoopbackServer server;
  Seen seen;
  // 300003 bytes, too many for one read, so the sink is called more than once; the "end" marker
  // exposes a lost or misplaced tail.
  std::string file_body = std::string(300000, 'x') + "end";
};

TEST_F(HttpClientTest, SendsBodiesAndHeadersAsGiven) {
  RequestOptions options;
  options.headers = {{"X-Talvesh-Test", "yes"}};
  const std::string body = "{\"model\": \"qwen3:4b\", \"prompt\": \"caf\\u00e9\", \"stream\": false}";
  struct Case {
    const char* name;
    std::function<Response()> call;
    const char* method;
    std::string body;
    const char* content_type;
  };
  const std::vector<Case> cases = {
      {"get", [&] { return get(server.url("/echo"), options); }, "GET", "", ""},
      {"post", [&] { return post_json(server.url("/echo"), body, options); }, "POST", body, "application/json"},
      {"delete with a body", [&] { return delete_json(server.url("/echo"), body, options); }, "DELETE", body,
       "application/json"},
      {"get after a redirect", [&] { return get(server.url("/moved"), options); }, "GET", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response response = c.call();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"ok\": true}");
    // Released at the end of each pass. Held across the next call, it would block the handler and
    // the request would time out.
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.content_type, c.content_type);
    EXPECT_EQ(seen.custom_header, "yes");
  }
}

TEST_F(HttpClientTest, FailuresRaiseOneErrorWithAClearMessage) {
  RequestOptions quick;
  quick.read_timeout_seconds = 0.5;
  // The port has just been released, so connecting to it is refused at once instead of timing out.
  const std::string refused = "http://127.0.0.1:" + std::to_string(free_port()) + "/api/generate";
  struct Case {
    const char* name;
    std::function<void()> call;
    ErrorKind kind;
    std::string message;
    int status;
  };
  const std::vector<Case> cases = {
      {"nothing listening", [&] { post_json(refused, "{}"); }, ErrorKind::connection,
       "connection refused by 127.0.0.1:" + refused.substr(17, refused.find('/', 17) - 17), 0},
      {"JSON error reply", [&] { post_json(server.url("/missing-model"), "{}"); }, ErrorKind::status,
       "HTTP 404: model 'qwen3:4b' not found", 404},
      {"plain error reply", [&] { get(server.url("/broken")); }, ErrorKind::status,
       "HTTP 500: internal trouble", 500},
      {"error reply without a body", [&] { get(server.url("/empty-error")); }, ErrorKind::status, "HTTP 503",
       503},
      {"silence past the read time-out", [&] { get(server.url("/slow"), quick); }, ErrorKind::timeout,
       "timed out after 0.5 s", 0},
      {"connection cut mid-body", [&] { get(server.url("/cut")); }, ErrorKind::read,
       "the connection to 127.0.0.1:" + server.url("").substr(17) + " closed before the reply was complete", 0},
      {"not a web address", [&] { get("ftp://example.org/x"); }, ErrorKind::invalid_url,
       "not a web address: ftp://example.org/x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Records the failure without throwing, so the remaining cases still run. An exception of
      // another type is not caught here and fails the test.
      ADD_FAILURE() << "no error raised";
    } catch (const Error& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(std::string(error.what()), c.message);
      EXPECT_EQ(error.status(), c.status);
    }
  }
}

TEST_F(HttpClientTest, StreamedLinesArriveWholeWhateverTheChunks) {
  std::vector<std::string> lines;
  StreamResult result = post_json_lines(server.url("/lines"), "{\"model\": \"m\", \"stream\": true}",
                                        [&](std::string_view line) {
                                          lines.emplace_back(line);
                                          return true;
                                        });
  EXPECT_EQ(result.status, 200);
  EXPECT_FALSE(result.stopped);
  // The carriage return is gone from the second line, the blank line never shows up, and the
  // unterminated last line does.
  EXPECT_THAT(lines, ::testing::ElementsAre("{\"status\":\"pulling\"}", "{\"completed\":5}",
                                            "{\"status\":\"success\"}"));
}

TEST_F(HttpClientTest, StreamedLinesStopWhenAskedAndRaiseOnFailures) {
  std::vector<std::string> lines;
  StreamResult result = post_json_lines(server.url("/lines"), "{}", [&](std::string_view line) {
    lines.emplace_back(line);
    // Refusing the first line must prevent the other two from being delivered, even if they
    // arrived in the same read.
    return false;
  });
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(lines.size(), 1u);

  // The vector is shared with the handler below, so the line from the stopped call has to go
  // first.
  lines.clear();
  auto keep = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  try {
    post_json_lines(server.url("/missing-model"), "{}", keep);
    ADD_FAILURE() << "no error raised";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "HTTP 404: model 'qwen3:4b' not found");
  }
  EXPECT_TRUE(lines.empty()) << "an error reply is not handed over as lines";

  // Lines received before the break are handed over and only then does the call throw, so a caller
  // may already have acted on part of a reply when it sees the error.
  EXPECT_THROW(post_json_lines(server.url("/lines-cut"), "{}", keep), Error);
  EXPECT_THAT(lines, ::testing::ElementsAre("{\"status\":\"pulling\"}"));
}

TEST_F(HttpClientTest, DownloadsIntoTheSinkWithProgress) {
  std::string received;
  uint64_t last_progress = 0;
  std::optional<uint64_t> announced;
  StreamResult result = download(
      server.url("/file"),
      [&](std::string_view chunk) {
        received.append(chunk);
        return true;
      },
      {},
      [&](uint64_t done, std::optional<uint64_t> total) {
        last_progress = done;
        announced = total;
      });
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(received, file_body);
  EXPECT_EQ(last_progress, file_body.size());
  // An empty optional never equals a number, so this also fails when no length was announced.
  EXPECT_EQ(announced, file_body.size());

  size_t pieces = 0;
  // The first piece gives 1 < 2 and continues; the second gives 2 < 2, which is false and stops
  // the download. A count of 2 shows that the sink is not called again after refusing.
  result = download(server.url("/file"), [&](std::string_view) { return ++pieces < 2; });
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(pieces, 2u);

  EXPECT_THROW(download(server.url("/broken"), [](std::string_view) { return true; }), Error);
}

TEST(HttpUrlTest, AddressesSplitIntoTheirPieces) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
    const char* api_version;  // with_path(url, "/api/version")
  };
  // The rows cover an upper-case scheme, default ports 80 and 443, a dropped fragment, and a query
  // without a path, which gains a leading "/". IPv6 brackets leave the host but return when
  // with_path rebuilds the address, and the port is written out even when it is the default.
  const Case cases[] = {
      {"http://localhost:11434/api/generate", "http", "localhost", 11434, "/api/generate",
       "http://localhost:11434/api/version"},
      {"HTTP://127.0.0.1", "http", "127.0.0.1", 80, "/", "http://127.0.0.1:80/api/version"},
      {"https://example.org/a/b?x=1#top", "https", "example.org", 443, "/a/b?x=1",
       "https://example.org:443/api/version"},
      {"http://[::1]:8080?q", "http", "::1", 8080, "/?q", "http://[::1]:8080/api/version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Url url = parse_url(c.url);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
    EXPECT_EQ(with_path(c.url, "/api/version"), c.api_version);
  }
  // In order: no scheme, no host, port 0, a port above 65535, and an IPv6 bracket that is never
  // closed.
  for (const char* bad : {"localhost:11434", "http://", "http://host:0/", "http://host:99999", "http://[::1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_url(bad), Error);
  }
}

}  // namespace
}  // namespace velmar::http
