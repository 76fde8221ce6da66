"""The answer to "which version is better": each version's figures per
result field, the paired differences against the first version with their
wins, losses and draws, and the sequential test's verdict, as data (the
page and --json take it as it is) and as the table that is printed."""

import math

from .stats import Sequential, describe, judged, paired
from .errors import FarmError

# The last lines of a failed run's standard error that the table shows.
STDERR_LINES = 5


def value_of(line, field):
    if line.get("status") != "ok":
        return None
    value = (line.get("result") or {}).get(field)
    return value if isinstance(value, (int, float)) and math.isfinite(value) else None


def python_errors(line):
    """The Python errors that a run reported, from its line or its summary."""
    count = line.get("python_errors")
    if count is None:
        count = (line.get("summary") or {}).get("python_errors")
    return count if isinstance(count, int) else 0


class Tracker:
    """Feeds the sequential test the paired differences of one field in
    seed order, as far as both versions' runs of the seeds have ended. A
    seed where either run failed, or gave no such field, is passed over."""

    def __init__(self, seeds, first, other, field, margin, alpha, beta, min_pairs,
                 lower_is_better=False):
        self.seeds, self.first, self.other, self.field = seeds, first, other, field
        self.test = Sequential(margin, alpha, beta, min_pairs, lower_is_better)
        self.next = 0
        self.pairs = []  # (seed, difference) as fed

    def feed(self, latest):
        """Takes the runs that have ended (latest maps (name, hash, seed) to
        a line); returns the decision so far."""
        while self.next < len(self.seeds) and self.test.decision is None:
            seed = self.seeds[self.next]
            runs = [latest.get((version.name, version.hash, seed))
                    for version in (self.first, self.other)]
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

    def progress(self):
        """The test so far, for the progress line."""
        tests = self.test.tests.values()
        return (f"{self.field}: {len(self.pairs)} pairs, LLR " +
                " and ".join(f"{t['llr']:.2f}" for t in tests) +
                f" (bounds {self.test.lower:.2f} and {self.test.upper:.2f})")


def check_lower(fields, versions, latest):
    """Refuses a field said to be better lower that no run of these
    versions gave, once some run gave a result: a misspelt name would
    otherwise turn the verdicts and the exit status the wrong way round."""
    kept = {(v.name, v.hash) for v in versions}
    have = {field for (name, files, _), line in latest.items()
            if (name, files) in kept and line["status"] == "ok" for field in line["result"]}
    for field in sorted(set(fields) - have) if have else ():
        raise FarmError(f"--lower-is-better {field}: the runs' results have no {field} "
                        f"(they have: {', '.join(sorted(have))})")


def _field(field, versions, runs, lower_is_better):
    """One result field's block: each version's figures, and each later
    version against the first, best first."""
    values = {v.name: {line["seed"]: value_of(line, field) for line in runs[v.name]
                       if value_of(line, field) is not None} for v in versions}
    rows = {}
    for v in versions:
        figures = describe([values[v.name][s] for s in sorted(values[v.name])])
        rows[v.name] = {"version": v.name, "hash": v.hash, "runs": figures.pop("n"), **figures,
                        "failed": sum(1 for line in runs[v.name] if line["status"] != "ok"),
                        "python_errors": sum(python_errors(line) for line in runs[v.name]),
                        "values": [[s, values[v.name][s]] for s in sorted(values[v.name])]}
    first = versions[0].name
    differences = []
    for v in versions[1:]:
        figures = paired(values[first], values[v.name], lower_is_better)
        pairs = figures.pop("pairs")
        differences.append({"version": v.name, "against": first, "pairs": figures.pop("n"),
                            **figures, "verdict": judged(figures, lower_is_better),
                            "differences": [list(pair) for pair in pairs]})
    sign = -1 if lower_is_better else 1
    differences.sort(key=lambda d: -math.inf if d["mean"] is None else sign * d["mean"],
                     reverse=True)
    order = [first] + [d["version"] for d in differences]
    return {"field": field, "higher_is_better": not lower_is_better,
            "versions": [rows[name] for name in order], "differences": differences}


def answer(versions, seeds, latest, tracker=None, lower_is_better=(), other_runs=0):
    """The whole answer as plain data: latest maps (name, hash, seed) to a
    run's last line; lower_is_better names the fields where less is
    better; other_runs counts the file's runs of other files under these
    versions' names, which are not counted."""
    runs = {v.name: [latest[(v.name, v.hash, seed)] for seed in seeds
                     if (v.name, v.hash, seed) in latest] for v in versions}
    fields = sorted({field for lines in runs.values() for line in lines
                     if line["status"] == "ok" for field in line["result"]})
    same = {v.name: [o.name for o in versions if o is not v and o.hash == v.hash]
            for v in versions}
    failed = [line for v in versions for line in runs[v.name] if line["status"] != "ok"]
    found = {
        "versions": [{"name": v.name, "hash": v.hash, "given": v.given, "commit": v.commit or None,
                      "runs": len(runs[v.name]),
                      "failed": sum(1 for line in runs[v.name] if line["status"] != "ok"),
                      "python_errors": sum(python_errors(line) for line in runs[v.name]),
                      "same_files_as": same[v.name]} for v in versions],
        "seeds": len(seeds), "other_runs": other_runs,
        "fields": [_field(field, versions, runs, field in lower_is_better) for field in fields],
        "failed": [{key: line.get(key) for key in ("version", "hash", "seed", "reason", "worker",
                                                   "python_errors", "stderr_tail", "rerun")}
                   for line in failed],
        "sequential": None}
    if tracker is not None:
        found["sequential"] = sequential(tracker)
    return found


