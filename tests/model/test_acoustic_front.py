import copy
import math

import pytest
import torch
import torch.nn.functional as F

from vornic.model import acoustic_front
from vornic.model.acoustic_front import (
    Conv2DSubsampling,
    SpeechEmbedding,
    StackedBLSTMEmbedding,
    get_inputs,
    test_acoustic_front_both as run_both_self_test,
    test_acoustic_front_conv as run_conv_self_test,
    test_acoustic_front_lstm as run_lstm_self_test,
)


@pytest.fixture(autouse=True)
def seeded_single_thread():
    # The tensors here are tiny: extra intra-op threads only add contention.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    torch.manual_seed(0)
    yield
    torch.set_num_threads(threads)


@pytest.mark.parametrize(
    "n, factors",
    [(1, (1, 1)), (2, (2, 1)), (4, (2, 2)), (6, (3, 2)), (7, (7, 1)), (8, (4, 2)),
     (9, (3, 3)), (12, (4, 3)), (18, (6, 3)), (20, (5, 4)), (24, (6, 4))],
)
def test_closest_factors_on_every_class(n, factors):
    instances = [Conv2DSubsampling(8, 4), StackedBLSTMEmbedding(4, 4, 4), SpeechEmbedding(4, 4)]
    assert [module.closest_factors(n) for module in instances] == [factors] * 3


