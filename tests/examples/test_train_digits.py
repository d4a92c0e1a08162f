"""The example script end to end on a tiny configuration: corpus, both trainers, error rates."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "examples" / "train_digits.py"

pytestmark = pytest.mark.skipif(shutil.which("espeak-ng") is None,
                                reason="espeak-ng is not installed (apt-get install espeak-ng)")


def tiny_config(tmp_path):
    config = yaml.safe_load((ROOT / "examples" / "digits.yaml").read_text())
    config["corpus"].update(dir=str(tmp_path / "digits"), workers=2, sizes={
        "speech": {"train": 16, "dev": 8, "test-clean": 6},
        "text": {"train": 64, "dev": 16, "test-clean": 16},
    })
    lm, asr = config["language_model"], config["recognizer"]
    lm["epochs"] = asr["epochs"] = 1
    lm["model"].update(num_layers=1, d_model=32, num_heads=2, d_ff=64)
    asr["model"].update(num_context_blocks=1, num_encoder_heads=2, d_ff_encoder=64,
                        num_causal_blocks=1, num_decoder_heads=2, d_ff_decoder=64, d_model=32)
    lm["data"]["batch_size"] = asr["data"]["batch_size"] = 8
    lm["scheduler"]["cosine"]["T_max"] = asr["scheduler"]["cosine"]["T_max"] = 1
    lm["scheduler"]["warmup"]["enabled"] = asr["scheduler"]["warmup"]["enabled"] = False
    path = tmp_path / "tiny.yaml"
    path.write_text(yaml.safe_dump(config))
    return path


def test_script_trains_both_models_and_prints_error_rates(tmp_path):
    config = tiny_config(tmp_path)
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=str(ROOT))
    run = subprocess.run([sys.executable, str(SCRIPT), "--config", str(config)], cwd=tmp_path,
                         env=env, capture_output=True, text=True, timeout=900)
    assert run.returncode == 0, run.stderr[-3000:]

    table = run.stdout[run.stdout.rindex("WER %"):].splitlines()
    settings = [line.split()[0] for line in table[2:5]]
    assert settings == ["greedy", "beam", "beam"] and "LM" in table[4]

    for run_name in ("digits-lm", "digits-asr"):
        run_dir = tmp_path / "expts" / run_name
        assert (run_dir / "config.yaml").read_bytes() == config.read_bytes()
        assert (run_dir / "model_arch.txt").stat().st_size > 0
        assert {p.name for p in (run_dir / "checkpoints").iterdir()} == {
            "checkpoint-last-epoch-model.pth", "checkpoint-best-metric-model.pth"}
        assert any((run_dir / "attn").iterdir()) and any((run_dir / "text").iterdir())
