"""Optimisation set-up: the optimizer and learning-rate scheduler factories."""

from .rate_plan import create_scheduler
from .step_rule import step_rule

__all__ = ["step_rule", "create_scheduler"]
