"""common/context_guard.h: a Python `with` block around C++ code, through the
probe tests/common/context_probe.cpp."""

import pytest


class Manager:
    """Records what __exit__ receives; returns `suppress` from it, or raises `exit_error`."""

    def __init__(self, suppress=False, exit_error=None):
        self.suppress, self.exit_error, self.exits = suppress, exit_error, []

    def __enter__(self):
        return "entered"

    def __exit__(self, kind, value, traceback):
        self.exits.append((kind, value, traceback))
        if self.exit_error is not None:
            raise self.exit_error
        return self.suppress


def fail(value):
    raise ValueError(f"body saw {value}")


def test_normal_exit_passes_nothing_and_keeps_the_result(context_probe):
    manager = Manager()
    assert context_probe.with_value(manager, lambda value: value + "!") == "entered!"
    assert manager.exits == [(None, None, None)]


@pytest.mark.parametrize("suppress", [False, True])
def test_body_exception_reaches_exit_and_is_suppressed_only_without_a_result(context_probe,
                                                                             suppress):
    manager = Manager(suppress)
    with pytest.raises(ValueError, match="^body saw entered$") as raised:
        context_probe.with_value(manager, fail)
    (kind, value, traceback), = manager.exits
    assert kind is ValueError and value is raised.value and traceback is not None

    manager = Manager(suppress)
    if suppress:
        assert context_probe.without_value(manager, fail) is None
    else:
        with pytest.raises(ValueError):
            context_probe.without_value(manager, fail)
    assert len(manager.exits) == 1


def test_exception_from_exit_replaces_the_body_exception(context_probe):
    manager = Manager(exit_error=KeyError("exit"))
    with pytest.raises(KeyError) as raised:
        context_probe.without_value(manager, fail)
    assert type(raised.value.__context__) is ValueError
    assert manager.exits[0][1] is raised.value.__context__


def test_cpp_exception_is_shown_to_exit_but_never_suppressed(context_probe):
    manager = Manager(suppress=True)
    with pytest.raises(RuntimeError, match="^disk on fire$"):
        context_probe.throwing(manager, "disk on fire")
    (kind, value, _), = manager.exits
    assert kind is RuntimeError and str(value) == "disk on fire"


def test_objects_without_the_protocol_are_refused_before_entering(context_probe):
    class EnterOnly:
        entered = False

        def __enter__(self):
            EnterOnly.entered = True

    on_instance = Manager()
    on_instance.__enter__ = on_instance.__exit__ = None  # looked up on the type, as Python does
    assert context_probe.with_value(on_instance, str) == "entered"
    with pytest.raises(TypeError, match="^'object' object does not support the context manager "
                                        "protocol$"):
        context_probe.with_value(object(), str)
    with pytest.raises(TypeError, match=r"^'EnterOnly' object does not support the context "
                                        r"manager protocol \(missed __exit__ method\)$"):
        context_probe.with_value(EnterOnly(), str)
    assert not EnterOnly.entered
