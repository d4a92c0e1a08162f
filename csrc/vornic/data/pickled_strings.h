// The elements of a pickled NumPy array of string objects, read without
// running the pickle.
//
// np.save stores an array of Python strings as a pickle after the ".npy"
// header: a call of NumPy's array reconstructor, then the array's state
// (version, shape, dtype, order flag, list of elements).  transcript_file.h
// already reads such pickles safely, through an unpickler whose globals are
// inert; that costs several interpreter round trips per file.  This reader
// walks the opcodes of exactly that stream without executing anything and
// hands back the elements' UTF-8 bytes joined together.  Whatever it does not
// recognise makes it answer "not understood", and the file goes to the inert
// unpickler, which accepts or refuses it; so it never accepts a file that
// path would refuse.  Plain C++, no Python.
//
// Nested values are destroyed recursively, so their nesting is bounded: a
// string array's pickle nests three levels (the array, its state tuple, the
// shape tuple or element list), and a list holds only plain values (the
// elements).  A stream that nests deeper is not understood; without the
// bound a pickle of lists 200,000 deep overflowed the stack.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vornic::data {

namespace pickle_detail {

// Levels of tuples, lists and arrays inside one another that a value may have.
inline constexpr int kMaxNesting = 8;

// What the stack of this restricted machine can hold.
struct Value {
  enum class Kind { kMark, kNone, kBool, kInt, kText, kBytes, kTuple, kList, kGlobal, kArray, kDtype };
  Kind kind = Kind::kNone;
  int nesting = 0;                             // 0 for a plain value, else 1 + its items' deepest
  int64_t number = 0;                          // kBool, kInt
  std::string text;                            // kText (UTF-8), kBytes, kGlobal ("module name")
  std::shared_ptr<std::vector<Value>> items;   // kTuple, kList (shared, as Python references are)
  std::shared_ptr<std::vector<Value>> state;   // kArray: the built state, a tuple's items
};

using Kind = Value::Kind;

inline bool is_plain(const Value& value) {
  return value.kind != Kind::kTuple && value.kind != Kind::kList && value.kind != Kind::kArray;
}

class Reader {
 public:
  Reader(const char* data, std::size_t size) : at_(data), end_(data + size) {}

