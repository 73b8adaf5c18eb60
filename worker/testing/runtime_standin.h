// A stand-in for the local model runtime, for tests: one program of ours
// (talvesh_runtime_standin) that answers on 127.0.0.1 like the runtime's HTTP
// interface, acts as its command-line tool, and as the optional llama-server.
//
// Modes, chosen by the arguments:
//   serve                     HTTP server on the port of OLLAMA_HOST ("127.0.0.1:PORT")
//   list | pull TAG | stop TAG | rm TAG | ps | --version
//                             the command-line tool; reaches the server at OLLAMA_HOST,
//                             so `list` and the HTTP answers always agree
//   --model PATH --alias TAG --host H --port P ...
//                             the llama-server: /health, /v1/models, /v1/chat/completions
//
// HTTP answered: POST /api/generate (an answer, or unloading with
// "keep_alive": 0), GET /api/tags, GET /api/ps, GET /api/version, POST
// /api/pull (streamed lines), DELETE /api/delete.
//
// The server reads the script named by TALVESH_STANDIN_SCRIPT afresh for
// every request (a test may rewrite it between calls) and appends every
// request to SCRIPT.requests as one JSON line {"method", "path", "body"}, the
// body byte for byte. Script lines, '#' starting a comment:
//   model TAG                  installed when the server starts (repeatable)
//   version TEXT               /api/version and --version (default 0.6.5)
//   response SUBSTRING => TEXT an answer: the first rule whose SUBSTRING is in the
//                              prompt (or chat message) gives TEXT as "response"
//                              (or the chat "content"); no rule: "{}"
//   reply PATH STATUS BODY     PATH answers with STATUS and BODY as they are
//                              (404, 500, a non-JSON body, a reply without "response")
//   delay PATH SECONDS         PATH waits before answering
//   drop PATH                  PATH announces a body and hangs up
//   pull LINE                  one line of the /api/pull stream (repeatable); none:
//                              "pulling manifest", two progress lines, "success"
//   pull-drop                  the pull stream breaks after its lines
//   serve-delay SECONDS        `serve` waits this long before it listens (slow start)
//   serve-never                `serve` never listens (a runtime that never gets ready)
//   loaded-model ID            llama-server: /v1/models lists ID instead of the alias
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmar::testing {

// The built stand-in program.
std::filesystem::path runtime_standin_program();

// One stand-in server started for a test, stopped (killed) with the object.
class RuntimeStandIn {
 public:
  // Writes `script` into `folder` and starts `serve` on a free port. Returns
  // once the server answers, unless the script makes it slow or never ready.
  RuntimeStandIn(const std::filesystem::path& folder, const std::string& script,
                 bool wait_until_ready = true);
  ~RuntimeStandIn();
  RuntimeStandIn(const RuntimeStandIn&) = delete;
  RuntimeStandIn& operator=(const RuntimeStandIn&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string url(const std::string& path = "") const;
  // OLLAMA_HOST and TALVESH_STANDIN_SCRIPT, for the command-line tool's runs.
  std::map<std::string, std::string> environment() const;
  void rewrite_script(const std::string& script) const;
  // The requests the server saw so far: one JSON object per entry.
  std::vector<std::string> requests() const;
  // Bodies of the requests to one path, in order.
  std::vector<std::string> bodies(const std::string& path) const;

 private:
  std::filesystem::path script_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A loopback port that nothing listens on at the moment of the call.
int unused_loopback_port();

}  // namespace velmar::testing
