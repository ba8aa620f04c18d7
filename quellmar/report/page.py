"""One report page: headings, text, tables and Bokeh charts, written as one
self-contained HTML file (Bokeh's JavaScript inlined, the data in the page)
that opens offline from disk. The file is written beside its target and
renamed onto it when complete, so a failure leaves no half-written page and
the earlier file as it was."""
from __future__ import annotations

import html
import math
from datetime import datetime
from typing import Any, List, Optional, Sequence, Tuple

from .. import __version__

_STYLE = """
body { font-family: system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; margin: 1.2em 2em; color: #1a1a1a;
       max-width: 1400px; }
h1 { font-size: 1.45em; margin-bottom: 0.2em; }
h2 { font-size: 1.15em; margin-top: 1.6em; border-bottom: 1px solid #ccc; padding-bottom: 0.15em; }
p.note { color: #444; font-size: 0.9em; max-width: 70em; }
table.figures { border-collapse: collapse; font-size: 0.86em; margin: 0.4em 0 1em 0; }
table.figures th, table.figures td { border: 1px solid #ccc; padding: 0.2em 0.55em; }
table.figures th { background: #f0f0f0; text-align: left; }
table.figures td.n { text-align: right; font-variant-numeric: tabular-nums; }
.chart { margin: 0.6em 0 1.2em 0; }
footer { margin-top: 2.5em; color: #666; font-size: 0.8em; }
"""


def esc(text: Any) -> str:
    return html.escape(str(text), quote=True)


def number(value: Any, spec: str) -> str:
    """A figure of a table: ``format(value, spec)``; not a number as a dash."""
    try:
        v = float(value)
    except (TypeError, ValueError):
        return str(value)
    if math.isnan(v):
        return "–"
    return format(v, spec)


class Page:
    """The parts of a report, in order."""

    def __init__(self, title: str, subtitle: str = "") -> None:
        self.title = title
        self.subtitle = subtitle
        self._parts: List[Tuple[str, Any]] = []

    def heading(self, text: str) -> None:
        self._parts.append(("html", f"<h2>{esc(text)}</h2>"))

    def note(self, text: str) -> None:
        self._parts.append(("html", f'<p class="note">{esc(text)}</p>'))

    def table(self, name: str, header: Sequence[str], rows: Sequence[Sequence[Any]],
              numeric: Optional[Sequence[bool]] = None) -> None:
        """A table of figures; cells are shown as given (texts, already
        formatted to the data's precision). ``name`` marks it in the page."""
        numeric = list(numeric) if numeric is not None else [False] * len(header)
        head = "".join(f"<th>{esc(h)}</th>" for h in header)
        body = []
        for row in rows:
            cells = "".join(f'<td class="n">{esc(c)}</td>' if numeric[k] else f"<td>{esc(c)}</td>"
                            for k, c in enumerate(row))
            body.append(f"<tr>{cells}</tr>")
        self._parts.append(("html", f'<table class="figures" data-name="{esc(name)}"><thead><tr>{head}</tr>'
                                    f'</thead><tbody>{"".join(body)}</tbody></table>'))

    def chart(self, model: Any) -> None:
        self._parts.append(("model", model))

    def html(self) -> str:
        from bokeh.embed import components
        from bokeh.embed.bundle import bundle_for_objs_and_resources
        from bokeh.resources import INLINE

        models = [m for kind, m in self._parts if kind == "model"]
        script, divs = components(models) if models else ("", ())
        # Only the parts of Bokeh's JavaScript that these charts use, inlined.
        js = bundle_for_objs_and_resources(models, INLINE).scripts() if models else ""
        body, k = [], 0
        for kind, part in self._parts:
            if kind == "html":
                body.append(part)
            else:
                body.append(f'<div class="chart">{divs[k]}</div>')
                k += 1
        sub = f'<p class="note">{esc(self.subtitle)}</p>' if self.subtitle else ""
        made = datetime.now().strftime("%Y-%m-%d %H:%M")
        return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                f"<title>{esc(self.title)}</title>\n<style>{_STYLE}</style>\n"
                f"{js}\n</head>\n<body>\n<h1>{esc(self.title)}</h1>\n{sub}\n"
                + "\n".join(body)
                + f"\n<footer>made by quellmar {esc(__version__)} on {made}; charts: scroll to zoom the time axis, "
                  "drag to pan, a legend entry hides its series.</footer>\n"
                + script + "\n</body>\n</html>\n")

    def write(self, path: Any, outputs=None) -> None:
        """Write the page to ``path``: staged in ``outputs`` (a
        :class:`quellmar.writers.OutputSet`) when given, else on its own,
        all or nothing."""
        from .. import writers

        writers.write_text(path, self.html(), outputs)
