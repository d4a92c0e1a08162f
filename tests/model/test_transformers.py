import collections
import pathlib
import pickle
import random
import typing
import warnings

import pytest
import torch
from torch import nn

from layer_reference import PlainLanguageModel, PlainSpeechRecognizer
from python_twin import PythonLanguageModel, PythonSpeechRecognizer
import vornic.model as M
from vornic.model import transformers as T

LM_SIZES = dict(num_layers=2, d_model=16, num_heads=2, d_ff=32, dropout=0.1, max_len=20,
                num_classes=11)
ASR_SIZES = dict(input_dim=12, time_reduction=2, reduction_method="lstm", num_context_blocks=2,
                 num_encoder_heads=2, d_ff_encoder=24, num_causal_blocks=2, num_decoder_heads=4,
                 d_ff_decoder=32, d_model=16, dropout=0.1, max_len=30, num_classes=11)


def make_lm(**overrides):
    torch.manual_seed(0)
    return T.DecoderOnlyTransformer(**{**LM_SIZES, **overrides})


def make_asr(**overrides):
    torch.manual_seed(0)
    return T.EncoderDecoderTransformer(**{**ASR_SIZES, **overrides})


def speech_batch(input_dim=12, frames=(20, 13)):
    torch.manual_seed(1)
    feats = torch.randn(len(frames), max(frames), input_dim)
    for row, length in enumerate(frames):
        feats[row, length:] = 0.0
    return feats, torch.tensor(frames)


def token_batch(lengths=(6, 4), num_classes=11):
    torch.manual_seed(2)
    tokens = torch.randint(1, num_classes, (len(lengths), max(lengths)))
    for row, length in enumerate(lengths):
        tokens[row, length:] = 0
    return tokens, torch.tensor(lengths)


def reference_asr(model, feats, frames, tokens, lengths):
    """PyTorch's own layers with `model`'s weights behind `model`'s own front-end."""
    return PlainSpeechRecognizer(model, model.source_embedding)(feats, frames, tokens, lengths)


def assert_valid_close(actual, expected, lengths):
    for row, length in enumerate(lengths.tolist()):
        torch.testing.assert_close(actual[row, :length], expected[row, :length])


# ---- construction ----

def test_package_exposes_both_models():
    assert M.DecoderOnlyTransformer is T.DecoderOnlyTransformer
    assert M.EncoderDecoderTransformer is T.EncoderDecoderTransformer
    assert issubclass(M.EncoderDecoderTransformer, nn.Module)
    with pytest.raises(AttributeError):
        M.NoSuchModel


def test_module_globals_in_import_and_definition_order():
    assert [name for name in vars(T) if not name.startswith("__")] == [
        "nn", "torch", "random", "Tuple", "Optional", "Literal", "PadMask", "CausalMask",
        "PositionalEncoding", "SelfAttentionDecoderLayer", "CrossAttentionDecoderLayer",
        "SelfAttentionEncoderLayer", "SpeechEmbedding", "warnings", "summary",
        "DecoderOnlyTransformer", "EncoderDecoderTransformer", "get_decoder_only_inputs",
        "get_encoder_decoder_inputs", "test_decoder_only"]
    assert T.Literal is typing.Literal and T.warnings is warnings


def test_lm_attributes_and_state_dict_keys():
    lm = T.DecoderOnlyTransformer(1.0, 16, 2, 32, 0, 20, 11, layer_drop_rate=0)
    assert (lm.max_len, lm.num_classes, lm.num_layers) == (20, 11, 1)
    assert type(lm.num_layers) is int
    assert type(lm.layer_drop_rate) is float and lm.layer_drop_rate == 0.0
    assert lm.dropout.p == 0.0 and lm.dec_layers[0].self_attn.dropout.p == 0.0
    layer = ["self_attn.mha.in_proj_weight", "self_attn.mha.in_proj_bias",
             "self_attn.mha.out_proj.weight", "self_attn.mha.out_proj.bias",
             "self_attn.norm.weight", "self_attn.norm.bias", "ffn.ffn.0.weight", "ffn.ffn.0.bias",
             "ffn.ffn.3.weight", "ffn.ffn.3.bias", "ffn.norm.weight", "ffn.norm.bias"]
    assert list(lm.state_dict()) == ["dec_layers.0." + key for key in layer] + [
        "target_embedding.weight", "place_signal.pe", "final_linear.weight", "final_linear.bias",
        "norm.weight", "norm.bias"]


