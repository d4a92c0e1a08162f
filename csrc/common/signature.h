// Signatures declared once, as text.
//
// Every public function and method is declared by one line such as
//   "forward(self, x: Tensor, key_padding_mask=None, attn_mask=None)"
//   "__init__(self, model, tokenizer, config: dict, run_name: str, device: Optional[str] = None)"
// from which this file derives, at import:
//   - the text signature that `inspect.signature`, `help()` and IDEs read
//     (annotations dropped, as the interpreter's own parser of builtin
//     signatures refuses them);
//   - the binding of positional and keyword arguments to parameters, failing
//     with the interpreter's own messages for a Python function;
//   - the entry tests of the declared types, with the system's TypeError text:
//       int    an exact int is kept; any other number goes through int();
//              anything else raises TypeError naming the parameter;
//       float  float() conversion, whose own TypeError passes through; or,
//              declared with FloatArguments::kNumbersOnly, numbers only and
//              a TypeError naming the parameter for anything else;
//       bool   the truth value;
//       str, dict, list, tuple (also Dict[..], List[..], Tuple[..])
//              exactly that built-in type, no subclass;
//       Tensor a torch tensor (the conversion of the C++ parameter does this);
//     `Optional[X]` and `X | None` accept None besides X.  Any other annotation
//     (`nn.Module`, `LexaTokenizer`, ...) documents the parameter only.
// A trailing "-> result" is documentation too.  Defaults are Python literals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/args.h"
#include "common/python_api.h"

namespace vornic {

namespace py = pybind11;

// What a declared type makes the entry test do.
enum class ArgType { kAny, kInt, kFloat, kBool, kStr, kDict, kList, kTuple, kTensor };

enum class ParamKind { kPositionalOnly, kPositionalOrKeyword, kKeywordOnly };

// How a parameter declared `float` takes its value.  The layers, models and
// search convert with float(), whose own TypeError passes through (so the
// text "0.5" is taken); the trainers take numbers only and name the
// parameter for anything else.
enum class FloatArguments { kFloatConversion, kNumbersOnly };

struct Parameter {
  std::string name;
  py::object interned_name;  // for matching keywords by identity first
  ArgType type = ArgType::kAny;
  bool accepts_none = false;
  ParamKind kind = ParamKind::kPositionalOrKeyword;
  py::object default_value;  // null for a required parameter
  std::string default_text;  // as declared, for the text signature
  std::string annotation;    // as declared; empty when there is none
};

namespace detail {

inline const ModuleRef kAst{"ast"};
inline const Name kLiteralEval{"literal_eval"};

inline std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) {
    return "";
  }
  const auto last = text.find_last_not_of(" \t\n");
  return text.substr(first, last - first + 1);
}

inline bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

[[noreturn]] inline void declaration_error(const std::string& declaration,
                                           const std::string& problem) {
  throw std::invalid_argument("bad signature declaration '" + declaration + "': " + problem);
}

// Walks `text` from `start`, calling visit(position, depth) for every
// character outside string literals; depth counts the brackets open before it.
// Stops where visit returns true, and returns that position (npos if none).
template <typename Visit>
std::size_t scan(const std::string& text, std::size_t start, Visit visit) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == ')' || c == ']' || c == '}') {
      --depth;
    }
    if (visit(i, depth)) {
      return i;
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    }
  }
  return std::string::npos;
}

// The position of the bracket closing the one at `open`.
inline std::size_t closing_bracket(const std::string& text, std::size_t open) {
  if (open == std::string::npos) {
    return open;
  }
  return scan(text, open + 1, [](std::size_t, int depth) { return depth < 0; });
}

// Positions of `separator` in `text` outside brackets and string literals.
inline std::vector<std::size_t> top_level_positions(const std::string& text, char separator) {
  std::vector<std::size_t> positions;
  scan(text, 0, [&](std::size_t i, int depth) {
    if (depth == 0 && text[i] == separator) {
      positions.push_back(i);
    }
    return false;
  });
  return positions;
}

inline std::vector<std::string> split_top_level(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (const std::size_t position : top_level_positions(text, separator)) {
    parts.push_back(trim(text.substr(start, position - start)));
    start = position + 1;
  }
  parts.push_back(trim(text.substr(start)));
  return parts;
}