def sequential(tracker):
    test = tracker.test
    figures = describe([d for _, d in tracker.pairs])
    figures["pairs"] = figures.pop("n")
    found = {"field": tracker.field, "first": tracker.first.name, "other": tracker.other.name,
             "margin": test.margin, "alpha": test.alpha, "beta": test.beta,
             "min_pairs": test.min_pairs, "higher_is_better": not test.lower_is_better,
             "verdict": tracker.verdict, "pairs": len(tracker.pairs),
             "decided_at": test.decided_at, "difference": figures,
             "tests": [{"difference": t["difference"], "llr": t["llr"], "accepted": t["accepted"],
                        "bounds": [test.lower, test.upper]} for t in test.tests.values()]}
    found["said"] = verdict(found)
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


def signed(value):
    return f"+{value:g}" if value > 0 else f"{value:g}"


VERDICTS = {"better": "better", "worse": "worse", "same": "the same",
            "undecided": "undecided, the seeds ran out"}


def verdict(test):
    """The sequential test's verdict in words, with the measured difference
    and the figures of the test (or tests) that gave it."""
    said = test["verdict"]
    if said is None:
        return "not reached: runs are missing"
    d = test["difference"]
    measured = f"{test['other']} - {test['first']} = {number(d['mean'])}"
    if d["low"] is not None:
        measured += f" {interval(d)}"
    after = f"after {test['pairs']} pair{'s' if test['pairs'] != 1 else ''}"
    better_up = test["higher_is_better"]
    chosen = test["tests"]
    if said in ("better", "worse"):
        up = (said == "better") == better_up
        chosen = [t for t in chosen if (t["difference"] > 0) == up]
    which = " and ".join(signed(t["difference"]) for t in chosen)
    llrs = " and ".join(f"{t['llr']:.2f}" for t in chosen)
    low, high = chosen[0]["bounds"]
    plural = "s" if len(chosen) > 1 else ""
    return (f"{VERDICTS[said]}: {measured} {after} (the test{plural} of {which}: "
            f"LLR {llrs}, bounds {low:.2f} and {high:.2f})")


def _grid(*sections, shared=0):
    """Sections of rows of cells as aligned text, the first column to the
    left and the others to the right; the first shared columns as wide in
    every section, the rest as wide as each section's own need."""
    every = [row for rows in sections for row in rows]
    common = [max(len(row[i]) for row in every) for i in range(shared)]
    lines = []
    for rows in sections:
        widths = common + [max(len(row[i]) for row in rows if i < len(row))
                           for i in range(shared, max(map(len, rows)))]
        lines += ["  ".join([row[0].ljust(widths[0])] +
                            [cell.rjust(w) for cell, w in zip(row[1:], widths[1:])]).rstrip()
                  for row in rows]
    return lines


def table(found, results_path):
    """The answer as text: the versions, then a block per result field."""
    counted = sum(v["runs"] for v in found["versions"])
    failed = sum(v["failed"] for v in found["versions"])
    count = len(found["versions"])
    lines = [f"{count} version{'s' if count != 1 else ''}, "
             f"{found['seeds']} seed{'s' if found['seeds'] != 1 else ''}: {counted} runs, "
             f"{failed} failed (in {results_path})"]
    if found["other_runs"]:
        lines.append(f"  and {found['other_runs']} runs of other files under these names, "
                     "kept but not counted")
    lines.append("")
    width = max(len(v["name"]) for v in found["versions"])
    for v in found["versions"]:
        notes = [f"from {v['given']}"] if v["commit"] else []
        if v["same_files_as"]:
            notes.append("the same files as " + ", ".join(v["same_files_as"]))
        lines.append("  ".join([f"  {v['name'].ljust(width)}", v["hash"], ", ".join(notes)]).rstrip())
    for block in found["fields"]:
        title = block["field"] + ("" if block["higher_is_better"] else " (lower is better)")
        each = [[title, "runs", "mean", "95% interval", "sd", "failed", "Python errors"]]
        each += [["  " + r["version"], str(r["runs"]), number(r["mean"]), interval(r),
                  number(r["sd"]), str(r["failed"]), str(r["python_errors"])]
                 for r in block["versions"]]
        against = [["", "pairs", "mean", "95% interval", "sd", "wins", "losses", "draws",
                    "at 95%"]] if block["differences"] else []
        against += [[f"  {r['version']} - {r['against']}", str(r["pairs"]), number(r["mean"]),
                     interval(r), number(r["sd"]), str(r["wins"]), str(r["losses"]),
                     str(r["draws"]), r["verdict"]] for r in block["differences"]]
        lines.append("")
        lines += _grid(*[rows for rows in (each, against) if rows], shared=5)
    test = found["sequential"]
    if test is not None:
        lines.append("")
        lines.append(f"until clear, {test['field']}: {test['said']}")
    if found["failed"]:
        lines.append("")
        lines.append("failed runs:")
        for line in found["failed"][:10]:
            lines.append(f"  {line['version']} seed {line['seed']}: {line['reason']}")
            if line.get("rerun"):
                lines.append(f"    again: {line['rerun']}")
            said = [text for text in (line.get("stderr_tail") or "").splitlines() if text.strip()]
            lines += [f"    | {text}" for text in said[-STDERR_LINES:]]
        if len(found["failed"]) > 10:
            lines.append(f"  and {len(found['failed']) - 10} more")
    return "\n".join(lines)