@pytest.mark.parametrize("method, front_end", [("lstm", ["blstm"]), ("both", ["cnn", "blstm"])])
def test_asr_attributes_and_state_dict_order(method, front_end):
    model = make_asr(reduction_method=method, num_causal_blocks=1, skip_decoder_pe=1)
    assert (model.num_context_blocks, model.num_causal_blocks) == (2, 1)
    assert model.skip_encoder_pe is False and model.skip_decoder_pe is True
    prefixes = []
    for key in model.state_dict():
        parts = key.split(".")
        depth = {"enc_layers": 3, "dec_layers": 3, "source_embedding": 2}.get(parts[0], 1)
        prefix = ".".join(parts[:depth])
        if not prefixes or prefixes[-1] != prefix:
            prefixes.append(prefix)
    assert prefixes == (
        ["enc_layers.0.self_attn", "enc_layers.0.ffn", "enc_layers.1.self_attn", "enc_layers.1.ffn",
         "dec_layers.0.self_attn", "dec_layers.0.cross_attn", "dec_layers.0.ffn"]
        + ["source_embedding." + stage for stage in front_end]
        + ["target_embedding", "place_signal", "final_linear", "encoder_norm", "decoder_norm",
           "ctc_head"])
    assert list(model.state_dict())[-2:] == ["ctc_head.0.weight", "ctc_head.0.bias"]


@pytest.mark.parametrize("build, parameter", [
    (lambda: T.DecoderOnlyTransformer("2", 16, 2, 32, 0.1, 20, 11), "num_layers"),
    (lambda: T.DecoderOnlyTransformer(2, 16, 2, 32, 0.1, 20, None), "num_classes"),
    (lambda: make_asr(num_causal_blocks="1"), "num_causal_blocks"),
    (lambda: make_asr(input_dim=[12]), "input_dim"),
])
def test_integer_parameters_refuse_non_numbers(build, parameter):
    with pytest.raises(TypeError, match=rf"^Argument '{parameter}' has incorrect type "
                                        r"\(expected int, got (str|NoneType|list)\)$"):
        build()


@pytest.mark.parametrize("build", [lambda: make_lm(dropout=None),
                                   lambda: make_asr(layer_drop_rate=None)])
def test_float_parameters_use_float_conversion(build):
    with pytest.raises(TypeError, match="^float\\(\\) argument must be"):
        build()


def test_front_end_errors_propagate():
    with pytest.raises(ValueError, match="^reduction_method must be 'conv', 'lstm', or 'both'$"):
        make_asr(reduction_method="LSTM")


@pytest.mark.parametrize("make", [make_lm, make_asr])
def test_weight_tying_shares_one_parameter(make):
    model = make(weight_tying=True)
    assert model.final_linear.weight is model.target_embedding.weight
    keys = model.state_dict()
    assert keys["final_linear.weight"].data_ptr() == keys["target_embedding.weight"].data_ptr()
    names = [name for name, _ in model.named_parameters()]
    assert "target_embedding.weight" in names and "final_linear.weight" not in names
    untied = make()
    assert sum(p.numel() for p in untied.parameters()) - sum(
        p.numel() for p in model.parameters()) == 11 * 16
    if hasattr(model, "ctc_head"):
        assert model.ctc_head[0].weight is not model.target_embedding.weight


# ---- language model passes ----

@pytest.mark.parametrize("with_lengths", [True, False])
def test_lm_forward_matches_reference(with_lengths):
    lm = make_lm().eval()
    tokens, lengths = token_batch()
    given = lengths if with_lengths else None
    logits, att = lm(tokens, given)
    assert logits.shape == (2, 6, 11)
    assert list(att) == ["layer1_dec_self", "layer2_dec_self"]
    assert att["layer1_dec_self"].shape == (2, 6, 6)
    expected = PlainLanguageModel(lm)(tokens, given)
    if with_lengths:
        assert_valid_close(logits, expected, lengths)
    else:
        torch.testing.assert_close(logits, expected)


