"""The answer to "which version is better": each version's figures per
result field, the paired differences against the first version, and the
sequential test's verdict, as data and as the table that is printed."""

import math

from .stats import Sequential, describe, differences
from .errors import FarmError


class Tracker:
    """Feeds the sequential test the paired differences of one field in
    seed order, as far as both versions' runs of the seeds have ended. A
    seed where either run failed, or gave no such field, is passed over."""

    def __init__(self, seeds, first, other, field, margin, alpha, beta, min_pairs):
        self.seeds, self.first, self.other, self.field = seeds, first, other, field
        self.test = Sequential(margin, alpha, beta, min_pairs)
        self.next = 0
        self.pairs = []  # (seed, difference) as fed

    def feed(self, latest):
        """Takes the runs that have ended; returns the decision so far."""
        while self.next < len(self.seeds) and self.test.decision is None:
            seed = self.seeds[self.next]
            runs = [latest.get((name, seed)) for name in (self.first, self.other)]
            if None in runs:
                break
            self.next += 1
            for run in runs:
                if run["status"] == "ok" and self.field not in run["result"]:
                    raise FarmError(f"--until-clear {self.field}: the runs' results have no "
                                    f"{self.field} (they have: {', '.join(sorted(run['result']))})")
            values = [value_of(run, self.field) for run in runs]
            if None not in values:
                self.pairs.append((seed, values[1] - values[0]))
                self.test.add(values[1] - values[0])
        return self.test.decision

    @property
    def verdict(self):
        """The decision, "undecided" once every seed is in, or None."""
        if self.test.decision is not None:
            return self.test.decision
        return "undecided" if self.next == len(self.seeds) else None


def value_of(line, field):
    if line.get("status") != "ok":
        return None
    value = (line.get("result") or {}).get(field)
    return value if isinstance(value, (int, float)) and math.isfinite(value) else None


def answer(versions, seeds, latest, tracker=None):
    """The whole answer as plain data (the page embeds it as JSON)."""
    names = [version.name for version in versions]
    runs = {name: [latest[(name, seed)] for seed in seeds if (name, seed) in latest]
            for name in names}
    fields = sorted({field for lines in runs.values() for line in lines
                     if line["status"] == "ok" for field in line["result"]})
    by_field = []
    for field in fields:
        values = {name: {line["seed"]: value_of(line, field) for line in runs[name]
                         if value_of(line, field) is not None} for name in names}
        rows = [{"version": name, **describe([values[name][s] for s in sorted(values[name])]),
                 "values": [[s, values[name][s]] for s in sorted(values[name])]}
                for name in names]
        paired = []
        for name in names[1:]:
            pairs = differences(values[names[0]], values[name])
            paired.append({"version": name, "against": names[0],
                           **describe([d for _, d in pairs]), "pairs": pairs})
        by_field.append({"field": field, "versions": rows, "differences": paired})
    failed = [line for name in names for line in runs[name] if line["status"] != "ok"]
    found = {"versions": [{"name": v.name, "hash": v.hash, "runs": len(runs[v.name]),
                           "failed": sum(1 for line in runs[v.name] if line["status"] != "ok")}
                          for v in versions],
             "seeds": len(seeds), "fields": by_field,
             "failed": [{key: line.get(key) for key in ("version", "seed", "reason", "worker",
                                                        "stderr_tail")} for line in failed],
             "sequential": None}
    if tracker is not None:
        test = tracker.test
        found["sequential"] = {
            "field": tracker.field, "first": tracker.first, "other": tracker.other,
            "margin": test.margin, "alpha": test.alpha, "beta": test.beta,
            "min_pairs": test.min_pairs, "verdict": tracker.verdict, "pairs": tracker.pairs,
            "decided_at": test.decided_at, "ratios": list(test.ratios),
            "bounds": [test.lower, test.upper]}
    return found


def number(value):
    """A figure with about four significant digits, never in e-notation."""
    if value is None:
        return "-"
    if value == 0 or not math.isfinite(value):
        return f"{value:.0f}" if value == 0 else str(value)
    digits = max(0, min(6, 3 - math.floor(math.log10(abs(value)))))
    return f"{value:.{digits}f}"


def interval(row):
    if row["low"] is None:
        return "-"
    return f"[{number(row['low'])}, {number(row['high'])}]"


VERDICTS = {"better": "better: {other} is ahead of {first}, by {margin} rather than 0",
            "worse": "worse: {other} is behind {first}, by {margin} rather than 0",
            "the same": "the same: {other} and {first} differ by less than {margin}",
            "undecided": "undecided: the seeds ran out before a decision"}


def verdict(test):
    """The sequential test's verdict in words."""
    said = test["verdict"] or "not reached: runs are missing"
    return VERDICTS.get(said, said).format(other=test["other"], first=test["first"],
                                           margin=f"{test['margin']:g}")


def table(found, results_path):
    """The answer as text, a block per result field."""
    counted = sum(v["runs"] for v in found["versions"])
    failed = sum(v["failed"] for v in found["versions"])
    lines = [f"{len(found['versions'])} version{'s' if len(found['versions']) != 1 else ''}, "
             f"{found['seeds']} seed{'s' if found['seeds'] != 1 else ''}: {counted} runs, "
             f"{failed} failed (in {results_path})"]
    for block in found["fields"]:
        rows = [(block["field"], "runs", "mean", "95% interval", "sd")]
        rows += [("  " + r["version"], str(r["n"]), number(r["mean"]), interval(r), number(r["sd"]))
                 for r in block["versions"]]
        rows += [(f"  {r['version']} - {r['against']}", str(r["n"]), number(r["mean"]),
                  interval(r), number(r["sd"])) for r in block["differences"]]
        widths = [max(len(row[i]) for row in rows) for i in range(5)]
        lines.append("")
        for row in rows:
            cells = [row[0].ljust(widths[0])] + [cell.rjust(w) for cell, w in zip(row[1:], widths[1:])]
            lines.append("  ".join(cells).rstrip())
    test = found["sequential"]
    if test is not None:
        lines.append("")
        after = len(test["pairs"])
        lines.append(f"until clear, {test['field']} of {test['other']} - {test['first']}: {verdict(test)}, "
                     f"after {after} pair{'s' if after != 1 else ''}")
    if found["failed"]:
        lines.append("")
        lines.append("failed runs:")
        for line in found["failed"][:10]:
            lines.append(f"  {line['version']} seed {line['seed']}: {line['reason']}")
        if len(found["failed"]) > 10:
            lines.append(f"  and {len(found['failed']) - 10} more")
    return "\n".join(lines)
