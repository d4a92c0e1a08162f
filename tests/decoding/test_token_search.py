import re

import pytest
import torch

import reference_search as reference
from vornic.decoding.token_search import SequenceGenerator

NEG_INF = float("-inf")
DEFAULT_DEVICE = "cuda" if torch.cuda.is_available() else "cpu"


class Tokenizer:
    def __init__(self, eos_id=4, pad_id=5, num_classes=6):
        self.eos_id, self.pad_id, self.num_classes = eos_id, pad_id, num_classes


class NoPadTokenizer:
    eos_id, num_classes = 4, 6


class LastTokenScores:
    """Logits from a table indexed by each prefix's last token; records its calls."""

    def __init__(self, table):
        self.table = table
        self.calls = []

    def __call__(self, x):
        self.calls.append(x.clone())
        return self.table[x[:, -1]].clone()


class PairScores:
    """Logits from a random table indexed by each prefix's last two tokens."""

    def __init__(self, vocab, eos_id, seed, eos_bias=1.0):
        generator = torch.Generator().manual_seed(seed)
        self.table = torch.randn(vocab, vocab, vocab, generator=generator)
        self.table[..., eos_id] += eos_bias

    def __call__(self, x):
        return self.table[x[:, -2], x[:, -1]].clone()


def log_table(rows, vocab=6):
    """Logits whose log-softmax is log(p) for the given {token: {next: p}} rows."""
    table = torch.full((vocab, vocab), 1e-6)
    for token, probabilities in rows.items():
        for next_token, p in probabilities.items():
            table[token, next_token] = p
    return (table / table.sum(-1, keepdim=True)).log()


def lp(table, token, next_token):
    return torch.log_softmax(table[token], -1)[next_token].item()


# Token 1 starts, 4 ends, 5 pads.  Greedy takes 2 (0.55) and then ends with 0.4;
# through 3 (0.45) the end follows with 0.99, the better sequence overall.
TRAP = log_table({0: {0: 1.0}, 1: {2: 0.55, 3: 0.45}, 2: {2: 0.3, 3: 0.3, 4: 0.4}, 3: {4: 0.99}, 5: {0: 1.0}})


def random_prompts(batch, length, vocab, seed):
    return torch.randint(0, vocab, (batch, length), generator=torch.Generator().manual_seed(seed))


# ---------------------------------------------------------------- repeat penalty


@pytest.mark.parametrize(
    "logits, sequences, penalty, expected",
    [
        # 3 occurs twice and is penalised once; 5 is non-positive and is multiplied
        ([[0.5, 1.0, 2.0, 4.0, 3.0, -1.0]], [[3, 3, 5]], 2.0, [[0.5, 1.0, 2.0, 2.0, 3.0, -2.0]]),
        ([[0.0, 1.0, -3.0]], [[0, 2]], 2.0, [[0.0, 1.0, -6.0]]),
        ([[2.0, -2.0, 1.0]], [[0, 1]], 0.5, [[4.0, -1.0, 1.0]]),
        # each row by its own ids only
        ([[1.0, 1.0], [1.0, 1.0]], [[0, 0], [1, 1]], 4.0, [[0.25, 1.0], [1.0, 0.25]]),
        # a negative id counts from the end of the vocabulary, as indexing does
        ([[1.0, 1.0, 8.0]], [[-1]], 2.0, [[1.0, 1.0, 4.0]]),
        # (batch, beam) logits: each beam by its own prefix
        ([[[2.0, 2.0], [2.0, 2.0]]], [[[0], [1]]], 2.0, [[[1.0, 2.0], [2.0, 1.0]]]),
    ],
)
def test_repeat_penalty_cases(logits, sequences, penalty, expected):
    generator = SequenceGenerator(None, Tokenizer(), 8)
    logits = torch.tensor(logits)
    result = generator._apply_repeat_penalty(logits, torch.tensor(sequences), penalty)
    assert result is logits
    assert torch.equal(logits, torch.tensor(expected))


@pytest.mark.parametrize("seed", range(6))
def test_repeat_penalty_matches_row_loop(seed):
    generator = SequenceGenerator(None, Tokenizer(), 8)
    torch.manual_seed(seed)
    shape, dtype = [((5, 30), torch.float32), ((3, 4, 30), torch.float32), ((4, 30), torch.float64)][seed % 3]
    logits = torch.randn(shape, dtype=dtype)
    sequences = torch.randint(-30, 30, shape[:-1] + (7,))
    penalty = [1.3, 0.7, 3.0][seed % 3]
    expected = reference.repeat_penalty(logits.clone(), sequences, penalty)
    assert torch.equal(generator._apply_repeat_penalty(logits, sequences, penalty), expected)