def test_lm_score_is_last_position_of_forward():
    lm = make_lm().eval()
    prompts = torch.randint(0, 11, (3, 5))
    torch.testing.assert_close(lm.score(prompts), lm(prompts)[0][:, -1, :], rtol=0, atol=0)
    assert lm.score(prompts).shape == (3, 11)


def test_lm_is_causal():
    lm = make_lm().eval()
    tokens, _ = token_batch(lengths=(6, 6))
    changed = tokens.clone()
    changed[:, 4] = (changed[:, 4] + 1) % 11
    before, after = lm(tokens)[0], lm(changed)[0]
    torch.testing.assert_close(before[:, :4], after[:, :4], rtol=0, atol=0)
    assert not torch.allclose(before[:, 4:], after[:, 4:])


def test_lm_without_layers_and_length_bound():
    lm = make_lm(num_layers=0).eval()
    tokens = torch.randint(0, 11, (2, 20))
    logits, att = lm(tokens)
    assert att == {}
    torch.testing.assert_close(logits, PlainLanguageModel(lm)(tokens))
    with pytest.raises(ValueError, match="^Sequence length 21 exceeds the maximum length 20$"):
        lm(torch.randint(0, 11, (2, 21)))


# ---- speech model passes ----

def test_asr_forward_matches_reference():
    model = make_asr(num_context_blocks=2, num_causal_blocks=2).eval()
    feats, frames = speech_batch()
    tokens, lengths = token_batch()
    logits, att, ctc = model(feats, tokens, frames, lengths)
    expected_logits, expected_log_probs, reduced = reference_asr(model, feats, frames, tokens,
                                                                 lengths)
    assert_valid_close(logits, expected_logits, lengths)
    assert reduced.tolist() == [10, 6] and ctc["lengths"].tolist() == [10, 6]
    assert ctc["log_probs"].shape == (10, 2, 11)
    for row, length in enumerate(reduced.tolist()):
        torch.testing.assert_close(ctc["log_probs"][:length, row],
                                   expected_log_probs[:length, row])
    torch.testing.assert_close(ctc["log_probs"].exp().sum(-1), torch.ones(10, 2))
    assert list(att) == ["layer1_enc_self", "layer2_enc_self", "layer1_dec_self",
                         "layer1_dec_cross", "layer2_dec_self", "layer2_dec_cross"]
    assert att["layer1_enc_self"].shape == (2, 10, 10)
    assert att["layer2_dec_cross"].shape == (2, 6, 10)


def test_encode_returns_reduced_padding_mask():
    model = make_asr().eval()
    feats, frames = speech_batch()
    encoder_output, pad_mask_src, att, ctc = model.encode(feats, frames)
    assert encoder_output.shape == (2, 10, 16)
    assert pad_mask_src.tolist() == [[False] * 10, [False] * 6 + [True] * 4]
    assert list(att) == ["layer1_enc_self", "layer2_enc_self"]
    assert list(ctc) == ["log_probs", "lengths"]


@pytest.mark.parametrize("method", ["lstm", "conv"])
def test_padded_source_frames_do_not_change_valid_outputs(method):
    model = make_asr(reduction_method=method).eval()
    feats, frames = speech_batch()
    tokens, lengths = token_batch()
    noisy = feats.clone()
    noisy[1, 13:] = torch.randn(7, 12) * 10
    clean_out = model(feats, tokens, frames, lengths)
    noisy_out = model(noisy, tokens, frames, lengths)
    assert_valid_close(noisy_out[0], clean_out[0], lengths)
    reduced = clean_out[2]["lengths"]
    for row, length in enumerate(reduced.tolist()):
        torch.testing.assert_close(noisy_out[2]["log_probs"][:length, row],
                                   clean_out[2]["log_probs"][:length, row])


