"""The module frame: docstring, registration order, signatures and argument conversion."""

import ast
import inspect
import re
from pathlib import Path

import numpy as np
import pytest

import _vumo_cpp
import vumo
from vumo._design import DEFAULT_ROLL_OFF

STUB = Path(__file__).resolve().parents[1] / "python" / "_vumo_cpp.pyi"

FUNCTIONS = [
    "gain_lowpass",
    "gain_highpass",
    "gain_bandpass",
    "auto_d_lowpass",
    "auto_d_highpass",
    "auto_d_bandpass",
    "apply_gain_rfft",
]


def test_docstring_and_the_seven_functions_in_registration_order():
    assert _vumo_cpp.__doc__ == (
        "Vumo Filter C++ core (pybind11): gain templates + auto-d + rFFT multiply"
    )
    # A module's __dict__ keeps insertion order, which is the order of registration.
    public = [name for name in vars(_vumo_cpp) if not name.startswith("__")]
    assert public == FUNCTIONS


@pytest.mark.parametrize(
    ("name", "parameters"),
    [
        ("gain_lowpass", "fs, n, fc, c=0.9, offset=1.0, d=50.0"),
        ("gain_bandpass", "fs, n, fc_low, fc_high, c=0.9, offset=1.0, d=50.0"),
        (
            "auto_d_highpass",
            (
                "fs, n, fc, c=0.9, offset=1.0, initial_d=10.0, d_increment=5.0, "
                "threshold=0.0001, max_iter=200, max_d=1000000.0"
            ),
        ),
        (
            "auto_d_bandpass",
            (
                "fs, n, fc_low, fc_high, c=0.9, offset=1.0, initial_d=10.0, d_increment=5.0, "
                "threshold=0.0001, max_iter=200, max_d=1000000.0"
            ),
        ),
        ("apply_gain_rfft", "X, gain"),
    ],
)
def test_signature_names_and_defaults(name, parameters):
    doc = getattr(_vumo_cpp, name).__doc__
    first_line = doc.splitlines()[0]
    assert first_line.startswith(name + "(")
    shown = _module_parameters(name)
    assert ", ".join(n if v is _REQUIRED else f"{n}={v!r}" for n, v in shown) == parameters
    assert doc.strip() == first_line  # no docstring of its own beyond the signature


_REQUIRED = object()


def _module_parameters(name):
    """(name, default) pairs as the compiled function's signature line shows them."""
    first_line = getattr(_vumo_cpp, name).__doc__.splitlines()[0]
    # Names and default values only, leaving the type annotations aside.
    shown = re.findall(r"(\w+): [^=]*?(?: = ([^,]+))?(?:, (?=\w+:)|\) ->)", first_line)
    return [(n, ast.literal_eval(v) if v else _REQUIRED) for n, v in shown]


def _stub_parameters():
    """(name, default) pairs of every function in the stub."""
    tree = ast.parse(STUB.read_text())
    parameters = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            args = node.args.args
            defaults = [_REQUIRED] * (len(args) - len(node.args.defaults)) + [
                ast.literal_eval(default) for default in node.args.defaults
            ]
            parameters[node.name] = [(a.arg, v) for a, v in zip(args, defaults, strict=True)]
    return parameters


def _typed(parameters):
    return [(n, v if v is _REQUIRED else (type(v), v)) for n, v in parameters]


def test_stub_shows_the_module_signatures():
    # The defaults live in the C++ registration; the stub must show the same names,
    # defaults and default types (an int for max_iter, floats elsewhere).
    stub = _stub_parameters()
    assert list(stub) == FUNCTIONS
    for name in FUNCTIONS:
        assert _typed(stub[name]) == _typed(_module_parameters(name)), name


