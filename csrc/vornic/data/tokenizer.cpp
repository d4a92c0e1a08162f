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
#include <string>

#include "common/args.h"
#include "common/errors.h"
#include "common/module.h"
#include "common/pyclass.h"
#include "common/report.h"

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

// The token ids of `text`: at every position the longest non-special token that
// matches, or the unknown token for a character no token starts with.
py::list encode_text(py::handle self, const py::str& text) {
  const py::dict vocab = self.attr("vocab");
  const Py_ssize_t longest = self.attr("max_token_length").cast<Py_ssize_t>();
  const py::object unk_id = self.attr("unk_id");
  const py::set specials = special_ids(self);

  py::list ids;
  const Py_ssize_t size = PyUnicode_GET_LENGTH(text.ptr());
  Py_ssize_t start = 0;
  while (start < size) {
    Py_ssize_t width = std::min(longest, size - start);
    for (; width > 0; --width) {
      auto piece = py::reinterpret_steal<py::object>(
          PyUnicode_Substring(text.ptr(), start, start + width));
      if (!piece) {
        throw py::error_already_set();
      }
      PyObject* id = PyDict_GetItemWithError(vocab.ptr(), piece.ptr());
      if (id == nullptr && PyErr_Occurred()) {
        throw py::error_already_set();
      }
      // Special tokens are never read out of text: "<eos>" typed in a
      // transcript must not end a sequence.
      if (id != nullptr && !specials.contains(id)) {
        ids.append(py::handle(id));
        break;
      }
    }
    if (width == 0) {
      ids.append(unk_id);
      width = 1;
    }
    start += width;
  }
  return ids;
}

py::str decode_ids(py::handle self, py::handle ids, bool skip_special_tokens) {
  const py::list tokens = self.attr("tokens");
  const Py_ssize_t num_classes = static_cast<Py_ssize_t>(py::len(tokens));
  const py::set specials = special_ids(self);

  py::list pieces;
  for (py::handle item : py::iter(ids)) {
    const int64_t id = args::to_index(item, "ids");
    if (id < 0 || id >= num_classes) {
      raise(PyExc_ValueError, "Token id " + std::to_string(id) + " is out of range [0, " +
                                  std::to_string(num_classes) + ")");
    }
    const py::int_ key(id);
    if (skip_special_tokens && specials.contains(key)) {
      continue;
    }
    pieces.append(tokens[static_cast<size_t>(id)]);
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

void init_tokenizer(py::object self, py::object tokens_arg, py::object pad_arg,
                    py::object sos_arg, py::object eos_arg, py::object unk_arg) {
  py::list given = args::expect_list(tokens_arg, "tokens", /*optional=*/true);
  py::list specials;
  specials.append(args::expect_str(pad_arg, "pad_token"));
  specials.append(args::expect_str(sos_arg, "sos_token"));
  specials.append(args::expect_str(eos_arg, "eos_token"));
  specials.append(args::expect_str(unk_arg, "unk_token"));
  if (py::len(py::set(specials)) != py::len(specials)) {
    raise(PyExc_ValueError, "Special tokens must be distinct, got " + report::repr(specials));
  }

  const py::list tokens = tokens_arg.is_none() ? default_vocabulary(specials) : py::list(given);
  py::dict vocab;
  Py_ssize_t max_token_length = 1;
  for (size_t id = 0; id < py::len(tokens); ++id) {
    py::handle token = tokens[id];
    if (!PyUnicode_Check(token.ptr())) {
      raise(PyExc_TypeError, std::string("Vocabulary tokens must be strings, got ") +
                                 Py_TYPE(token.ptr())->tp_name);
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(token.ptr());
    if (length == 0) {
      raise(PyExc_ValueError, "Vocabulary tokens must not be empty");
    }
    if (vocab.contains(token)) {
      raise(PyExc_ValueError, "Duplicate token in vocabulary: " + report::repr(token));
    }
    vocab[token] = py::int_(id);
    max_token_length = std::max(max_token_length, length);
  }
  for (py::handle special : specials) {
    if (!vocab.contains(special)) {
      raise(PyExc_ValueError, "Special token " + report::repr(special) + " is not in the vocabulary");
    }
  }

  self.attr("tokens") = tokens;
  self.attr("vocab") = vocab;
  self.attr("max_token_length") = py::int_(max_token_length);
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
  const std::string text = py::module_::import("json")
                               .attr("dumps")(content, py::arg("ensure_ascii") = false,
                                              py::arg("indent") = 2)
                               .cast<std::string>();
  py::module_::import("pathlib").attr("Path")(path).attr("write_text")(
      py::str(text + "\n"), py::arg("encoding") = "utf-8");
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