def test_asr_decoder_is_causal_and_score_is_last_position():
    model = make_asr().eval()
    feats, frames = speech_batch()
    encoder_output, pad_mask_src, _, _ = model.encode(feats, frames)
    tokens, _ = token_batch(lengths=(5, 5))
    changed = tokens.clone()
    changed[:, 3] = (changed[:, 3] + 1) % 11
    before = model.decode(tokens, encoder_output, None, pad_mask_src)[0]
    after = model.decode(changed, encoder_output, None, pad_mask_src)[0]
    torch.testing.assert_close(before[:, :3], after[:, :3], rtol=0, atol=0)
    assert not torch.allclose(before[:, 3:], after[:, 3:])
    torch.testing.assert_close(model.score(tokens, encoder_output, pad_mask_src), before[:, -1],
                               rtol=0, atol=0)


def test_decode_runs_the_layer_list_it_holds():
    model = make_asr(num_causal_blocks=3).eval()
    feats, frames = speech_batch()
    encoder_output, pad_mask_src, _, _ = model.encode(feats, frames)
    model.dec_layers = nn.ModuleList([model.dec_layers[2], model.dec_layers[0]])
    _, att = model.decode(torch.zeros(2, 3, dtype=torch.long), encoder_output, None, pad_mask_src)
    assert list(att) == ["layer1_dec_self", "layer1_dec_cross", "layer2_dec_self",
                         "layer2_dec_cross"]


def test_skipped_encoder_positions_allow_long_inputs():
    model = make_asr(max_len=4, skip_encoder_pe=True, skip_decoder_pe=True).eval()
    feats, frames = speech_batch()
    logits, _, _ = model(feats, torch.zeros(2, 6, dtype=torch.long), frames)
    assert logits.shape == (2, 6, 11)
    with pytest.raises(ValueError, match="^Sequence length 10 exceeds the maximum length 4$"):
        make_asr(max_len=4).eval()(feats, torch.zeros(2, 3, dtype=torch.long), frames)


# ---- the same model in plain Python ----

def seeded_pass(model, inputs):
    """(names, tensors) of one pass and of the gradients of its outputs' sum, the
    generators seeded alike for dropout and layer drop."""
    torch.manual_seed(7)
    random.seed(7)
    logits, att, *ctc = model(*inputs)
    returned = {"logits": logits, **att, **(ctc[0] if ctc else {})}
    if model.training:
        sum(t.sum() for t in returned.values() if t.is_floating_point()).backward()
        # Parameters of dropped layers get no gradient; the names show which.
        returned.update((name + ".grad", p.grad) for name, p in model.named_parameters()
                        if p.grad is not None)
    return list(returned), list(returned.values())


def speech_and_tokens():
    feats, frames = speech_batch()
    tokens, lengths = token_batch()
    return feats, tokens, frames, lengths


@pytest.mark.parametrize("make, make_twin, inputs", [
    (make_lm, PythonLanguageModel, token_batch),
    (make_asr, PythonSpeechRecognizer, speech_and_tokens),
])
@pytest.mark.parametrize("training, overrides", [
    (False, {}),
    (True, {}),
    # Under seed 7 this rate drops the second layer of every stack.
    (True, dict(weight_tying=True, layer_drop_rate=0.2)),
])
def test_python_twin_repeats_our_models_bit_for_bit(make, make_twin, inputs, training,
                                                    overrides):
    model = make(**overrides).train(training)
    twin = make_twin(model)
    assert twin.training is training
    names, ours = seeded_pass(model, inputs())
    twin_names, theirs = seeded_pass(twin, inputs())
    assert twin_names == names
    for name, mine, twins in zip(names, ours, theirs):
        assert torch.equal(mine, twins), name


# ---- layer drop ----

def forward_in_training(model):
    if isinstance(model, T.DecoderOnlyTransformer):
        tokens, lengths = token_batch()
        return model(tokens, lengths)[1]
    feats, frames = speech_batch()
    tokens, lengths = token_batch()
    return model(feats, tokens, frames, lengths)[1]


