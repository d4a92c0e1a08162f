"""Slow, literal Python forms of the searches, to compare the extension against.

Each function follows the defining rule step by step, with Python loops and one
host read per value, and no shortcuts.
"""

import torch

NEG_INF = float("-inf")


def repeat_penalty(logits, sequences, penalty):
    if penalty == 1.0:
        return logits

    def penalise(position, row_ids):
        unique_tokens = torch.unique(row_ids)
        selected = logits[position + (unique_tokens,)]
        divisor = torch.where(
            selected > 0,
            torch.full_like(selected, penalty),
            torch.full_like(selected, 1.0 / penalty),
        )
        logits[position + (unique_tokens,)] = selected / divisor

    if logits.dim() == 2:
        for row in range(sequences.size(0)):
            penalise((row,), sequences[row])
    else:
        for batch in range(sequences.size(0)):
            for beam in range(sequences.size(1)):
                penalise((batch, beam), sequences[batch, beam])
    return logits


def filter_logits(logits, temperature=1.0, top_k=0, top_p=1.0):
    logits = logits / temperature
    if top_k > 0:
        k = min(top_k, logits.size(-1))
        kth = torch.topk(logits, k)[0][..., -1:]
        logits[logits < kth] = NEG_INF
    if top_p < 1.0:
        sorted_log_probs, sorted_indices = torch.sort(torch.log_softmax(logits, dim=-1), descending=True)
        remove = torch.cumsum(torch.exp(sorted_log_probs), dim=-1) > top_p
        remove[..., 1:] = remove[..., :-1].clone()
        remove[..., 0] = 0
        logits[remove.scatter(-1, sorted_indices, remove)] = NEG_INF
    return logits


def _extend_rows(score_fn, tokenizer, max_length, x, choose):
    scores = torch.zeros(x.size(0))
    finished = torch.zeros(x.size(0), dtype=torch.bool)
    pad = getattr(tokenizer, "pad_id", 0)
    for _ in range(max_length - x.size(1)):
        if finished.all():
            break
        token_scores, next_tokens = choose(score_fn(x), x)
        scores = torch.where(finished, scores, scores + token_scores)
        finished = finished | (next_tokens == tokenizer.eos_id)
        next_tokens = torch.where(finished, torch.tensor(pad), next_tokens)
        x = torch.cat([x, next_tokens.unsqueeze(1)], dim=1)
    return x, scores


def greedy(score_fn, tokenizer, max_length, x, temperature=1.0, penalty=1.0):
    def choose(logits, rows):
        logits = repeat_penalty(logits, rows, penalty) / temperature
        return torch.max(torch.log_softmax(logits, dim=-1), dim=-1)

    return _extend_rows(score_fn, tokenizer, max_length, x, choose)


def sample(score_fn, tokenizer, max_length, x, temperature=1.0, top_k=0, top_p=1.0):
    def choose(logits, rows):
        log_probs = torch.log_softmax(filter_logits(logits, temperature, top_k, top_p), dim=-1)
        tokens = torch.multinomial(torch.exp(log_probs), num_samples=1)
        return torch.gather(log_probs, -1, tokens).squeeze(-1), tokens.squeeze(-1)

    return _extend_rows(score_fn, tokenizer, max_length, x, choose)


def _by_score(pairs):
    return sorted(pairs, key=lambda pair: pair[1].item(), reverse=True)


def beam(score_fn, tokenizer, max_length, x, beam_width, temperature=1.0, penalty=1.0):
    batch, prompt_length = x.shape
    width, vocab = beam_width, tokenizer.num_classes
    eos, pad = tokenizer.eos_id, getattr(tokenizer, "pad_id", 0)
    sequences = x.unsqueeze(1).repeat(1, width, 1)
    scores = torch.full((batch, width), NEG_INF)
    scores[:, 0] = 0.0
    finished = [[] for _ in range(batch)]
    for _ in range(max_length - prompt_length):
        length = sequences.size(2)
        logits = score_fn(sequences.view(batch * width, length)).view(batch, width, vocab)
        logits = repeat_penalty(logits, sequences, penalty) / temperature
        candidates = scores.unsqueeze(-1) + torch.log_softmax(logits, dim=-1)
        candidates[scores == NEG_INF] = NEG_INF
        top_scores, flat = torch.topk(candidates.view(batch, width * vocab), width, dim=-1)
        parents, tokens = flat // vocab, flat % vocab
        prefixes = torch.gather(sequences, 1, parents.unsqueeze(-1).expand(-1, -1, length))
        new_sequences = torch.cat([prefixes, tokens.unsqueeze(-1)], dim=-1)
        new_scores = top_scores.clone()
        for b in range(batch):
            for w in range(width):
                if tokens[b, w].item() == eos:
                    finished[b].append((new_sequences[b, w].clone(), new_scores[b, w].clone()))
                    new_scores[b, w] = NEG_INF
            if len(finished[b]) > width:
                finished[b] = _by_score(finished[b])[:width]
        sequences, scores = new_sequences, new_scores
        if all(scores[b].max().item() == NEG_INF and len(finished[b]) >= width for b in range(batch)):
            break
    final_sequences = torch.zeros(batch, width, max_length, dtype=x.dtype)
    final_scores = torch.full((batch, width), NEG_INF)
    for b in range(batch):
        live = [(sequences[b, w], scores[b, w]) for w in range(width) if scores[b, w].item() != NEG_INF]
        for i, (tokens, score) in enumerate(_by_score(finished[b] + live)[:width]):
            final_scores[b, i] = score
            final_sequences[b, i, : len(tokens)] = tokens
            final_sequences[b, i, len(tokens) :] = pad
    return final_sequences, final_scores