inline ArgType arg_type_of(const std::string& annotation) {
  const std::string head = annotation.substr(0, annotation.find('['));
  if (head == "int") return ArgType::kInt;
  if (head == "float") return ArgType::kFloat;
  if (head == "bool") return ArgType::kBool;
  if (head == "str") return ArgType::kStr;
  if (head == "dict" || head == "Dict") return ArgType::kDict;
  if (head == "list" || head == "List") return ArgType::kList;
  if (head == "tuple" || head == "Tuple") return ArgType::kTuple;
  if (head == "Tensor" || head == "torch.Tensor") return ArgType::kTensor;
  return ArgType::kAny;
}

// Sets `type` and `accepts_none` of `parameter` from its annotation.
inline void read_annotation(std::string annotation, Parameter& parameter) {
  parameter.annotation = annotation;
  if (starts_with(annotation, "Optional[") && annotation.back() == ']') {
    parameter.accepts_none = true;
    annotation = trim(annotation.substr(9, annotation.size() - 10));
  }
  const auto alternatives = split_top_level(annotation, '|');
  if (alternatives.size() == 2 && (alternatives[0] == "None" || alternatives[1] == "None")) {
    parameter.accepts_none = true;
    annotation = alternatives[0] == "None" ? alternatives[1] : alternatives[0];
  }
  parameter.type = arg_type_of(annotation);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists names.
inline std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    }
    text += "'" + names[i] + "'";
  }
  return text;
}

// "name" of a callable's qualified name, as the interpreter's messages show it.
inline std::string call_name(py::handle qualname) { return utf8(qualname); }

[[noreturn]] inline void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

}  // namespace detail

class Signature {
 public:
  explicit Signature(const std::string& declaration,
                     FloatArguments floats = FloatArguments::kFloatConversion)
      : floats_(floats) {
    const auto open = declaration.find('(');
    const auto close = detail::closing_bracket(declaration, open);
    if (open == std::string::npos || close == std::string::npos) {
      detail::declaration_error(declaration, "expected name(parameters)");
    }
    name_ = detail::trim(declaration.substr(0, open));
    const std::string rest = detail::trim(declaration.substr(close + 1));
    if (!rest.empty() && !detail::starts_with(rest, "->")) {
      detail::declaration_error(declaration, "unexpected text after the parameters");
    }
    if (!rest.empty()) {
      result_annotation_ = detail::trim(rest.substr(2));
    }
    const std::string inside = detail::trim(declaration.substr(open + 1, close - open - 1));
    if (!inside.empty()) {
      parse_parameters(declaration, detail::split_top_level(inside, ','));
    }
  }

  const std::string& name() const { return name_; }
  const std::vector<Parameter>& parameters() const { return parameters_; }
  // The declared result type, as written after "->"; empty when undeclared.
  const std::string& result_annotation() const { return result_annotation_; }
  std::size_t size() const { return parameters_.size(); }