def expected_keys(model, kept):
    if isinstance(model, T.DecoderOnlyTransformer):
        return [f"layer{i + 1}_dec_self" for i, keep in enumerate(kept) if keep]
    encoder, decoder = kept[:2], kept[2:]
    keys = [f"layer{i + 1}_enc_self" for i, keep in enumerate(encoder) if keep]
    for i, keep in enumerate(decoder):
        if keep:
            keys += [f"layer{i + 1}_dec_self", f"layer{i + 1}_dec_cross"]
    return keys


@pytest.mark.parametrize("make, layers", [
    (lambda rate: make_lm(num_layers=6, layer_drop_rate=rate), 6),
    (lambda rate: make_asr(num_context_blocks=2, num_causal_blocks=4, layer_drop_rate=rate), 6),
])
def test_layer_drop_draws_once_per_layer_from_global_random(make, layers):
    model = make(0.5)
    random.seed(7)
    draws = [random.random() for _ in range(layers)]
    following = random.random()
    kept = [draw >= 0.5 for draw in draws]
    assert 0 < sum(kept) < layers  # the seed exercises both outcomes
    random.seed(7)
    assert list(forward_in_training(model)) == expected_keys(model, kept)
    assert random.random() == following

    model = make(0.0)
    random.seed(7)
    assert list(forward_in_training(model)) == expected_keys(model, [True] * layers)
    assert random.random() == draws[0]

    model = make(1.0)
    random.seed(7)
    assert forward_in_training(model) == {}
    assert random.random() == following

    model.eval()
    random.seed(7)
    assert list(forward_in_training(model)) == expected_keys(model, [True] * layers)
    assert random.random() == draws[0]


# ---- training-mode guards ----

@pytest.mark.parametrize("call, message", [
    (lambda lm, asr, x: lm(x["tokens"]), "target_lengths must be provided during training"),
    (lambda lm, asr, x: lm.score(x["tokens"]),
     "score method is not supported during training, use forward method instead"),
    (lambda lm, asr, x: asr(x["feats"], x["tokens"]),
     "target_lengths must be provided during training"),
    (lambda lm, asr, x: asr(x["feats"], x["tokens"], x["frames"]),
     "target_lengths must be provided during training"),
    (lambda lm, asr, x: asr(x["feats"], x["tokens"], target_lengths=x["lengths"]),
     "source_lengths must be provided during training"),
    (lambda lm, asr, x: asr.score(x["tokens"], None, None),
     "score method is not supported during training"),
])
def test_training_mode_errors(call, message):
    feats, frames = speech_batch()
    tokens, lengths = token_batch()
    inputs = dict(feats=feats, frames=frames, tokens=tokens, lengths=lengths)
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(make_lm(), make_asr(), inputs)


def test_decode_warns_in_training_without_target_lengths(recwarn):
    model = make_asr()
    feats, frames = speech_batch()
    encoder_output, pad_mask_src, _, _ = model.encode(feats, frames)
    tokens, lengths = token_batch()
    with pytest.warns(UserWarning) as caught:
        logits, _ = model.decode(tokens, encoder_output, None, pad_mask_src)
    assert logits.shape == (2, 6, 11)
    assert [str(w.message) for w in caught] == [
        "pad_mask_tgt is None, unless you are using the decoder as a standalone model or doing "
        "inference, you should provide target_lengths"]
    recwarn.clear()
    model.decode(tokens, encoder_output, lengths, pad_mask_src)
    model.eval().decode(tokens, encoder_output, None, pad_mask_src)
    assert len(recwarn) == 0


# ---- decoder-weight transfer ----

def save_lm(tmp_path, **overrides):
    lm = make_lm(**overrides)
    with torch.no_grad():
        for parameter in lm.parameters():
            parameter.add_(1.0)  # distinct from any fresh initialisation
    path = tmp_path / "lm.pth"
    torch.save({"epoch": 3, "model_state_dict": lm.state_dict(), "config": {"a": 1}}, path)
    return lm, str(path)


