"""The shared C++ layer: classes built like a class statement, declared signatures."""

import abc
import inspect
import pickle
import re

import pytest


# Python twins of the probe's functions: the interpreter's own messages for a
# bad call are the expected ones.
def convert(a: "int", b: "float" = 0.5, c: "bool" = False, d: "Optional[str]" = None, *,
            e: "dict | None" = None, f: "List[int]" = [], g: "tuple" = ()):
    pass


def positional_only(a, b, /, c=1):
    pass


def keyword_only(a, *, k, j=2):
    pass


TWINS = {"convert": convert, "positional_only": positional_only, "keyword_only": keyword_only}


def message(call):
    with pytest.raises(Exception) as caught:
        call()
    return type(caught.value), str(caught.value)


@pytest.mark.parametrize("name, args, kwargs", [
    ("convert", (), {}),
    ("convert", (1, 2, 3, "x", 5), {}),
    ("convert", (1,), {"z": 1}),
    ("convert", (1,), {"a": 2}),
    ("convert", (1,), {"\ud800": 2}),  # a keyword without UTF-8 text
    ("convert", (1, 2, 3, "x", 5), {"e": {}}),
    ("convert", (1, 2, 3, "x", 5), {"e": {}, "g": ()}),
    ("positional_only", (1,), {"b": 2}),
    ("positional_only", (), {"a": 1, "b": 2}),
    ("positional_only", (1, 2, 3, 4), {}),
    ("keyword_only", (), {}),
    ("keyword_only", (1,), {}),
    ("keyword_only", (1, 2), {}),
    ("keyword_only", (1, 2), {"k": 3}),
])
def test_bad_calls_fail_as_for_a_python_function(probe, name, args, kwargs):
    expected = message(lambda: TWINS[name](*args, **kwargs))
    assert message(lambda: getattr(probe, name)(*args, **kwargs)) == expected


def test_signatures_are_readable(probe):
    assert inspect.signature(probe.convert) == inspect.signature(convert)
    assert probe.convert.__annotations__ == convert.__annotations__
    assert str(inspect.signature(probe.positional_only)) == "(a, b, /, c=1)"
    assert str(inspect.signature(probe.keyword_only)) == "(a, *, k, j=2)"
    assert str(inspect.signature(probe.native)) == "(n: 'int', x: 'float', flag: 'bool', name: 'str') -> 'str'"
    assert probe.native.__text_signature__ == "(n, x, flag, name)"
    instance = probe.Complete()
    assert str(inspect.signature(probe.Complete.run)) == "(self, x)"
    assert str(inspect.signature(instance.run)) == "(x)"
    assert probe.convert.__doc__ == "Returns its arguments as tested on entry."
    assert probe.Complete.run.__qualname__ == "Complete.run"
    assert probe.convert.__module__ == "layer_probe"


def test_help_shows_signature_and_doc(probe):
    text = inspect.getdoc(probe.Base.run)
    assert text == "Run on x."
    import pydoc
    rendered = pydoc.render_doc(probe.Base, renderer=pydoc.plaintext)
    assert "run(self, x)" in rendered and "Run on x." in rendered


