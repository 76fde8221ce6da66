"""The answer as a page: one HTML file that a browser opens on its own,
its data inside it as JSON, drawn by its own script."""

import json
import math
import shlex
from pathlib import Path

from .stats import CONFIDENCE, t_quantile

FRAME = Path(__file__).with_name("page.html")
MARK = "<!-- the answer -->"
# Points of a running mean drawn at most: every pair up to this many,
# evenly spread ones beyond.
POINTS = 400


def running(pairs):
    """[pairs so far, mean, low, high] after each pair (or some of them)."""
    n = len(pairs)
    wanted = set(range(1, n + 1)) if n <= POINTS else {
        round(1 + i * (n - 1) / (POINTS - 1)) for i in range(POINTS)}
    series, total, squares = [], 0.0, 0.0
    for k, (_, d) in enumerate(pairs, 1):
        total += d
        squares += d * d
        if k not in wanted:
            continue
        mean = total / k
        if k < 2:
            series.append([k, mean, None, None])
            continue
        sd = math.sqrt(max(squares - k * mean * mean, 0.0) / (k - 1))
        half = t_quantile(0.5 + CONFIDENCE / 2, k - 1) * sd / math.sqrt(k)
        series.append([k, mean, mean - half, mean + half])
    return series


def write(path, found, argv):
    shown = dict(found, command=shlex.join(argv))
    shown["fields"] = [dict(block, differences=[dict(d, running=running(d["differences"]))
                                                for d in block["differences"]])
                       for block in found["fields"]]
    data = json.dumps(shown, allow_nan=False).replace("<", "\\u003c").replace(">", "\\u003e")
    data = data.replace("&", "\\u0026")
    head, tail = FRAME.read_text().split(MARK)
    Path(path).write_text(f'{head}<script type="application/json" id="farm-data">{data}</script>'
                          f"{tail}")
