/*
 * Reads, creates and locates files with POSIX calls and std::filesystem, and reports failed opens,
 * reads and writes as filesystem_error with the path and errno. Both readers hand their descriptor
 * to read_and_close, which closes it at the end and on a read error. write_all leaves its
 * descriptor open, so the caller must close it. The path helpers build on each other: "~"
 * expansion on the home folder, resolving on the absolute form.
 */
#include "velmar/support/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace velmar::fs {

namespace {

[[noreturn]] void fail(const char* what, const stdfs::path& path, int error_number) {
  throw stdfs::filesystem_error(what, path, std::error_code(error_number, std::system_category()));
}

// Reads until the end or past `limit` bytes (at most limit + 1 are kept), then closes.
std::string read_and_close(int fd, const stdfs::path& path, size_t limit) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= limit) {
    const size_t room = limit - bytes.size();
    // The one extra byte shows that a file is longer than the limit: with limit 10 the first read
    // asks for 11. Testing room first keeps room + 1 from wrapping when limit is SIZE_MAX.
    const size_t wanted = room >= sizeof buffer ? sizeof buffer : room + 1;
    ssize_t n = ::read(fd, buffer, wanted);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, since close may overwrite errno.
      int error = errno;
      ::close(fd);
      fail("cannot read file", path, error);
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::string read_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot read file", path, errno);
  return read_and_close(fd, path, SIZE_MAX);
}

std::optional<std::string> try_read_file(const stdfs::path& path) {
  try {
    // Only file errors become an empty result; running out of memory still throws.
    return read_file(path);
  } catch (const stdfs::filesystem_error&) {
    return std::nullopt;
  }
}

LimitedRead read_regular_file_limited(const stdfs::path& path, size_t limit) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before its type could be
  // checked.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("cannot read file", path, errno);
  struct stat info;
  // Asks the open descriptor, not the path, so the file checked is the file read even if the name
  // is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    fail("cannot read file", path, error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    fail("not a regular file", path, EINVAL);
  }
  LimitedRead result;
  result.bytes = read_and_close(fd, path, limit);
  result.too_large = result.bytes.size() > limit;
  return result;
}

bool lexists(const stdfs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

bool is_regular_file(const stdfs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const stdfs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

stdfs::path home_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset.
  if (home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed size to suggest.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // A user without an entry yields 0 with a null result, so both are tested before falling back to
  // "/".
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return "/";
}

stdfs::path expand_user(std::string_view path) {
  if (path == "~") return home_dir();
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
    // The rest of the path brings its own slash, so "/home/a/" and "~/x" give "/home/a/x".
    std::string home = home_dir().string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home + std::string(path.substr(1));
  }
  return stdfs::path(path);
}

stdfs::path absolute(const stdfs::path& path) {
  stdfs::path joined = path.is_absolute() ? path : stdfs::current_path() / path;
  stdfs::path normal = joined.lexically_normal();
  // "a/b/" and "a/b" name the same folder; keep the form without the slash.
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

stdfs::path resolved(const stdfs::path& path) {
  // Qualified because argument-dependent lookup would also find std::filesystem::absolute. As ".."
  // is folded before links are resolved, "link/.." means the folder holding the link, not the
  // parent of its target.
  stdfs::path plain = fs::absolute(path);
  std::error_code error;
  // Resolves the part that exists and appends the rest, so the file itself need not exist.
  stdfs::path full = stdfs::weakly_canonical(plain, error);
  if (error) return plain;
  if (!full.has_filename() && full != full.root_path()) full = full.parent_path();
  return full;
}

stdfs::path executable_dir() {
  return stdfs::read_symlink("/proc/self/exe").parent_path();
}

void write_all(int fd, std::string_view bytes, const stdfs::path& path) {
  size_t written = 0;
  while (written < bytes.size()) {
    // A write may take only part of the bytes; the next round goes on from there.
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      fail("cannot write file", path, errno);
    }
  }
}

void write_new_file(const stdfs::path& path, std::string_view bytes) {
  // O_EXCL makes the call fail on any existing name, even a dangling link. The umask narrows the
  // 0666.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot create file", path, errno);
  try {
    write_all(fd, bytes, path);
  } catch (...) {
    ::close(fd);
    // The file is ours (O_EXCL); a partial copy would only block a retry.
    ::unlink(path.c_str());
    throw;
  }
  // Close can report a delayed write error, so the file is removed then too. On Linux an
  // interrupted close has already released the descriptor and must not be repeated.
  if (::close(fd) != 0 && errno != EINTR) {
    int error = errno;
    ::unlink(path.c_str());
    fail("cannot write file", path, error);
  }
}

std::string random_hex(size_t n) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  // Rounds up for odd lengths: n = 7 takes 4 bytes, giving 8 digits, and the resize below cuts the
  // last.
  std::vector<unsigned char> bytes((n + 1) / 2);
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      throw std::system_error(errno, std::system_category(), "getrandom");
    }
  }
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0f]);
  }
  text.resize(n);
  return text;
}

}  // namespace velmar::fs
