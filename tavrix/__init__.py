"""tavrix: array layers computed with NumPy."""