TRANSFER_MAP = [("target_embedding.", "target_embedding."), ("final_linear.", "final_linear."),
                ("decoder_norm.", "norm.")]


@pytest.mark.parametrize("lm_layers, asr_layers", [(2, 3), (3, 2), (2, 0)])
def test_transfer_moves_exactly_the_mapped_tensors(tmp_path, capsys, lm_layers, asr_layers):
    lm, path = save_lm(tmp_path, num_layers=lm_layers)
    config = {**ASR_SIZES, "num_causal_blocks": asr_layers}
    torch.manual_seed(5)
    model, info = T.EncoderDecoderTransformer.from_pretrained_decoder(path, config)
    torch.manual_seed(5)
    fresh = T.EncoderDecoderTransformer(**config)
    assert type(model) is T.EncoderDecoderTransformer and model.training

    shared = min(lm_layers, asr_layers)
    mapping = list(TRANSFER_MAP)
    for i in range(shared):
        for part in ("self_attn.", "ffn."):
            mapping.append((f"dec_layers.{i}.{part}", f"dec_layers.{i}.{part}"))
    source = lm.state_dict()
    moved = set()
    for key, tensor in model.state_dict().items():
        match = [(ours, theirs) for ours, theirs in mapping if key.startswith(ours)]
        if match:
            ours, theirs = match[0]
            assert torch.equal(tensor, source[theirs + key[len(ours):]]), key
            moved.add(key)
        else:
            assert torch.equal(tensor, fresh.state_dict()[key]), key

    transferred_ids = {id(p) for _, p in info["transferred"]}
    new_ids = {id(p) for _, p in info["new"]}
    assert not transferred_ids & new_ids
    assert transferred_ids | new_ids == {id(p) for p in model.parameters()}
    own = dict(model.named_parameters())
    assert {name for name, p in own.items() if id(p) in transferred_ids} == moved
    assert [name for name, _ in info["new"]] == [n for n in own if n not in moved]
    assert list(info) == ["transferred", "new"]
    assert [name for name, _ in info["transferred"]][:6] == [
        "target_embedding.weight", "final_linear.weight", "final_linear.bias", "norm.weight",
        "norm.bias", "dec_layers.0.self_attn.mha.in_proj_weight"][: 5 + (shared > 0)]
    assert f"\nTransferring decoder layers (found {shared} layers):\n" in capsys.readouterr().out


def test_transfer_console_report(tmp_path, capsys):
    _, path = save_lm(tmp_path, num_layers=1)
    T.EncoderDecoderTransformer.from_pretrained_decoder(path, {**ASR_SIZES, "num_causal_blocks": 1})
    # embedding 11*16; projection 11*16 + 11; norm 2*16; attention 4*16*16 + 4*16 + 2*16;
    # feed-forward 2*16*32 + 32 + 16 + 2*16
    assert capsys.readouterr().out == (
        "\n=== Initializing Encoder-Decoder from Pretrained Decoder ===\n"
        f"Loading checkpoint from: {path}\n"
        "\nCreating new encoder-decoder model...\n"
        "Loading pretrained decoder weights...\n"
        "\nTransferring shared components:\n"
        "  - Transferring target_embedding. (176 parameters)\n"
        "  - Transferring final_linear. (187 parameters)\n"
        "  - Transferring norm. (32 parameters)\n"
        "\nTransferring decoder layers (found 1 layers):\n"
        "\nLayer 1/1:\n"
        "  - Transferring dec_layers.0.self_attn. (1,120 parameters)\n"
        "  - Transferring dec_layers.0.ffn. (1,104 parameters)\n"
        "\nCollecting new parameters...\n"
        "\n=== Initialization Complete ===\n")


def test_transfer_with_tied_weights_lists_the_matrix_twice(tmp_path):
    lm, path = save_lm(tmp_path)
    model, info = T.EncoderDecoderTransformer.from_pretrained_decoder(
        path, {**ASR_SIZES, "weight_tying": True})
    tied = model.target_embedding.weight
    assert [name for name, p in info["transferred"] if p is tied] == [
        "target_embedding.weight", "final_linear.weight"]
    assert all(p is not tied for _, p in info["new"])
    assert torch.equal(tied, lm.final_linear.weight)  # the projection is loaded last


