// A small extension module built by the tests of the shared C++ layer: classes
// and functions declared the way the package's modules declare theirs.
#include <cstdint>
#include <string>

#include "common/class_body.h"
#include "common/module.h"
#include "common/native_function.h"

namespace {

namespace py = pybind11;
using vornic::abstract_method;
using vornic::class_method;
using vornic::define_class;
using vornic::method;
using vornic::static_method;

py::tuple echo(py::object a, py::object b, py::object c, py::object d, py::object e, py::object f,
               py::object g) {
  return py::make_tuple(a, b, c, d, e, f, g);
}

// A class body: an abstract method implemented, one left abstract or not.
void define_abstract_family(py::module_& m) {
  const py::object abc_base = py::module_::import("abc").attr("ABC");
  const py::object base =
      define_class(m, "Base", abc_base, "An abstract base built in C++.",
                   {
                       abstract_method("run(self, x)", "Run on x."),
                       abstract_method("stop(self)", "Stop."),
                       method("describe(self)", [](py::object self) {
                         return py::str("base of ") + py::str(py::type::of(self).attr("__name__"));
                       }),
                   });
  define_class(m, "Complete", base, nullptr,
               {
                   method("run(self, x)", [](py::object, py::object x) { return x; }),
                   method("stop(self)", [](py::object) { return py::str("stopped"); }),
               });
  define_class(m, "Partial", base, nullptr,
               {method("run(self, x)", [](py::object, py::object x) { return x; })});
}

}  // namespace

VORNIC_MODULE(layer_probe, m) {
  define_abstract_family(m);
  vornic::def_function(m,
                       "convert(a: int, b: float = 0.5, c: bool = False, d: Optional[str] = None, "
                       "*, e: dict | None = None, f: List[int] = [], g: tuple = ())",
                       &echo, "Returns its arguments as tested on entry.");
  vornic::def_function(m, "native(n: int, x: float, flag: bool, name: str) -> str",
                       [](int64_t n, double x, bool flag, const std::string& name) {
                         return name + ":" + std::to_string(n) + ":" + std::to_string(x) + ":" +
                                (flag ? "yes" : "no");
                       });
  vornic::def_function(m, "positional_only(a, b, /, c=1)",
                       [](py::object a, py::object b, py::object c) { return py::make_tuple(a, b, c); });
  vornic::def_function(m, "keyword_only(a, *, k, j=2)",
                       [](py::object a, py::object k, py::object j) { return py::make_tuple(a, k, j); });
  vornic::def_function(m, "optional_native(n: Optional[int] = None)",
                       [](std::optional<int64_t> n) { return n ? *n : -1; });
  // A class built from a base chosen by the caller, as the trainer modules
  // build theirs on classes of other modules.
  vornic::def_function(m, "subclass_of(base)", [](py::object base) {
    py::module_ scope = py::module_::import("layer_probe");
    return define_class(scope, "Derived", base, "Built in C++.",
                        {
                            method("run(self, x)", [](py::object, py::object x) { return x; }),
                            static_method("twice(x: int)", [](int64_t x) { return 2 * x; }),
                            class_method("name(cls)", [](py::object cls) { return cls.attr("__name__"); }),
                        });
  });
  // The same body for a class the module keeps to itself.
  vornic::def_function(m, "private_class(base)", [](py::object base) {
    return vornic::build_class(py::str("layer_probe"), "Private", base, nullptr,
                               {method("run(self, x)", [](py::object, py::object x) { return x; })});
  });
}
