// Small file-system helpers shared by the worker's modules. Descriptors the
// worker opens are close-on-exec, so a started program never inherits them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::fs {

namespace stdfs = std::filesystem;

// Whole file as bytes; throws std::filesystem::filesystem_error on failure.
std::string read_file(const stdfs::path& path);
// The file's bytes, or none when it cannot be read.
std::optional<std::string> try_read_file(const stdfs::path& path);
// A file from outside, opened once: it must be a regular file (a FIFO or a
// device is refused without blocking), and at most limit + 1 bytes are read.
// `too_large` is set when it holds more than `limit` bytes; the bytes are
// then incomplete. Throws std::filesystem::filesystem_error otherwise.
struct LimitedRead {
  std::string bytes;
  bool too_large = false;
};
LimitedRead read_regular_file_limited(const stdfs::path& path, size_t limit);

// Existence of a name without following a final symbolic link, so a dangling
// link counts as taken.
bool lexists(const stdfs::path& path);
bool is_regular_file(const stdfs::path& path);  // follows links
bool is_directory(const stdfs::path& path);     // follows links

// The home folder: $HOME, else the password database.
stdfs::path home_dir();
// "~" or "~/..." at the start replaced by the home folder.
stdfs::path expand_user(std::string_view path);
// Absolute form without resolving links: the current folder joined in front,
// "." and ".." folded by name, no trailing slash.
stdfs::path absolute(const stdfs::path& path);
// Fully resolved absolute path; the plain absolute path when resolving fails.
stdfs::path resolved(const stdfs::path& path);

// The folder of the running executable (/proc/self/exe).
stdfs::path executable_dir();

// Writes bytes to a new file that must not exist yet (O_EXCL, no link
// following); throws std::filesystem::filesystem_error.
void write_new_file(const stdfs::path& path, std::string_view bytes);

// Writes every byte to an open descriptor, retrying interrupted writes;
// throws std::filesystem::filesystem_error naming `path`.
void write_all(int fd, std::string_view bytes, const stdfs::path& path);

// A random lower-case hexadecimal text of n characters, for temporary names.
std::string random_hex(size_t n);

}  // namespace velmar::fs
