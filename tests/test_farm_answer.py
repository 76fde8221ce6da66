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

from test_farm import farm, lines, run_folder, version
from conftest import ROOT

import sys
sys.path.insert(0, str(ROOT / "farm"))
from vantor_farm.stats import Sequential  # noqa: E402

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
    first commit and 2 in the second; its working tree says 5."""
    game = run_folder(tmp_path / "repo")
    game = game.rename(tmp_path / "repo" / "game")
    git(tmp_path / "repo", "init", "-q")
    git(tmp_path / "repo", "add", ".")
    git(tmp_path / "repo", "commit", "-qm", "offset 0")
    offset(game, 2.0)
    git(tmp_path / "repo", "commit", "-qam", "offset 2")
    offset(game, 5.0)
    return game


def test_git_revisions_are_versions_beside_the_working_tree(tmp_path, repository):
    game, repo = repository, repository.parent
    other = tmp_path / "elsewhere" / "AI"
    shutil.copytree(game / "AI", other)
    offset(other.parent, 9.0)
    status = git(repo, "status", "--porcelain")
    results, answer = tmp_path / "runs.jsonl", tmp_path / "answer.json"
    run = farm(tmp_path, game, f"{game}/AI@HEAD~1", f"{game}/AI@HEAD", game / "AI", other,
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
