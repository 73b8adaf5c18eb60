// Stands in for the worker's batch in tashpin's tests and screenshots.
//
//   tashpin_stand_in [--documents N] [--step-ms MS] [--status S]
//                    [--message TEXT] [--say TEXT]... [--echo-args] [--echo-stdin]
//                    [--hold] [--journal PATH] [--signal N] [--progress-var NAME]
//
// Writes the progress file named by $MARLOX_PROGRESS_FILE (or --progress-var)
// as the worker does: one line, no final newline, "done<TAB>total<TAB>message",
// replaced whole through a temporary file and a rename. Prints one line per
// document, ends with "Complete" or "Finished with errors" and --status.
// --hold waits for SIGTERM after the last document; on SIGTERM it writes
// "terminated" to --journal (as the worker records its journal) and exits 1.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

char journalPath[4096];

void onTerminate(int) {
  if (journalPath[0] != '\0') {
    const int fd = open(journalPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      const char text[] = "terminated";
      (void)!write(fd, text, sizeof text - 1);
      close(fd);
    }
  }
  _exit(1);
}

void writeProgress(const std::string &path, const std::string &line) {
  if (path.empty()) return;
  const std::string temporary = path + ".tmp-" + std::to_string(getpid());
  FILE *file = std::fopen(temporary.c_str(), "wb");
  if (!file) return;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
  std::rename(temporary.c_str(), path.c_str());
}

std::string elapsed(std::chrono::steady_clock::time_point start) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return text;
}

void say(const std::string &text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  int documents = 2;
  int stepMs = 100;
  int status = 0;
  int endSignal = 0;
  bool hold = false;
  bool echoArgs = false;
  bool echoStdin = false;
  std::string message = "Processing document";
  std::string progressVar = "MARLOX_PROGRESS_FILE";
  std::vector<std::string> sayings;
  std::vector<std::string> all(argv + 1, argv + argc);

  for (size_t i = 0; i < all.size(); ++i) {
    const std::string &option = all[i];
    const bool hasValue = i + 1 < all.size();
    if (option == "--documents" && hasValue) documents = std::atoi(all[++i].c_str());
    else if (option == "--step-ms" && hasValue) stepMs = std::atoi(all[++i].c_str());
    else if (option == "--status" && hasValue) status = std::atoi(all[++i].c_str());
    else if (option == "--signal" && hasValue) endSignal = std::atoi(all[++i].c_str());
    else if (option == "--message" && hasValue) message = all[++i];
    else if (option == "--say" && hasValue) sayings.push_back(all[++i]);
    else if (option == "--progress-var" && hasValue) progressVar = all[++i];
    else if (option == "--journal" && hasValue)
      std::snprintf(journalPath, sizeof journalPath, "%s", all[++i].c_str());
    else if (option == "--hold") hold = true;
    else if (option == "--echo-args") echoArgs = true;
    else if (option == "--echo-stdin") echoStdin = true;
  }

  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigaction(SIGTERM, &action, nullptr);

  const char *progressEnv = std::getenv(progressVar.c_str());
  const std::string progressPath = progressEnv ? progressEnv : "";
  const auto start = std::chrono::steady_clock::now();

  if (echoArgs) {
    for (const std::string &argument : all) say("arg: " + argument + "\n");
  }
  if (echoStdin) {
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) say(std::string(buffer, count));
  }
  for (const std::string &text : sayings) say(text);

  const std::string total = std::to_string(documents);
  writeProgress(progressPath, "0\t" + total + "\tStarting (elapsed " + elapsed(start) + ")");
  for (int number = 1; number <= documents; ++number) {
    writeProgress(progressPath, std::to_string(number) + "\t" + total + "\t" + message + " "
                                    + std::to_string(number) + " (elapsed " + elapsed(start) + ")");
    say("Processing document " + std::to_string(number) + " of " + total + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  if (hold) {
    for (;;) pause();
  }
  const std::string summary = status == 0 ? "Complete: " + total + " renamed"
                                          : "Finished with errors: " + total + " processed";
  writeProgress(progressPath, total + "\t" + total + "\t" + summary);
  say(summary + "\n");
  if (endSignal != 0) {
    signal(endSignal, SIG_DFL);
    raise(endSignal);
  }
  return status;
}