def test_transfer_errors(tmp_path):
    _, path = save_lm(tmp_path)
    transfer = T.EncoderDecoderTransformer.from_pretrained_decoder
    with pytest.raises(TypeError, match=r"^Argument 'decoder_checkpoint_path' has incorrect "
                                        r"type \(expected str, got PosixPath\)$"):
        transfer(pathlib.Path(path), dict(ASR_SIZES))
    with pytest.raises(TypeError, match=r"^Argument 'config' has incorrect type \(expected dict, "
                                        r"got collections.OrderedDict\)$"):
        transfer(path, collections.OrderedDict(ASR_SIZES))
    with pytest.raises(FileNotFoundError):
        transfer(str(tmp_path / "missing.pth"), dict(ASR_SIZES))

    no_state = tmp_path / "no_state.pth"
    torch.save({"epoch": 1}, no_state)
    with pytest.raises(KeyError, match="model_state_dict"):
        transfer(str(no_state), dict(ASR_SIZES))

    speech = tmp_path / "speech.pth"
    torch.save({"model_state_dict": make_asr().state_dict()}, speech)
    with pytest.raises(RuntimeError, match="Missing key"):
        transfer(str(speech), dict(ASR_SIZES))

    wider = tmp_path / "wider.pth"
    torch.save({"model_state_dict": make_lm(d_model=32).state_dict()}, wider)
    with pytest.raises(RuntimeError, match="size mismatch"):
        transfer(str(wider), dict(ASR_SIZES))


class _Payload:
    def __reduce__(self):
        return (print, ("payload ran",))


def test_transfer_refuses_checkpoints_that_run_code(tmp_path, capsys):
    path = tmp_path / "unsafe.pth"
    torch.save({"model_state_dict": make_lm().state_dict(), "extra": _Payload()}, path)
    capsys.readouterr()
    with pytest.raises(pickle.UnpicklingError, match="Weights only load failed"):
        T.EncoderDecoderTransformer.from_pretrained_decoder(str(path), dict(ASR_SIZES))
    assert "payload ran" not in capsys.readouterr().out


# ---- parameter-group report ----

def test_log_param_groups_report(capsys):
    model = make_asr()
    frozen = nn.Linear(10, 100)
    frozen.requires_grad_(False)
    big = torch.zeros(1000, 1001, requires_grad=True)
    groups = [
        {"params": nn.Linear(4, 2).parameters(), "name": "one-shot", "lr_factor": 0.5},
        {"params": list(frozen.parameters()), "name": 3, "lr_factor": 1, "other": None},
        {"params": [big, big], "name": "big", "lr_factor": 0.1},
        {"params": [], "name": "empty", "lr_factor": 2.0},
    ]
    assert model.log_param_groups(groups) is None
    assert capsys.readouterr().out == (
        "\nParameter groups:\n"
        "\none-shot:\n  Parameters: 10\n  Trainable: 10\n  LR factor: 0.5\n"
        "\n3:\n  Parameters: 1,100\n  Trainable: 0\n  LR factor: 1\n"
        "\nbig:\n  Parameters: 2,002,000\n  Trainable: 2,002,000\n  LR factor: 0.1\n"
        "\nempty:\n  Parameters: 0\n  Trainable: 0\n  LR factor: 2.0\n"
        "\nTotal parameters: 2,003,110\n"
        "Total trainable: 2,002,010\n")


def test_log_param_groups_errors(capsys):
    model = make_asr()
    with pytest.raises(TypeError, match=r"^Argument 'param_groups' has incorrect type "
                                        r"\(expected list, got tuple\)$"):
        model.log_param_groups(({"params": [], "name": "a", "lr_factor": 1},))
    assert capsys.readouterr().out == ""
    with pytest.raises(KeyError, match="lr_factor"):
        model.log_param_groups(param_groups=[{"params": [torch.zeros(3)], "name": "a"}])
    assert capsys.readouterr().out == (
        "\nParameter groups:\n\na:\n  Parameters: 3\n  Trainable: 0\n")
    model.log_param_groups([])
    assert capsys.readouterr().out == (
        "\nParameter groups:\n\nTotal parameters: 0\nTotal trainable: 0\n")


