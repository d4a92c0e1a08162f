// vornic.data.tokenizer: transcripts to token ids and back.
//
// The vocabulary is a list of token strings whose positions are the ids.  By
// default it holds the four special tokens followed by single characters, so a
// transcript becomes one id per character; a vocabulary loaded from a JSON file
// may hold longer pieces (subwords), and encoding then takes the longest piece
// that matches at every position.  All state lives in instance attributes of
// plain Python types, so a tokenizer pickles into data-loader workers.
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/args.h"
#include "common/errors.h"
#include "common/module.h"
#include "common/pyclass.h"
#include "common/report.h"
#include "vornic/data/checked_values.h"
#include "vornic/data/longest_match.h"

namespace vornic::data {
namespace {

namespace py = pybind11;

// Space, apostrophe, letters, digits and common punctuation.
constexpr const char* kDefaultCharacters =
    " 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.,!?-:;\"()";

// The roles of the special tokens, in id order of the default vocabulary and in
// the order of the JSON file's "special_tokens" object.
constexpr const char* kSpecialRoles[] = {"pad", "sos", "eos", "unk"};

// The ids of the four special tokens, as the tokenizer holds them now.
py::set special_ids(py::handle self) {
  return py::set(py::make_tuple(self.attr("pad_id"), self.attr("sos_id"), self.attr("eos_id"),
                                self.attr("unk_id")));
}

// The code points of a str.
LongestMatch::CodePoints code_points(py::handle text) {
  const Py_ssize_t size = PyUnicode_GET_LENGTH(text.ptr());
  const int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  LongestMatch::CodePoints points(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    points[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
  }
  return points;
}

// The ids of the four special tokens as integers, in role order.
std::vector<int64_t> special_id_values(py::handle self) {
  std::vector<int64_t> values;
  for (const char* role : kSpecialRoles) {
    const std::string name = std::string(role) + "_id";
    values.push_back(integer_setting(self.attr(name.c_str()), name));
  }
  return values;
}

// The matcher over the tokenizer's non-special tokens, built from `vocab`.
// Special tokens are never read out of text: "<eos>" typed in a transcript
// must not end a sequence.
std::shared_ptr<const LongestMatch> build_matcher(py::handle vocab,
                                                  const std::vector<int64_t>& specials) {
  if (!PyDict_CheckExact(vocab.ptr())) {
    raise(PyExc_TypeError, std::string("vocab must be a dict, got ") + Py_TYPE(vocab.ptr())->tp_name);
  }
  std::vector<LongestMatch::CodePoints> pieces;
  std::vector<int64_t> ids;
  // Over a snapshot of the entries, each held while it is read.
  for (py::handle entry : py::reinterpret_steal<py::list>(PyDict_Items(vocab.ptr()))) {
    const py::object token = entry[py::int_(0)];
    const py::object id = entry[py::int_(1)];
    if (!PyUnicode_Check(token.ptr()) || PyUnicode_GET_LENGTH(token.ptr()) == 0 ||
        !PyLong_Check(id.ptr())) {
      raise(PyExc_ValueError, "vocab must map non-empty strings to integer ids, got " +
                                  report::repr(token) + ": " + report::repr(id));
    }
    const int64_t value = integer_setting(id, "Token id");
    if (std::find(specials.begin(), specials.end(), value) == specials.end()) {
      pieces.push_back(code_points(token));
      ids.push_back(value);
    }
  }
  return std::make_shared<const LongestMatch>(pieces, ids);
}

// Matchers of live tokenizers, built at the first `encode` and dropped with
// the tokenizer.  A tokenizer's state is its plain attributes, which pickle
// into data-loader workers, so the matcher is kept beside it rather than in
// it; it is rebuilt when `vocab` or a special id is replaced.
class MatcherCache {
 public:
  std::shared_ptr<const LongestMatch> get(py::handle self) {
    const py::object vocab = self.attr("vocab");
    const std::vector<int64_t> specials = special_id_values(self);
    const auto found = entries_.find(self.ptr());
    if (found != entries_.end() && found->second.vocab.is(vocab) &&
        found->second.vocab_size == py::len(vocab) && found->second.specials == specials) {
      return found->second.matcher;
    }
    Entry entry{build_matcher(vocab, specials), vocab, py::len(vocab), specials, {}};
    if (found == entries_.end()) {
      // The weak reference's callback forgets the entry when the tokenizer dies.
      PyObject* key = self.ptr();
      const py::cpp_function forget([this, key](py::handle) {
        auto node = entries_.extract(key);  // destroyed once the map is consistent again
      });
      entry.watch = py::reinterpret_steal<py::object>(PyWeakref_NewRef(self.ptr(), forget.ptr()));
      if (!entry.watch) {
        throw py::error_already_set();
      }
    } else {
      entry.watch = std::move(found->second.watch);
    }
    std::shared_ptr<const LongestMatch> matcher = entry.matcher;
    entries_.insert_or_assign(self.ptr(), std::move(entry));
    return matcher;
  }

 private:
  // What the matcher was built from, and a weak reference to the tokenizer.
  struct Entry {
    std::shared_ptr<const LongestMatch> matcher;
    py::object vocab;
    size_t vocab_size;
    std::vector<int64_t> specials;
    py::object watch;
  };
  std::unordered_map<PyObject*, Entry> entries_;
};

MatcherCache& matcher_cache() {
  // Never destroyed: entries hold Python objects, which must not be released
  // after the interpreter has finalised.
  static MatcherCache* cache = new MatcherCache();
  return *cache;
}

// The token ids of `text`: at every position the longest non-special token that
// matches, or the unknown token for a character no token starts with.
py::list encode_text(py::handle self, const py::str& text) {
  const std::shared_ptr<const LongestMatch> matcher = matcher_cache().get(self);
  const int64_t unk_id = integer_setting(self.attr("unk_id"), "unk_id");
  const LongestMatch::CodePoints points = code_points(text);
  const std::vector<int64_t> ids =
      matcher->segment(points.data(), static_cast<int64_t>(points.size()), unk_id);
  py::list result(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    result[i] = py::int_(ids[i]);
  }
  return result;
}

py::str decode_ids(py::handle self, py::handle ids, bool skip_special_tokens) {
  // A snapshot: iterating `ids` runs the caller's code, which may change the
  // tokenizer's list.
  const py::tuple tokens(self.attr("tokens"));
  const Py_ssize_t num_classes = static_cast<Py_ssize_t>(tokens.size());
  const py::set specials = special_ids(self);

  py::list pieces;
  for (py::handle item : py::iter(ids)) {
    const auto id = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!id) {
      throw py::error_already_set();
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
    if (overflow != 0 || value < 0 || value >= num_classes) {
      raise(PyExc_ValueError, "Token id " + report::repr(id) + " is out of range [0, " +
                                  std::to_string(num_classes) + ")");
    }
    if (skip_special_tokens && specials.contains(id)) {
      continue;
    }
    pieces.append(tokens[static_cast<size_t>(value)]);
  }
  return py::str("").attr("join")(pieces);
}

py::list default_vocabulary(const py::list& specials) {
  py::list tokens;
  for (py::handle special : specials) {
    tokens.append(special);
  }
  for (const char* c = kDefaultCharacters; *c != '\0'; ++c) {
    tokens.append(py::str(std::string(1, *c)));
  }
  return tokens;
}

// An exact-str copy of every given token, made before anything looks at
// them: hashing a str subclass runs its own code, which may change the
// caller's list and free what it held.  Nothing in this loop runs Python code.
py::list own_tokens(const py::list& given) {
  const Py_ssize_t size = PyList_GET_SIZE(given.ptr());
  py::list tokens(size);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* token = PyList_GET_ITEM(given.ptr(), i);
    if (!PyUnicode_Check(token)) {
      raise(PyExc_TypeError,
            std::string("Vocabulary tokens must be strings, got ") + Py_TYPE(token)->tp_name);
    }
    // The whole string: the object itself for a str, an exact copy otherwise.
    PyObject* copy = PyUnicode_Substring(token, 0, PyUnicode_GET_LENGTH(token));
    if (copy == nullptr) {
      throw py::error_already_set();
    }
    PyList_SET_ITEM(tokens.ptr(), i, copy);
  }
  return tokens;
}

void init_tokenizer(py::object self, py::object tokens_arg, py::object pad_arg,
                    py::object sos_arg, py::object eos_arg, py::object unk_arg) {
  const py::list given = args::expect_list(tokens_arg, "tokens", /*optional=*/true);
  py::list specials;
  specials.append(args::expect_str(pad_arg, "pad_token"));
  specials.append(args::expect_str(sos_arg, "sos_token"));
  specials.append(args::expect_str(eos_arg, "eos_token"));
  specials.append(args::expect_str(unk_arg, "unk_token"));
  if (py::len(py::set(specials)) != py::len(specials)) {
    raise(PyExc_ValueError, "Special tokens must be distinct, got " + report::repr(specials));
  }

  const py::list tokens = tokens_arg.is_none() ? default_vocabulary(specials) : own_tokens(given);
  py::dict vocab;
  for (size_t id = 0; id < tokens.size(); ++id) {
    const py::object token = tokens[id];
    if (PyUnicode_GET_LENGTH(token.ptr()) == 0) {
      raise(PyExc_ValueError, "Vocabulary tokens must not be empty");
    }
    if (vocab.contains(token)) {
      raise(PyExc_ValueError, "Duplicate token in vocabulary: " + report::repr(token));
    }
    vocab[token] = py::int_(id);
  }
  for (py::handle special : specials) {
    if (!vocab.contains(special)) {
      raise(PyExc_ValueError, "Special token " + report::repr(special) + " is not in the vocabulary");
    }
  }

  self.attr("tokens") = tokens;
  self.attr("vocab") = vocab;
  for (size_t role = 0; role < std::size(kSpecialRoles); ++role) {
    const std::string name = kSpecialRoles[role];
    self.attr((name + "_token").c_str()) = specials[role];
    self.attr((name + "_id").c_str()) = vocab[specials[role]];
  }
  self.attr("num_classes") = py::int_(py::len(tokens));
}

void save_vocabulary(py::handle self, py::handle path) {
  py::dict special_tokens;
  for (const char* role : kSpecialRoles) {
    special_tokens[role] = self.attr((std::string(role) + "_token").c_str());
  }
  py::dict content;
  content["tokens"] = self.attr("tokens");
  content["special_tokens"] = special_tokens;
  // Encoded before the file is opened: a token that UTF-8 cannot encode (a
  // lone surrogate) fails with the interpreter's error and leaves no
  // half-written file behind.
  const py::object text = py::module_::import("json").attr("dumps")(
      content, py::arg("ensure_ascii") = false, py::arg("indent") = 2);
  const py::object bytes = (text + py::str("\n")).attr("encode")("utf-8");
  py::module_::import("pathlib").attr("Path")(path).attr("write_bytes")(bytes);
}

py::object load_vocabulary(py::object cls, py::handle path) {
  const py::object text = py::module_::import("pathlib").attr("Path")(path).attr("read_text")(
      py::arg("encoding") = "utf-8");
  const py::object content = py::module_::import("json").attr("loads")(text);
  const std::string where = "Vocabulary file " + report::repr(path);
  if (!py::isinstance<py::dict>(content) || !content.contains("tokens") ||
      !py::isinstance<py::list>(content["tokens"])) {
    raise(PyExc_ValueError, where + " must hold a JSON object with a \"tokens\" list");
  }
  py::dict kwargs;
  if (content.contains("special_tokens")) {
    const py::object special_tokens = content["special_tokens"];
    if (!py::isinstance<py::dict>(special_tokens)) {
      raise(PyExc_ValueError, where + " has a \"special_tokens\" entry that is not an object");
    }
    for (const char* role : kSpecialRoles) {
      if (special_tokens.contains(role)) {
        kwargs[(std::string(role) + "_token").c_str()] = special_tokens[role];
      }
    }
  }
  return cls(content["tokens"], **kwargs);
}

void define_tokenizer(py::module_& m) {
  PyClass(m, "LexaTokenizer", py::module_::import("builtins").attr("object"),
          "Turns transcripts into token ids and back.\n\n"
          "`tokens` lists the vocabulary, the position of a token being its id; it\n"
          "must contain the four special tokens.  Without it the vocabulary is the\n"
          "special tokens (ids 0-3: padding, start, end, unknown) followed by\n"
          "space, apostrophe, letters, digits and common punctuation.  Encoding\n"
          "takes the longest token that matches at each position, so subword\n"
          "vocabularies (see `from_file` and `save`) work as well as characters.")
      .def("__init__", &init_tokenizer, py::arg("tokens") = py::none(),
           py::arg("pad_token") = "<pad>", py::arg("sos_token") = "<sos>",
           py::arg("eos_token") = "<eos>", py::arg("unk_token") = "<unk>")
      .def("encode",
           [](py::object self, py::object text) {
             return encode_text(self, args::expect_str(text, "text"));
           },
           py::arg("text"),
           "Token ids of `text` as a list, without start or end tokens.")
      .def("decode",
           [](py::object self, py::object ids, py::object skip_special_tokens) {
             return decode_ids(self, ids, args::to_bool(skip_special_tokens));
           },
           py::arg("ids"), py::arg("skip_special_tokens") = false,
           "Text of a sequence of token ids; special tokens are left out when\n"
           "`skip_special_tokens` is true.")
      .def("save", &save_vocabulary, py::arg("path"),
           "Writes the vocabulary to a JSON file that `from_file` reads back.")
      .def_classmethod("from_file", &load_vocabulary, py::arg("path"),
                       "Tokenizer with the vocabulary of a JSON file: an object with\n"
                       "\"tokens\" (list of strings, ids by position) and optionally\n"
                       "\"special_tokens\" (roles \"pad\", \"sos\", \"eos\", \"unk\" to tokens).")
      .def("__repr__", [](py::object self) {
        return "LexaTokenizer(num_classes=" + report::repr(self.attr("num_classes")) + ")";
      });
}

}  // namespace
}  // namespace vornic::data

VORNIC_MODULE(tokenizer, m) {
  m.doc() = "Character and subword tokenizer for transcripts.";
  vornic::data::define_tokenizer(m);
}