def test_repeat_penalty_on_rows_sharing_memory_follows_row_loop():
    generator = SequenceGenerator(None, Tokenizer(), 8)
    logits = torch.ones(3).expand(2, 3)  # both rows are one row of memory
    sequences = torch.tensor([[0], [1]])
    expected = reference.repeat_penalty(torch.ones(3).expand(2, 3), sequences, 2.0)
    assert torch.equal(generator._apply_repeat_penalty(logits, sequences, 2.0), expected)


def test_repeat_penalty_of_one_leaves_logits_alone():
    generator = SequenceGenerator(None, Tokenizer(), 8)
    logits = torch.randn(2, 6)
    before = logits.clone()
    assert generator._apply_repeat_penalty(logits, torch.tensor([[1, 2], [3, 4]])) is logits
    assert torch.equal(logits, before)


def test_repeat_penalty_errors_surface_at_their_row():
    generator = SequenceGenerator(None, Tokenizer(), 8)
    logits = torch.ones(2, 3)
    with pytest.raises(ZeroDivisionError):
        generator._apply_repeat_penalty(logits, torch.tensor([[0], [1]]), 0.0)
    assert torch.equal(logits, torch.ones(2, 3))
    generator._apply_repeat_penalty(logits, torch.zeros(0, 2, dtype=torch.long), 0.0)
    with pytest.raises(IndexError, match="^index 7 is out of bounds for dimension 0 with size 3$"):
        generator._apply_repeat_penalty(logits, torch.tensor([[0], [7]]), 2.0)
    assert torch.equal(logits, torch.tensor([[0.5, 1.0, 1.0], [1.0, 1.0, 1.0]]))


@pytest.mark.parametrize(
    "shape, ids, error, message",
    [
        ((2, 3), [[0], [1]], ZeroDivisionError, "float division by zero"),
        ((1, 2, 3), [[[0], [1]]], ZeroDivisionError, "float division by zero"),
        # the first row's look-up fails before the division would
        ((2, 3), [[7], [0]], IndexError, "index 7 is out of bounds for dimension 0 with size 3"),
    ],
)
def test_zero_repeat_penalty_fails_at_first_row_with_nothing_changed(shape, ids, error, message):
    generator = SequenceGenerator(None, Tokenizer(), 8)
    logits = torch.ones(shape)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        generator._apply_repeat_penalty(logits, torch.tensor(ids), 0.0)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        reference.repeat_penalty(torch.ones(shape), torch.tensor(ids), 0.0)
    assert torch.equal(logits, torch.ones(shape))


# ---------------------------------------------------------------- logit filter

PROBS = torch.tensor([0.6, 0.3, 0.1]).log()


@pytest.mark.parametrize(
    "logits, temperature, top_k, top_p, kept",
    [
        ([5.0, 3.0, 3.0, 1.0], 1.0, 2, 1.0, [True, True, True, False]),  # ties with the k-th survive
        ([5.0, 3.0, 1.0], 1.0, 10, 1.0, [True, True, True]),
        (PROBS, 1.0, 0, 0.5, [True, False, False]),
        (PROBS, 1.0, 0, 0.7, [True, True, False]),
        (PROBS, 1.0, 0, 0.95, [True, True, True]),
        # after top-k keeps 0.6 and 0.3, their renormalised shares are 2/3 and 1/3
        (PROBS, 1.0, 2, 0.6, [True, False, False]),
        (PROBS, 1.0, 2, 0.7, [True, True, False]),
        (PROBS, 1.0, -1, 1.0, [True, True, True]),
    ],
)
def test_filter_cases(logits, temperature, top_k, top_p, kept):
    generator = SequenceGenerator(None, Tokenizer(), 8)
    logits = torch.as_tensor(logits)
    before = logits.clone()
    result = generator._filter_logits(logits, temperature, top_k, top_p)
    assert torch.equal(logits, before)
    assert torch.equal(result > NEG_INF, torch.tensor(kept))
    assert torch.equal(result[result > NEG_INF], (before / temperature)[torch.tensor(kept)])


def test_filter_defaults_return_new_equal_tensor_and_scale_by_temperature():
    generator = SequenceGenerator(None, Tokenizer(), 8)
    logits = torch.randn(2, 3, 7)
    result = generator._filter_logits(logits)
    assert result is not logits and torch.equal(result, logits)
    assert torch.equal(generator._filter_logits(logits, temperature=2), logits / 2.0)


