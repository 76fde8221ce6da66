"""vantor-farm: many runs over seeds and versions, in a local Dask cluster
and on a scheduler with workers that the test starts; the results file,
resuming, failed runs, and the sequential test that stops the runs."""

import ctypes
import json
import math
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import psutil
import pytest

from browser import Browser
from conftest import BUILD, FIXTURES, PATIENCE, ROOT, cleared_environment, lua_build

sys.path.insert(0, str(ROOT / "farm"))
from vantor_farm.stats import Sequential  # noqa: E402
from vantor_farm.worker import UnsafeArchive, unpack  # noqa: E402

FARM = BUILD / "bin" / "vantor-farm"
RUNNER = BUILD / "bin" / "vantor-run"
GAME = ROOT / "examples" / "game"


def run_folder(root, source=FIXTURES / "farm"):
    """A copy of a run folder, its AI included."""
    target = root / "run"
    shutil.copytree(source, target)
    return target


def version(root, name, offset=0.0, noise=None):
    """A version of the fixture's AI: its offset and its own noise."""
    folder = root / name
    shutil.copytree(FIXTURES / "farm" / "AI", folder)
    (folder / "offset.py").write_text(f"OFFSET = {offset!r}\nNOISE = {noise!r}\n")
    return folder


def ends_with_the_test():
    """In a process that the test starts: it ends when the test's process
    does, killed or not, with the Dask servers and runs it holds."""
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def farm(root, *args, env=None, timeout=1800):
    # hundreds of runs take minutes on a loaded machine, more under the
    # sanitizers: only a hang takes this long
    return subprocess.run([str(FARM), *map(str, args)], cwd=root, env=cleared_environment(**(env or {})),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
                          preexec_fn=ends_with_the_test)


def lines(path):
    return [json.loads(line) for line in Path(path).read_text().splitlines()]


def by_run(found):
    return {(line["version"], line["seed"]): line for line in found}


def one_by_one(root, game, ai, seed, *args, env=None):
    """The result of the same run made by hand: vantor-run in a copy of the
    run folder with the version as its AI."""
    work = root / f"by-hand-{ai.name}-{seed}" / game.name
    shutil.copytree(game, work, ignore=shutil.ignore_patterns("AI"))
    shutil.copytree(ai, work / "AI")
    run = subprocess.run([str(RUNNER), "-C", str(work), "--json", "summary.json", "--script", "host.lua",
                          str(seed), *map(str, args)], capture_output=True, text=True, timeout=PATIENCE,
                         env=cleared_environment(**(env or {})))
    assert run.returncode == 0, run.stderr
    return json.loads((work / "summary.json").read_text())["result"]


