#include "testing/runtime_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "velmar/support/http_client.h"
#include "velmar/support/json.h"
#include "velmar/support/process.h"

namespace velmar::testing {

std::filesystem::path runtime_standin_program() { return TALVESH_RUNTIME_STANDIN_PATH; }

int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket for a free port");
  // The port stays 0, which asks the kernel to pick a free one; getsockname then tells which it
  // was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

RuntimeStandIn::RuntimeStandIn(const std::filesystem::path& folder, const std::string& script,
                               bool wait_until_ready)
    : script_(folder / "runtime-standin.script"), port_(unused_loopback_port()) {
  // An ofstream does not create folders, so this comes before the script is written.
  std::filesystem::create_directories(folder);
  rewrite_script(script);
  pid_ = process::start_detached({runtime_standin_program().string(), "serve"}, environment());
  if (!wait_until_ready) return;
  // Bounded: a server that cannot start fails the test instead of hanging it.
  for (int attempt = 0; attempt < 200; ++attempt) {
    try {
      // The server logs this probe too, so after a waiting start requests() already holds a GET of
      // /api/version.
      http::get(url("/api/version"), {{}, 1, 5});
      return;
    } catch (const http::Error&) {
      // 200 pauses of 25 ms make 5 seconds, plus the time the attempts take.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  throw std::runtime_error("the runtime stand-in did not start on port " + std::to_string(port_));
}

RuntimeStandIn::~RuntimeStandIn() {
  // kill() with 0 or -1 would signal a whole group of processes, hence the test.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::string RuntimeStandIn::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::map<std::string, std::string> RuntimeStandIn::environment() const {
  return {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port_)}, {"TALVESH_STANDIN_SCRIPT", script_.string()}};
}

void RuntimeStandIn::rewrite_script(const std::string& script) const {
  std::ofstream out(script_, std::ios::trunc);
  out << script;
}

std::vector<std::string> RuntimeStandIn::requests() const {
  std::vector<std::string> lines;
  // Before the first request there may be no log; the loop then reads nothing and the list is
  // empty.
  std::ifstream in(script_.string() + ".requests");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> RuntimeStandIn::bodies(const std::string& path) const {
  std::vector<std::string> out;
  for (const std::string& line : requests()) {
    Value entry = json::parse(line);
    if (entry.as_table().get("path").string_or("") == path) out.push_back(entry.as_table().get("body").string_or(""));
  }
  return out;
}

}  // namespace velmar::testing