@pytest.mark.parametrize("seed", range(4))
def test_filter_matches_reference_on_leading_dims(seed):
    generator = SequenceGenerator(None, Tokenizer(), 8)
    torch.manual_seed(seed)
    logits = torch.randn(3, 2, 40)
    settings = [(0.7, 5, 0.9), (1.3, 0, 0.5), (1.0, 12, 1.0), (0.5, 3, 0.3)][seed]
    expected = reference.filter_logits(logits, *settings)
    assert torch.equal(generator._filter_logits(logits, *settings), expected)


# ---------------------------------------------------------------- greedy search


def test_greedy_follows_best_path_and_pads_after_end():
    score_fn = LastTokenScores(TRAP)
    generator = SequenceGenerator(score_fn, Tokenizer(), 10)
    x = torch.tensor([[1], [3]])
    out, scores = generator.generate_greedy(x)
    # the end step writes the padding id; both rows ended, so the search stops early
    assert torch.equal(out, torch.tensor([[1, 2, 5], [3, 5, 5]]))
    assert len(score_fn.calls) == 2
    assert torch.equal(score_fn.calls[1], torch.tensor([[1, 2], [3, 5]]))
    expected = [lp(TRAP, 1, 2) + lp(TRAP, 2, 4), lp(TRAP, 3, 4)]
    torch.testing.assert_close(scores, torch.tensor(expected))
    assert scores.dtype == torch.float32


def test_greedy_ties_choose_lower_id_and_missing_pad_is_zero():
    table = torch.zeros(6, 6)
    table[:, 2] = table[:, 3] = 1.0
    out, _ = SequenceGenerator(lambda x: table[x[:, -1]].clone(), NoPadTokenizer(), 4).generate_greedy(
        torch.tensor([[1]])
    )
    assert torch.equal(out, torch.tensor([[1, 2, 2, 2]]))
    table[:, 4] = 5.0
    out, _ = SequenceGenerator(lambda x: table[x[:, -1]].clone(), NoPadTokenizer(), 4).generate_greedy(
        torch.tensor([[1]])
    )
    assert torch.equal(out, torch.tensor([[1, 0]]))


def test_greedy_with_padding_id_equal_to_end_id_writes_end_token():
    generator = SequenceGenerator(LastTokenScores(TRAP), Tokenizer(pad_id=4), 6)
    out, _ = generator.generate_greedy(torch.tensor([[1, 1], [0, 0]]))
    assert torch.equal(out, torch.tensor([[1, 1, 2, 4, 4, 4], [0, 0, 0, 0, 0, 0]]))
    assert torch.equal(SequenceGenerator.post_process_sequence(out, Tokenizer())[0], torch.tensor([1, 1, 2, 4]))


@pytest.mark.parametrize("method", ["generate_greedy", "generate_sample"])
def test_row_searches_without_room_or_rows_take_no_step(method):
    generator = SequenceGenerator(None, Tokenizer(), 3)  # None would fail if called
    x = torch.tensor([[1, 2, 3]])
    out, scores = getattr(generator, method)(x)
    assert out is x and torch.equal(scores, torch.zeros(1))
    empty = torch.zeros(0, 2, dtype=torch.long)
    out, scores = getattr(generator, method)(empty)
    assert out.shape == (0, 2) and scores.shape == (0,)


@pytest.mark.parametrize("seed", range(5))
def test_greedy_matches_reference(seed):
    vocab, eos = 7, 3
    score_fn = PairScores(vocab, eos, seed)
    tokenizer = Tokenizer(eos_id=eos, pad_id=[0, 6][seed % 2], num_classes=vocab)
    x = random_prompts(4, 2, vocab, seed)
    temperature, penalty = [(1.0, 1.0), (0.7, 1.5), (1.4, 0.8)][seed % 3]
    out, scores = SequenceGenerator(score_fn, tokenizer, 9).generate_greedy(x, temperature, penalty)
    expected_out, expected_scores = reference.greedy(score_fn, tokenizer, 9, x, temperature, penalty)
    assert torch.equal(out, expected_out) and torch.equal(scores, expected_scores)


def test_score_fn_is_looked_up_every_step_and_its_errors_pass_through():
    generator = SequenceGenerator(None, Tokenizer(), 5)

    def first(x):
        generator.score_fn = second
        return TRAP[x[:, -1]].clone()

    def second(x):
        raise KeyError("from the score function")

    generator.score_fn = first
    with pytest.raises(KeyError, match="from the score function"):
        generator.generate_greedy(torch.tensor([[1]]))


# ---------------------------------------------------------------- beam search