def test_package_defaults_are_the_modules():
    module_defaults = {
        n: v for name in FUNCTIONS for n, v in _module_parameters(name) if v is not _REQUIRED
    }
    compared = set()
    for public in vumo.__all__:
        function = getattr(vumo, public)
        if not inspect.isfunction(function):
            continue
        for parameter in inspect.signature(function).parameters.values():
            default = parameter.default
            if default is None and parameter.name in DEFAULT_ROLL_OFF._fields:
                # Not given (so that a transition can refuse it): the roll-off's default.
                default = getattr(DEFAULT_ROLL_OFF, parameter.name)
            # d="auto" and the like are the package's own choices, not a core default.
            if parameter.name in module_defaults and not isinstance(default, str):
                assert (type(default), default) == (
                    type(module_defaults[parameter.name]),
                    module_defaults[parameter.name],
                ), f"{public}({parameter.name}=...)"
                compared.add(parameter.name)
    assert {"c", "offset", "d"} <= compared


def test_keyword_and_positional_calls_agree():
    by_keyword = _vumo_cpp.gain_lowpass(fs=8.0, n=8, fc=2.0)
    by_position = _vumo_cpp.gain_lowpass(8.0, 8, 2.0, 0.9, 1.0, 50.0)
    np.testing.assert_array_equal(by_keyword, by_position)
    assert _vumo_cpp.auto_d_lowpass(d_increment=1.0, fs=8, n=8, fc=2.5) == (
        _vumo_cpp.auto_d_lowpass(8, 8, 2.5, 0.9, 1.0, 10.0, 1.0)
    )


class _Index:
    def __index__(self):
        return 8


class _Float:
    def __float__(self):
        return 2.0


def test_numeric_conversions_accepted():
    expected = _vumo_cpp.gain_lowpass(8.0, 8, 2.0)
    np.testing.assert_array_equal(_vumo_cpp.gain_lowpass(8, 8, 2), expected)
    np.testing.assert_array_equal(_vumo_cpp.gain_lowpass(8.0, _Index(), _Float()), expected)
    np.testing.assert_array_equal(_vumo_cpp.gain_lowpass(np.float32(8), np.int64(8), 2), expected)


@pytest.mark.parametrize(
    ("name", "args", "kwargs"),
    [
        ("gain_lowpass", (8.0, 8.0, 2.0), {}),  # a float for n
        ("gain_lowpass", ("8", 8, 2.0), {}),  # a string for fs
        ("gain_highpass", (8.0, 2**63, 2.0), {}),  # n beyond 64 bits
        ("auto_d_lowpass", (8.0, 8, 2.0), {"max_iter": 2**31}),
        ("auto_d_bandpass", (8.0, 8, 1.0, 2.0), {"max_iter": -(2**31) - 1}),
        ("auto_d_lowpass", (8.0, 8, 2.0), {"max_iter": 10.0}),
        ("gain_lowpass", (8.0, 8, 2.0), {"q": 1.0}),  # an unknown keyword
        ("apply_gain_rfft", (np.ones(3), object()), {}),
    ],
)
def test_unconvertible_arguments_raise_type_error(name, args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(_vumo_cpp, name)(*args, **kwargs)


def test_max_iter_accepts_the_32_bit_limits():
    assert _vumo_cpp.auto_d_lowpass(8.0, 8, 2.0, max_iter=-(2**31)) == 10.0
    # A zero increment leaves d where it is, so even the largest limit ends at once.
    assert (
        _vumo_cpp.auto_d_lowpass(8.0, 8, 2.0, d_increment=0.0, threshold=-1.0, max_iter=2**31 - 1)
        == 10.0
    )


def test_results_are_new_arrays_and_floats():
    gain = _vumo_cpp.gain_bandpass(8.0, 9, 1.0, 3.0)
    assert isinstance(gain, np.ndarray)
    assert gain.dtype == np.float64 and gain.ndim == 1 and gain.flags.writeable
    assert type(_vumo_cpp.auto_d_highpass(8.0, 8, 2.0)) is float
    X = np.ones((2, 5), dtype=np.complex128)
    scaled = _vumo_cpp.apply_gain_rfft(X, np.ones(5))
    assert scaled is not X and not np.shares_memory(scaled, X)


def test_functions_are_plain_builtins():
    for name in FUNCTIONS:
        assert inspect.isbuiltin(getattr(_vumo_cpp, name))
