#include <malloc.h>

#include <signal.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app_launcher/app_launcher.h"

namespace {

// Page images (about 15 MB each at the OCR resolution) and the buffers that
// carry them to the OCR helper are freed on the pool threads. glibc raises its
// mmap threshold after such frees, so later images land in the threads' heap
// arenas and stay resident after they are freed: the worker's memory would
// grow with every scanned page. A fixed threshold keeps big buffers mapped on
// their own and handed back to the system when freed.
constexpr int LARGE_BUFFER_BYTES = 256 * 1024;

}  // namespace

int main(int argc, char** argv) {
  // A peer that hangs up (a closed pipe, a server dropping a connection)
  // must end that one operation with an error, not the whole worker.
  ::signal(SIGPIPE, SIG_IGN);
  mallopt(M_MMAP_THRESHOLD, LARGE_BUFFER_BYTES);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return velmar::launch(args);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
}