def test_beam_finds_sequence_greedy_misses():
    score_fn = LastTokenScores(TRAP)
    generator = SequenceGenerator(score_fn, Tokenizer(), 6)
    x = torch.tensor([[1]])
    greedy_out, greedy_score = generator.generate_greedy(x)
    score_fn.calls.clear()
    sequences, scores = generator.generate_beam(x, 2)
    assert len(score_fn.calls) == 2  # both slots end at step 2: nothing is left to extend
    assert torch.equal(greedy_out, torch.tensor([[1, 2, 5]]))
    # both hypotheses end at step 2 and keep their end token; the rest is padding
    assert torch.equal(sequences, torch.tensor([[[1, 3, 4, 5, 5, 5], [1, 2, 4, 5, 5, 5]]]))
    torch.testing.assert_close(scores[0, 0].item(), lp(TRAP, 1, 3) + lp(TRAP, 3, 4))
    torch.testing.assert_close(scores[0, 1].item(), greedy_score.item())
    assert scores[0, 0] > greedy_score[0]


def test_beam_rows_are_batch_major_and_search_stops_when_all_done():
    score_fn = LastTokenScores(TRAP)
    sequences, _ = SequenceGenerator(score_fn, Tokenizer(), 9).generate_beam(torch.tensor([[1], [2]]), 3)
    assert torch.equal(score_fn.calls[0], torch.tensor([[1], [1], [1], [2], [2], [2]]))
    assert sequences.shape == (2, 3, 9)
    # live hypotheses remain at every step, so the search runs to the limit
    assert len(score_fn.calls) == 8


def test_beam_ranks_finished_before_live_at_equal_score():
    # from 1, token 2 and the end token 4 are equally likely; one step only
    table = log_table({1: {2: 0.5, 4: 0.5}})
    sequences, scores = SequenceGenerator(LastTokenScores(table), Tokenizer(), 3).generate_beam(
        torch.tensor([[1, 1]]), 2
    )
    assert torch.equal(sequences, torch.tensor([[[1, 1, 4], [1, 1, 2]]]))
    assert scores[0, 0] == scores[0, 1]


def test_beam_ignores_what_score_fn_returns_for_dead_slots():
    clean = LastTokenScores(TRAP)

    def poisoned(x):
        logits = clean(x)
        if len(clean.calls) == 1:
            logits[1:] = float("nan")  # only slot 0 is live at the first step
        return logits

    x = torch.tensor([[1]])
    expected = SequenceGenerator(LastTokenScores(TRAP), Tokenizer(), 5).generate_beam(x, 3)
    result = SequenceGenerator(poisoned, Tokenizer(), 5).generate_beam(x, 3)
    assert torch.equal(result[0], expected[0]) and torch.equal(result[1], expected[1])


def test_beam_without_room_returns_prompt_and_unfilled_slots():
    sequences, scores = SequenceGenerator(None, Tokenizer(), 2).generate_beam(torch.tensor([[1, 2], [3, 4]]), 3)
    assert torch.equal(sequences[:, 0], torch.tensor([[1, 2], [3, 4]]))
    assert torch.equal(sequences[:, 1:], torch.zeros(2, 2, 2, dtype=torch.long))
    assert torch.equal(scores, torch.tensor([[0.0, NEG_INF, NEG_INF]] * 2))


def test_beam_with_fewer_tokens_than_beams_leaves_infinite_slots():
    table = torch.tensor([[0.0, 1.0], [1.0, 0.0]])
    tokenizer = Tokenizer(eos_id=7, pad_id=0, num_classes=2)
    _, scores = SequenceGenerator(lambda x: table[x[:, -1]].clone(), tokenizer, 2).generate_beam(
        torch.tensor([[0]]), 3
    )
    assert torch.isfinite(scores[0, :2]).all() and scores[0, 2] == NEG_INF


BEAM_CASES = [
    # vocab, end-token bias, batch, beam width, max_length, temperature, repeat penalty, seed
    (6, 1.0, 2, 3, 6, 1.0, 1.0, 0),
    (9, 2.5, 3, 5, 7, 0.8, 1.3, 1),  # many ends: finished lists overflow and are cut
    (5, 4.0, 2, 4, 8, 1.0, 1.0, 2),
    (4, 0.0, 2, 6, 3, 1.2, 0.9, 3),  # fewer tokens than beams: slots scoring minus infinity
    (3, 3.0, 1, 5, 4, 1.0, 1.0, 4),
    (7, 0.5, 1, 1, 9, 1.5, 1.2, 5),  # one beam: stops early once it has ended
    (6, 1.0, 0, 2, 5, 1.0, 1.0, 6),  # no rows: one call, then the stop test holds
    (8, 1.5, 4, 2, 10, 0.7, 2.0, 7),
]


