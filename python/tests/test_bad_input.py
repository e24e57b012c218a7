"""The rule for bad input that every binding shares: each row of the README's table,
tried through Python, gives the answer of its Python column."""

import re

import numpy as np
import pytest

import tonebeacon

from conftest import REPOSITORY


def bad_input_table():
    """The rows of the README's bad-input table: (case, value, {column: answer})."""
    text = (REPOSITORY / "README.md").read_text(encoding="utf-8")
    body = text.split("<!-- bad-input table", 1)[1].split("<!-- end of the bad-input table", 1)[0]
    lines = [line for line in body.splitlines() if line.startswith("|")]
    header = [cell.strip() for cell in lines[0].strip("|").split("|")]
    rows = []
    for line in lines[2:]:
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        answers = {name: re.match(r"`([^`]*)`", cell).group(1)
                   for name, cell in zip(header[2:], cells[2:])}
        rows.append((cells[0].strip("`"), cells[1], answers))
    return rows


ROWS = bad_input_table()
BEACON = tonebeacon.encode("123456", 20)
RECORDING = np.concatenate([BEACON, BEACON]).astype(np.float32) / 32768


def number(value: str):
    """The table's value as Python reads it: a float, or the text itself."""
    try:
        return float(value)
    except ValueError:
        return value


def attempt(case: str, value):
    """The row's bad input through the Python package; the result of the call."""
    if case.startswith("sample-"):
        frames = RECORDING.copy()
        frames[1000, 0] = value
        return tonebeacon.decode(frames, 48000, 20)
    if case.startswith("volume-"):
        return tonebeacon.encode("123456", 20, volume=value,
                                 allow_quiet=case.endswith("-allowed"))
    if case.startswith("bits-"):
        return tonebeacon.encode("123456", value if isinstance(value, str) else int(value))
    raise AssertionError("the table has a case this test does not know: %s" % case)


def test_the_table_has_every_kind_of_row():
    cases = {case for case, _, _ in ROWS}
    assert {"sample-nan", "sample-infinite", "sample-loud", "volume-negative", "volume-zero",
            "volume-quiet", "volume-text", "bits-text"} <= cases


@pytest.mark.parametrize("case,value,answers", ROWS, ids=[row[0] for row in ROWS])
def test_python_answers_as_the_table_says(case, value, answers):
    answer = answers["Python"]
    value = number(value)
    if answer in ("ValueError", "TypeError"):
        with pytest.raises({"ValueError": ValueError, "TypeError": TypeError}[answer]) as raised:
            attempt(case, value)
        assert type(raised.value).__name__ == answer
        message = str(raised.value)
        assert case.split("-")[0] in message or "frames" in message
        assert "\n" not in message and message.endswith(".")
    elif answer == "saturated":
        result = attempt(case, value)
        clipped = np.clip(np.rint(RECORDING * 32768), -32768, 32767).astype(np.int16)
        clipped[1000, 0] = 32767 if value > 0 else -32768
        assert result.decoded and result.payload == "123456"
        assert result == tonebeacon.decode(clipped, 48000, 20)
    elif answer == "accepted":
        frames = attempt(case, value)
        assert frames.shape == BEACON.shape and 0 < np.abs(frames).max() < 32767
    else:
        raise AssertionError("the Python column says %r, which this test does not know" % answer)