def reference_closest_factors(n):
    factor = int(n ** 0.5)
    while n % factor != 0:
        factor -= 1
    return max(factor, n // factor), min(factor, n // factor)


def outcome(call, *args):
    """What a call gives: its result as plain values with their types, or its error."""
    try:
        result = call(*args)
    except Exception as error:
        return type(error), str(error)
    if isinstance(result, torch.Tensor):
        return result.tolist(), result.dtype
    return result, [type(item) for item in result]


@pytest.mark.parametrize("n", [6.0, 7.5, True, 0, -4, "6"])
def test_closest_factors_follows_python_arithmetic(n):
    assert outcome(Conv2DSubsampling(8, 4).closest_factors, n) == outcome(
        reference_closest_factors, n)


# Lengths of one utterance of T frames (all batch rows full); the first rows are
# the table for 1000 frames per reduction factor.
LENGTH_TABLE = [
    ("conv", 1, 1000, 996), ("lstm", 1, 1000, 1000), ("both", 1, 1000, 996),
    ("conv", 2, 1000, 497), ("lstm", 2, 1000, 500), ("both", 2, 1000, 498),
    ("conv", 3, 1000, 331), ("lstm", 3, 1000, 333), ("both", 3, 1000, 332),
    ("conv", 4, 1000, 249), ("lstm", 4, 1000, 250), ("both", 4, 1000, 248),
    ("conv", 6, 1000, 166), ("lstm", 6, 1000, 166), ("both", 6, 1000, 165),
    ("conv", 8, 1000, 124), ("lstm", 8, 1000, 125), ("both", 8, 1000, 124),
    ("conv", 2, 1001, 498), ("lstm", 2, 1001, 500),
]


@pytest.mark.parametrize("method, factor, frames, expected", LENGTH_TABLE)
def test_output_lengths(method, factor, frames, expected):
    model = SpeechEmbedding(6, 4, factor, method)
    float_lengths = torch.full((2,), float(frames))
    output, lengths = model(torch.randn(2, frames, 6), float_lengths)

    assert output.shape == (2, expected, 4)
    # The convolutional rule keeps the dtype it is given; pooling returns int64.
    assert lengths.dtype == (torch.float32 if method == "conv" else torch.int64)
    assert lengths.tolist() == [expected, expected]
    assert torch.equal(model.calculate_downsampled_length(float_lengths), lengths)
    int_lengths = model.calculate_downsampled_length(float_lengths.long())
    assert int_lengths.dtype == torch.int64 and int_lengths.tolist() == [expected] * 2


def test_conv_length_rule_on_plain_numbers():
    conv = Conv2DSubsampling(80, 4)
    assert conv.calculate_downsampled_length(80, 1, 1) == 76
    assert conv.calculate_downsampled_length(1000, 3, 2) == 166
    assert conv.linear_out.in_features == 4 * 76


def test_pooling_lengths_of_short_sequences():
    blstm = StackedBLSTMEmbedding(4, 6, 5, time_reduction=6, dropout=0.0)  # strides (3, 2)
    x = torch.randn(3, 12, 4)
    _, lengths = blstm(x, torch.tensor([12.0, 7.0, 5.0]))
    assert lengths.dtype == torch.int64 and lengths.tolist() == [2, 1, 0]
    # Two frames leave nothing after the first pooling: the second packing refuses it.
    with pytest.raises(RuntimeError, match="Length of all samples has to be greater than 0"):
        blstm(x, torch.tensor([12, 7, 2]))


def reference_pool_length(lengths, params):
    span = lengths + 2 * params["padding"] - params["dilation"] * (params["kernel_size"] - 1) - 1
    return (span // params["stride"] + 1).long()


@pytest.mark.parametrize(
    "params",
    [
        {"kernel_size": 3, "stride": 3, "padding": 0, "dilation": 1},
        {"padding": 1, "dilation": 2, "kernel_size": 2, "stride": 2},
        # The values take part as the numbers they are.
        {"padding": 0.5, "dilation": 1, "kernel_size": 2.0, "stride": 2},
        {"padding": "?", "dilation": 1, "kernel_size": 2, "stride": 2},
    ],
)
def test_pool_output_length_follows_rule(params):
    lengths = torch.tensor([0, 4, 5, 12])
    ours = StackedBLSTMEmbedding(4, 8, 8).calculate_pool_output_length
    assert outcome(ours, lengths, params) == outcome(reference_pool_length, lengths, params)


def blstm_reference(blstm, x, lengths):
    """Each sequence alone, unpadded and unpacked, through the same submodules."""
    outputs = []
    for sequence, length in zip(x, lengths.tolist()):
        hidden = blstm.blstm1(sequence[:length].unsqueeze(0))[0]
        hidden = blstm.pool1(hidden.transpose(1, 2)).transpose(1, 2)
        hidden = blstm.blstm2(hidden)[0]
        hidden = blstm.pool2(hidden.transpose(1, 2)).transpose(1, 2)
        outputs.append(blstm.linear_embed(hidden)[0])
    return outputs


def test_blstm_matches_per_sequence_reference():
    blstm = StackedBLSTMEmbedding(5, 8, 6, time_reduction=6).eval()
    x = torch.randn(3, 30, 5)
    lengths = torch.tensor([17, 30, 24])  # unsorted on purpose
    output, new_lengths = blstm(x, lengths)
    assert output.shape == (3, 5, 6)
    for row, (expected, length) in enumerate(zip(blstm_reference(blstm, x, lengths), new_lengths)):
        assert expected.shape[0] == length
        torch.testing.assert_close(output[row, :length], expected)


def test_conv_matches_functional_reference():
    conv = Conv2DSubsampling(9, 3, time_reduction=6, kernel_size=3).eval()
    x = torch.randn(2, 25, 9)
    output, _ = conv(x, torch.tensor([25, 25]))
    params = dict(conv.named_parameters())
    maps = F.gelu(F.conv2d(x.unsqueeze(1), params["conv.0.weight"], params["conv.0.bias"], stride=(3, 1)))
    maps = F.gelu(F.conv2d(maps, params["conv.2.weight"], params["conv.2.bias"], stride=(2, 1)))
    # Frame vector is channel-major: channel c, bin f at c * F'' + f.
    frames = maps.permute(0, 2, 1, 3).reshape(2, maps.shape[2], -1)
    expected = F.linear(frames, params["linear_out.weight"], params["linear_out.bias"])
    torch.testing.assert_close(output, expected)


@pytest.mark.parametrize("method", ["conv", "lstm", "both"])
def test_padded_frames_do_not_reach_valid_outputs(method):
    model = SpeechEmbedding(8, 6, 4, method, dropout=0.3).eval()
    x = torch.randn(3, 40, 8)
    lengths = torch.tensor([23, 40, 31])
    noisy = x.clone()
    for row, length in enumerate(lengths.tolist()):
        noisy[row, length:] = 100.0 * torch.randn(40 - length, 8)
    clean_out, clean_lengths = model(x, lengths)
    noisy_out, noisy_lengths = model(noisy, lengths)
    assert torch.equal(clean_lengths, noisy_lengths)
    for row, length in enumerate(clean_lengths.tolist()):
        torch.testing.assert_close(noisy_out[row, :length], clean_out[row, :length])


@pytest.mark.parametrize("method", ["conv", "lstm", "both"])
def test_front_end_runs_in_full_precision_under_cpu_half_autocast(method):
    # CPU float16 has no usable LSTM (oneDNN refuses it) and only a reference
    # convolution backward, so those layers leave the autocast region.
    model = SpeechEmbedding(8, 6, 4, method).eval()
    x = torch.randn(3, 40, 8)
    lengths = torch.tensor([23, 40, 31])
    seen = []
    for layer in model.modules():
        if isinstance(layer, (torch.nn.Conv2d, torch.nn.LSTM)):
            layer.register_forward_hook(
                lambda layer, inputs, output: seen.append(torch.is_autocast_enabled("cpu")))
    expected, expected_lengths = model(x, lengths)
    seen.clear()
    with torch.autocast("cpu", dtype=torch.float16):
        output, output_lengths = model(x, lengths)
        assert torch.is_autocast_enabled("cpu")
        assert torch.get_autocast_dtype("cpu") == torch.float16
    assert seen and not any(seen)
    assert torch.equal(output_lengths, expected_lengths)
    torch.testing.assert_close(output.float(), expected, atol=2e-2, rtol=2e-2)
    output.float().sum().backward()


def test_front_end_keeps_bfloat16_autocast():
    model = SpeechEmbedding(8, 6, 4, "conv").eval()
    seen = []
    model.cnn.conv.register_forward_hook(
        lambda layer, inputs, output: seen.append(output.dtype))
    with torch.autocast("cpu", dtype=torch.bfloat16):
        model(torch.randn(2, 40, 8), torch.tensor([40, 30]))
    assert seen == [torch.bfloat16]


class PoolParams(dict):
    pass


DIMS = "All dimension values must be positive"
DROPOUT = "Dropout rate must be between 0 and 1"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: SpeechEmbedding(0, 8, dropout=1.5), ValueError, DIMS),
        (lambda: SpeechEmbedding(8, 8, 0, "bogus"), ValueError, DIMS),
        (lambda: SpeechEmbedding(8, 8, 2, "bogus", 1.0), ValueError, DROPOUT),
        (lambda: SpeechEmbedding(8, 8, 2, "lstm", -0.1), ValueError, DROPOUT),
        (lambda: SpeechEmbedding(8, 8, 2, "lstm", math.nan), ValueError, DROPOUT),
        (lambda: SpeechEmbedding(8, 8, 2, "Conv"), ValueError,
         "reduction_method must be 'conv', 'lstm', or 'both'"),
        (lambda: SpeechEmbedding(0, 8, 2, None), TypeError,
         "Argument 'reduction_method' has incorrect type (expected str, got NoneType)"),
        (lambda: SpeechEmbedding("8", 8), TypeError,
         "Argument 'input_dim' has incorrect type (expected int, got str)"),
        (lambda: StackedBLSTMEmbedding(0, 8, 8, dropout=2.0), ValueError, DIMS),
        (lambda: StackedBLSTMEmbedding(4, 8, 8, 0), ValueError, DIMS),
        (lambda: StackedBLSTMEmbedding(4, 8, 8, 2, 1.0), ValueError, DROPOUT),
        (lambda: StackedBLSTMEmbedding(4, 8, 8, 2, None), TypeError,
         "float() argument must be a string or a real number, not 'NoneType'"),
        (lambda: Conv2DSubsampling(8, 4, time_reduction=0), ZeroDivisionError,
         "integer modulo by zero"),
        (lambda: Conv2DSubsampling(8, 4, time_reduction=-4), TypeError,
         "int() argument must be a string, a bytes-like object or a real number, not 'complex'"),
        (lambda: Conv2DSubsampling(8, 4).calculate_downsampled_length(10, "2", 1), TypeError,
         "Argument 'stride1' has incorrect type (expected int, got str)"),
        (lambda: StackedBLSTMEmbedding(4, 8, 8).calculate_pool_output_length(
            torch.tensor([4]), PoolParams(padding=0)), TypeError,
         "Argument 'pool_params' has incorrect type (expected dict, got PoolParams)"),
        (lambda: StackedBLSTMEmbedding(4, 8, 8).calculate_pool_output_length(
            torch.tensor([4]), {"padding": "?", "kernel_size": 2}), KeyError, "'dilation'"),
        (lambda: run_lstm_self_test("2"), TypeError,
         "Argument 'time_reduction' has incorrect type (expected int, got str)"),
        (lambda: run_both_self_test(0), ValueError, DIMS),
    ],
)
def test_validation_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize("stage", ["cnn", "blstm"])
def test_stage_result_must_unpack_into_two(stage):
    model = SpeechEmbedding(8, 4, 2, "both")
    getattr(model, stage).register_forward_hook(lambda module, args, output: (*output, None))
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        model(torch.randn(2, 12, 8), torch.tensor([12, 10]))


