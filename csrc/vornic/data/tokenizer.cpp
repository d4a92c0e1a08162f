// vornic.data.tokenizer: transcripts to token ids and back.
//
// The vocabulary is a list of token strings whose positions are the ids.  By
// default it holds the four special tokens followed by single characters, so a
// transcript becomes one id per character; a vocabulary loaded from a JSON file
// may hold longer pieces (subwords), and encoding then takes the longest piece
// that matches at every position.  All state lives in instance attributes of
// plain Python types, so a tokenizer pickles into data-loader workers.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/args.h"
#include "common/atomic_file.h"
#include "common/class_body.h"
#include "common/errors.h"
#include "common/module.h"
#include "common/python_api.h"
#include "common/report.h"
#include "vornic/data/longest_match.h"

namespace vornic::data {
namespace {

namespace py = pybind11;

constexpr const char* kTokenizerDoc = R"doc(Turns transcripts into token ids and back.

`tokens` lists the vocabulary, the position of a token being its id; it
must contain the four special tokens.  Without it the vocabulary is the
special tokens (ids 0-3: padding, start, end, unknown) followed by
space, apostrophe, letters, digits and common punctuation.  Encoding
takes the longest token that matches at each position, so subword
vocabularies (see `from_file` and `save`) work as well as characters.)doc";

constexpr const char* kFromFileDoc = R"doc(Tokenizer with the vocabulary of a JSON file: an object with
"tokens" (list of strings, ids by position) and optionally
"special_tokens" (roles "pad", "sos", "eos", "unk" to tokens).)doc";

// Space, apostrophe, letters, digits and common punctuation.
constexpr const char* kDefaultCharacters =
    " 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.,!?-:;\"()";

inline const Name kTokens{"tokens"};
inline const Name kVocab{"vocab"};
inline const Name kNumClasses{"num_classes"};
inline const Name kEncoding{"encoding"};
inline const Name kEnsureAscii{"ensure_ascii"};
inline const Name kIndent{"indent"};
inline const Name kDumps{"dumps"};
inline const Name kLoads{"loads"};
inline const Name kPath{"Path"};
inline const Name kReadText{"read_text"};
inline const ModuleRef kJson{"json"};
inline const ModuleRef kPathlib{"pathlib"};
inline const Keywords kDumpsKeywords{kEnsureAscii, kIndent};
inline const Keywords kEncodingKeywords{kEncoding};

// A special token's role, and the attributes holding its text and its id.
struct SpecialRole {
  const char* role;
  Name token;
  Name id;
};

// In id order of the default vocabulary and in the order of the JSON file's
// "special_tokens" object.
inline const SpecialRole kSpecialRoles[] = {
    {"pad", Name{"pad_token"}, Name{"pad_id"}},
    {"sos", Name{"sos_token"}, Name{"sos_id"}},
    {"eos", Name{"eos_token"}, Name{"eos_id"}},
    {"unk", Name{"unk_token"}, Name{"unk_id"}},
};
inline const Name& kUnkId = kSpecialRoles[3].id;

