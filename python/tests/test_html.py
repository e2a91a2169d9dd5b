"""The HTML tables that notebooks show (`_repr_html_`): well-formed HTML
holding the numbers of the text forms, in the same order."""

import html.parser
import re
import sys

import numpy as np
import pytest

import quarvel

NUMBER = re.compile(r"<?-?\d+(?:\.\d+)?(?:e[-+]?\d+)?")
VOID = {"br"}


class Reader(html.parser.HTMLParser):
    """The text of a document and the rows of its tables; fails on a tag
    closed out of order or left open."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open, self.text, self.rows = [], [], []

    def handle_starttag(self, tag, attrs):
        if tag not in VOID:
            self.open.append(tag)
        if tag == "tr":
            self.rows.append([])

    def handle_endtag(self, tag):
        assert self.open and self.open.pop() == tag, f"</{tag}> closes nothing open"

    def handle_data(self, data):
        self.text.append(data)
        if self.open and self.open[-1] in ("td", "th"):
            self.rows[-1].append(data)


def read(document):
    reader = Reader()
    reader.feed(document)
    reader.close()
    assert not reader.open, f"left open: {reader.open}"
    assert reader.rows, "no table rows"
    return reader


def numbers(text):
    return NUMBER.findall(text)


@pytest.fixture(scope="module")
def fits():
    rng = np.random.default_rng(11)
    x = np.sort(rng.uniform(0.0, 10.0, 150))
    y = np.sin(x) + rng.normal(0.0, 0.3, x.size)
    return x, y, quarvel.Loess(span=0.5, degree=1).fit(x, y), quarvel.Loess(span=0.5, degree=2).fit(x, y)


def test_the_summary_is_a_table_of_its_own_lines(fits):
    *_, model = fits
    summary = model.summary()
    reader = read(summary._repr_html_())
    assert numbers(" ".join(reader.text)) == numbers(summary)
    rows = {cells[0]: cells[1] for cells in reader.rows if len(cells) == 2}
    assert rows["Equivalent number of parameters"] == f"{model.enp_:.2f}"
    assert rows["span"] == "0.5"
    # Still the text it was: printed and shown as itself.
    assert isinstance(summary, str) and repr(summary) == str(summary) == "\n".join(summary.splitlines())


def test_a_model_shows_its_parameters_and_once_fitted_its_summary(fits):
    *_, model = fits
    reader = read(model._repr_html_())
    assert numbers(" ".join(reader.text)) == numbers(repr(model) + "\n" + model.summary())
    unfitted = quarvel.Loess(span=0.3)
    assert "Loess(span=0.3)" in unfitted._repr_html_() and "not fitted" in unfitted._repr_html_()


def test_anova_shows_the_numbers_of_its_text_table(fits):
    _, _, line, quadratic = fits
    result = quarvel.anova(line, quadratic)
    reader = read(result._repr_html_())
    assert numbers(" ".join(reader.text)) == numbers(str(result))
    header, first, second = reader.rows
    assert header == ["enp", "residual sd", "one delta", "F", "df1", "df2", "Pr(>F)"]
    assert second[:2] == ["model 2", f"{quadratic.enp_:.2f}"] and len(first) == 4


@pytest.mark.parametrize("with_pandas", [True, False])
def test_a_span_selection_and_its_table(fits, with_pandas, monkeypatch):
    x, y, *_ = fits
    if with_pandas:
        pytest.importorskip("pandas")
    else:
        monkeypatch.setitem(sys.modules, "pandas", None)
    selection = quarvel.select_span(x, y, spans=[0.3, 0.45, 0.6, 0.9])
    reader = read(selection._repr_html_())
    assert numbers(" ".join(reader.text)) == numbers(str(selection))
    # The chosen candidate's row is the one in bold.
    chosen = int(np.argmin(np.asarray(selection.table["aicc"])))
    assert '<tr style="font-weight: bold"><td>' + f"{selection.span:g}<" in selection._repr_html_()
    assert selection.table["span"][chosen] == selection.span
    table = selection.table
    if with_pandas:
        assert type(table).__name__ == "DataFrame"  # pandas' own HTML
    else:
        text = repr(table)
        reader = read(table._repr_html_())
        assert numbers(" ".join(reader.text)) == numbers(text)
        assert text.splitlines()[0].split() == list(table) and len(text.splitlines()) == 5