CONV_KEYS = ["conv.0.weight", "conv.0.bias", "conv.2.weight", "conv.2.bias",
             "linear_out.weight", "linear_out.bias"]
LSTM_KEYS = [f"{lstm}.{kind}_{part}_l0{suffix}"
             for lstm in ("blstm1", "blstm2") for suffix in ("", "_reverse")
             for kind, part in (("weight", "ih"), ("weight", "hh"), ("bias", "ih"), ("bias", "hh"))]
LSTM_KEYS += ["linear_embed.weight", "linear_embed.bias"]


@pytest.mark.parametrize(
    "method, keys, stages",
    [
        ("conv", ["cnn." + k for k in CONV_KEYS], ["cnn"]),
        ("lstm", ["blstm." + k for k in LSTM_KEYS], ["blstm"]),
        ("both", ["cnn." + k for k in CONV_KEYS] + ["blstm." + k for k in LSTM_KEYS],
         ["cnn", "blstm"]),
    ],
)
def test_state_dict_keys_and_stages(method, keys, stages):
    model = SpeechEmbedding(8, 6, 8, method)
    assert list(model.state_dict()) == keys
    assert [name for name, _ in model.named_children()] == stages
    assert (model.cnn is None) == ("cnn" not in stages)
    assert (model.blstm is None) == ("blstm" not in stages)
    assert model.embedding_dim == 6 and model.reduction_method == method
    # Round-trips like any Python module.
    clone = copy.deepcopy(model)
    clone.load_state_dict(model.state_dict())
    assert type(clone) is SpeechEmbedding


