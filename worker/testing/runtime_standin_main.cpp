// The model runtime stand-in for tests; its modes and script are described in
// runtime_standin.h. It serves 127.0.0.1 only and ends by itself after a
// minute without requests, so a server a test left behind never lingers.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "velmar/support/http_client.h"
#include "velmar/support/json.h"

namespace {

using velmar::List;
using velmar::Table;
using velmar::Value;

// Also how long a serve-never run sleeps before it exits.
constexpr int IDLE_EXIT_SECONDS = 60;

// The parsed script; the defaults here are what a missing or empty file gives. Replies, delays and
// drops are keyed by the exact request path, and a later reply or delay line for the same path
// replaces the earlier one. Responses keep the order of the file, because the first match wins.
struct Script {
  std::vector<std::string> models;
  std::string version = "0.6.5";
  std::vector<std::pair<std::string, std::string>> responses;
  struct Reply {
    int status;
    std::string body;
  };
  std::map<std::string, Reply> replies;
  std::map<std::string, double> delays;
  std::set<std::string> drops;
  std::vector<std::string> pull_lines;
  bool pull_drop = false;
  double serve_delay = 0;
  bool serve_never = false;
  std::string loaded_model;
};

std::string script_path() {
  const char* path = std::getenv("TALVESH_STANDIN_SCRIPT");
  return path != nullptr ? path : "";
}

// Splits each line at its first space into a word and the rest, whose own spaces are kept. "reply
// /api/tags 500 not json" gives the path /api/tags, the status 500 and the body "not json". Lines
// with an unknown word are skipped without a message.
Script read_script() {
  Script script;
  std::ifstream in(script_path());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.find(' ');
    std::string word = line.substr(0, space);
    // Without a space, space + 1 would wrap around to 0 and make the whole line the rest, hence
    // the test.
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    auto split_first = [](const std::string& text) {
      size_t at = text.find(' ');
      return std::pair<std::string, std::string>(text.substr(0, at),
                                                 at == std::string::npos ? "" : text.substr(at + 1));
    };
    if (word == "model") {
      script.models.push_back(rest);
    } else if (word == "version") {
      script.version = rest;
    } else if (word == "response") {
      size_t arrow = rest.find(" => ");
      // The arrow with its two spaces is 4 characters long. A response line without it adds no
      // rule.
      if (arrow != std::string::npos) script.responses.emplace_back(rest.substr(0, arrow), rest.substr(arrow + 4));
    } else if (word == "reply") {
      auto [path, after] = split_first(rest);
      auto [status, body] = split_first(after);
      script.replies[path] = {std::atoi(status.c_str()), body};
    } else if (word == "delay") {
      auto [path, seconds] = split_first(rest);
      script.delays[path] = std::atof(seconds.c_str());
    } else if (word == "drop") {
      script.drops.insert(rest);
    } else if (word == "pull") {
      script.pull_lines.push_back(rest);
    } else if (word == "pull-drop") {
      script.pull_drop = true;
    } else if (word == "serve-delay") {
      script.serve_delay = std::atof(rest.c_str());
    } else if (word == "serve-never") {
      script.serve_never = true;
    } else if (word == "loaded-model") {
      script.loaded_model = rest;
    }
  }
  return script;
}

// Requests are served on several threads, so the mutex keeps their lines from mixing. The stream
// is destroyed before the lock, which means the line is written out while the mutex is still held,
// and before the answer is made: a client that has its answer finds its request in the log.
void log_request(const httplib::Request& request) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream out(script_path() + ".requests", std::ios::app);
  Table entry{{"method", request.method}, {"path", request.path}, {"body", request.body}};
  out << velmar::json::dump(Value(entry), velmar::json::COMPACT_RAW) << "\n";
}

std::string answer_for(const Script& script, const std::string& prompt) {
  // Rules are tried in script order, so a narrow substring has to stand before a wider one. An
  // empty substring matches every prompt and works as a default when it comes last.
  for (const auto& [substring, text] : script.responses) {
    if (prompt.find(substring) != std::string::npos) return text;
  }
  return "{}";
}

// Lets a handler read a body that is not JSON like one without fields: field() gives "" for a
// value that is not a table.
Value parse_or_null(const std::string& body) {
  try {
    return velmar::json::parse(body);
  } catch (const velmar::json::ParseError&) {
    return Value();
  }
}

// An empty result does not tell a missing key from an empty text; callers treat both alike.
std::string field(const Value& value, std::string_view key) {
  if (!value.is_table()) return "";
  return value.as_table().get(key).string_or("");
}

void json_reply(httplib::Response& response, int status, const Value& value) {
  response.status = status;
  response.set_content(velmar::json::dump(value), "application/json");
}

