"""The status table against the one in the public header, and the exception
that carries a status."""

import math
import re

import pytest

import quarvel
from conftest import SOURCE_ROOT

HEADER = SOURCE_ROOT / "include" / "quarvel.h"


def header_statuses():
    """{status: text} from the header's status list, each text with its
    lines joined."""
    if not HEADER.exists():
        pytest.skip(f"{HEADER} is not there")
    text = HEADER.read_text()
    block = text[text.index("Status written to argument 12") : text.index("*/", text.index("Status written"))]
    entries, current = {}, None
    for line in block.splitlines()[1:]:
        line = line.lstrip(" *")
        match = re.match(r"(\d+(?:, \d+)*)\s{2,}(.*)|(\d+), (\d+) (are .*)", line)
        if match and match.group(1):
            current = [int(match.group(1))]
            entries[current[0]] = match.group(2)
        elif match:
            current = [int(match.group(3)), int(match.group(4))]
            for s in current:
                entries[s] = match.group(5)
        elif current and line:
            for s in current:
                entries[s] += " " + line
    return entries


def test_every_status_of_the_header_has_its_meaning():
    header = header_statuses()
    # 11 shares the sentence of 1 and 2.
    assert "11 for an unrecognised option" in header[1]
    assert set(header) | {11} == set(quarvel.STATUS_MEANINGS) == set(range(1, 14))
    for status, text in header.items():
        if status in (1, 2):
            assert "degree and dropped squared terms" in quarvel.STATUS_MEANINGS[status]
        else:
            # The meaning is the header's text, or its first sentences.
            assert text.startswith(quarvel.STATUS_MEANINGS[status]), status
    assert "unrecognised option" in quarvel.STATUS_MEANINGS[11]


@pytest.mark.parametrize("status", range(1, 14))
def test_each_status_becomes_an_exception_with_its_number_and_meaning(status):
    with pytest.raises(quarvel.QuarvelError) as caught:
        quarvel._status.raise_for_status(float(status))
    assert caught.value.status == status and isinstance(caught.value.status, int)
    assert caught.value.meaning == quarvel.STATUS_MEANINGS[status]
    assert f"status {status}:" in str(caught.value)


@pytest.mark.parametrize("written", [14.0, -1.0, 2.5, math.nan])
def test_a_status_outside_the_table_is_still_a_failure(written):
    with pytest.raises(quarvel.QuarvelError) as caught:
        quarvel._status.raise_for_status(written)
    assert caught.value.meaning == "unknown status"


def test_zero_is_success():
    assert quarvel._status.raise_for_status(0.0) is None