def test_stage_construction():
    both = SpeechEmbedding(8, 6, 8, "both")
    assert (both.blstm.stride1, both.blstm.stride2) == (2, 2)  # LSTM stack gets 4
    assert (both.cnn.time_stride1, both.cnn.time_stride2) == (2, 1)
    assert both.blstm.blstm1.input_size == 6 and both.blstm.blstm1.hidden_size == 3
    assert list(both.blstm.pool1_params.items()) == [
        ("kernel_size", 2), ("stride", 2), ("padding", 0), ("dilation", 1)]
    assert [name for name, _ in both.blstm.named_children()] == [
        "blstm1", "blstm2", "pool1", "pool2", "linear_embed", "dropout"]
    assert [name for name, _ in both.cnn.named_children()] == ["conv", "linear_out", "dropout"]
    conv = both.cnn.conv
    assert (conv[0].stride, conv[2].stride, conv[0].kernel_size) == ((2, 1), (1, 1), (3, 3))
    lstm = StackedBLSTMEmbedding(4, 8, 8, 2.7, 0.0)
    assert (lstm.stride1, lstm.stride2, lstm.dropout.p) == (2, 1, 0.0)


def test_get_inputs():
    features, lengths = get_inputs(80.0, 1000, 10)
    assert features.shape == (10, 1000, 80) and features.dtype == torch.float32
    assert lengths.dtype == torch.float32 and lengths.tolist() == [1000.0] * 10


@pytest.mark.parametrize(
    "self_test, method, args, time_reduction, printed",
    [
        (run_lstm_self_test, "lstm", (), 2, torch.full((10,), 500)),
        (run_conv_self_test, "conv", (), 2, torch.full((10,), 497.0)),
        (run_both_self_test, "both", (), 2, torch.full((10,), 498)),
        (run_both_self_test, "both", (6,), 6, torch.full((10,), 165)),
    ],
)
def test_self_test_prints_summary_then_lengths(self_test, method, args, time_reduction, printed,
                                               monkeypatch, capsys):
    built = []

    def narrow_embedding(input_dim, output_dim, **kwargs):
        # The self-test's width of 256 makes the convolutions slow; 8 tells the same.
        assert (input_dim, output_dim) == (80, 256)
        built.append(kwargs)
        return SpeechEmbedding(input_dim, 8, **kwargs)

    monkeypatch.setattr(acoustic_front, "SpeechEmbedding", narrow_embedding)
    assert self_test(*args) is None
    assert built == [{"time_reduction": time_reduction, "reduction_method": method,
                      "dropout": 0.1}]
    summary, _, printed_lengths = capsys.readouterr().out.rstrip("\n").rpartition("\n")
    assert "SpeechEmbedding" in summary and "Total params" in summary
    assert printed_lengths == str(printed)