void not_found(httplib::Response& response, const std::string& tag) {
  json_reply(response, 404, Table{{"error", "model '" + tag + "' not found"}});
}

// Applies the script's overrides for a path; true when the reply is made.
bool scripted(const Script& script, const httplib::Request& request, httplib::Response& response) {
  // A delay does not settle the reply, so a path can be slow and then be dropped, answered by the
  // script or handled normally. A drop is looked up before a reply and wins when a path has both.
  if (auto delay = script.delays.find(request.path); delay != script.delays.end()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay->second));
  }
  if (script.drops.count(request.path) != 0) {
    // The header promises 1000 bytes, but the first call writes 6 and the next one, at offset 6,
    // returns false. httplib then gives up the connection and the client sees a body cut short.
    response.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write("{\"resp", 6);
      return true;
    });
    return true;
  }
  if (auto reply = script.replies.find(request.path); reply != script.replies.end()) {
    response.status = reply->second.status;
    response.set_content(reply->second.body, "application/json");
    return true;
  }
  return false;
}

// Steady-clock ticks at the latest request. Atomic, because request threads write it while the
// idle thread reads it.
std::atomic<std::chrono::steady_clock::rep> last_request{0};

void touch() { last_request = std::chrono::steady_clock::now().time_since_epoch().count(); }

// What every request goes through first: noted, logged, and answered by the
// script when it says so. The script is handed back for the rest.
bool answered_by_script(const httplib::Request& request, httplib::Response& response, Script& script) {
  touch();
  // Logged before the script's delay, drop or reply takes effect, so requests that get no complete
  // answer are in the log too.
  log_request(request);
  script = read_script();
  return scripted(script, request, response);
}

// Ends the process once no request came for a minute.
void watch_idle(httplib::Server& server) {
  // The detached thread keeps a reference to the server, which lives on the stack of serve() or
  // llama_server(). stop() makes listen_after_bind() return, and the process then ends through
  // main. Idle time counts from the arrival of a request, not from the end of its answer.
  std::thread([&server] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      auto idle = std::chrono::steady_clock::duration(now - last_request.load());
      if (idle > std::chrono::seconds(IDLE_EXIT_SECONDS)) {
        server.stop();
        return;
      }
    }
  }).detach();
}

int listen_on(httplib::Server& server, const std::string& host, int port) {
  // Has to come before the watcher starts: with last_request still 0, its first check could find
  // far more than a minute of idle time and stop the server at once.
  touch();
  watch_idle(server);
  if (!server.bind_to_port(host.c_str(), port)) {
    std::cerr << "cannot listen on " << host << ":" << port << "\n";
    return 1;
  }
  server.listen_after_bind();
  return 0;
}

std::pair<std::string, int> runtime_host() {
  std::string host = "127.0.0.1:11434";
  if (const char* value = std::getenv("OLLAMA_HOST"); value != nullptr && *value != '\0') host = value;
  if (host.rfind("http://", 0) == 0) host = host.substr(7);
  size_t colon = host.rfind(':');
  if (colon == std::string::npos) return {host, 11434};
  return {host.substr(0, colon), std::atoi(host.c_str() + colon + 1)};
}

