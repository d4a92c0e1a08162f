"""Plain-PyTorch versions of the speech trainer's training pass and recognition,
written straight from their rules: the slow, obviously-correct references of
the tests, and the baseline of bench/asr_epoch.py."""

import torch

from vornic.decoding.token_search import SequenceGenerator


def optimizer_step(optimizer, scheduler, scaler):
    scaler.step(optimizer)
    if not isinstance(scheduler, torch.optim.lr_scheduler.ReduceLROnPlateau):
        scheduler.step()
    scaler.update()
    optimizer.zero_grad()


def train_epoch(model, loader, optimizer, scheduler, scaler, ce_criterion, ctc_criterion=None,
                ctc_weight=0.0, accumulation=1, device="cpu"):
    """One training pass; returns (metrics, attention maps of the last batch)."""
    model.train()
    ce_sum = ctc_sum = joint_sum = 0.0
    tokens = 0
    attention = None
    optimizer.zero_grad()
    for i, batch in enumerate(loader):
        feats, shifted, golden, feat_lengths, lengths = [
            x.to(device) if x is not None else None for x in batch]
        with torch.autocast(device, dtype=torch.float16):
            logits, attention, ctc_inputs = model(feats, shifted, feat_lengths, lengths)
            ce = ce_criterion(logits.reshape(-1, logits.size(-1)), golden.reshape(-1))
            if ctc_weight > 0:
                ctc = ctc_criterion(ctc_inputs["log_probs"], golden, ctc_inputs["lengths"], lengths)
                loss = ce + ctc_weight * ctc
            else:
                loss = ce
        count = lengths.sum().item()
        tokens += count
        ce_sum += ce.item() * count
        if ctc_weight > 0:
            ctc_sum += ctc.item() * count
        joint_sum += loss.item() * count
        scaler.scale(loss / accumulation).backward()
        if (i + 1) % accumulation == 0:
            optimizer_step(optimizer, scheduler, scaler)
    if len(loader) % accumulation != 0:
        optimizer_step(optimizer, scheduler, scaler)
    ce_loss = ce_sum / tokens
    chars = loader.dataset.get_avg_chars_per_token()
    return {"ce_loss": ce_loss, "ctc_loss": ctc_sum / tokens, "joint_loss": joint_sum / tokens,
            "perplexity_token": torch.exp(torch.tensor(ce_loss)).item(),
            "perplexity_char": torch.exp(torch.tensor(ce_loss / chars)).item()}, attention


def recognize(model, loader, tokenizer, max_length, beam_width=1, lm_model=None, lm_weight=0.0,
              num_batches=None, temperature=1.0, repeat_penalty=1.0, device="cpu"):
    """Recognition records, with the encoder output repeated for the beams at every step."""
    model.eval()
    if lm_model is not None:
        lm_model.eval()
    generator = SequenceGenerator(None, tokenizer, max_length, device)
    results = []
    with torch.inference_mode():
        for i, (feats, _, golden, feat_lengths, _) in enumerate(loader):
            feats, feat_lengths = feats.to(device), feat_lengths.to(device)
            encoder_output, pad_mask, _, _ = model.encode(feats, feat_lengths)

            def score(x, encoder_output=encoder_output, pad_mask=pad_mask):
                beams = x.size(0) // encoder_output.size(0)
                logits = model.score(x, encoder_output.repeat_interleave(beams, 0),
                                     pad_mask.repeat_interleave(beams, 0))
                if lm_model is not None:
                    logits = logits + lm_weight * lm_model.score(x)
                return logits

            generator.score_fn = score
            prompts = torch.full((feats.size(0), 1), tokenizer.sos_id, dtype=torch.long,
                                 device=device)
            if beam_width > 1:
                sequences, scores = generator.generate_beam(prompts, beam_width, temperature,
                                                            repeat_penalty)
                sequences, scores = sequences[:, 0], scores[:, 0]
            else:
                sequences, scores = generator.generate_greedy(prompts, temperature)
            generated = SequenceGenerator.post_process_sequence(sequences, tokenizer)
            targets = (None if golden is None
                       else SequenceGenerator.post_process_sequence(golden, tokenizer))
            for j, row in enumerate(generated):
                record = {}
                if targets is not None:
                    record["target"] = tokenizer.decode(targets[j].tolist(), skip_special_tokens=True)
                record["generated"] = tokenizer.decode(row.tolist(), skip_special_tokens=True)
                record["score"] = float(scores[j])
                results.append(record)
            if num_batches is not None and i >= num_batches - 1:
                break
    return results