def test_declared_types_are_tested_on_entry(probe):
    assert probe.convert(2.9, 1, 0, None) == (2, 1.0, False, None, None, [], ())
    assert probe.convert(True, c=[1], d="s", e={"k": 1}) == (1, 0.5, True, "s", {"k": 1}, [], ())
    got = probe.convert(1)
    assert type(got[0]) is int and type(got[1]) is float
    cases = [
        (lambda: probe.convert("3"), TypeError,
         "Argument 'a' has incorrect type (expected int, got str)"),
        (lambda: probe.convert(1, "x"), ValueError, "could not convert string to float: 'x'"),
        (lambda: probe.convert(1, None), TypeError,
         "float() argument must be a string or a real number, not 'NoneType'"),
        (lambda: probe.convert(1, d=3), TypeError,
         "Argument 'd' has incorrect type (expected str, got int)"),
        (lambda: probe.convert(1, e=[]), TypeError,
         "Argument 'e' has incorrect type (expected dict, got list)"),
        (lambda: probe.convert(1, f=()), TypeError,
         "Argument 'f' has incorrect type (expected list, got tuple)"),
        (lambda: probe.convert(1, g=None), TypeError,
         "Argument 'g' has incorrect type (expected tuple, got NoneType)"),
        (lambda: probe.native(2**63, 1, 1, "x"), OverflowError,
         "Argument 'n' is out of range: 9223372036854775808 does not fit in 64 bits"),
        (lambda: probe.native(-2**70, 1, 1, "x"), OverflowError,
         "Argument 'n' is out of range: -1180591620717411303424 does not fit in 64 bits"),
        (lambda: probe.native(1, 1, 1, "a\ud800"), UnicodeEncodeError,
         "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed"),
    ]
    for call, error, text in cases:
        with pytest.raises(error, match=re.escape(text)):
            call()

    class Text(str):
        pass

    with pytest.raises(TypeError, match=re.escape("(expected str, got Text)")):
        probe.convert(1, d=Text("x"))
    assert probe.native(-3, 2, [], "n") == "n:-3:2.000000:no"
    assert probe.optional_native() == -1 and probe.optional_native(5.5) == 5


def test_abstract_base_built_in_cpp(probe):
    with pytest.raises(TypeError, match="Can't instantiate abstract class Base with abstract "
                                        "methods run, stop"):
        probe.Base()
    with pytest.raises(TypeError, match="Can't instantiate abstract class Partial with abstract "
                                        "method stop"):
        probe.Partial()
    done = probe.Complete()
    assert isinstance(done, probe.Base) and isinstance(done, abc.ABC)
    assert done.run(3) == 3 and done.stop() == "stopped" and done.describe() == "base of Complete"
    assert probe.Base.run.__isabstractmethod__
    assert probe.Base.__abstractmethods__ == frozenset({"run", "stop"})
    assert probe.Complete.__abstractmethods__ == frozenset()


def test_python_subclasses_of_cpp_classes(probe):
    class Finished(probe.Partial):
        def stop(self):
            # The abstract body binds its arguments and returns None.
            return super().stop()

    class Still(probe.Base):
        def run(self, x):
            return -x

    assert Finished().stop() is None and Finished().run(2) == 2
    with pytest.raises(TypeError, match="abstract method stop"):
        Still()
    with pytest.raises(TypeError, match=re.escape("Base.stop() takes 1 positional argument but 2 were given")):
        probe.Base.stop(Finished(), 1)


def test_class_built_like_a_class_statement(probe):
    seen = {}

    class Meta(type):
        pass

    class Root(metaclass=Meta):
        def __init_subclass__(cls, **kwargs):
            super().__init_subclass__(**kwargs)
            seen["run"] = "run" in cls.__dict__

    derived = probe.subclass_of(Root)
    assert type(derived) is Meta and seen == {"run": True}
    assert derived.__qualname__ == "Derived" and derived.__module__ == "layer_probe"
    assert derived().run(4) == 4 and derived.twice(3) == 6 and derived().twice(2.5) == 4
    assert derived.name() == "Derived" and derived().name() == "Derived"

    # The abstract set of an ABC base is computed from the body.
    class AbstractRoot(abc.ABC):
        @abc.abstractmethod
        def run(self, x):
            pass

    assert probe.subclass_of(AbstractRoot)().run(1) == 1


def test_private_class_is_not_bound_in_its_module(probe):
    private = probe.private_class(object)
    assert (private.__module__, private.__qualname__, private.run.__qualname__) == (
        "layer_probe", "Private", "Private.run")
    assert private().run(5) == 5 and not hasattr(probe, "Private")


def test_functions_pickle_by_reference(probe):
    assert pickle.loads(pickle.dumps(probe.convert)) is probe.convert
    assert pickle.loads(pickle.dumps(probe.Complete.run)) is probe.Complete.run
    assert repr(probe.Complete.run) == "<compiled function Complete.run>"
