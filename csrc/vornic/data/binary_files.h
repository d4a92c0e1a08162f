// Reading file bytes with the C library: no Python objects, so the reads can
// run with the interpreter lock released and on threads of their own.  Paths
// are in the file system's encoding (os.fsencode).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vornic::data {

namespace file_detail {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

using File = std::unique_ptr<std::FILE, CloseFile>;

}  // namespace file_detail

// The whole file, or nothing when it cannot be read.
inline std::optional<std::string> read_whole_file(const std::string& path) {
  const file_detail::File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return std::nullopt;
  }
  std::string contents;
  char buffer[1 << 14];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0) {
    contents.append(buffer, count);
  }
  if (std::ferror(file.get())) {
    return std::nullopt;
  }
  return contents;
}

// The first `size` bytes of the file (fewer when it is shorter) and its total
// size, or nothing when it cannot be read.
inline std::optional<std::pair<std::string, uint64_t>> read_file_start(const std::string& path,
                                                                       std::size_t size) {
  const file_detail::File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return std::nullopt;
  }
  std::string start(size, '\0');
  start.resize(std::fread(start.data(), 1, size, file.get()));
  if (std::ferror(file.get()) || std::fseek(file.get(), 0, SEEK_END) != 0) {
    return std::nullopt;
  }
  const long total = std::ftell(file.get());
  if (total < 0) {
    return std::nullopt;
  }
  return std::make_pair(std::move(start), static_cast<uint64_t>(total));
}

// read_file_range's code for a file that ends before the range does.
inline constexpr int kFileEndsEarly = -1;

// Reads exactly `size` bytes at `offset` into `out`; 0 on success, else an
// errno value or kFileEndsEarly.
inline int read_file_range(const std::string& path, uint64_t offset, std::size_t size, void* out) {
  const file_detail::File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return errno != 0 ? errno : EIO;
  }
  // Unbuffered: the bytes go straight to `out`.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0) {
    return errno != 0 ? errno : EIO;
  }
  if (std::fread(out, 1, size, file.get()) != size) {
    if (!std::ferror(file.get())) {
      return kFileEndsEarly;
    }
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace vornic::data