// The model state, installed and loaded, lives here for as long as the server runs. The script's
// model lines only fill it at the start; a script rewritten later changes answers, delays and
// replies, but not which models are installed.
int serve() {
  Script start = read_script();
  if (start.serve_never) {
    std::this_thread::sleep_for(std::chrono::seconds(IDLE_EXIT_SECONDS));
    return 0;
  }
  // The port is not bound until this is over, so clients are refused meanwhile rather than kept
  // waiting.
  if (start.serve_delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(start.serve_delay));

  std::mutex state_mutex;
  std::vector<std::string> installed = start.models;
  std::set<std::string> loaded;
  auto is_installed = [&](const std::string& tag) {
    return std::find(installed.begin(), installed.end(), tag) != installed.end();
  };

  httplib::Server server;
  auto handle = [&](const httplib::Request& request, httplib::Response& response) {
    Script script;
    // A scripted reply leaves before the state is touched: a pull answered by a reply line, for
    // example, installs nothing.
    if (answered_by_script(request, response, script)) return;
    Value body = parse_or_null(request.body);
    std::string tag = field(body, "model");
    // Taken after the scripted delay, so a slow path does not hold up requests to the others.
    std::lock_guard lock(state_mutex);

    if (request.path == "/api/version") {
      json_reply(response, 200, Table{{"version", script.version}});
    } else if (request.path == "/api/tags" || request.path == "/api/ps") {
      List models;
      for (const std::string& name : installed) {
        // Both lists come from installed, in the order of installation; /api/ps leaves out the
        // models that no generate call has loaded.
        if (request.path == "/api/ps" && loaded.count(name) == 0) continue;
        models.push_back(Table{{"name", name}, {"model", name}, {"size", 2500000000}});
      }
      json_reply(response, 200, Table{{"models", models}});
    } else if (request.path == "/api/generate") {
      if (!is_installed(tag)) return not_found(response, tag);
      const Value* keep_alive = body.is_table() ? body.as_table().find("keep_alive") : nullptr;
      // Only the number 0 unloads. With a keep_alive of another type or value the request is
      // answered as a normal prompt and the model counts as loaded.
      if (keep_alive != nullptr && keep_alive->is_number() && keep_alive->as_number() == 0) {
        loaded.erase(tag);
        json_reply(response, 200, Table{{"model", tag}, {"response", ""}, {"done", true}, {"done_reason", "unload"}});
        return;
      }
      loaded.insert(tag);
      json_reply(response, 200,
                 Table{{"model", tag}, {"response", answer_for(script, field(body, "prompt"))}, {"done", true}});
    } else if (request.path == "/api/delete") {
      auto found = std::find(installed.begin(), installed.end(), tag);
      if (found == installed.end()) return not_found(response, tag);
      installed.erase(found);
      // Otherwise a tag deleted while loaded and pulled again later would show up in /api/ps
      // without having been used.
      loaded.erase(tag);
      response.status = 200;
    } else if (request.path == "/api/pull") {
      std::vector<std::string> lines = script.pull_lines;
      if (lines.empty()) {
        lines = {"{\"status\":\"pulling manifest\"}",
                 "{\"status\":\"pulling 6a0746a1ec1a\",\"digest\":\"sha256:6a0746a1ec1a\",\"total\":2000,\"completed\":500}",
                 "{\"status\":\"pulling 6a0746a1ec1a\",\"digest\":\"sha256:6a0746a1ec1a\",\"total\":2000,\"completed\":2000}",
                 "{\"status\":\"success\"}"};
      }
      // The tag is installed only if the stream is going to end well. Both pull-drop and a line
      // with an "error" text prevent it, so a failed pull leaves /api/tags as it was.
      bool succeeded = !script.pull_drop;
      for (const std::string& line : lines) {
        if (field(parse_or_null(line), "error") != "") succeeded = false;
      }
      // Without the second test a tag pulled twice would be listed twice, and one delete would
      // leave a copy behind.
      if (succeeded && !is_installed(tag)) installed.push_back(tag);
      bool drop = script.pull_drop;
      // The lines are captured by value because httplib calls the provider after this handler has
      // returned, when its locals are gone and the lock is released.
      response.set_chunked_content_provider("application/x-ndjson",
                                            [lines, drop](size_t, httplib::DataSink& sink) {
                                              for (const std::string& line : lines) {
                                                std::string out = line + "\n";
                                                sink.write(out.data(), out.size());
                                              }
                                              // Returning false without done() breaks off the
                                              // chunked stream before its closing chunk, so the
                                              // client can tell it from a complete one.
                                              if (drop) return false;
                                              sink.done();
                                              return true;
                                            });
    } else {
      response.status = 404;
      response.set_content("404 page not found", "text/plain");
    }
  };
  // One handler takes all paths, so unknown ones are logged as well before they get their 404. It
  // looks at the path and not at the method: a GET of /api/generate is treated like a POST.
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Delete(".*", handle);
  auto [host, port] = runtime_host();
  return listen_on(server, host, port);
}

int llama_server(const std::vector<std::string>& args) {
  std::string alias, host = "127.0.0.1", model;
  int port = 11435;
  // Looks at each neighbouring pair of arguments, so unknown options are passed over, the last of
  // a repeated option wins, and an option at the very end without a value is ignored.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--alias") alias = args[i + 1];
    if (args[i] == "--host") host = args[i + 1];
    if (args[i] == "--port") port = std::atoi(args[i + 1].c_str());
    if (args[i] == "--model") model = args[i + 1];
  }
  httplib::Server server;
  auto handle = [&](const httplib::Request& request, httplib::Response& response) {
    Script script;
    if (answered_by_script(request, response, script)) return;
    if (request.path == "/health") {
      json_reply(response, 200, Table{{"status", "ok"}});
    } else if (request.path == "/v1/models") {
      std::string id = script.loaded_model.empty() ? alias : script.loaded_model;
      json_reply(response, 200, Table{{"object", "list"}, {"data", List{Table{{"id", id}, {"object", "model"}}}}});
    } else if (request.path == "/v1/chat/completions") {
      Value body = parse_or_null(request.body);
      std::string content;
      // Only the first message is matched against the response rules. With no usable messages the
      // content stays empty, and the answer is "{}" unless a rule has an empty substring.
      if (body.is_table() && body.as_table().get("messages").is_list() &&
          !body.as_table().get("messages").as_list().empty()) {
        content = field(body.as_table().get("messages").as_list().front(), "content");
      }
      Table message{{"role", "assistant"}, {"content", answer_for(script, content)}};
      json_reply(response, 200, Table{{"choices", List{Table{{"index", 0}, {"message", message}}}}});
    } else {
      response.status = 404;
    }
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  return listen_on(server, host, port);
}