  // The stream's result, or nothing.
  std::optional<Value> run() {
    while (at_ < end_) {
      const unsigned char op = static_cast<unsigned char>(*at_++);
      if (op == '.') {  // STOP
        if (stack_.size() != 1) {
          return std::nullopt;
        }
        return stack_.back();
      }
      if (!step(op)) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  bool read(std::size_t size, const char*& out) {
    if (static_cast<std::size_t>(end_ - at_) < size) {
      return false;
    }
    out = at_;
    at_ += size;
    return true;
  }

  bool read_unsigned(int size, uint64_t& out) {
    const char* bytes = nullptr;
    if (!read(static_cast<std::size_t>(size), bytes)) {
      return false;
    }
    out = 0;
    for (int i = size - 1; i >= 0; --i) {
      out = (out << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return true;
  }

  // A length-prefixed payload as text (`kind` kText or kBytes).
  bool push_payload(int length_size, Kind kind) {
    uint64_t length = 0;
    const char* bytes = nullptr;
    if (!read_unsigned(length_size, length) || length > static_cast<uint64_t>(end_ - at_) ||
        !read(static_cast<std::size_t>(length), bytes)) {
      return false;
    }
    Value value;
    value.kind = kind;
    value.text.assign(bytes, static_cast<std::size_t>(length));
    stack_.push_back(std::move(value));
    return true;
  }

  // A line ending in '\n' (the text opcodes of protocols 0-2).
  bool read_line(std::string& out) {
    const void* newline = std::memchr(at_, '\n', static_cast<std::size_t>(end_ - at_));
    if (newline == nullptr) {
      return false;
    }
    out.assign(at_, static_cast<const char*>(newline));
    at_ = static_cast<const char*>(newline) + 1;
    return true;
  }

  bool pop(Value& out) {
    if (stack_.empty() || stack_.back().kind == Kind::kMark) {
      return false;
    }
    out = std::move(stack_.back());
    stack_.pop_back();
    return true;
  }

  // The values above the topmost mark, the mark removed.
  bool pop_to_mark(std::vector<Value>& out) {
    std::size_t mark = stack_.size();
    while (mark > 0 && stack_[mark - 1].kind != Kind::kMark) {
      --mark;
    }
    if (mark == 0) {
      return false;
    }
    out.assign(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(mark)),
               std::make_move_iterator(stack_.end()));
    stack_.resize(mark - 1);
    return true;
  }

  bool push_tuple(std::size_t size) {
    if (stack_.size() < size) {
      return false;
    }
    std::vector<Value> items;
    for (std::size_t i = stack_.size() - size; i < stack_.size(); ++i) {
      if (stack_[i].kind == Kind::kMark) {
        return false;
      }
      items.push_back(std::move(stack_[i]));
    }
    stack_.resize(stack_.size() - size);
    return push_tuple_of(std::move(items));
  }

  // A tuple of `items`, one level above the deepest of them.
  bool push_tuple_of(std::vector<Value> items) {
    Value tuple;
    tuple.kind = Kind::kTuple;
    tuple.nesting = 1;
    for (const Value& item : items) {
      tuple.nesting = std::max(tuple.nesting, item.nesting + 1);
    }
    if (tuple.nesting > kMaxNesting) {
      return false;
    }
    tuple.items = std::make_shared<std::vector<Value>>(std::move(items));
    stack_.push_back(std::move(tuple));
    return true;
  }

  bool push_global(const std::string& module, const std::string& name) {
    // The three callables of an object array's pickle, under NumPy 1 and 2.
    const std::string full = module + " " + name;
    if (full != "numpy.core.multiarray _reconstruct" &&
        full != "numpy._core.multiarray _reconstruct" && full != "numpy ndarray" &&
        full != "numpy dtype") {
      return false;
    }
    Value global;
    global.kind = Kind::kGlobal;
    global.text = full;
    stack_.push_back(std::move(global));
    return true;
  }

  bool memo_put(uint64_t index) {
    if (stack_.empty() || stack_.back().kind == Kind::kMark) {
      return false;
    }
    memo_[index] = stack_.back();
    return true;
  }

  bool memo_get(uint64_t index) {
    const auto found = memo_.find(index);
    if (found == memo_.end()) {
      return false;
    }
    stack_.push_back(found->second);
    return true;
  }

  // REDUCE: the reconstructor makes the array, dtype() a dtype; nothing else.
  bool reduce() {
    Value args;
    Value callable;
    if (!pop(args) || !pop(callable) || callable.kind != Kind::kGlobal ||
        args.kind != Kind::kTuple) {
      return false;
    }
    Value made;
    if (callable.text.find("_reconstruct") != std::string::npos) {
      made.kind = Kind::kArray;
    } else if (callable.text == "numpy dtype") {
      made.kind = Kind::kDtype;
    } else {
      return false;
    }
    stack_.push_back(std::move(made));
    return true;
  }

  // BUILD: an array takes its state (a tuple); a dtype's state is not needed.
  bool build() {
    Value state;
    if (!pop(state) || stack_.empty()) {
      return false;
    }
    Value& target = stack_.back();
    if (target.kind == Kind::kDtype) {
      return true;
    }
    if (target.kind != Kind::kArray || target.state || state.kind != Kind::kTuple ||
        state.nesting + 1 > kMaxNesting) {
      return false;
    }
    target.state = state.items;
    target.nesting = state.nesting + 1;
    return true;
  }

  bool step(unsigned char op) {
    uint64_t number = 0;
    const char* bytes = nullptr;
    switch (op) {
      case 0x80:  // PROTO
        return read(1, bytes);
      case 0x95:  // FRAME: the frame's bytes follow inline
        return read_unsigned(8, number);
      case 0x94:  // MEMOIZE
        return memo_put(memo_.size());
      case 'q':  // BINPUT
        return read_unsigned(1, number) && memo_put(number);
      case 'r':  // LONG_BINPUT
        return read_unsigned(4, number) && memo_put(number);
      case 'h':  // BINGET
        return read_unsigned(1, number) && memo_get(number);
      case 'j':  // LONG_BINGET
        return read_unsigned(4, number) && memo_get(number);
      case '(': {  // MARK
        Value mark;
        mark.kind = Kind::kMark;
        stack_.push_back(std::move(mark));
        return true;
      }
      case 'N':
        stack_.emplace_back();
        return true;
      case 0x88:  // NEWTRUE
      case 0x89: {  // NEWFALSE
        Value flag;
        flag.kind = Kind::kBool;
        flag.number = op == 0x88;
        stack_.push_back(std::move(flag));
        return true;
      }
      case 'K':  // BININT1
      case 'M':  // BININT2
      case 'J': {  // BININT, signed
        const int size = op == 'K' ? 1 : op == 'M' ? 2 : 4;
        if (!read_unsigned(size, number)) {
          return false;
        }
        Value integer;
        integer.kind = Kind::kInt;
        integer.number = size == 4 ? static_cast<int32_t>(number) : static_cast<int64_t>(number);
        stack_.push_back(std::move(integer));
        return true;
      }
      case 0x8c:  // SHORT_BINUNICODE
        return push_payload(1, Kind::kText);
      case 'X':  // BINUNICODE
        return push_payload(4, Kind::kText);
      case 0x8d:  // BINUNICODE8
        return push_payload(8, Kind::kText);
      case 'C':  // SHORT_BINBYTES
        return push_payload(1, Kind::kBytes);
      case 'B':  // BINBYTES
        return push_payload(4, Kind::kBytes);
      case 'c': {  // GLOBAL "module\nname\n"
        std::string module;
        std::string name;
        return read_line(module) && read_line(name) && push_global(module, name);
      }
      case 0x93: {  // STACK_GLOBAL
        Value name;
        Value module;
        return pop(name) && pop(module) && name.kind == Kind::kText &&
               module.kind == Kind::kText && push_global(module.text, name.text);
      }
      case ')':  // EMPTY_TUPLE
        return push_tuple(0);
      case 0x85:  // TUPLE1
        return push_tuple(1);
      case 0x86:  // TUPLE2
        return push_tuple(2);
      case 0x87:  // TUPLE3
        return push_tuple(3);
      case 't': {  // TUPLE
        std::vector<Value> items;
        return pop_to_mark(items) && push_tuple_of(std::move(items));
      }
      case ']': {  // EMPTY_LIST
        Value list;
        list.kind = Kind::kList;
        list.nesting = 1;
        list.items = std::make_shared<std::vector<Value>>();
        stack_.push_back(std::move(list));
        return true;
      }
      // A list takes plain values only: it can then neither nest nor,
      // through the memo, come to hold itself.
      case 'a': {  // APPEND
        Value item;
        if (!pop(item) || !is_plain(item) || stack_.empty() ||
            stack_.back().kind != Kind::kList) {
          return false;
        }
        stack_.back().items->push_back(std::move(item));
        return true;
      }
      case 'e': {  // APPENDS
        std::vector<Value> items;
        if (!pop_to_mark(items) || stack_.empty() || stack_.back().kind != Kind::kList) {
          return false;
        }
        for (Value& item : items) {
          if (!is_plain(item)) {
            return false;
          }
          stack_.back().items->push_back(std::move(item));
        }
        return true;
      }
      case 'R':  // REDUCE
        return reduce();
      case 'b':  // BUILD
        return build();
      default:
        return false;
    }
  }

  const char* at_;
  const char* end_;
  std::vector<Value> stack_;
  std::unordered_map<uint64_t, Value> memo_;
};

}  // namespace pickle_detail

// The UTF-8 bytes of the elements of the pickled 1-D array of `count` string
// objects in `data`, joined; nothing when the pickle is anything else.
inline std::optional<std::string> joined_pickled_strings(const char* data, std::size_t size,
                                                         int64_t count) {
  using pickle_detail::Kind;
  const std::optional<pickle_detail::Value> result = pickle_detail::Reader(data, size).run();
  // The state: (1, shape, dtype, fortran flag, [elements]).
  if (!result || result->kind != Kind::kArray || !result->state || result->state->size() != 5) {
    return std::nullopt;
  }
  const std::vector<pickle_detail::Value>& state = *result->state;
  const pickle_detail::Value& version = state[0];
  const pickle_detail::Value& shape = state[1];
  const pickle_detail::Value& elements = state[4];
  if (version.kind != Kind::kInt || version.number != 1 || shape.kind != Kind::kTuple ||
      shape.items->size() != 1 || (*shape.items)[0].kind != Kind::kInt ||
      (*shape.items)[0].number != count || elements.kind != Kind::kList ||
      static_cast<int64_t>(elements.items->size()) != count) {
    return std::nullopt;
  }
  std::string joined;
  for (const pickle_detail::Value& element : *elements.items) {
    if (element.kind != Kind::kText) {
      return std::nullopt;
    }
    joined += element.text;
  }
  return joined;
}

}  // namespace vornic::data
