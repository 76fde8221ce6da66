"""vantor-farm's answer: versions from git revisions, the figures of each
version and of each paired difference in the table and in --json, the
sequential test's speed and its verdict, and the exit status that a CI
step reads."""

import json
import math
import random
import re
import shutil
import statistics
import subprocess

import pytest

from browser import Browser
from test_farm import farm, lines, run_folder, version
from conftest import ROOT

import sys
sys.path.insert(0, str(ROOT / "farm"))
from vantor_farm.answer import number  # noqa: E402
from vantor_farm.stats import Sequential  # noqa: E402
from vantor_farm.versions import folder_hash  # noqa: E402

# Student's t for a 95 % interval, from a printed table: degrees of freedom -> t
T_975 = {9: 2.262157, 11: 2.200985}


# --- the sequential test against one that knew the variance -------------------

def known_variance(differences, margin, alpha, beta, min_pairs):
    """Wald's two one-sided tests of 0 against +margin and -margin for
    normal differences of variance 1, as Sequential decides: (decision,
    pairs), or None while undecided."""
    upper, lower = math.log((1 - beta) / alpha), math.log(beta / (1 - alpha))
    accepted, total = {1: None, -1: None}, 0.0
    for n, d in enumerate(differences, 1):
        total += d
        if n < min_pairs:
            continue
        for sign in accepted:
            if accepted[sign] is None:
                llr = margin * (sign * total - n * margin / 2)
                accepted[sign] = True if llr >= upper else False if llr <= lower else None
        if accepted[1]:
            return "better", n
        if accepted[-1]:
            return "worse", n
        if accepted[1] is False and accepted[-1] is False:
            return "same", n
    return None


@pytest.mark.parametrize("margin", [0.35, 0.25])
@pytest.mark.parametrize("times", [0, 1, 3])
def test_sequential_takes_about_the_pairs_of_a_test_that_knew_the_variance(margin, times):
    # the same sequences of normal differences (sd 1) go to both tests
    rng = random.Random(20270104 + times)
    sequences, ours, theirs = 1500, 0, 0
    for _ in range(sequences):
        drawn, test, decision = [], Sequential(margin), None
        while decision is None:
            drawn.append(rng.gauss(times * margin, 1.0))
            decision = test.add(drawn[-1])
        ours += test.decided_at
        known = known_variance(drawn, margin, 0.05, 0.05, 10)
        while known is None:
            drawn += [rng.gauss(times * margin, 1.0) for _ in range(50)]
            known = known_variance(drawn, margin, 0.05, 0.05, 10)
        theirs += known[1]
    assert ours / theirs <= 1.3, (ours / sequences, theirs / sequences)


# --- versions from git ----------------------------------------------------------

