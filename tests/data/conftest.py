"""Fixtures of the dataset tests."""

import pytest

from vornic.data.tokenizer import LexaTokenizer


@pytest.fixture
def tokenizer():
    # The padding id is not 0 here, so padding with zeros by mistake shows.
    return LexaTokenizer(LexaTokenizer().tokens[1:] + ["<pad>"])