def test_self_test_reaches_the_module_globals(monkeypatch, capsys):
    calls = []
    monkeypatch.setattr(acoustic_front, "summary",
                        lambda model, **kwargs: calls.append((model, kwargs)))
    run_lstm_self_test(4.0)
    [(model, kwargs)] = calls
    assert type(model) is SpeechEmbedding and model.reduction_method == "lstm"
    assert (model.blstm.stride1, model.blstm.stride2, model.blstm.dropout.p) == (2, 2, 0.1)
    features, lengths = kwargs.pop("input_data")
    assert kwargs == {} and features.shape == (10, 1000, 80) and lengths.dtype == torch.float32
    assert capsys.readouterr().out == str(torch.full((10,), 250)) + "\n"


def with_hook(module, name):
    """`module` whose sub-module `name` hands back a tuple instead of its tensor."""
    getattr(module, name).register_forward_hook(lambda sub, args, output: (output,))
    return module


class ListPoolLengths(StackedBLSTMEmbedding):
    def calculate_pool_output_length(self, L_in, pool_params):
        return L_in.tolist()


def run_conv(conv):
    return conv(torch.randn(2, 12, 8), torch.tensor([12, 10]))


def run_blstm(blstm):
    return blstm(torch.randn(2, 12, 4), torch.tensor([12, 10]))


def run_blstm_unpacking_into(monkeypatch, result):
    monkeypatch.setattr(acoustic_front, "pad_packed_sequence", lambda *args, **kwargs: result)
    return run_blstm(StackedBLSTMEmbedding(4, 8, 8))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda mp: Conv2DSubsampling(80, 16, 0.0, 2**70), OverflowError,
         "Argument 'time_reduction' is out of range: 1180591620717411303424 does not fit in "
         "64 bits"),
        (lambda mp: SpeechEmbedding(2**63, 8), OverflowError,
         "Argument 'input_dim' is out of range: 9223372036854775808 does not fit in 64 bits"),
        (lambda mp: Conv2DSubsampling(8, 4)(torch.randn(2, 12, 8).tolist(), torch.tensor([12])),
         TypeError, "Argument 'x' has incorrect type (expected Tensor, got list)"),
        (lambda mp: StackedBLSTMEmbedding(4, 8, 8)(torch.randn(2, 12, 4), [12, 10]), TypeError,
         "Argument 'x_len' has incorrect type (expected Tensor, got list)"),
        (lambda mp: run_conv(with_hook(Conv2DSubsampling(8, 4), "conv")), TypeError,
         "self.conv(...) has incorrect type (expected Tensor, got tuple)"),
        (lambda mp: run_blstm(with_hook(StackedBLSTMEmbedding(4, 8, 8), "pool1")), TypeError,
         "self.pool1(...) has incorrect type (expected Tensor, got tuple)"),
        (lambda mp: run_blstm(ListPoolLengths(4, 8, 8)), TypeError,
         "self.calculate_pool_output_length(...) has incorrect type "
         "(expected Tensor, got list)"),
        (lambda mp: run_blstm_unpacking_into(mp, ([0.0], None)), TypeError,
         "pad_packed_sequence(...)[0] has incorrect type (expected Tensor, got list)"),
    ],
)
def test_values_of_the_wrong_kind_name_their_source(call, error, message, monkeypatch):
    with pytest.raises(error) as caught:
        call(monkeypatch)
    assert str(caught.value) == message


def test_kernel_size_attribute_is_converted_as_on_entry():
    conv = Conv2DSubsampling(8, 4)
    conv.kernel_size = 3.0
    assert conv.calculate_downsampled_length(10, 1, 1) == 6
    conv.kernel_size = "3"
    with pytest.raises(TypeError, match=r"^Argument 'kernel_size' has incorrect type "
                                        r"\(expected int, got str\)$"):
        conv.calculate_downsampled_length(10, 1, 1)