std::string runtime_url(const std::string& path) {
  auto [host, port] = runtime_host();
  return "http://" + host + ":" + std::to_string(port) + path;
}

// Acts as the command-line tool by sending requests to the server at runtime_host(), and returns
// the exit status. args must not be empty; main sees to that.
int client(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  auto tag_argument = [&]() -> std::string { return args.size() > 1 ? args[1] : ""; };
  try {
    if (command == "--version" || command == "-v") {
      // The script's version is the fallback for a request that fails, which still exits with 0.
      // Otherwise the server's answer replaces it.
      std::string version = read_script().version;
      try {
        Value reply = velmar::json::parse(velmar::http::get(runtime_url("/api/version")).body);
        version = field(reply, "version");
      } catch (const velmar::http::Error&) {
        std::cout << "Warning: could not connect to a running Ollama instance\n";
        std::cout << "Warning: client version is " << version << "\n";
        return 0;
      }
      std::cout << "ollama version is " << version << "\n";
      return 0;
    }
    if (command == "list" || command == "ls" || command == "ps") {
      std::string path = command == "ps" ? "/api/ps" : "/api/tags";
      Value reply = velmar::json::parse(velmar::http::get(runtime_url(path), {{}, 2, 10}).body);
      std::printf("%-24s %-14s %-10s %s\n", "NAME", "ID", "SIZE", "MODIFIED");
      for (const Value& model : reply.as_table().get("models").as_list()) {
        // Only the name comes from the server; the other columns are fixed text. The string
        // field() returns lives until the end of the call, so its c_str() stays valid.
        std::printf("%-24s %-14s %-10s %s\n", field(model, "name").c_str(), "365c0bd3c000", "2.5 GB", "2 days ago");
      }
      return 0;
    }
    if (command == "pull") {
      std::string tag = tag_argument();
      std::string body = velmar::json::dump(Value(Table{{"model", tag}, {"stream", true}}));
      std::string error;
      velmar::http::post_json_lines(runtime_url("/api/pull"), body, [&](std::string_view line) {
        Value event = parse_or_null(std::string(line));
        // Reassigned at each line, so the callback returns false at the first error to ask for no
        // more lines; a later one would clear it.
        error = field(event, "error");
        if (!error.empty()) return false;
        // The carriage return lets the next status overwrite this one on a terminal.
        std::cerr << field(event, "status") << "\r";
        return true;
      });
      if (!error.empty()) {
        std::cerr << "Error: " << error << "\n";
        return 1;
      }
      std::cerr << "success\n";
      return 0;
    }
    if (command == "stop") {
      // There is no stop request of its own: a generate call with keep_alive 0 is what serve()
      // takes as unloading.
      velmar::http::post_json(runtime_url("/api/generate"),
                              velmar::json::dump(Value(Table{{"model", tag_argument()}, {"keep_alive", 0}})));
      return 0;
    }
    if (command == "rm") {
      velmar::http::delete_json(runtime_url("/api/delete"),
                                velmar::json::dump(Value(Table{{"model", tag_argument()}})));
      std::cout << "deleted '" << tag_argument() << "'\n";
      return 0;
    }
  } catch (const velmar::http::Error& error) {
    if (error.kind() == velmar::http::ErrorKind::connection) {
      std::cerr << "Error: could not connect to ollama app, is it running?\n";
    } else {
      std::cerr << "Error: " << error.what() << "\n";
    }
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "Error: " << error.what() << "\n";
    return 1;
  }
  // Reached only by a command that matched no branch, since the branches above all return.
  std::cerr << "Error: unknown command \"" << command << "\" for \"ollama\"\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "Usage: ollama [serve|list|pull|stop|rm|ps|--version]\n";
    return 1;
  }
  // Checked first and at any position, because the llama-server mode has no command word of its
  // own and is recognised by this option alone.
  if (std::find(args.begin(), args.end(), "--model") != args.end()) return llama_server(args);
  if (args[0] == "serve") return serve();
  return client(args);
}
