// The header of a ".npy" file, read without Python.
//
// np.save writes a magic string, a version, the header length and a Python
// dict literal such as "{'descr': '<f4', 'fortran_order': False, 'shape':
// (80, 500), }", padded with spaces to a newline.  NumPy parses that text with
// Python's literal evaluation, which costs more than reading a small file
// whole.  This parser takes exactly the form np.save writes and answers
// "not understood" for anything else, leaving such files to NumPy's own
// reader: it never reads a file differently from NumPy, it only reads the
// common ones sooner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vornic::data {

struct NpyHeader {
  int version = 1;              // the format's major version, 1 to 3
  std::string descr;            // the dtype string, e.g. "<f4", "<U1", "|O"
  bool fortran_order = false;
  std::vector<int64_t> shape;
  std::size_t data_offset = 0;  // where the array's bytes start

  // Number of elements, or nothing when it overflows.
  std::optional<int64_t> count() const {
    int64_t total = 1;
    for (const int64_t size : shape) {
      if (size != 0 && total > std::numeric_limits<int64_t>::max() / size) {
        return std::nullopt;
      }
      total *= size;
    }
    return total;
  }
};

namespace npy_detail {

// A cursor over the header text; every reader returns false on anything
// outside the plain form.
class HeaderText {
 public:
  HeaderText(const char* begin, const char* end) : at_(begin), end_(end) {}

  void skip_spaces() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\t')) {
      ++at_;
    }
  }

  bool take(char c) {
    skip_spaces();
    if (at_ < end_ && *at_ == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool take_word(const char* word) {
    skip_spaces();
    const std::size_t size = std::strlen(word);
    if (static_cast<std::size_t>(end_ - at_) >= size && std::memcmp(at_, word, size) == 0) {
      at_ += size;
      return true;
    }
    return false;
  }

  // A single-quoted string without escapes.
  bool take_string(std::string& out) {
    if (!take('\'')) {
      return false;
    }
    const char* start = at_;
    while (at_ < end_ && *at_ != '\'') {
      if (*at_ == '\\') {
        return false;
      }
      ++at_;
    }
    if (at_ == end_) {
      return false;
    }
    out.assign(start, at_);
    ++at_;
    return true;
  }

  bool take_integer(int64_t& out) {
    skip_spaces();
    const char* start = at_;
    int64_t value = 0;
    while (at_ < end_ && *at_ >= '0' && *at_ <= '9') {
      const int digit = *at_ - '0';
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
        return false;
      }
      value = value * 10 + digit;
      ++at_;
    }
    out = value;
    return at_ > start;
  }

  // "(", integers separated by commas, an optional trailing comma, ")".
  bool take_shape(std::vector<int64_t>& out) {
    if (!take('(')) {
      return false;
    }
    out.clear();
    while (!take(')')) {
      int64_t size = 0;
      if (!take_integer(size)) {
        return false;
      }
      out.push_back(size);
      if (!take(',')) {
        // Only the last entry may lack its comma, and a 1-tuple may not.
        return out.size() > 1 && take(')');
      }
    }
    return true;
  }

  bool at_end() {
    skip_spaces();
    return at_ == end_;
  }

 private:
  const char* at_;
  const char* end_;
};

inline uint32_t little_endian(const unsigned char* bytes, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

}  // namespace npy_detail

// The header of the ".npy" file whose first `size` bytes are `bytes`, or
// nothing when they do not hold a whole header of the form np.save writes.
inline std::optional<NpyHeader> parse_npy_header(const char* bytes, std::size_t size) {
  static constexpr char kMagic[] = "\x93NUMPY";
  constexpr std::size_t kMagicSize = sizeof(kMagic) - 1;
  if (size < kMagicSize + 2 || std::memcmp(bytes, kMagic, kMagicSize) != 0) {
    return std::nullopt;
  }
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes);
  const int major = raw[kMagicSize];
  const int minor = raw[kMagicSize + 1];
  if (minor != 0 || major < 1 || major > 3) {
    return std::nullopt;
  }
  // Version 1 stores the header length in 2 bytes, later ones in 4.
  const int length_size = major == 1 ? 2 : 4;
  const std::size_t prefix = kMagicSize + 2 + static_cast<std::size_t>(length_size);
  if (size < prefix) {
    return std::nullopt;
  }
  const std::size_t header_size = npy_detail::little_endian(raw + kMagicSize + 2, length_size);
  if (size - prefix < header_size) {
    return std::nullopt;
  }
  NpyHeader header;
  header.version = major;
  header.data_offset = prefix + header_size;

  npy_detail::HeaderText text(bytes + prefix, bytes + header.data_offset);
  if (!text.take('{')) {
    return std::nullopt;
  }
  bool seen_descr = false;
  bool seen_order = false;
  bool seen_shape = false;
  while (!text.take('}')) {
    std::string key;
    if (!text.take_string(key) || !text.take(':')) {
      return std::nullopt;
    }
    if (key == "descr" && !seen_descr) {
      seen_descr = text.take_string(header.descr);
      if (!seen_descr) {
        return std::nullopt;
      }
    } else if (key == "fortran_order" && !seen_order) {
      if (text.take_word("True")) {
        header.fortran_order = true;
      } else if (!text.take_word("False")) {
        return std::nullopt;
      }
      seen_order = true;
    } else if (key == "shape" && !seen_shape) {
      seen_shape = text.take_shape(header.shape);
      if (!seen_shape) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    if (!text.take(',')) {
      if (!text.take('}')) {
        return std::nullopt;
      }
      break;
    }
  }
  if (!seen_descr || !seen_order || !seen_shape || !text.at_end() || !header.count()) {
    return std::nullopt;
  }
  return header;
}

}  // namespace vornic::data