// The ids of the four special tokens, as the tokenizer holds them now.
py::set special_ids(py::handle self) {
  py::set ids;
  for (const SpecialRole& special : kSpecialRoles) {
    ids.add(attr(self, special.id));
  }
  return ids;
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
  for (const SpecialRole& special : kSpecialRoles) {
    values.push_back(args::to_index(attr(self, special.id), special.id.text()));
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
  for (py::handle entry : steal(PyDict_Items(vocab.ptr()))) {
    const py::object token = entry[py::int_(0)];
    const py::object id = entry[py::int_(1)];
    if (!PyUnicode_Check(token.ptr()) || PyUnicode_GET_LENGTH(token.ptr()) == 0 ||
        !PyLong_Check(id.ptr())) {
      raise(PyExc_ValueError, "vocab must map non-empty strings to integer ids, got " +
                                  report::repr(token) + ": " + report::repr(id));
    }
    const int64_t value = args::to_index(id, ("vocab[" + report::repr(token) + "]").c_str());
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
    const py::object vocab = attr(self, kVocab);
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
      entry.watch = steal(PyWeakref_NewRef(self.ptr(), forget.ptr()));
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
py::list encode(const py::object& self, const py::str& text) {
  const std::shared_ptr<const LongestMatch> matcher = matcher_cache().get(self);
  const int64_t unk_id = args::to_index(attr(self, kUnkId), kUnkId.text());
  const LongestMatch::CodePoints points = code_points(text);
  const std::vector<int64_t> ids =
      matcher->segment(points.data(), static_cast<int64_t>(points.size()), unk_id);
  py::list result(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    result[i] = py::int_(ids[i]);
  }
  return result;
}

py::str decode(const py::object& self, const py::object& ids, bool skip_special_tokens) {
  // A snapshot: iterating `ids` runs the caller's code, which may change the
  // tokenizer's list.
  const py::tuple tokens(attr(self, kTokens));
  const Py_ssize_t num_classes = static_cast<Py_ssize_t>(tokens.size());
  const py::set specials = special_ids(self);

  py::list pieces;
  for (py::handle item : py::iter(ids)) {
    const py::object id = steal(PyNumber_Index(item.ptr()));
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
  return steal(PyUnicode_Join(py::str().ptr(), pieces.ptr()));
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

void init_tokenizer(const py::object& self, const std::optional<py::list>& given,
                    const py::str& pad_token, const py::str& sos_token,
                    const py::str& eos_token, const py::str& unk_token) {
  py::list specials;
  for (const py::str& special : {pad_token, sos_token, eos_token, unk_token}) {
    specials.append(special);
  }
  if (py::len(py::set(specials)) != py::len(specials)) {
    raise(PyExc_ValueError, "Special tokens must be distinct, got " + report::repr(specials));
  }

  const py::list tokens = given ? own_tokens(*given) : default_vocabulary(specials);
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

  set_attr(self, kTokens, tokens);
  set_attr(self, kVocab, vocab);
  for (size_t role = 0; role < std::size(kSpecialRoles); ++role) {
    set_attr(self, kSpecialRoles[role].token, specials[role]);
    set_attr(self, kSpecialRoles[role].id, vocab[specials[role]]);
  }
  set_attr(self, kNumClasses, py::int_(py::len(tokens)));
}

void save(const py::object& self, const py::object& path) {
  py::dict special_tokens;
  for (const SpecialRole& special : kSpecialRoles) {
    special_tokens[special.role] = attr(self, special.token);
  }
  py::dict content;
  content[kTokens.ptr()] = attr(self, kTokens);
  content["special_tokens"] = special_tokens;
  // Encoded before the file is opened, so a token that UTF-8 cannot encode (a
  // lone surrogate) fails with the interpreter's error and touches no file; the
  // file is then replaced atomically, so a failed write keeps the old one.
  const py::object text = call(kJson[kDumps], kDumpsKeywords, content, py::bool_(false), py::int_(2));
  write_file_atomically(path, utf8(text) + "\n");
}

py::object from_file(const py::object& cls, const py::object& path) {
  const py::object text =
      call(attr(call(kPathlib[kPath], path), kReadText), kEncodingKeywords, py::str("utf-8"));
  const py::object content = call(kJson[kLoads], text);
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
    for (const SpecialRole& special : kSpecialRoles) {
      if (special_tokens.contains(special.role)) {
        kwargs[special.token.ptr()] = special_tokens[special.role];
      }
    }
  }
  return cls(content["tokens"], **kwargs);
}

std::string repr(const py::object& self) {
  return "LexaTokenizer(num_classes=" + report::repr(attr(self, kNumClasses)) + ")";
}

void define_tokenizer(py::module_& m) {
  define_class(
      m, "LexaTokenizer", reinterpret_cast<PyObject*>(&PyBaseObject_Type), kTokenizerDoc,
      {
          method("__init__(self, tokens: Optional[List[str]] = None, pad_token: str = '<pad>', "
                 "sos_token: str = '<sos>', eos_token: str = '<eos>', unk_token: str = '<unk>')",
                 &init_tokenizer),
          method("encode(self, text: str) -> List[int]", &encode,
                 "Token ids of `text` as a list, without start or end tokens."),
          method("decode(self, ids, skip_special_tokens: bool = False) -> str", &decode,
                 "Text of a sequence of token ids; special tokens are left out when\n"
                 "`skip_special_tokens` is true."),
          method("save(self, path)", &save,
                 "Writes the vocabulary to a JSON file that `from_file` reads back."),
          class_method("from_file(cls, path) -> LexaTokenizer", &from_file, kFromFileDoc),
          method("__repr__(self) -> str", &repr),
      });
}

}  // namespace
}  // namespace vornic::data

VORNIC_MODULE(tokenizer, m) {
  m.doc() = "Character and subword tokenizer for transcripts.";
  vornic::data::define_tokenizer(m);
}