class Watched:
    """A process that the test starts and watches: its standard error read
    as it comes, its whole output shown when the case fails (conftest's
    Started keeps what the readers read)."""

    def __init__(self, request, command, cwd, env=None):
        self.command, self.cwd = command, cwd
        self.process = subprocess.Popen(command, cwd=cwd, env=cleared_environment(**(env or {})),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        preexec_fn=ends_with_the_test)
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._read, args=(stream, kept, name), daemon=True)
                        for stream, kept, name in ((self.process.stdout, self.out, "stdout"),
                                                   (self.process.stderr, self.err, "stderr"))]
        for reader in self.readers:
            reader.start()

    def _read(self, stream, kept, name):
        for line in stream:
            kept.append(line)
            self.process.written[name] += line.encode()

    def wait_for(self, text, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while not any(text in line for line in self.err):
            assert self.process.poll() is None, \
                f"{self.command[0]} ended before saying {text!r}; it said: {''.join(self.err)}"
            assert time.monotonic() < deadline, \
                f"no {text!r} on standard error in {timeout} s; it said: {''.join(self.err)}"
            time.sleep(0.05)

    def finish(self, timeout=120):
        self.process.wait(timeout)
        for reader in self.readers:
            reader.join(10)
        return self.process.returncode

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.finish()


def listening(pid):
    """The addresses that a process and its children listen on."""
    found = set()
    try:
        top = psutil.Process(pid)
        for process in [top, *top.children(recursive=True)]:
            for connection in process.connections(kind="inet"):
                if connection.status == psutil.CONN_LISTEN:
                    found.add(connection.laddr.ip)
    except psutil.Error:
        pass
    return found


def children(pid, forks):
    """The names of a process's children's programs. A child that still runs
    the parent's own command line has not started a program yet (a fork
    before its exec): it goes into forks, its pid to when it was first and
    last seen so, and is named only by what it later runs."""
    try:
        parent = psutil.Process(pid)
        own, names = parent.cmdline(), set()
        for child in parent.children():
            line = child.cmdline()
            if line == own:
                first, _ = forks.get(child.pid, (time.monotonic(), None))
                forks[child.pid] = (first, time.monotonic())
            else:
                names.add(Path(line[0]).name)
        return names
    except (psutil.Error, IndexError):
        return set()


# --- the sequential test, on its own ----------------------------------------

@pytest.mark.parametrize("margin, alpha, beta", [(0.5, 0.05, 0.05), (0.25, 0.05, 0.05),
                                                 (0.5, 0.1, 0.2)])
def test_sequential_error_rates_stay_within_alpha_and_beta(margin, alpha, beta):
    # 2,000 sequences of normal differences with sd 1 at each true mean
    rng = random.Random(20240601)
    sequences = 2000

    def outcomes(mean):
        counted = {}
        for _ in range(sequences):
            test, decision = Sequential(margin, alpha, beta), None
            while decision is None:
                decision = test.add(rng.gauss(mean, 1.0))
            counted[decision] = counted.get(decision, 0) + 1
        return counted

    def bound(rate):
        return rate + 3 * math.sqrt(rate * (1 - rate) / sequences)

    at_zero, at_plus, at_minus = outcomes(0.0), outcomes(margin), outcomes(-margin)
    assert at_zero.get("better", 0) / sequences <= bound(alpha), at_zero
    assert at_zero.get("worse", 0) / sequences <= bound(alpha), at_zero
    assert 1 - at_plus.get("better", 0) / sequences <= bound(beta), at_plus
    assert 1 - at_minus.get("worse", 0) / sequences <= bound(beta), at_minus


@pytest.mark.parametrize("differences, lower_is_better, decision", [
    ([0.0] * 12, False, "same"),        # no variance at all: the floor stands in
    ([3.0] * 12, False, "better"),
    ([-3.0] * 12, False, "worse"),
    ([3.0] * 12, True, "worse"),
    ([-3.0] * 12, True, "better"),
])
def test_sequential_decides_on_equal_differences_at_the_least_pairs(differences, lower_is_better,
                                                                     decision):
    test = Sequential(1.0, min_pairs=10, lower_is_better=lower_is_better)
    decided = [test.add(d) for d in differences]
    assert decided[:9] == [None] * 9 and decided[9] == decision and test.decided_at == 10


# --- the archive a worker unpacks ------------------------------------------------

def archive(*members):
    """A .tar.gz of (TarInfo settings, content) members."""
    import io
    import tarfile
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for settings, content in members:
            info = tarfile.TarInfo(settings.pop("name"))
            for key, value in settings.items():
                setattr(info, key, value)
            info.size = len(content)
            tar.addfile(info, io.BytesIO(content))
    return buffer.getvalue()


@pytest.mark.parametrize("member", [
    {"name": "../outside"},
    {"name": "run/../../outside"},
    {"name": "/tmp/outside"},
    {"name": "run/link", "type": b"2", "linkname": "../../outside"},   # a symbolic link
    {"name": "run/hard", "type": b"1", "linkname": "run/host.lua"},    # a hard link
    {"name": "run/device", "type": b"3", "devmajor": 1, "devminor": 3},
], ids=["parent", "parent-inside", "absolute", "symlink", "hardlink", "device"])
def test_an_unsafe_archive_is_refused_and_writes_nothing_outside(tmp_path, member):
    target = tmp_path / "versions" / "key"
    with pytest.raises(UnsafeArchive):
        unpack(archive(({"name": "run/host.lua"}, b"return {}\n"), (member, b"x")), str(target))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["versions"]
    assert not Path("/tmp/outside").exists()


def test_a_safe_archive_unpacks_plain_files_with_plain_modes(tmp_path):
    target = tmp_path / "files"
    unpack(archive(({"name": "run/AI/Core.py", "mode": 0o4666}, b"def Main(): pass\n"),
                   ({"name": "run/tool", "mode": 0o700}, b"#!/bin/sh\n")), str(target))
    assert (target / "run" / "AI" / "Core.py").read_bytes() == b"def Main(): pass\n"
    assert (target / "run" / "AI" / "Core.py").stat().st_mode & 0o7777 == 0o644
    assert (target / "run" / "tool").stat().st_mode & 0o7777 == 0o755


# --- the local cluster -------------------------------------------------------

def test_local_runs_match_runs_made_one_by_one_and_listen_nowhere(request, tmp_path):
    game = run_folder(tmp_path, GAME)
    variant = tmp_path / "roomy"
    shutil.copytree(GAME / "AI", variant)
    brain = variant / "brain.py"
    brain.write_text(brain.read_text().replace("ROOM = 0.01", "ROOM = 0.05"))
    results = tmp_path / "runs.jsonl"
    watched = Watched(request, [str(FARM), str(game), str(game / "AI"), str(variant), "--seeds", "3",
                                "--jobs", "2", "--results", str(results), "--", "60"], tmp_path)
    addresses, started, forks = set(), set(), {}
    while watched.process.poll() is None:
        addresses |= listening(watched.process.pid)
        started |= children(watched.process.pid, forks)
        time.sleep(0.01)
    assert watched.finish() == 0
    # no Dask: the farm starts the runs and nothing else (a look may miss
    # every run on a slow machine: the lines below show they were made); a
    # fork of its own is only ever a moment before its run's exec
    assert addresses == set() and started <= {"vantor-run", "setpriv"}, (addresses, started)
    assert all(last - first < 1 for first, last in forks.values()), forks
    found = by_run(lines(results))
    assert sorted(found) == [(name, seed) for name in ("AI", "roomy") for seed in (1, 2, 3)]
    for (name, seed), line in found.items():
        assert line["status"] == "ok" and line["exit_status"] == 0, line
        assert line["worker"] is None
        ai = game / "AI" if name == "AI" else variant
        assert line["result"] == one_by_one(tmp_path, GAME, ai, seed, 60), (name, seed)
        assert line["summary"]["calls"] == 60 and line["summary"]["result"] == line["result"]
    table = "".join(watched.out)
    assert "roomy - AI" in table and "score" in table and "foragers" in table


def test_a_restart_makes_only_what_is_missing(tmp_path):
    folder = run_folder(tmp_path)
    results = tmp_path / "runs.jsonl"
    first = farm(tmp_path, folder, "--seeds", "1-3,103", "--jobs", "4", "--results", results)
    assert first.returncode == 1, first.stderr  # 103 gives no result
    made = lines(results)
    assert sorted(line["seed"] for line in made) == [1, 2, 3, 103]
    assert by_run(made)["AI", 103]["reason"] == "the host script returned no result"

    # a crash while writing cut the last line: it is dropped and made again
    text = results.read_text()
    cut = text.rstrip("\n").rfind("\n") + 1
    lost = json.loads(text[cut:])["seed"]
    results.write_text(text[:cut + 20])
    again = farm(tmp_path, folder, "--seeds", "1-5,103", "--jobs", "4", "--results", results)
    assert "dropped its last line" in again.stderr
    remade = lines(results)
    assert len(remade) == 6
    assert sorted(line["seed"] for line in remade[3:]) == sorted({lost, 4, 5})
    assert sorted(by_run(remade)) == [("AI", seed) for seed in (1, 2, 3, 4, 5, 103)]

    # nothing missing: nothing made, the failed run kept unless asked for
    nothing = farm(tmp_path, folder, "--seeds", "1-5,103", "--results", results)
    assert "0 of 6 runs to make" in nothing.stderr and len(lines(results)) == 6
    retried = farm(tmp_path, folder, "--seeds", "1-5,103", "--jobs", "2", "--results", results,
                   "--retry-failed")
    assert "1 of 6 runs to make" in retried.stderr
    assert [line["seed"] for line in lines(results)[6:]] == [103]
    assert "6 runs, 1 failed" in retried.stdout  # the seed counted once

    # the same name over other files is another version: made anew, the old runs kept
    (folder / "AI" / "offset.py").write_text("OFFSET = 1.0\nNOISE = None\n")
    changed = farm(tmp_path, folder, "--seeds", "1-5", "--jobs", "4", "--results", results)
    assert changed.returncode == 0 and "5 of 5 runs to make" in changed.stderr, changed.stderr
    assert "and 6 runs of other files under these names, kept but not counted" in changed.stdout
    assert len(lines(results)) == 12 and len({line["hash"] for line in lines(results)}) == 2


RAISING = """

played = Main


def Main():
    played()
    raise TypeError("raised after playing")
"""


def test_a_version_that_never_plays_or_raises_fails_its_runs(tmp_path):
    folder = run_folder(tmp_path)
    no_core = tmp_path / "no-core"
    shutil.copytree(FIXTURES / "farm" / "AI", no_core, ignore=shutil.ignore_patterns("Core.py"))
    raising = version(tmp_path, "raising")
    core = raising / "Core.py"
    core.write_text(core.read_text() + RAISING)
    raised_at = len(core.read_text().splitlines())
    results = tmp_path / "runs.jsonl"
    # the run folder given as a version by mistake plays nothing either
    run = farm(tmp_path, folder, folder / "AI", no_core, folder, raising, "--seeds", "2", "--jobs", "4",
               "--results", results)
    assert run.returncode == 1, run.stderr
    made = lines(results)
    assert len(made) == 8
    for line in made:
        name = Path(line["version"]).name
        if name == "AI":
            assert line["status"] == "ok" and line["python_errors"] == 0, line
            continue
        assert line["status"] == "failed" and line["result"] is None, line
        if name == "raising":
            assert line["reason"] == f"raised 1 Python error: TypeError at Core.py:{raised_at}", line
            assert line["python_errors"] == 1 and line["summary"]["main_found"] is True
        else:
            assert line["reason"] == "no Core: ModuleNotFoundError: No module named 'Core'", line
            assert line["summary"]["core_imported"] is False
    assert "8 runs, 6 failed" in run.stdout

    # allowed, the raising version's runs count, their errors still kept
    allowed = farm(tmp_path, folder, folder / "AI", no_core, folder, raising, "--seeds", "2",
                   "--results", results, "--retry-failed", "--allow-python-errors")
    assert allowed.returncode == 1 and "6 of 8 runs to make" in allowed.stderr, allowed.stderr
    latest = by_run(lines(results)[8:])
    assert sorted(line["status"] for line in latest.values()) == ["failed"] * 4 + ["ok"] * 2
    for (name, _), line in latest.items():
        if Path(name).name == "raising":
            assert line["status"] == "ok" and line["python_errors"] == 1 and line["result"], line


def test_every_run_made_again_from_its_line_comes_out_the_same(tmp_path):
    folder = run_folder(tmp_path)
    # a version from git: made again as it was committed, not as its files are now
    repo = tmp_path / "repo"
    tuned = version(repo, "tuned", 1.0)
    for args in (["init", "-q"], ["add", "."], ["commit", "-qm", "tuned"]):
        subprocess.run(["git", "-C", str(repo), "-c", "user.name=farm test", "-c",
                        "user.email=farm@test.invalid", *args], check=True, capture_output=True)
    (tuned / "offset.py").write_text("OFFSET = 9.0\nNOISE = None\n")
    results = tmp_path / "runs.jsonl"
    run = farm(tmp_path, folder, "run/AI", f"{tuned}@HEAD", "--seeds", "2,104", "--jobs", "4",
               "--results", results, "--", "more")
    assert run.returncode == 1, run.stderr
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    made = lines(results)
    assert sorted((Path(line["version_folder"]).name, line["seed"]) for line in made) == \
        [("AI", 2), ("AI", 104), ("tuned@HEAD", 2), ("tuned@HEAD", 104)]
    for number, line in enumerate(made):
        assert line["args"] == ["more"] and line["script"] == "host.lua", line
        summary = tmp_path / f"again-{number}.json"
        again = subprocess.run([*shlex.split(line["rerun"]), "--", "--json", str(summary)], cwd=elsewhere,
                               env=cleared_environment(), stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=PATIENCE)
        assert again.returncode == line["exit_status"], again.stderr
        assert f"vantor-farm: {line['version']} seed {line['seed']} again, in " in again.stderr
        if line["seed"] == 104:
            assert "seed 104 fails in the host script" in again.stderr
            # the table says how to make it again, and what it said last
            assert f"    again: {line['rerun']}\n" in run.stdout
            assert "seed 104 fails in the host script" in run.stdout
        else:
            assert json.loads(summary.read_text())["result"] == line["result"], again.stderr
    revisions = {line["version"].endswith(f"@{line['revision']}") for line in made if line["revision"]}
    assert revisions == {True} and sum(1 for line in made if line["revision"]) == 2

    missing = subprocess.run([str(FARM), "--rerun", str(results), "AI", "7"], env=cleared_environment(),
                             capture_output=True, text=True, timeout=PATIENCE)
    assert missing.returncode == 2 and "no run of AI on seed 7" in missing.stderr, missing.stderr


@pytest.mark.parametrize("follow", [False, True], ids=["refused", "followed"])
def test_a_link_out_of_a_version_is_refused_unless_followed(tmp_path, follow):
    folder = run_folder(tmp_path)
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("not for the workers\n")
    linked = version(tmp_path, "linked")
    (linked / "same.py").symlink_to("offset.py")  # a link that stays inside is a file like any
    (linked / "data").symlink_to(outside)
    results = tmp_path / "runs.jsonl"
    run = farm(tmp_path, folder, linked, "--seeds", "1-1", "--results", results,
               *(["--follow-links"] if follow else []))
    if follow:
        assert run.returncode == 0 and len(lines(results)) == 1, run.stderr
    else:
        assert run.returncode == 2 and "archived" not in run.stderr, run.stderr
        assert f"vantor-farm: {linked / 'data'} links to {outside}, out of {linked}: refused" in run.stderr
        assert run.stderr.count("\n") == 1 and not results.exists()


@pytest.mark.parametrize("field, value", [("seed", "1"), ("seed", 1.5), ("seed", True), ("seed", None),
                                          ("version", 7), ("version", ["AI"])])
def test_a_results_line_of_the_wrong_kinds_is_refused(tmp_path, field, value):
    folder = run_folder(tmp_path)
    results = tmp_path / "runs.jsonl"
    good = {"version": "AI", "hash": "0" * 12, "seed": 1, "status": "ok", "result": {"value": 1.0}}
    results.write_text(json.dumps(good) + "\n" + json.dumps(dict(good, **{field: value})) + "\n")
    run = farm(tmp_path, folder, "--seeds", "2", "--results", results)
    assert run.returncode == 2, run.stderr
    assert run.stderr.startswith(f"vantor-farm: {results}:2: not a line of vantor-farm's results: its {field}")
    assert "Traceback" not in run.stderr


@pytest.mark.parametrize("args, env, said", [
    (["--scheduler", "tls://127.0.0.1:9"], {}, "a tls:// scheduler needs --tls-ca-file, --tls-cert and --tls-key"),
    (["--scheduler", "tcp://127.0.0.1:9"], {"DASK_DISTRIBUTED__COMM__REQUIRE_ENCRYPTION": "True"},
     "Dask's configuration requires encryption"),
    (["--scheduler", "tls://127.0.0.1:9", "--tls-ca-file", "none.pem", "--tls-cert", "none.pem",
      "--tls-key", "none.pem"], {}, "the TLS options: "),
    (["--scheduler", "tls://127.0.0.1:9", "--tls-ca-file", "none.pem"], {},
     "--tls-ca-file, --tls-cert and --tls-key go together"),
    (["--seeds", "1-100000000000"], {}, "--seeds 1-100000000000: more than 10,000,000 seeds"),
    (["--jobs", "5000"], {}, "--jobs 5000: more than 1,024 runs at once"),
    (["--runner", "no-such-runner"], {}, "--runner no-such-runner: no such program"),
], ids=["tls-without-certificates", "tcp-where-tls-is-required", "certificates-not-there",
        "certificates-in-part", "seeds-too-many", "jobs-too-many", "no-runner"])
def test_a_bad_setting_is_one_line_before_anything_is_archived(tmp_path, args, env, said):
    folder = run_folder(tmp_path)
    results = tmp_path / "runs.jsonl"
    run = farm(tmp_path, folder, "--results", results, *(["--seeds", "3"] if "--seeds" not in args else []),
               *args, env=env)
    assert run.returncode == 2 and run.stderr.startswith("vantor-farm: ") and said in run.stderr, run.stderr
    assert run.stderr.count("\n") == 1 and not results.exists()


def test_more_jobs_than_the_process_limit_are_refused(tmp_path):
    folder = run_folder(tmp_path)
    run = subprocess.run(["prlimit", "--nproc=40", str(FARM), str(folder), "--seeds", "3", "--jobs", "50",
                          "--results", str(tmp_path / "runs.jsonl")], env=cleared_environment(),
                         capture_output=True, text=True, timeout=PATIENCE)
    assert run.returncode == 2, run.stderr
    assert run.stderr == "vantor-farm: --jobs 50: more than the 40 processes that this user may have " \
                         "(ulimit -u)\n"


def test_another_lua_s_runner_and_another_script(tmp_path):
    runner = lua_build("5.4") / "bin" / "vantor-run5.4"
    if not runner.exists():
        pytest.skip(f"no build for Lua 5.4 ({runner})")
    folder = run_folder(tmp_path)
    (folder / "which.lua").write_text('local Vantor = require "lib.Vantor"\nseed = tonumber(arg[1])\n'
                                      'Vantor.userMain()\n'
                                      'return {lua = tonumber(_VERSION:match("%d+%.%d+")) * 10, '
                                      'seed = tonumber(arg[1])}\n')
    results = tmp_path / "runs.jsonl"
    run = farm(tmp_path, folder, "--seeds", "2", "--results", results, "--runner", runner, "--script",
               "which.lua")
    assert run.returncode == 0, run.stderr
    made = by_run(lines(results))
    assert {seed: line["result"] for (_, seed), line in made.items()} == \
        {1: {"lua": 54, "seed": 1}, 2: {"lua": 54, "seed": 2}}
    assert {line["runner"] for line in made.values()} == {str(runner)}


def test_crashes_hangs_and_missing_results_are_recorded_as_failed(tmp_path):
    folder = run_folder(tmp_path)
    results = tmp_path / "runs.jsonl"
    # a limit that only the hanging run reaches, on a loaded machine too
    run = farm(tmp_path, folder, "--seeds", "1,101,102,103,104", "--jobs", "5", "--results", results,
               "--run-timeout", "4")
    assert run.returncode == 1, run.stderr
    found = by_run(lines(results))
    assert len(lines(results)) == 5 and sorted(seed for _, seed in found) == [1, 101, 102, 103, 104]
    assert found["AI", 1]["status"] == "ok"
    expected = {101: ("killed by SIGABRT", "SIGABRT", None, None),
                102: ("ran longer than --run-timeout 4 s, and SIGKILL 5 s after SIGINT", "SIGKILL", None,
                      None),
                103: ("the host script returned no result", None, 0, None),
                104: ("exit status 1", None, 1, "seed 104 fails in the host script")}
    for seed, (reason, killed_by, status, evidence) in expected.items():
        line = found["AI", seed]
        assert (line["status"], line["reason"], line["signal"], line["exit_status"]) == \
            ("failed", reason, killed_by, status), line
        assert line["result"] is None and "stderr_tail" in line
        if evidence:
            assert evidence in line["stderr_tail"]
    assert "failed runs:" in run.stdout and "AI seed 102: ran longer" in run.stdout


def test_what_a_run_leaves_behind_ends_with_it(tmp_path):
    folder = run_folder(tmp_path)
    pids = tmp_path / "pids"
    pids.mkdir()
    run = farm(tmp_path, folder, "--seeds", "105-105", "--jobs", "1", "--results", tmp_path / "runs.jsonl",
               env={"FARM_PIDS": str(pids)})
    assert run.returncode == 0, run.stderr
    (daemon,) = [int(p.name) for p in pids.iterdir()]
    # it called setsid, out of its run's process group: the farm, its subreaper, ended it
    assert not psutil.pid_exists(daemon) or psutil.Process(daemon).status() == psutil.STATUS_ZOMBIE


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_stopped_farm_ends_its_runs_and_says_the_answer_so_far(request, tmp_path, stop):
    folder = run_folder(tmp_path)
    ais = [version(tmp_path, name, offset) for name, offset in (("one", 0.0), ("two", 1.0), ("three", 2.0))]
    results, scratch = tmp_path / "runs.jsonl", tmp_path / "scratch"
    scratch.mkdir()
    watched = Watched(request, [str(FARM), str(folder), *map(str, ais), "--seeds", "1-100",
                                "--jobs", "4", "--results", str(results)], tmp_path,
                      env={"TMPDIR": str(scratch)})
    deadline = time.monotonic() + PATIENCE
    while not results.exists() or len(results.read_text().splitlines()) < 10:
        assert time.monotonic() < deadline and watched.process.poll() is None, "".join(watched.err)
        time.sleep(0.02)
    watched.process.send_signal(stop)
    assert watched.finish() == 130
    said = "".join(watched.err)
    assert "Traceback" not in said and len(watched.err) <= 10, said
    assert watched.err[-1] == "vantor-farm: interrupted; the runs in flight were ended\n", said
    made = lines(results)
    assert 10 <= len(made) < 300 and len(by_run(made)) == len(made)
    assert f"3 versions, 100 seeds: {len(made)} runs" in "".join(watched.out)
    # every run ended, its folder gone with it
    assert not [p.pid for p in psutil.process_iter(["cmdline"]) if str(scratch) in " ".join(p.info["cmdline"] or [])]
    assert list(scratch.iterdir()) == []


# --- the sequential test, stopping the runs ------------------------------------

@pytest.mark.parametrize("margin", [0.5, 1.0, 2.0])
def test_until_clear_finds_the_better_version_and_stops(tmp_path, margin):
    folder = run_folder(tmp_path)
    base, plus = version(tmp_path, "base", 0.0, "a"), version(tmp_path, "plus", 3.0, "b")
    results = tmp_path / "runs.jsonl"
    run = farm(tmp_path, folder, base, plus, "--seeds", "400", "--jobs", "4", "--results", results,
               "--until-clear", "value", "--margin", margin)
    assert run.returncode == 0, run.stderr
    assert "until clear, value: better: plus - base = " in run.stdout
    made = len(lines(results))
    assert 20 <= made < 100, made  # stopped early, what was in flight cancelled

    # a field that the results lack is said at once, the runs kept
    typo = farm(tmp_path, folder, base, plus, "--seeds", "400", "--results", results,
                "--until-clear", "valeu", "--margin", margin)
    assert typo.returncode == 2 and len(lines(results)) == made
    assert "--until-clear valeu: the runs' results have no valeu (they have: seed, value)" in typo.stderr

    # the other way round, from the same runs: nothing more to make
    swapped = farm(tmp_path, folder, plus, base, "--seeds", "400", "--results", results,
                   "--until-clear", "value", "--margin", margin)
    assert "until clear, value: worse: base - plus = " in swapped.stdout
    assert "0 of 800 runs to make" in swapped.stderr and len(lines(results)) == made


def test_until_clear_is_undecided_when_the_seeds_run_out(tmp_path):
    # no difference but noise of sd 1.4 each pair, against a margin of 0.3: 12 pairs do not tell
    folder = run_folder(tmp_path)
    base, near = version(tmp_path, "base", 0.0, "a"), version(tmp_path, "near", 0.0, "b")
    results = tmp_path / "runs.jsonl"
    run = farm(tmp_path, folder, base, near, "--seeds", "12", "--jobs", "4", "--results", results,
               "--until-clear", "value", "--margin", "0.3")
    assert run.returncode == 0, run.stderr
    assert "until clear, value: undecided, the seeds ran out: near - base = " in run.stdout
    assert " after 12 pairs (the tests of +0.3 and -0.3: LLR " in run.stdout
    assert len(lines(results)) == 24


def test_until_clear_says_the_same_for_copies_and_draws_its_page(tmp_path):
    folder = run_folder(tmp_path)
    base, twin = version(tmp_path, "base"), version(tmp_path, "twin")
    results, page = tmp_path / "runs.jsonl", tmp_path / "answer.html"
    run = farm(tmp_path, folder, base, twin, "--seeds", "200", "--jobs", "4", "--results", results,
               "--until-clear", "value", "--margin", "1", "--report", page)
    assert run.returncode == 0, run.stderr
    # no variance at all: decided at once
    assert "until clear, value: the same: twin - base = 0 [0, 0] after 10 pairs" in run.stdout
    with Browser(1100, 900) as browser:
        browser.open(page)
        assert browser.console_errors() == []
        assert browser.evaluate("document.getElementById('sequential').textContent").startswith(
            "the same: twin - base = 0 [0, 0] after 10 pairs")
        assert browser.evaluate("document.querySelectorAll('section.field').length") == 2
        assert browser.evaluate("document.querySelectorAll('svg.distribution circle').length") >= 40
        assert browser.evaluate("document.querySelectorAll('svg.running path').length") >= 1


# --- a cluster of the test's own ---------------------------------------------

class Cluster:
    """A scheduler and two workers, each a process of its own in a folder
    of its own, listening and announcing on 127.0.0.1, with no dashboard."""

    def __init__(self, request, root, tls=()):
        self.root, self.request, self.tls = root, request, list(tls)
        self.scheduler, self.workers = None, []
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        root, request, tls = self.root, self.request, self.tls
        self.gate = root / "gate"
        self.gate.mkdir(parents=True)
        (root / "scheduler").mkdir()
        self.file = root / "scheduler" / "scheduler.json"
        self.scheduler = Watched(request, [
            "dask", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
            "--dashboard-address", "127.0.0.1:0",
            "--scheduler-file", str(self.file), *(["--protocol", "tls"] if tls else []), *self.tls],
            root / "scheduler")
        self.address = self.announced()
        self.workers = []
        for number in (1, 2):
            folder = root / f"worker-{number}"
            folder.mkdir()
            self.workers.append(Watched(request, [
                "dask", "worker", "--scheduler-file", str(self.file), "--host", "127.0.0.1",
                "--no-dashboard", "--dashboard-address", "127.0.0.1:0", "--no-nanny", "--nthreads", "2", "--local-directory",
                str(folder), *self.tls], folder, env={"FARM_GATE": str(self.gate)}))
        for worker in self.workers:
            worker.wait_for("Registered to")

    def announced(self):
        """The scheduler's address, once its file holds it whole."""
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                return json.loads(self.file.read_text())["address"]
            except (OSError, ValueError, KeyError):
                pass
            assert time.monotonic() < deadline and self.scheduler.process.poll() is None, \
                f"the scheduler did not start; it said: {''.join(self.scheduler.err)}"
            time.sleep(0.05)

    def close(self):
        for process in [*self.workers, self.scheduler]:
            if process is not None:
                process.stop()


@pytest.fixture
def cluster(request, tmp_path):
    started = Cluster(request, tmp_path / "cluster")
    yield started
    started.close()


def test_a_cluster_makes_the_runs_when_a_worker_dies_mid_run(request, tmp_path, cluster):
    folder = run_folder(tmp_path)
    results = tmp_path / "runs.jsonl"
    seeds = [1, 2, 3, 4, 5, 201]
    watched = Watched(request, [str(FARM), str(folder), "--seeds", ",".join(map(str, seeds)),
                                "--scheduler", cluster.address, "--results", str(results)], tmp_path)
    # the workers get the run folder from the farm, not from the disk
    watched.wait_for("vantor-farm: archived")
    folder.rename(tmp_path / "moved")
    deadline = time.monotonic() + PATIENCE
    while not list(cluster.gate.glob("pid-201-*")):
        assert time.monotonic() < deadline, "the gated run never started"
        time.sleep(0.05)
    (held,) = cluster.gate.glob("pid-201-*")
    runner = psutil.Process(int(held.name.rsplit("-", 1)[1]))
    (killed,) = [w for w in cluster.workers if w.process.pid == runner.ppid()]
    for process in [cluster.scheduler, *cluster.workers]:
        assert listening(process.process.pid) == {"127.0.0.1"}
    address = re.search(r"Listening to:\s+(tcp://\S+)", "".join(killed.err))[1]
    killed.process.kill()
    killed.finish()
    runner.wait(PATIENCE)  # its vantor-run ends with it
    (cluster.gate / "open").touch()
    assert watched.finish() == 0
    # named on the progress line as the farm sees it go
    assert f"; lost worker {address}" in "".join(watched.err), watched.err
    made = lines(results)
    assert sorted(line["seed"] for line in made) == seeds  # none lost, none twice
    survivor = next(w for w in cluster.workers if w is not killed)
    assert by_run(made)["AI", 201]["worker"].startswith("tcp://127.0.0.1:")
    assert len(list(cluster.gate.glob("pid-201-*"))) == 2
    for line in made:
        assert line["status"] == "ok", line
        assert line["result"] == one_by_one(tmp_path, tmp_path / "moved", tmp_path / "moved" / "AI",
                                            line["seed"], env={"FARM_GATE": str(cluster.gate)}), line
    assert survivor.process.poll() is None
    # the version's archive unpacked once on the worker, for all its runs
    unpacked = list(survivor.cwd.glob("dask-worker-space/worker-*/vantor-farm/versions/*"))
    assert len(unpacked) == 1 and (unpacked[0] / "run" / "host.lua").is_file(), unpacked


def test_the_runs_in_flight_end_with_the_farm(request, tmp_path, cluster):
    folder = run_folder(tmp_path)
    results = tmp_path / "runs.jsonl"
    watched = Watched(request, [str(FARM), str(folder), "--seeds", "201,202", "--scheduler",
                                cluster.address, "--results", str(results)], tmp_path)
    deadline = time.monotonic() + PATIENCE
    while len(list(cluster.gate.glob("pid-*"))) < 2:
        assert time.monotonic() < deadline, "the gated runs never started"
        time.sleep(0.05)
    runners = [psutil.Process(int(held.name.rsplit("-", 1)[1])) for held in cluster.gate.glob("pid-*")]
    watched.process.terminate()
    assert watched.finish() == 130
    said = "".join(watched.err)
    assert said.endswith("vantor-farm: interrupted; the runs in flight were ended\n"), said
    assert "Traceback" not in said and " - distributed." not in said, said
    for runner in runners:
        runner.wait(PATIENCE)  # cancelled, the workers end them
    assert results.read_text() == ""
    assert all(worker.process.poll() is None for worker in cluster.workers)


def test_a_lost_scheduler_ends_the_farm_with_the_runs_not_made_and_a_restart_makes_them(request, tmp_path,
                                                                                      cluster):
    folder = run_folder(tmp_path)
    results = tmp_path / "runs.jsonl"
    seeds = [1, 2, 201, 202, 3, 4, 5, 6, 7, 8]
    watched = Watched(request, [str(FARM), str(folder), "--seeds", ",".join(map(str, seeds)),
                                "--scheduler", cluster.address, "--connect-timeout", "3",
                                "--results", str(results)], tmp_path)
    deadline = time.monotonic() + PATIENCE
    while len(list(cluster.gate.glob("pid-*"))) < 2:
        assert time.monotonic() < deadline and watched.process.poll() is None, "".join(watched.err)
        time.sleep(0.05)
    cluster.scheduler.process.kill()
    cluster.scheduler.finish()
    assert watched.finish(timeout=PATIENCE) == 1
    said = "".join(watched.err)
    assert "Traceback" not in said and "lost the scheduler" in said, said
    made = lines(results)
    not_made = [seed for seed in seeds if seed not in {line["seed"] for line in made}]
    assert 201 in not_made and 202 in not_made
    assert f"not made: AI seeds {','.join(map(str, not_made))}" in "".join(watched.out), watched.out
    # on this machine, the restart makes what is missing
    (cluster.gate / "open").touch()
    again = farm(tmp_path, folder, "--seeds", ",".join(map(str, seeds)), "--jobs", "2", "--results", results,
                 env={"FARM_GATE": str(cluster.gate)})
    assert again.returncode == 0, again.stderr
    assert f"{len(not_made)} of {len(seeds)} runs to make" in again.stderr
    assert sorted(line["seed"] for line in lines(results)) == sorted(seeds)


def test_dask_s_scheduler_address_is_the_scheduler_unless_jobs_are_given(tmp_path, cluster):
    folder = run_folder(tmp_path)
    env = {"DASK_SCHEDULER_ADDRESS": cluster.address}
    results, local = tmp_path / "runs.jsonl", tmp_path / "local.jsonl"
    run = farm(tmp_path, folder, "--seeds", "2", "--results", results, env=env)
    assert run.returncode == 0, run.stderr
    workers = {(line["worker"], line["worker_name"]) for line in lines(results)}
    assert workers and all(address.startswith("tcp://127.0.0.1:") and name for address, name in workers)
    here = farm(tmp_path, folder, "--seeds", "2", "--jobs", "2", "--results", local, env=env)
    assert here.returncode == 0, here.stderr
    assert f"vantor-farm: --jobs runs on this machine: Dask's scheduler-address {cluster.address} " \
           "left aside\n" in here.stderr
    assert [line["worker"] for line in lines(local)] == [None, None]


def certificates(folder):
    """A certificate authority of the test's own, and a certificate for
    127.0.0.1 that it signed, which the scheduler, the workers and the
    farm all present."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import ipaddress

    def key_file(key, name):
        path = folder / name
        path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
        return path

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vantor-farm test authority")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    (folder / "ca.pem").write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    (folder / "cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    return ["--tls-ca-file", str(folder / "ca.pem"), "--tls-cert", str(folder / "cert.pem"),
            "--tls-key", str(key_file(key, "key.pem"))]


def test_a_run_over_tls(request, tmp_path):
    tls = certificates(tmp_path)
    secured = Cluster(request, tmp_path / "cluster", tls)
    try:
        assert secured.address.startswith("tls://127.0.0.1:")
        folder = run_folder(tmp_path)
        results = tmp_path / "runs.jsonl"
        run = farm(tmp_path, folder, "--seeds", "1", "--scheduler", secured.address, *tls,
                   "--results", results)
        assert run.returncode == 0, run.stderr
        (line,) = lines(results)
        assert line["status"] == "ok" and line["worker"].startswith("tls://127.0.0.1:")
        assert line["result"]["value"] == pytest.approx(random.Random(1).gauss(0, 10))
    finally:
        secured.close()
