/*
 * Finds the image module, opens it with dlopen and hands out the function table that its entry
 * point returns. Candidates are tried in order until one gives an entry point. A mutex guards the
 * shared pointer, so later calls reuse the same table.
 */
#include "velmar/document/image_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>


namespace velmar {

namespace {

constexpr const char* MODULE_FILE = "libvelmar_images.so";
constexpr const char* ENTRY = "velmar_image_library_v1";

bool regular_file(const stdfs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The bundle's Frameworks folder beside the program's own folder; programs
// run from the build tree (tests, benchmarks) find the module where it was built.
std::vector<stdfs::path> module_candidates() {
  std::vector<stdfs::path> candidates;
  std::error_code error;
  const stdfs::path own = stdfs::read_symlink("/proc/self/exe", error);
  // A program at /opt/app/bin/worker looks for /opt/app/Frameworks/libvelmar_images.so.
  if (!error) candidates.push_back(own.parent_path().parent_path() / "Frameworks" / MODULE_FILE);
#ifdef TALVESH_IMAGE_MODULE_BUILD_PATH
  candidates.push_back(TALVESH_IMAGE_MODULE_BUILD_PATH);
#endif
  return candidates;
}

const ImageLibrary* load_module() {
  std::string problems;
  for (const stdfs::path& candidate : module_candidates()) {
    // An absent file is skipped without a note, so the error says "is missing" only when no
    // candidate exists.
    if (!regular_file(candidate)) continue;
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = ::dlerror();
      // Overwrites an earlier problem: the error names the last candidate that failed.
      problems = reason != nullptr ? reason : candidate.string();
      continue;
    }
    using Entry = const ImageLibrary* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, ENTRY));
    if (entry != nullptr) return entry();  // kept loaded for the rest of the run
    problems = candidate.string() + " has no " + ENTRY;
    ::dlclose(handle);
  }
  throw DocumentError("The image library could not be loaded" +
                      (problems.empty() ? std::string(": ") + MODULE_FILE + " is missing" : ": " + problems));
}

}  // namespace

const ImageLibrary& image_library() {
  static std::mutex mutex;
  static const ImageLibrary* loaded = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  // If loading throws, the pointer stays null and the next call tries again.
  if (loaded == nullptr) loaded = load_module();
  return *loaded;
}

}  // namespace velmar