  // "(self, x, key_padding_mask=None)", with the markers "/" and "*" where the
  // declaration has them.
  std::string text_signature() const {
    std::string text = "(";
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
      const Parameter& parameter = parameters_[i];
      if (i > 0) {
        text += ", ";
      }
      if (parameter.kind == ParamKind::kKeywordOnly &&
          (i == 0 || parameters_[i - 1].kind != ParamKind::kKeywordOnly)) {
        text += "*, ";
      }
      text += parameter.name;
      if (parameter.default_value) {
        text += "=" + parameter.default_text;
      }
      if (parameter.kind == ParamKind::kPositionalOnly &&
          (i + 1 == parameters_.size() ||
           parameters_[i + 1].kind != ParamKind::kPositionalOnly)) {
        text += ", /";
      }
    }
    return text + ")";
  }

  // Binds the arguments of a vectorcall to the parameters: `slots` (one per
  // parameter) receive borrowed references, defaults included.  The checks and
  // their messages follow the interpreter's for a Python function; `qualname`
  // names the callable in them.
  void bind(PyObject* const* args, std::size_t positional, PyObject* kwnames, PyObject** slots,
            py::handle qualname) const {
    const std::size_t count = parameters_.size();
    for (std::size_t i = 0; i < count; ++i) {
      slots[i] = nullptr;
    }
    for (std::size_t i = 0; i < positional && i < positional_count_; ++i) {
      slots[i] = args[i];
    }
    if (kwnames != nullptr) {
      bind_keywords(args + positional, kwnames, slots, qualname);
    }
    if (positional > positional_count_) {
      raise_too_many_positional(positional, slots, qualname);
    }
    bool complete = true;
    for (std::size_t i = 0; i < count; ++i) {
      if (slots[i] == nullptr) {
        slots[i] = parameters_[i].default_value.ptr();
        complete = complete && slots[i] != nullptr;
      }
    }
    if (!complete) {
      raise_missing(slots, qualname);
    }
  }

  // The entry test of parameter `index` on its bound `value`: the value itself,
  // or its conversion for int and float.
  py::object convert(std::size_t index, PyObject* value) const {
    const Parameter& parameter = parameters_[index];
    const py::handle given(value);
    if (parameter.accepts_none && value == Py_None) {
      return py::none();
    }
    switch (parameter.type) {
      case ArgType::kInt:
        return args::to_int(given, parameter.name.c_str());
      case ArgType::kFloat:
        if (PyFloat_CheckExact(value)) {
          break;
        }
        if (floats_ == FloatArguments::kNumbersOnly) {
          return args::to_float(given, parameter.name.c_str());
        }
        return py::float_(args::to_double(given));
      case ArgType::kBool:
        return py::bool_(args::to_bool(given));
      case ArgType::kStr:
        return exact(given, parameter, &PyUnicode_Type, "str");
      case ArgType::kDict:
        return exact(given, parameter, &PyDict_Type, "dict");
      case ArgType::kList:
        return exact(given, parameter, &PyList_Type, "list");
      case ArgType::kTuple:
        return exact(given, parameter, &PyTuple_Type, "tuple");
      case ArgType::kTensor:
      case ArgType::kAny:
        break;
    }
    return py::reinterpret_borrow<py::object>(given);
  }

 private:
  void parse_parameters(const std::string& declaration, const std::vector<std::string>& items) {
    ParamKind kind = ParamKind::kPositionalOrKeyword;
    const py::object literal_eval = detail::kAst[detail::kLiteralEval];
    bool seen_default = false;
    for (const std::string& item : items) {
      if (item == "/") {
        for (Parameter& earlier : parameters_) {
          earlier.kind = ParamKind::kPositionalOnly;
        }
        continue;
      }
      if (item == "*") {
        kind = ParamKind::kKeywordOnly;
        continue;
      }
      if (item.empty() || item[0] == '*') {
        detail::declaration_error(declaration, "unsupported parameter '" + item + "'");
      }
      Parameter parameter;
      parameter.kind = kind;
      std::string head = item;
      const auto equals = detail::top_level_positions(item, '=');
      if (!equals.empty()) {
        head = detail::trim(item.substr(0, equals.front()));
        parameter.default_text = detail::trim(item.substr(equals.front() + 1));
        parameter.default_value = literal_eval(parameter.default_text);
        seen_default = true;
      } else if (seen_default && kind != ParamKind::kKeywordOnly) {
        detail::declaration_error(declaration, "'" + head + "' without a default follows one with");
      }
      const auto colon = head.find(':');
      parameter.name = detail::trim(head.substr(0, colon));
      if (colon != std::string::npos) {
        detail::read_annotation(detail::trim(head.substr(colon + 1)), parameter);
      }
      for (const Parameter& earlier : parameters_) {
        if (earlier.name == parameter.name) {
          detail::declaration_error(declaration, "duplicate parameter '" + parameter.name + "'");
        }
      }
      parameter.interned_name = steal(PyUnicode_InternFromString(parameter.name.c_str()));
      if (kind != ParamKind::kKeywordOnly) {
        ++positional_count_;
        if (parameter.default_value) {
          ++positional_defaults_;
        }
      }
      parameters_.push_back(std::move(parameter));
    }
  }

  // The index of the parameter called `keyword`, or -1.
  std::ptrdiff_t find(PyObject* keyword) const {
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
      if (parameters_[i].interned_name.ptr() == keyword) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
      const int equal = PyObject_RichCompareBool(parameters_[i].interned_name.ptr(), keyword, Py_EQ);
      if (equal < 0) {
        throw py::error_already_set();
      }
      if (equal == 1) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  }

  void bind_keywords(PyObject* const* values, PyObject* kwnames, PyObject** slots,
                     py::handle qualname) const {
    std::vector<std::string> positional_only;
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
      const std::ptrdiff_t index = find(keyword);
      if (index >= 0 && parameters_[index].kind == ParamKind::kPositionalOnly) {
        positional_only.push_back(parameters_[index].name);
        continue;
      }
      if (index < 0) {
        // Formatted by the interpreter, as its own message is: a keyword is any
        // str, also one that has no UTF-8 text.
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                     qualname.ptr(), keyword);
        throw py::error_already_set();
      }
      if (slots[index] != nullptr) {
        detail::raise_type_error(detail::call_name(qualname) + "() got multiple values for argument '" +
                                 parameters_[index].name + "'");
      }
      slots[index] = values[k];
    }
    if (!positional_only.empty()) {
      std::string names;
      for (const std::string& name : positional_only) {
        names += (names.empty() ? "" : ", ") + name;
      }
      detail::raise_type_error(detail::call_name(qualname) +
                               "() got some positional-only arguments passed as keyword "
                               "arguments: '" + names + "'");
    }
  }

  [[noreturn]] void raise_too_many_positional(std::size_t given, PyObject* const* slots,
                                              py::handle qualname) const {
    std::size_t keyword_only_given = 0;
    for (std::size_t i = positional_count_; i < parameters_.size(); ++i) {
      keyword_only_given += slots[i] != nullptr ? 1 : 0;
    }
    const std::string takes =
        positional_defaults_ > 0
            ? "from " + std::to_string(positional_count_ - positional_defaults_) + " to " +
                  std::to_string(positional_count_) + " positional arguments"
            : std::to_string(positional_count_) + " positional argument" +
                  (positional_count_ == 1 ? "" : "s");
    std::string given_text = std::to_string(given);
    if (keyword_only_given > 0) {
      given_text += std::string(" positional argument") + (given == 1 ? "" : "s") + " (and " +
                    std::to_string(keyword_only_given) + " keyword-only argument" +
                    (keyword_only_given == 1 ? "" : "s") + ")";
    }
    const bool singular = given == 1 && keyword_only_given == 0;
    detail::raise_type_error(detail::call_name(qualname) + "() takes " + takes + " but " + given_text +
                             (singular ? " was" : " were") + " given");
  }

  // Names the required parameters left without a value: the positional ones
  // first, as the interpreter does.
  [[noreturn]] void raise_missing(PyObject* const* slots, py::handle qualname) const {
    std::vector<std::string> positional;
    std::vector<std::string> keyword_only;
    for (std::size_t i = 0; i < parameters_.size(); ++i) {
      if (slots[i] == nullptr) {
        (parameters_[i].kind == ParamKind::kKeywordOnly ? keyword_only : positional)
            .push_back(parameters_[i].name);
      }
    }
    const bool is_positional = !positional.empty();
    const auto& missing = is_positional ? positional : keyword_only;
    detail::raise_type_error(detail::call_name(qualname) + "() missing " +
                             std::to_string(missing.size()) + " required " +
                             (is_positional ? "positional" : "keyword-only") + " argument" +
                             (missing.size() == 1 ? "" : "s") + ": " + detail::quoted_list(missing));
  }

  static py::object exact(py::handle value, const Parameter& parameter, PyTypeObject* type,
                          const char* type_name) {
    if (Py_TYPE(value.ptr()) != type) {
      args::raise_type_error(parameter.name.c_str(), type_name, value);
    }
    return py::reinterpret_borrow<py::object>(value);
  }

  FloatArguments floats_;
  std::string name_;
  std::string result_annotation_;
  std::vector<Parameter> parameters_;
  std::size_t positional_count_ = 0;
  std::size_t positional_defaults_ = 0;
};

}  // namespace vornic