@pytest.mark.parametrize("vocab, eos_bias, batch, width, max_length, temperature, penalty, seed", BEAM_CASES)
def test_beam_matches_reference(vocab, eos_bias, batch, width, max_length, temperature, penalty, seed):
    score_fn = PairScores(vocab, 2, seed, eos_bias)
    tokenizer = Tokenizer(eos_id=2, pad_id=[0, vocab - 1][seed % 2], num_classes=vocab)
    x = random_prompts(batch, 2, vocab, seed)
    result = SequenceGenerator(score_fn, tokenizer, max_length).generate_beam(x, width, temperature, penalty)
    expected = reference.beam(score_fn, tokenizer, max_length, x, width, temperature, penalty)
    assert torch.equal(result[0], expected[0]) and torch.equal(result[1], expected[1])


def test_beam_penalises_each_hypothesis_by_its_prefix_before_the_step():
    seen = []

    class Recording(SequenceGenerator):
        def _apply_repeat_penalty(self, logits, sequences, penalty=1.0):
            seen.append((logits.shape, sequences.clone(), penalty))
            return super()._apply_repeat_penalty(logits, sequences, penalty)

    Recording(LastTokenScores(TRAP), Tokenizer(), 4).generate_beam(torch.tensor([[1]]), 2, repeat_penalty=1.5)
    assert seen[0][0] == (1, 2, 6) and seen[0][2] == 1.5
    assert torch.equal(seen[0][1], torch.tensor([[[1], [1]]]))
    assert seen[1][1].shape == (1, 2, 2)


# ---------------------------------------------------------------- one step, bit for bit
# The extension sweeps each row once where it can, and redoes in plain tensor
# operations the elements where values tie or are not finite.  Either way the
# results must be those of the literal search, to the last bit.