# ---- dummy inputs and self-test ----

@pytest.mark.parametrize("make_inputs", [T.get_decoder_only_inputs, T.get_encoder_decoder_inputs])
def test_dummy_inputs(make_inputs):
    ids, lengths = make_inputs()
    assert ids.shape == (8, 300) and ids.dtype == torch.int64 and int(ids.max()) < 10000
    assert lengths.dtype == torch.float32 and lengths.tolist() == [300.0] * 8
    torch.manual_seed(3)
    first = make_inputs(5.0, 7)[0]
    torch.manual_seed(3)
    assert torch.equal(first, make_inputs(5, 7)[0]) and first.shape == (8, 5)
    assert int(first.max()) < 7
    assert make_inputs(4, 1)[0].eq(0).all()
    with pytest.raises(TypeError, match=r"^Argument 'max_len' has incorrect type "
                                        r"\(expected int, got str\)$"):
        make_inputs(max_len="300")


def test_decoder_only_self_test_prints_summary(capsys):
    assert T.test_decoder_only(num_layers=1, d_model=16, num_heads=2, d_ff=32, max_len=10,
                               num_classes=20) is None
    out = capsys.readouterr().out
    assert "DecoderOnlyTransformer" in out and "[8, 10, 20]" in out
    with pytest.raises(TypeError, match="^Argument 'num_heads' has incorrect type"):
        T.test_decoder_only(num_heads="2")


# ---- values of the wrong kind ----

class ListForward(T.DecoderOnlyTransformer):
    def forward(self, padded_targets, target_lengths=None):
        return padded_targets.tolist(), {}


class ListDecode(T.EncoderDecoderTransformer):
    def decode(self, padded_targets, encoder_output, target_lengths=None, pad_mask_src=None):
        return padded_targets.tolist(), {}


def with_tuple_ctc_head(model):
    model.ctc_head.register_forward_hook(lambda module, args, output: (output,))
    return model


@pytest.mark.parametrize("call, error, message", [
    (lambda: T.DecoderOnlyTransformer(2**64, 16, 2, 32, 0.1, 20, 11), OverflowError,
     "Argument 'num_layers' is out of range: 18446744073709551616 does not fit in 64 bits"),
    (lambda: make_asr(num_causal_blocks=-2**64), OverflowError,
     "Argument 'num_causal_blocks' is out of range: -18446744073709551616 does not fit in "
     "64 bits"),
    (lambda: T.get_decoder_only_inputs(2**64), OverflowError,
     "Argument 'max_len' is out of range: 18446744073709551616 does not fit in 64 bits"),
    (lambda: ListForward(**LM_SIZES).eval().score(torch.zeros(2, 3, dtype=torch.long)),
     TypeError, "self.forward(...)[0] has incorrect type (expected Tensor, got list)"),
    (lambda: ListDecode(**ASR_SIZES).eval().score(torch.zeros(2, 3, dtype=torch.long), None,
                                                  None),
     TypeError, "self.decode(...)[0] has incorrect type (expected Tensor, got list)"),
    (lambda: with_tuple_ctc_head(make_asr()).encode(*speech_batch()), TypeError,
     "self.ctc_head(...) has incorrect type (expected Tensor, got tuple)"),
])
def test_values_of_the_wrong_kind_name_their_source(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value) == message


class FractionalDecoder(T.EncoderDecoderTransformer):
    def __init__(self, **config):
        super().__init__(**config)
        self.num_causal_blocks = 1.5


def test_transfer_takes_the_layer_count_as_an_index(tmp_path):
    _, path = save_lm(tmp_path)
    with pytest.raises(TypeError, match="^'float' object cannot be interpreted as an integer$"):
        FractionalDecoder.from_pretrained_decoder(path, dict(ASR_SIZES))