def git(where, *args):
    done = subprocess.run(["git", "-C", str(where), "-c", "user.name=farm test",
                           "-c", "user.email=farm@test.invalid", *map(str, args)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def offset(folder, value):
    (folder / "AI" / "offset.py").write_text(f"OFFSET = {value!r}\nNOISE = None\n")


@pytest.fixture
def repository(tmp_path):
    """A repository of a run folder, game/, whose AI's offset is 0 in the
    first commit and 2 in the second; its working tree says 5. Its path
    holds an @, as a revision may."""
    top = tmp_path / "me@home" / "repo"
    game = run_folder(top).rename(top / "game")
    git(top, "init", "-q")
    git(top, "add", ".")
    git(top, "commit", "-qm", "offset 0")
    offset(game, 2.0)
    git(top, "commit", "-qam", "offset 2")
    offset(game, 5.0)
    return game


def test_git_revisions_are_versions_beside_the_working_tree(tmp_path, repository):
    game, repo = repository, repository.parent
    other = tmp_path / "elsewhere" / "AI"
    shutil.copytree(game / "AI", other)
    offset(other.parent, 9.0)
    status = git(repo, "status", "--porcelain")
    results, answer = tmp_path / "runs.jsonl", tmp_path / "answer.json"
    run = farm(tmp_path, game, f"{game}/AI@HEAD~1", f"{game}/AI@HEAD@{{0}}", game / "AI", other,
               "--seeds", "3", "--jobs", "4", "--results", results, "--json", answer)
    assert run.returncode == 0, run.stderr
    first, second = git(repo, "rev-parse", "--short", "HEAD~1"), git(repo, "rev-parse", "--short", "HEAD")
    names = [f"AI@{first}", f"AI@{second}", "game/AI", "elsewhere/AI"]
    made = lines(results)
    assert sorted({line["version"] for line in made}) == sorted(names)
    for line in made:  # each version's own files ran
        expected = {names[0]: 0.0, names[1]: 2.0, names[2]: 5.0, names[3]: 9.0}[line["version"]]
        assert line["result"]["value"] == pytest.approx(random.Random(line["seed"]).gauss(0, 10)
                                                        + expected), line
    assert git(repo, "status", "--porcelain") == status  # the working tree untouched
    assert "OFFSET = 5.0" in (game / "AI" / "offset.py").read_text()

    # a revision's hash is that of its files: the working tree made like HEAD has it
    shown = json.loads(answer.read_text())
    hashes = {v["name"]: v["hash"] for v in shown["versions"]}
    offset(game, 2.0)
    same = farm(tmp_path, game, f"{game}/AI@HEAD", game / "AI", other, "--seeds", "3",
                "--results", results, "--json", answer)
    assert same.returncode == 0, same.stderr
    shown = json.loads(answer.read_text())
    assert [v["hash"] for v in shown["versions"][:2]] == [hashes[names[1]]] * 2
    assert shown["versions"][1]["same_files_as"] == [names[1]]
    assert re.search(rf"^  game/AI +{hashes[names[1]]}  the same files as {names[1]}$", same.stdout,
                     re.M), same.stdout

    # the edited folder was a new hash of the same name: its old runs kept, not counted
    assert "3 of 9 runs to make" in same.stderr
    assert "and 3 runs of other files under these names, kept but not counted" in same.stdout
    offset(game, 5.0)
    back = farm(tmp_path, game, f"{game}/AI@HEAD", game / "AI", other, "--seeds", "3",
                "--results", results)
    assert back.returncode == 0 and "0 of 9 runs to make" in back.stderr, back.stderr
    assert len(lines(results)) == 15


def test_a_bad_revision_is_one_line_and_status_2(tmp_path, repository):
    shallow = tmp_path / "shallow"
    git(tmp_path, "clone", "-q", "--depth", "1", f"file://{repository.parent}", shallow)
    outside = tmp_path / "plain" / "AI"
    outside.mkdir(parents=True)
    cases = {f"{repository}/AI@no-such-revision": "git knows no revision no-such-revision",
             f"{repository}/AI@--output=x": "git knows no revision --output=x",
             f"{outside}@HEAD": "is in no git repository",
             f"{repository}/Nothing@HEAD": "no folder game/Nothing at HEAD",
             f"{shallow}/game/AI@HEAD~1": "no revision HEAD~1 in this shallow clone"}
    for given, said in cases.items():
        run = farm(tmp_path, repository, given, "--seeds", "2", "--results", tmp_path / "runs.jsonl")
        assert run.returncode == 2, (given, run.stderr)
        assert run.stderr.count("\n") == 1 and said in run.stderr, (given, run.stderr)
    assert not (tmp_path / "x").exists()


# --- the answer in full -----------------------------------------------------------

def figures(values):
    """n, mean, sd and the 95 % interval, computed here from the values."""
    mean, sd = statistics.mean(values), statistics.stdev(values)
    half = T_975[len(values) - 1] * sd / math.sqrt(len(values))
    return {"mean": mean, "sd": sd, "low": mean - half, "high": mean + half}


def close(row, expected):
    """Equal to the table's t's six digits."""
    return all(row[key] == pytest.approx(value, abs=1e-5) for key, value in expected.items())


def test_the_json_answer_holds_what_the_results_file_says(tmp_path):
    folder = run_folder(tmp_path)
    names = ["base", "up", "down", "twin"]
    given = [version(tmp_path, "base", 0.0, "a"), version(tmp_path, "up", 3.0, "b"),
             version(tmp_path, "down", -2.0, "c"), version(tmp_path, "twin", 0.0, "a")]
    results, answer = tmp_path / "runs.jsonl", tmp_path / "answer.json"
    run = farm(tmp_path, folder, *given, "--seeds", "1-10,103", "--jobs", "4", "--results", results,
               "--json", answer)
    assert run.returncode == 1, run.stderr  # seed 103 gives no result: a failed run each
    made = lines(results)
    value = {name: {line["seed"]: line["result"]["value"] for line in made
                    if line["version"] == name and line["status"] == "ok"} for name in names}

    for lower, order in ((False, ["up", "twin", "down"]), (True, ["down", "twin", "up"])):
        if lower:
            again = farm(tmp_path, folder, *given, "--seeds", "1-10,103", "--results", results,
                         "--json", answer, "--lower-is-better", "value")
            assert again.returncode == 1 and "0 of 44 runs to make" in again.stderr, again.stderr
        shown = json.loads(answer.read_text())
        assert [v["name"] for v in shown["versions"]] == names
        assert [v["same_files_as"] for v in shown["versions"]] == [["twin"], [], [], ["base"]]
        assert [(v["runs"], v["failed"]) for v in shown["versions"]] == [(11, 1)] * 4
        assert sorted((f["version"], f["seed"]) for f in shown["failed"]) == \
            sorted((name, 103) for name in names)
        (block,) = [b for b in shown["fields"] if b["field"] == "value"]
        assert block["higher_is_better"] is not lower
        assert [r["version"] for r in block["versions"]] == ["base"] + order
        for row in block["versions"]:
            values = [value[row["version"]][seed] for seed in sorted(value[row["version"]])]
            assert row["runs"] == 10 and row["failed"] == 1 and row["python_errors"] == 0
            assert close(row, figures(values)), row
        assert [d["version"] for d in block["differences"]] == order
        for row in block["differences"]:
            d = [value[row["version"]][seed] - value["base"][seed] for seed in range(1, 11)]
            ahead = [-x if lower else x for x in d]
            assert row["against"] == "base" and row["pairs"] == 10
            assert close(row, figures(d)), row
            assert (row["wins"], row["losses"], row["draws"]) == \
                (sum(x > 0 for x in ahead), sum(x < 0 for x in ahead), sum(x == 0 for x in ahead))
            expected = ("unclear" if row["version"] == "twin" else
                        "better" if (row["version"] == "up") != lower else "worse")
            assert row["verdict"] == expected, row
        table = (again if lower else run).stdout
        table = table[table.index("\nvalue"):]
        assert [table.index(f"  {name} - base ") for name in order] == \
            sorted(table.index(f"  {name} - base ") for name in order)
    assert shown["versions"][0]["hash"] == shown["versions"][3]["hash"] != shown["versions"][1]["hash"]


def sequential_verdict(tmp_path, results, answer, first, other, *options, seeds="60"):
    run = farm(tmp_path, tmp_path / "run", first, other, "--seeds", seeds, "--jobs", "4",
               "--results", results, "--json", answer, "--until-clear", "value",
               "--margin", "1", *options)
    return run, json.loads(answer.read_text())["sequential"]


def test_until_clear_gives_its_figures_and_exit_status_3_for_worse(tmp_path):
    run_folder(tmp_path)
    base, down = version(tmp_path, "base", 0.0, "a"), version(tmp_path, "down", -2.0, "c")
    results, answer = tmp_path / "runs.jsonl", tmp_path / "answer.json"
    cases = [((base, down), (), "60", 3, "worse", "-1"),
             ((down, base), (), "60", 0, "better", "+1"),
             ((base, down), ("--lower-is-better", "value"), "60", 0, "better", "-1"),
             ((base, down), (), "103,1-60", 1, "worse", "-1")]  # a failed run: the answer lacks it
    for versions, options, seeds, status, said, tested in cases:
        run, test = sequential_verdict(tmp_path, results, answer, *versions, *options, seeds=seeds)
        assert run.returncode == status, (versions, options, run.stdout, run.stderr)
        assert test["verdict"] == said and test["pairs"] == test["decided_at"] >= 10, test
        # the measured difference over the pairs that the test took, in seed order
        first, other = (versions[0].name, versions[1].name)
        made = {(line["version"], line["seed"]): line for line in lines(results)}
        d = [made[other, seed]["result"]["value"] - made[first, seed]["result"]["value"]
             for seed in range(1, test["pairs"] + 1)]
        assert close(test["difference"], {"mean": statistics.mean(d), "sd": statistics.stdev(d)})
        (decisive,) = [t for t in test["tests"] if f"{t['difference']:+g}" == tested]
        assert decisive["accepted"] is True and decisive["llr"] >= decisive["bounds"][1] == \
            pytest.approx(math.log(0.95 / 0.05))
        words = (f"until clear, value: {said}: {other} - {first} = "
                 f"{number(test['difference']['mean'])} [{number(test['difference']['low'])}, "
                 f"{number(test['difference']['high'])}] after {test['pairs']} pairs "
                 f"(the test of {tested}: LLR {decisive['llr']:.2f}, bounds -2.94 and 2.94)")
        assert words in run.stdout, run.stdout

    more = farm(tmp_path, tmp_path / "run", base, down, version(tmp_path, "third"), "--seeds", "5",
                "--results", results, "--until-clear", "value", "--margin", "1")
    assert more.returncode == 2 and "a test of two versions" in more.stderr, more.stderr
    # a misspelt field said to be better lower would turn the gate round: refused
    made = len(lines(results))
    typo = farm(tmp_path, tmp_path / "run", base, down, "--seeds", "60", "--results", results,
                "--until-clear", "value", "--margin", "1", "--lower-is-better", "valeu")
    assert typo.returncode == 2 and typo.stderr.count("\n") == 1, typo.stderr
    assert "--lower-is-better valeu: the runs' results have no valeu (they have: seed, value)" in typo.stderr
    assert len(lines(results)) == made


# --- the page ---------------------------------------------------------------------

def results_of(path, values, failed=()):
    """A results file of runs made elsewhere: values maps each version to
    {seed: score}; failed holds (version, seed, rerun) of failed runs."""
    with open(path, "w") as out:
        for folder, scores in values.items():
            for seed, score in scores.items():
                out.write(json.dumps({"version": folder.name, "hash": folder_hash(folder), "seed": seed,
                                      "status": "ok", "result": {"score": score}, "summary": None}) + "\n")
        for folder, seed, rerun in failed:
            out.write(json.dumps({"version": folder.name, "hash": folder_hash(folder), "seed": seed,
                                  "status": "failed", "reason": "exit status 1", "result": None,
                                  "summary": None, "rerun": rerun}) + "\n")


def test_the_page_scales_its_charts_to_the_differences_and_shows_the_whole_answer(tmp_path):
    # the difference of a roomier AI: -89 a seed, sd 26, against a margin of 10, over 10 pairs
    folder = run_folder(tmp_path)
    base, roomy, twin = version(tmp_path, "base"), version(tmp_path, "roomy", 1.0), version(tmp_path, "twin")
    rng = random.Random(89)
    scores = {seed: rng.gauss(130, 20) for seed in range(1, 11)}
    values = {base: scores, roomy: {seed: s - 89 + rng.gauss(0, 26) for seed, s in scores.items()}}
    results, page = tmp_path / "runs.jsonl", tmp_path / "answer.html"
    results_of(results, values)
    run = farm(tmp_path, folder, base, roomy, "--seeds", "10", "--results", results, "--until-clear",
               "score", "--margin", "10", "--report", page)
    assert run.returncode == 3 and "0 of 20 runs to make" in run.stderr, run.stderr
    d = [values[roomy][seed] - scores[seed] for seed in range(1, 11)]
    with Browser(1100, 900) as browser:
        browser.open(page)
        assert browser.console_errors() == []
        assert browser.evaluate("document.getElementById('sequential').textContent").startswith(
            "worse: roomy - base = ")
        band, plot = browser.evaluate("""[...document.querySelectorAll('svg.running')].map(svg =>
            [svg.querySelector('rect.margin'), svg.querySelector('rect.plot')]
            .map(r => r.height.baseVal.value))""")[0]
        assert band >= plot / 10, (band, plot)
        # the interval of the last pair, where the test decided, inside the chart
        assert browser.evaluate("""(() => { const svg = document.querySelector('svg.running');
            const plot = svg.querySelector('rect.plot').getBBox(), band = svg.querySelector('path.interval');
            const box = band.getBBox(); return box.y + box.height > plot.y && box.y < plot.y + plot.height; })()""")
        assert browser.evaluate("document.querySelectorAll('svg.distribution circle').length") == 20
        counts = browser.evaluate("""[...document.querySelectorAll('svg.outcomes rect')].map(r =>
            [r.getAttribute('class'), r.querySelector('title').textContent])""")
        assert counts == [["wins", f"{sum(x > 0 for x in d)} wins"], ["draws", "0 draws"],
                          ["losses", f"{sum(x < 0 for x in d)} losses"]]

    # three versions, one with the first's files, and a failed run to make again
    rerun = "vantor-farm --rerun runs.jsonl twin 10"
    results_of(results, {**values, twin: {seed: scores[seed] for seed in range(1, 10)}},
               failed=[(twin, 10, rerun)])
    run = farm(tmp_path, folder, base, roomy, twin, "--seeds", "10", "--results", results,
               "--report", page)
    assert run.returncode == 1 and "0 of 30 runs to make" in run.stderr, run.stderr
    with Browser(1100, 900) as browser:
        browser.open(page)
        assert browser.console_errors() == []
        listed = browser.evaluate("""[...document.querySelectorAll('#version-list tbody tr')].map(tr =>
            [...tr.children].map(td => td.textContent))""")
        assert [row[0] for row in listed] == ["base", "roomy", "twin"]
        assert listed[0][3] == "the same files as twin" and listed[2][3] == "the same files as base"
        assert listed[1][3] == ""
        assert browser.evaluate("[...document.querySelectorAll('#failed-runs code.rerun')]"
                                ".map(c => c.textContent)") == [rerun]
        assert browser.evaluate("""[...document.querySelectorAll('tr.difference')].map(tr =>
            tr.children[0].textContent)""") == ["twin - base", "roomy - base"]