class KindScores:
    """Logits by last token from a (V, V) table shaped to reach one path of a step."""

    def __init__(self, vocab, kind, seed, dtype=torch.float32, eos_id=2, eos_bias=0.0, needs_grad=False):
        table = torch.randn(vocab, vocab, generator=torch.Generator().manual_seed(seed), dtype=torch.float64)
        table[:, eos_id % vocab] += eos_bias
        rows = torch.arange(vocab)
        if kind == "coarse":  # many equal candidates
            table = (table * 2).round() / 2
        elif kind == "constant":  # every other token is followed by a flat row
            table[rows % 2 == 0] = 0.5
        elif kind == "nan":  # whole rows and single values
            table[rows % 4 == 1] = float("nan")
            table[rows % 4 == 3, 0] = float("nan")
        elif kind == "inf":  # +inf values, half-masked rows and fully masked rows
            table[rows % 3 == 1, 1] = float("inf")
            table[rows % 3 == 2, : vocab // 2] = NEG_INF
            table[rows % 5 == 0] = NEG_INF
        self.table = table.to(dtype)
        if kind == "near":  # the largest logit one step above the rest: log-probabilities round together
            self.table = torch.ones(vocab, vocab, dtype=dtype)
            self.table[:, 5] = torch.nextafter(torch.tensor(1.0, dtype=dtype), torch.tensor(2.0, dtype=dtype))
        self.table.requires_grad_(needs_grad)

    def __call__(self, x):
        return self.table[x[:, -1]].clone()


def identical(a, b):
    """Same dtype, shape and bits (NaN payloads and signed zeros included)."""
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if not a.is_floating_point():
        return torch.equal(a, b)
    bits = {2: torch.int16, 4: torch.int32, 8: torch.int64}[a.element_size()]
    return torch.equal(a.detach().view(bits), b.detach().view(bits))


@pytest.fixture
def default_dtype():
    before = torch.get_default_dtype()
    yield torch.set_default_dtype
    torch.set_default_dtype(before)


F32, F64 = torch.float32, torch.float64
FUSED_BEAM_CASES = [
    # vocab, width, kind, logits dtype, default dtype, temperature, penalty, padding = end, end bias, max_length
    (1000, 10, "randn", F32, F32, 1.0, 1.0, False, 0.0, 7),
    (1003, 4, "randn", F64, F32, 0.7, 1.3, True, 2.0, 8),  # double candidates from float scores; early ends
    (37, 5, "coarse", F32, F32, 1.0, 1.2, False, 1.0, 9),
    (40, 3, "constant", F32, F32, 1.0, 1.0, False, 0.0, 6),
    (30, 4, "nan", F32, F32, 1.0, 1.0, False, 0.0, 6),
    (33, 6, "inf", F32, F32, 1.3, 1.0, True, 0.0, 6),
    (300, 3, "near", F32, F32, 1.0, 1.0, False, 0.0, 5),
    (6, 8, "randn", F32, F32, 1.0, 1.0, False, 1.0, 6),  # fewer tokens than beams
    (5, 5, "randn", F32, F32, 1.0, 1.5, False, 1.0, 6),  # as many tokens as beams
    (17, 1, "randn", F32, F32, 1.0, 1.0, True, 2.0, 12),  # one beam, ended early
    (20, 4, "randn", F64, F64, 0.8, 1.0, False, 1.0, 8),
    (20, 4, "randn", F32, F64, 1.0, 1.2, False, 1.0, 8),  # float logits, double scores
]


@pytest.mark.parametrize(
    "vocab, width, kind, dtype, scores_dtype, temperature, penalty, pad_is_end, eos_bias, max_length",
    FUSED_BEAM_CASES,
)
def test_beam_step_is_bitwise_that_of_reference(
    default_dtype, vocab, width, kind, dtype, scores_dtype, temperature, penalty, pad_is_end, eos_bias, max_length
):
    default_dtype(scores_dtype)
    seed = vocab + width
    score_fn = KindScores(vocab, kind, seed, dtype, eos_bias=eos_bias)
    tokenizer = Tokenizer(eos_id=2, pad_id=2 if pad_is_end else 0, num_classes=vocab)
    x = random_prompts(5, 2, vocab, seed)
    result = SequenceGenerator(score_fn, tokenizer, max_length).generate_beam(x, width, temperature, penalty)
    expected = reference.beam(score_fn, tokenizer, max_length, x, width, temperature, penalty)
    assert identical(result[0], expected[0]) and identical(result[1], expected[1])


@pytest.mark.parametrize("poison", [float("nan"), float("inf"), NEG_INF])
def test_beam_step_heeds_a_poisoned_row_behind_stronger_hypotheses(poison):
    # Slot 0 (1 2) offers three candidates better than the score of slot 1 (1 3)
    # and so fills all K + 1 places; slot 1's logits still decide the step: their
    # log-softmax is NaN, which topk ranks above everything.
    table = log_table({1: {2: 0.9, 3: 0.09}, 2: {0: 0.4, 2: 0.33, 3: 0.26}})
    if poison == NEG_INF:
        table[3] = NEG_INF
    else:
        table[3, 0] = poison
    score_fn = LastTokenScores(table)
    x = torch.tensor([[1]])
    result = SequenceGenerator(score_fn, Tokenizer(), 4).generate_beam(x, 2)
    expected = reference.beam(score_fn, Tokenizer(), 4, x, 2)
    assert identical(result[0], expected[0]) and identical(result[1], expected[1])
    assert torch.isnan(expected[1]).any()


FUSED_GREEDY_CASES = [
    # vocab, kind, logits dtype, default dtype, temperature, penalty, padding = end, needs grad
    (1000, "randn", F32, F32, 1.0, 1.0, False, False),
    (1003, "randn", F64, F32, 0.7, 1.3, True, False),  # double log-probabilities, float scores
    (200, "randn", F64, F64, 1.0, 1.0, False, False),
    (200, "randn", F32, F64, 1.0, 1.2, False, False),
    (37, "coarse", F32, F32, 1.0, 1.2, False, False),  # equal maxima: the lowest id
    (300, "near", F32, F32, 1.0, 1.0, False, False),  # the largest logit is not the first largest log-probability
    (300, "near", F64, F32, 1.0, 1.0, False, False),
    (40, "constant", F32, F32, 1.0, 1.0, False, False),
    (30, "nan", F64, F32, 1.0, 1.0, False, False),
    (33, "inf", F32, F32, 1.0, 1.0, True, False),
    (1, "randn", F32, F32, 1.0, 1.0, False, False),
    (50, "randn", F32, F32, 1.0, 1.0, False, True),  # scores keep their gradient
]


@pytest.mark.parametrize(
    "vocab, kind, dtype, scores_dtype, temperature, penalty, pad_is_end, needs_grad", FUSED_GREEDY_CASES
)
def test_greedy_step_is_bitwise_that_of_reference(
    default_dtype, vocab, kind, dtype, scores_dtype, temperature, penalty, pad_is_end, needs_grad
):
    default_dtype(scores_dtype)
    score_fn = KindScores(vocab, kind, vocab, dtype, eos_bias=0.5, needs_grad=needs_grad)
    tokenizer = Tokenizer(eos_id=2, pad_id=2 if pad_is_end else 0, num_classes=vocab)
    x = random_prompts(9, 2, vocab, vocab)
    out, scores = SequenceGenerator(score_fn, tokenizer, 12).generate_greedy(x, temperature, penalty)
    expected_out, expected_scores = reference.greedy(score_fn, tokenizer, 12, x, temperature, penalty)
    assert identical(out, expected_out) and identical(scores, expected_scores)
    assert scores.requires_grad == expected_scores.requires_grad == needs_grad


# ---------------------------------------------------------------- sampling


def test_sampling_is_reproducible_and_draws_from_global_generator():
    vocab, eos = 8, 3
    score_fn = PairScores(vocab, eos, seed=1)
    tokenizer = Tokenizer(eos_id=eos, pad_id=0, num_classes=vocab)
    generator = SequenceGenerator(score_fn, tokenizer, 12)
    x = random_prompts(6, 2, vocab, 1)
    torch.manual_seed(7)
    first = generator.generate_sample(x, 0.9, 5, 0.8)
    torch.manual_seed(7)
    second = generator.generate_sample(x, 0.9, 5, 0.8)
    torch.manual_seed(7)
    expected = reference.sample(score_fn, tokenizer, 12, x, 0.9, 5, 0.8)
    for result in (second, expected):
        assert torch.equal(first[0], result[0]) and torch.equal(first[1], result[1])


def test_sampling_with_top_one_is_greedy_with_zero_scores():
    generator = SequenceGenerator(LastTokenScores(TRAP), Tokenizer(), 6)
    x = torch.tensor([[1], [3]])
    out, scores = generator.generate_sample(x, top_k=1)
    assert torch.equal(out, generator.generate_greedy(x)[0])
    assert torch.equal(scores, torch.zeros(2))


# ---------------------------------------------------------------- post-processing


def test_post_process_cuts_after_first_end_token():
    tokenizer = Tokenizer(eos_id=4)
    whole = torch.tensor([1, 2, 3])
    assert SequenceGenerator.post_process_sequence(whole, tokenizer) is whole
    generator = SequenceGenerator(None, tokenizer, 8)
    assert torch.equal(generator.post_process_sequence(torch.tensor([4, 2, 4]), tokenizer), torch.tensor([4]))
    rows = SequenceGenerator.post_process_sequence(torch.tensor([[1, 4, 2, 4], [1, 2, 5, 5], [1, 1, 1, 4]]), tokenizer)
    assert isinstance(rows, list) and len(rows) == 3
    for row, expected in zip(rows, [[1, 4], [1, 2, 5, 5], [1, 1, 1, 4]]):
        assert torch.equal(row, torch.tensor(expected))
    assert SequenceGenerator.post_process_sequence(torch.zeros(0, 3, dtype=torch.long), tokenizer) == []


# ---------------------------------------------------------------- construction and checks


def test_construction_converts_and_stores_attributes_in_order(monkeypatch):
    generator = SequenceGenerator(None, "tok", 7.9)
    assert list(vars(generator).items()) == [
        ("score_fn", None),
        ("tokenizer", "tok"),
        ("max_length", 7),
        ("device", DEFAULT_DEVICE),
    ]
    assert SequenceGenerator(None, None, True, device="meta").max_length == 1
    assert SequenceGenerator.__mro__ == (SequenceGenerator, object)
    # the default device was fixed when the module was imported
    monkeypatch.setattr(torch.cuda, "is_available", lambda: not torch.cuda.is_available())
    assert SequenceGenerator(None, None, 4).device == DEFAULT_DEVICE


class Text(str):
    pass


@pytest.mark.parametrize(
    "arguments, message",
    [
        ((None, None, "8"), "Argument 'max_length' has incorrect type (expected int, got str)"),
        ((None, None, 8, None), "Argument 'device' has incorrect type (expected str, got NoneType)"),
        ((None, None, 8, Text("cpu")), "Argument 'device' has incorrect type (expected str, got Text)"),
    ],
)
def test_construction_type_errors(arguments, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        SequenceGenerator(*arguments)


LONG = torch.ones(1, 9, dtype=torch.long)
OK = torch.ones(2, 3, dtype=torch.long)
FLAT = torch.ones(3, dtype=torch.long)
NOT_TENSOR = "Input x must be a torch tensor"
NOT_2D = "Input x must be 2-dimensional (batch_size, seq_len)"
TOO_LONG = "max_length must be >= input sequence length"
BAD_TOP_K = "Argument 'top_k' has incorrect type (expected int, got {})"


@pytest.mark.parametrize(
    "method, arguments, error, message",
    [
        ("generate_greedy", ([[1, 2]],), TypeError, NOT_TENSOR),
        ("generate_greedy", (FLAT,), ValueError, NOT_2D),
        ("generate_greedy", (LONG, 0.0), ValueError, TOO_LONG),  # greedy leaves temperature alone
        ("generate_beam", ([[1]], 0), TypeError, NOT_TENSOR),
        ("generate_beam", (FLAT, 0), ValueError, NOT_2D),
        ("generate_beam", (LONG, 0), ValueError, "beam_width must be >= 1"),
        ("generate_beam", (LONG, 2), ValueError, TOO_LONG),
        ("generate_beam", ([[1]], "2"), TypeError, "Argument 'beam_width' has incorrect type (expected int, got str)"),
        ("generate_sample", ([[1]], 0.0), TypeError, NOT_TENSOR),
        ("generate_sample", (FLAT, 0.0), ValueError, NOT_2D),
        ("generate_sample", (LONG, 0.0), ValueError, TOO_LONG),
        ("generate_sample", (OK, 0.0, -1), ValueError, "temperature must be > 0"),
        ("generate_sample", (OK, 1.0, -1, 0.0), ValueError, "top_k must be >= 0"),
        ("generate_sample", (OK, 1.0, 0, 0.0), ValueError, "top_p must be > 0 and <= 1.0"),
        ("generate_sample", (OK, 1.0, 0, -0.5), ValueError, "top_p must be > 0 and <= 1.0"),
        ("generate_sample", (OK, 1.0, 0, 1.5), ValueError, "top_p must be > 0 and <= 1.0"),
        ("generate_sample", ([[1]], 1.0, None), TypeError, BAD_TOP_K.format("NoneType")),
        ("_filter_logits", (OK, 1.0, "3"), TypeError, BAD_TOP_K.format("str")),
        ("generate_greedy", ([[1]], None), TypeError, "float() argument must be a string or a real number, not 'NoneType'"),
    ],
)
def test_input_checks_in_order(method, arguments, error, message):
    generator = SequenceGenerator(None, Tokenizer(), 8)
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        getattr(generator, method)(*arguments)


def test_missing_tokenizer_members_and_uncallable_score_fn():
    x = torch.tensor([[1]])
    with pytest.raises(AttributeError):
        SequenceGenerator(LastTokenScores(TRAP), object(), 4).generate_greedy(x)
    with pytest.raises(AttributeError):
        SequenceGenerator(None, object(), 4).generate_beam(x, 2)
    with pytest.raises(TypeError, match="not callable"):
        SequenceGenerator(None, Tokenizer(), 4).generate_sample(x)


SEARCHES = [("generate_greedy", ()), ("generate_beam", (2,)), ("generate_sample", ())]

# What each search calls at every step, whose result must be a tensor.
STEP_CALLS = [
    (method, extra, replaced)
    for method, extra in SEARCHES
    for replaced in ("score_fn", "_filter_logits" if method == "generate_sample" else "_apply_repeat_penalty")
]


@pytest.mark.parametrize("method, extra, replaced", STEP_CALLS)
def test_step_results_that_are_not_tensors(method, extra, replaced):
    generator = SequenceGenerator(LastTokenScores(TRAP), Tokenizer(), 4)
    setattr(generator, replaced, lambda *args: [[0.0] * 6])
    message = f"self.{replaced}(...) has incorrect type (expected Tensor, got list)"
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        getattr(generator, method)(torch.tensor([[1]]), *extra)


def beyond_64_bits(name, value):
    return rf"^Argument '{name}' is out of range: {value} does not fit in 64 bits$"


@pytest.mark.parametrize("method, extra", SEARCHES)
@pytest.mark.parametrize("name", ["eos_id", "pad_id"])
def test_special_ids_beyond_64_bits_are_named(method, extra, name):
    tokenizer = Tokenizer()
    setattr(tokenizer, name, 2**70)
    generator = SequenceGenerator(LastTokenScores(TRAP), tokenizer, 4)
    with pytest.raises(OverflowError, match=beyond_64_bits(name, 2**70)):
        getattr(generator, method)(torch.tensor([[1]]), *extra)


def test_post_process_with_an_end_id_beyond_64_bits():
    with pytest.raises(OverflowError, match=beyond_64_bits("eos_id", -(2**70))):
        SequenceGenerator.post_process_sequence(torch.tensor([1, 2]), Tokenizer(eos_id=-(2**70)))


def test_beam_width_beyond_64_bits():
    generator = SequenceGenerator(LastTokenScores(TRAP), Tokenizer(), 4)
    with pytest.raises(ValueError, match="^beam_width must be >= 1$"):
        generator.generate_beam(OK, -(2**70))
    with pytest.raises(ValueError, match="^" + re.escape(TOO_LONG) + "$"):
        generator.generate_beam(LONG, 2**70)  # the checks come first
    with pytest.raises(OverflowError, match=beyond_64_bits("beam_width", 2**70)):
        generator.generate_beam(OK, 2**70)
