import copy
import inspect
import math
import re

import matplotlib.pyplot as plt
import numpy as np
import pytest
import torch
from torch.optim import lr_scheduler

from vornic.utils import create_scheduler
from vornic.utils.rate_plan import _epochs_to_steps, create_warmup_scheduler, plot_lr_schedule

HEADER = ["", "📈 Configuring Learning Rate Scheduler:"]


def optimizer_for(model, lrs=(0.1,)):
    """Adam with one group per parameter, cycling through `lrs`."""
    params = list(model.parameters())
    groups = [{"params": [p], "lr": lrs[i % len(lrs)]} for i, p in enumerate(params)]
    return torch.optim.Adam(groups)


def printed(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def test_cosine_with_warmup_worked_example(model, capsys):
    optimizer = optimizer_for(model)
    config = {"name": "Cosine", "cosine": {}, "warmup": {"enabled": True}}
    scheduler = create_scheduler(optimizer, config, range(50), 4)
    assert printed(capsys) == HEADER + [
        "├── Type: COSINE",
        "├── Cosine Annealing Settings:",
        "│   ├── T_max: 60 epochs (720 steps)",
        "│   └── Min LR: 0.0001",
        "├── Warmup Settings:",
        "│   ├── Duration: 5 epochs (60 steps)",
        "│   ├── Start Factor: 0.1",
        "│   └── End Factor: 1.0",
    ]
    assert type(scheduler) is lr_scheduler.SequentialLR
    assert scheduler.optimizer is optimizer and scheduler._milestones == [60]
    warmup, cosine = scheduler._schedulers
    assert type(warmup) is lr_scheduler.LinearLR
    assert (warmup.start_factor, warmup.end_factor, warmup.total_iters) == (0.1, 1.0, 60)
    assert type(cosine) is lr_scheduler.CosineAnnealingLR
    assert (cosine.T_max, cosine.eta_min, cosine.optimizer) == (720, 0.0001, optimizer)


def test_reduce_on_plateau_defaults(model, capsys):
    optimizer = optimizer_for(model)
    scheduler = create_scheduler(optimizer, {"name": "reduce_lr", "reduce_lr": {}}, range(50), 4)
    assert printed(capsys) == HEADER + [
        "├── Type: REDUCE_LR",
        "├── ReduceLROnPlateau Settings:",
        "│   ├── Mode: min",
        "│   ├── Factor: 0.1",
        "│   ├── Patience: 10 epochs",
        "│   ├── Threshold: 0.0001",
        "│   ├── Threshold Mode: rel",
        "│   ├── Cooldown: 0 epochs",
        "│   └── Min LR: 1e-05",
    ]
    assert type(scheduler) is lr_scheduler.ReduceLROnPlateau
    assert scheduler.optimizer is optimizer
    assert (scheduler.mode, scheduler.factor, scheduler.patience, scheduler.threshold,
            scheduler.threshold_mode, scheduler.cooldown, scheduler.eps) == (
        "min", 0.1, 10, 0.0001, "rel", 0, 1e-08)
    assert scheduler.min_lrs == [1e-05] * len(optimizer.param_groups)


def test_cosine_warm_restarts(model, capsys):
    optimizer = optimizer_for(model)
    config = {"name": "COSINE_WARM", "cosine_warm": {"T_mult": 3, "eta_min": 1e-06}}
    scheduler = create_scheduler(optimizer, config, range(10), 4)
    assert printed(capsys) == HEADER + [
        "├── Type: COSINE_WARM",
        "├── Cosine Annealing Warm Restarts Settings:",
        "│   ├── T_0: 10 epochs (20 steps)",
        "│   ├── T_mult: 3",
        "│   └── Min LR: 1e-06",
        "└── Warmup: Disabled",
    ]
    assert type(scheduler) is lr_scheduler.CosineAnnealingWarmRestarts
    assert (scheduler.T_0, scheduler.T_mult, scheduler.eta_min) == (20, 3, 1e-06)


@pytest.mark.parametrize("epochs, batches, accumulation, steps", [
    (3, 50, 1, 150),
    (3, 50, 4, 36),     # the remainder of 2 batches is dropped
    (2.9, 50, 4, 24),   # epochs are cut to a whole number first
    (10, 100, 4, 250),
    (4, 7, 3, 8),
    (5, 3, 4, 0),
    (0, 50, 4, 0),
])
def test_epochs_to_steps(epochs, batches, accumulation, steps):
    result = _epochs_to_steps(epochs, range(batches), accumulation)
    assert result == steps and type(result) is int
    if accumulation == 1:
        assert _epochs_to_steps(epochs, range(batches)) == steps


def test_epochs_to_steps_argument_errors():
    with pytest.raises(TypeError, match=r"^Argument 'epochs' has incorrect type \(expected int, got str\)$"):
        _epochs_to_steps("3", range(10))
    with pytest.raises(TypeError, match="'gradient_accumulation_steps'"):
        _epochs_to_steps(3, range(10), None)
    with pytest.raises(ZeroDivisionError):
        _epochs_to_steps(3, range(10), 0)


def reference_rate(base, step, warmup_steps, t_max, eta_min=0.0001, start=0.1, end=1.0):
    if step < warmup_steps:
        return base * (start + (end - start) * step / warmup_steps)
    progress = (step - warmup_steps) / t_max
    return eta_min + (base - eta_min) * (1 + math.cos(math.pi * progress)) / 2


def test_warmup_reaches_base_rate_then_cosine_continues(model, capsys):
    lrs = (0.1, 0.02)
    optimizer = optimizer_for(model, lrs)
    config = {"name": "cosine", "cosine": {"T_max": 3},
              "warmup": {"enabled": "yes", "epochs": 2, "start_factor": 0.1}}
    scheduler = create_scheduler(optimizer, config, range(9), 2)  # 4 steps per epoch
    warmup_steps, t_max = 8, 12
    for step in range(warmup_steps + t_max + 1):
        for group, base in zip(optimizer.param_groups, lrs * 3):
            assert group["lr"] == pytest.approx(reference_rate(base, step, warmup_steps, t_max))
        if step == warmup_steps:
            assert [g["lr"] for g in optimizer.param_groups[:2]] == pytest.approx(lrs)
        optimizer.step()
        scheduler.step()


def test_fractional_warmup_epochs(model, capsys):
    config = {"name": "cosine", "cosine": {"T_max": 2.9}, "warmup": {"enabled": 1, "epochs": 0.5}}
    scheduler = create_scheduler(optimizer_for(model), config, range(50), 4)
    lines = printed(capsys)
    assert "│   ├── T_max: 2.9 epochs (24 steps)" in lines
    assert "│   ├── Duration: 0.5 epochs (6.0 steps)" in lines
    assert scheduler._milestones == [6.0] and scheduler._schedulers[0].total_iters == 6.0
    assert scheduler._schedulers[1].T_max == 24


@pytest.mark.parametrize("config", [
    {"name": "reduce_lr", "warmup": {"enabled": True}},
    {"name": "Reduce_LR", "reduce_lr": {}, "warmup": {"enabled": 1}},
])
def test_plateau_with_warmup_is_refused(model, capsys, config):
    with pytest.raises(ValueError) as raised:
        create_scheduler(optimizer_for(model), config, range(10))
    assert str(raised.value) == (
        "ReduceLROnPlateau scheduler cannot be combined with warmup. Please either disable "
        "warmup or use a different scheduler (cosine, cosine_warm).")
    assert printed(capsys) == HEADER + ["├── Type: REDUCE_LR"]


@pytest.mark.parametrize("config, error", [
    ({"name": "linear"},
     ValueError("Unsupported scheduler: linear. Supported: ['reduce_lr', 'cosine', 'cosine_warm']")),
    ({"name": "cosine"}, KeyError("cosine")),
    ({"name": "cosine", "cosine": {"T_max": "60"}},
     TypeError("Argument 'epochs' has incorrect type (expected int, got str)")),
])
def test_errors_after_the_header(model, capsys, config, error):
    with pytest.raises(type(error)) as raised:
        create_scheduler(optimizer_for(model), config, range(10))
    assert raised.value.args == error.args
    assert printed(capsys) == HEADER + ["├── Type: " + config["name"].upper()]


def test_argument_errors_come_before_any_output(model, capsys):
    optimizer = optimizer_for(model)
    with pytest.raises(TypeError, match=r"^Argument 'scheduler_config' has incorrect type \(expected dict, got list\)$"):
        create_scheduler(optimizer, [], range(10))
    with pytest.raises(TypeError, match="'gradient_accumulation_steps'"):
        create_scheduler(optimizer, {"name": "cosine"}, range(10), "2")
    with pytest.raises(ZeroDivisionError):
        create_scheduler(optimizer, {"name": "cosine", "cosine": {}}, range(10), 0)
    with pytest.raises(TypeError, match="'warmup_config'"):
        create_warmup_scheduler(optimizer, None, None, range(10))
    assert capsys.readouterr().out == ""


SHORT_LOADER = ("Training loader has 3 batches, fewer than gradient_accumulation_steps (4): "
                "an epoch would count 0 scheduler steps")


@pytest.mark.parametrize("config", [
    {"name": "cosine", "cosine": {}},
    {"name": "cosine_warm", "cosine_warm": {}, "warmup": {"enabled": True}},
])
def test_loader_shorter_than_accumulation_is_refused(model, capsys, config):
    with pytest.raises(ValueError) as raised:
        create_scheduler(optimizer_for(model), config, range(3), 4)
    assert str(raised.value) == SHORT_LOADER
    assert capsys.readouterr().out == ""


def test_short_loader_still_serves_plateau_and_refuses_warmup_chain(model, capsys):
    optimizer = optimizer_for(model)
    # A plateau scheduler counts epochs, not steps.
    create_scheduler(optimizer, {"name": "reduce_lr", "reduce_lr": {}}, range(3), 4)
    base = lr_scheduler.CosineAnnealingLR(optimizer, T_max=10)
    with pytest.raises(ValueError, match=r"^Training loader has 3 batches"):
        create_warmup_scheduler(optimizer, base, {"enabled": True}, range(3), 4)


# Schedule plot ---------------------------------------------------------------

SCHEDULES = {
    "cosine_warmup": {"name": "cosine", "cosine": {"T_max": 2},
                      "warmup": {"enabled": True, "epochs": 1}},
    "cosine_warm": {"name": "cosine_warm", "cosine_warm": {"T_0": 1}},
    "reduce_lr": {"name": "reduce_lr", "reduce_lr": {"patience": 2, "factor": 0.5}},
}


def trained_setup(model, kind, loader, accumulation=1):
    """Optimizer with per-parameter state, scheduler mid-way, gradients present."""
    optimizer = optimizer_for(model, (0.1, 0.01))
    scheduler = create_scheduler(optimizer, SCHEDULES[kind], loader, accumulation)
    for _ in range(2):
        model.final_linear.weight.sum().backward()
        for p in model.parameters():
            if p.grad is None:
                p.grad = torch.ones_like(p)
        optimizer.step()
        if kind == "reduce_lr":
            scheduler.step(1.0)
        else:
            scheduler.step()
    return optimizer, scheduler


def scheduler_state(scheduler):
    if isinstance(scheduler, lr_scheduler.ReduceLROnPlateau):
        return {k: v for k, v in vars(scheduler).items() if k != "optimizer"}
    return scheduler.state_dict()


def reference_records(model, kind, loader, num_epochs, accumulation, groups):
    """Rates seen by stepping an independent copy of the same set-up."""
    twin = copy.deepcopy(model)
    optimizer, scheduler = trained_setup(twin, kind, loader, accumulation)
    records = []
    if kind == "reduce_lr":
        for epoch in range(num_epochs):
            records += [[g["lr"] for g in optimizer.param_groups[:groups]]] * len(loader)
            scheduler.step(0.0 if epoch % 3 == 0 else 1.0)
    else:
        for _ in range(_epochs_to_steps(num_epochs, loader, accumulation)):
            records.append([g["lr"] for g in optimizer.param_groups[:groups]])
            optimizer.step()
            scheduler.step()
    return np.array(records).T


@pytest.mark.parametrize("kind", list(SCHEDULES))
def test_plot_leaves_parameters_optimizer_and_scheduler_unchanged(model, capsys, kind):
    loader = range(6)
    optimizer, scheduler = trained_setup(model, kind, loader, accumulation=2)
    parameters = {n: p.detach().clone() for n, p in model.named_parameters()}
    gradients = {n: p.grad for n, p in model.named_parameters()}
    optimizer_state = copy.deepcopy(optimizer.state_dict())
    before = copy.deepcopy(scheduler_state(scheduler))
    capsys.readouterr()

    plot_lr_schedule(scheduler, 7, loader, 2, max_groups=10)

    assert capsys.readouterr().out == ""
    for name, parameter in model.named_parameters():
        assert torch.equal(parameter, parameters[name]), name
        assert parameter.grad is gradients[name]
    torch.testing.assert_close(optimizer.state_dict(), optimizer_state, rtol=0, atol=0)
    assert scheduler.optimizer is optimizer
    assert scheduler_state(scheduler) == before

    # The drawn rates are those an identical set-up goes through.
    lines = plt.gcf().axes[0].get_lines()
    expected = reference_records(model, kind, loader, 7, 2, len(lines))
    assert [line.get_label() for line in lines] == [f"Group {i}" for i in range(5)]
    for line, rates in zip(lines, expected):
        np.testing.assert_array_equal(line.get_ydata(), rates)
        np.testing.assert_array_equal(line.get_xdata(), np.linspace(0, 7, len(rates)))
    assert len(expected[0]) == (42 if kind == "reduce_lr" else 21)


def test_plateau_scheduler_still_drives_the_same_optimizer(model):
    optimizer, scheduler = trained_setup(model, "reduce_lr", range(4))
    plot_lr_schedule(scheduler, 5, range(4))
    rates = [g["lr"] for g in optimizer.param_groups]
    for _ in range(3):
        scheduler.step(1.0)
    assert [g["lr"] for g in optimizer.param_groups] == [r * 0.5 for r in rates]


def test_plot_figure_layout(model, capsys):
    optimizer = optimizer_for(model)
    # Twelve groups: five parameters and seven empty groups.
    for _ in range(7):
        optimizer.add_param_group({"params": [], "lr": 0.05})
    scheduler = create_scheduler(optimizer, {"name": "cosine", "cosine": {"T_max": 4}}, range(5))
    capsys.readouterr()

    plot_lr_schedule(scheduler, 4.0, range(5), max_groups=6)

    assert printed(capsys) == ["Warning: Only showing 6 out of 12 parameter groups for clarity"]
    figure = plt.gcf()
    main, steps_axis = figure.axes
    assert tuple(figure.get_size_inches()) == (12, 4)
    styles = [(line.get_color(), line.get_linestyle(), line.get_linewidth())
              for line in main.get_lines()]
    assert styles == [("#1f77b4", "-", 2), ("#ff7f0e", "--", 2), ("#2ca02c", "-.", 2),
                      ("#d62728", ":", 2), ("#9467bd", "-", 2), ("#1f77b4", "-", 2)]
    assert (main.get_xlabel(), main.get_ylabel(), main.get_title()) == (
        "Epoch", "Learning Rate", "Learning Rate Schedule")
    assert main.get_yscale() == "log"
    assert [t.get_text() for t in main.get_legend().get_texts()] == [
        f"Group {i}" for i in range(6)]
    assert steps_axis.get_xlabel() == "Steps" and steps_axis.get_xlim() == (0, 20)


@pytest.mark.filterwarnings("ignore:No artists with labels found")
def test_plot_group_limit_and_argument_conversion(model, capsys):
    optimizer = optimizer_for(model)
    for _ in range(7):
        optimizer.add_param_group({"params": [], "lr": 0.05})
    scheduler = lr_scheduler.CosineAnnealingLR(optimizer, T_max=4)
    plot_lr_schedule(scheduler, 1, range(4))
    assert printed(capsys) == ["Warning: Only showing 5 out of 12 parameter groups for clarity"]
    capsys.readouterr()

    plot_lr_schedule(scheduler, 2, range(4), max_groups=0)
    assert printed(capsys) == ["Warning: Only showing 0 out of 12 parameter groups for clarity"]
    main, steps_axis = plt.gcf().axes
    assert main.get_lines() == [] and steps_axis.get_xlim() == (0, 8)

    # Any limit at or above the group count draws every group, silently.
    plot_lr_schedule(scheduler, 1, range(4), max_groups=10**20)
    assert printed(capsys) == []
    assert len(plt.gcf().axes[0].get_lines()) == 12

    with pytest.raises(TypeError, match="'num_epochs'"):
        plot_lr_schedule(scheduler, "1", range(4))
    with pytest.raises(TypeError, match="'max_groups'"):
        plot_lr_schedule(scheduler, 1, range(4), 1, None)


def test_signatures():
    assert {f.__name__: str(inspect.signature(f)) for f in (
        create_scheduler, create_warmup_scheduler, _epochs_to_steps, plot_lr_schedule)} == {
        "create_scheduler": "(optimizer, scheduler_config: 'dict', train_loader, "
                            "gradient_accumulation_steps: 'int' = 1)",
        "create_warmup_scheduler": "(optimizer, base_scheduler, warmup_config: 'dict', "
                                   "train_loader, gradient_accumulation_steps: 'int' = 1)",
        "_epochs_to_steps": "(epochs: 'int', train_loader, gradient_accumulation_steps: 'int' = 1)"
                            " -> 'int'",
        "plot_lr_schedule": "(scheduler, num_epochs: 'int', train_loader, "
                            "gradient_accumulation_steps: 'int' = 1, max_groups: 'int' = 5)",
    }
    with pytest.raises(TypeError, match=re.escape(
            "plot_lr_schedule() missing 1 required positional argument: 'train_loader'")):
        plot_lr_schedule(None, 1)


@pytest.mark.parametrize("kind, num_epochs, batches, message", [
    ("cosine_warm", 2**70, 4, "1180591620717411303424 does not fit in 64 bits"),
    ("reduce_lr", -2**64, 4, "-18446744073709551616 does not fit in 64 bits"),
    # Each count fits; the dry run's record count does not.
    ("cosine_warm", 2**62, 8,
     "4611686018427387904 epochs make 36893488147419103232 steps, which does not fit in 64 bits"),
    ("reduce_lr", 2**62, 8,
     "4611686018427387904 epochs make 36893488147419103232 batches, which does not fit in 64 bits"),
])
def test_plot_refuses_counts_beyond_64_bits(model, capsys, kind, num_epochs, batches, message):
    optimizer, scheduler = trained_setup(model, kind, range(batches))
    optimizer_state = copy.deepcopy(optimizer.state_dict())
    before = copy.deepcopy(scheduler_state(scheduler))
    gradients = [p.grad for p in model.parameters()]
    with pytest.raises(OverflowError) as raised:
        plot_lr_schedule(scheduler, num_epochs, range(batches), max_groups=10)
    assert str(raised.value) == "Argument 'num_epochs' is out of range: " + message
    torch.testing.assert_close(optimizer.state_dict(), optimizer_state, rtol=0, atol=0)
    assert scheduler_state(scheduler) == before
    assert all(p.grad is g for p, g in zip(model.parameters(), gradients))


@pytest.mark.filterwarnings("ignore:No artists with labels found")
def test_plot_with_a_negative_group_limit_draws_no_group(model, capsys):
    optimizer = optimizer_for(model)
    scheduler = lr_scheduler.CosineAnnealingLR(optimizer, T_max=4)
    plot_lr_schedule(scheduler, 1, range(4), max_groups=-2**70)
    assert printed(capsys) == [
        "Warning: Only showing -1180591620717411303424 out of 5 parameter groups for clarity"]
    main, steps_axis = plt.gcf().axes
    assert main.get_lines() == [] and steps_axis.get_xlim() == (0, 4)


def test_setting_without_utf8_text_fails_where_it_is_printed(model, capsys):
    config = {"name": "cosine", "cosine": {"T_max": 1, "eta_min": "\ud800"}}
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        create_scheduler(optimizer_for(model), config, range(4))
    assert printed(capsys)[-2:] == ["├── Cosine Annealing Settings:",
                                    "│   ├── T_max: 1 epochs (4 steps)"]
