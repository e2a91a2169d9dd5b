"""Reports as HTML tables for notebooks (`_repr_html_`), made from the very
cells the plain-text forms print, so that both show the same numbers."""

import html

import numpy as np

STYLE = "border-collapse: collapse; text-align: right; font-variant-numeric: tabular-nums"


def _e(value):
    return html.escape(str(value))


def table(columns, rows, caption=None, notes=(), bold_row=None):
    """An HTML table: `columns` the header cells (or None), `rows` lists of
    cells (strings), `notes` lines shown under the caption; row `bold_row`
    in bold."""
    parts = [f'<table style="{STYLE}">']
    if caption is not None or notes:
        lines = ([f"<strong>{_e(caption)}</strong>"] if caption is not None else []) + [_e(n) for n in notes]
        parts.append(f'<caption style="text-align: left">{"<br>".join(lines)}</caption>')
    if columns is not None:
        parts.append("<thead><tr>" + "".join(f"<th>{_e(c)}</th>" for c in columns) + "</tr></thead>")
    parts.append("<tbody>")
    for i, row in enumerate(rows):
        cells = "".join(f"<td>{_e(c)}</td>" for c in row)
        style = ' style="font-weight: bold"' if i == bold_row else ""
        parts.append(f"<tr{style}>{cells}</tr>")
    parts.append("</tbody></table>")
    return "".join(parts)


def report_html(text):
    """A report of the form of Loess.summary() as an HTML table: the first
    line its caption, each "label: value" line a row, a line ending in ":"
    the heading of the rows indented under it."""
    lines = text.splitlines()
    parts = [f'<table style="{STYLE}">', f'<caption style="text-align: left"><strong>{_e(lines[0])}</strong>'
             f"</caption><tbody>"]
    for line in lines[1:]:
        if not line.strip():
            continue
        label, colon, value = line.strip().partition(": ")
        if not colon and line.rstrip().endswith(":"):
            parts.append(f'<tr><th colspan="2" style="text-align: left">{_e(line.strip()[:-1])}</th></tr>')
        elif colon:
            indent = "padding-left: 2em; " if line.startswith(" ") else ""
            parts.append(f'<tr><th style="{indent}text-align: left">{_e(label)}</th><td>{_e(value)}</td></tr>')
        else:
            parts.append(f'<tr><td colspan="2" style="text-align: left">{_e(line.strip())}</td></tr>')
    parts.append("</tbody></table>")
    return "".join(parts)


class Report(str):
    """A text report (Loess.summary()): a str, printed as it is, shown as
    itself by repr and as an HTML table in a notebook."""

    def __repr__(self):
        return str(self)

    def _repr_html_(self):
        return report_html(self)


def number(value):
    """How a table cell shows a number."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return str(int(value))
    return f"{float(value):.6g}"


def text_table(columns, rows):
    """Columns right-aligned to their widest cell, two spaces apart."""
    widths = [max(len(str(c)), *(len(r[k]) for r in rows)) for k, c in enumerate(columns)]
    lines = ["  ".join(str(c).rjust(w) for c, w in zip(columns, widths))]
    lines += ["  ".join(cell.rjust(w) for cell, w in zip(row, widths)) for row in rows]
    return "\n".join(lines)


class ColumnTable(dict):
    """Columns of numbers by name (select_span's table when pandas is not
    installed): a dict of arrays, shown as a table of rows."""

    def _cells(self):
        columns = list(self)
        count = len(next(iter(self.values()))) if self else 0
        return columns, [[number(self[c][i]) for c in columns] for i in range(count)]

    def __repr__(self):
        return text_table(*self._cells())

    def _repr_html_(self):
        return table(*self._cells())


def model_html(model):
    """A Loess in a notebook: its parameters and, once fitted, its summary."""
    head = f"<code>{_e(repr(model))}</code>"
    if getattr(model, "_handle", None) is None:
        return f"<div>{head} (not fitted)</div>"
    return f"<div>{head}{report_html(model.summary())}</div>"


def selection_cells(selection):
    """(columns, rows, the chosen row) of a span selection's table."""
    columns = [str(c) for c in selection.table.keys()]
    spans = np.asarray(selection.table["span"], dtype=np.float64)
    rows = [[number(np.asarray(selection.table[c])[i]) for c in selection.table.keys()] for i in range(spans.size)]
    return columns, rows, int(np.argmin(np.abs(spans - selection.span)))


def selection_html(selection):
    columns, rows, chosen = selection_cells(selection)
    caption = f"Span selection by {selection.criterion}: span {selection.span:g} chosen (in bold)"
    return table(columns, rows, caption=caption, bold_row=chosen)
