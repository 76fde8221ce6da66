"""Runs the examples of README.md and docs/*.md, so that the pages cannot
drift from the code.

How a page marks an example
---------------------------
Each page's examples run in order, top to bottom, in one scratch folder of
the page's own, which starts with `build` (a link to the build under test)
and a copy of `examples/`. Commands run under bash there, with HOME a
temporary folder of its own (so `~/.local` is a temporary prefix),
`~/.local/bin` first on PATH and the variables of conftest.CLEARED unset.

A fenced block whose info string is `console` is a session: every line that
starts with `$ ` is a command, and the lines after it, up to the next `$ `
line or the end of the block, are what it writes (standard output and
standard error together). Each command must exit with status 0; to show a
failing one, end it with `; echo "exit status $?"`.

    ```console
    $ lua5.1 host.lua
    Load: ready
    ```

An HTML comment on the line before a fenced block says what to do with it:

    <!-- file: AI/Core.py -->    the block is written to that file
    <!-- run -->                 the block is run as a bash script, which must
                                 exit with status 0; its output is not compared

Every other block is left alone: code shown without its output, and the
benchmark's dated table, which is no block at all.

Outputs are compared with numbers and absolute paths (from `/` or `~/`)
masked, hashes (words of 7 to 40 hex digits, as git's commits and the farm's
versions have, some of them all digits) masked as numbers, a word's plural taken as the word and every run of white space,
line breaks included, taken as one space, so timings, counts that depend on
them (overruns), temporary folders and line wrapping may differ. A line
holding only `...` stands for any output, none included.

examples/ is run through the pages: every Lua script directly in it must be
named by a command of some page's session that also names `examples`. Links
between the pages must lead to a file, and a `#fragment` to a heading there.
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, cleared_environment

PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^(?:<!--\s*(?P<mark>.*?)\s*-->\n)?(?P<fence>```+)(?P<info>[^\n]*)\n"
                   r"(?P<body>.*?)^(?P=fence)[ \t]*$", re.M | re.S)
NUMBER = re.compile(r"\d+(?:[.,]\d+)*")
HASH = re.compile(r"\b(?=[0-9a-f]*[0-9])[0-9a-f]{7,40}\b")
PATH = re.compile(r"(?<![\w.~/])~?/[^\s'\",:;()\[\]]*")
PLURAL = re.compile(r"(?<=[a-z])s\b")


def blocks(page):
    """(mark, info, body, line) of each fenced block of a page."""
    text = page.read_text()
    for match in FENCE.finditer(text):
        yield (match["mark"] or "", match["info"].strip(), match["body"],
               text.count("\n", 0, match.start("fence")) + 1)


def sessions(body):
    """(command, expected output) of each $ line of a console block."""
    steps = []
    for line in body.splitlines():
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif steps:
            steps[-1][1].append(line)
        elif line.strip():
            raise AssertionError(f"output before the first command: {line!r}")
    return [(command, "\n".join(output)) for command, output in steps]


def mask(text):
    return " ".join(PLURAL.sub("", NUMBER.sub("N", HASH.sub("N", PATH.sub("PATH", text)))).split())


def matches(expected, actual):
    """Whether actual is what expected shows, as the docstring says."""
    pieces = [r".*?" if line.strip() == "..." else re.escape(mask(line)).replace(r"\ ", r"\s*")
              for line in expected.splitlines() if line.strip()]
    return re.fullmatch(r"\s*".join(pieces), mask(actual), re.S) is not None


def shown(run):
    return (f"exit status {run.returncode}\n--- output (standard output and standard error) ---\n"
            f"{run.stdout}")


class Scratch:
    """The folder a page's examples run in."""

    def __init__(self, root: Path):
        self.path = root / "page"
        self.path.mkdir()
        (self.path / "build").symlink_to(BUILD)
        shutil.copytree(ROOT / "examples", self.path / "examples")
        home = root / "home"
        (home / ".local" / "bin").mkdir(parents=True)
        self.env = cleared_environment(HOME=str(home),
                                       PATH=f"{home / '.local' / 'bin'}:{os.environ['PATH']}")

    def bash(self, script, timeout=300):
        return subprocess.run(["bash", "-c", script], cwd=self.path, env=self.env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=timeout)


@pytest.mark.parametrize("page", PAGES, ids=[str(page.relative_to(ROOT)) for page in PAGES])
def test_page_examples(tmp_path, page):
    scratch = Scratch(tmp_path)
    for mark, info, body, line in blocks(page):
        where = f"{page.relative_to(ROOT)}:{line}"
        if mark.startswith("file:"):
            target = scratch.path / mark[len("file:"):].strip()
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(body)
        elif mark == "run":
            run = scratch.bash(body)
            if run.returncode != 0:
                pytest.fail(f"{where}: the block failed\n{body}\n{shown(run)}", pytrace=False)
        elif mark:
            pytest.fail(f"{where}: unknown mark {mark!r}", pytrace=False)
        elif info == "console":
            for command, expected in sessions(body):
                run = scratch.bash(command)
                if run.returncode != 0 or not matches(expected, run.stdout):
                    pytest.fail(f"{where}: $ {command}\n--- expected ---\n{expected}\n{shown(run)}",
                                pytrace=False)


def test_examples_are_run_by_a_page():
    commands = [set(re.split(r"[\s/;&|]+", command))
                for page in PAGES for mark, info, body, _ in blocks(page)
                if info == "console" and not mark for command, _ in sessions(body)]
    unshown = [script.name for script in sorted((ROOT / "examples").glob("*.lua"))
               if not any({"examples", script.name} <= words for words in commands)]
    assert not unshown, f"examples that no page runs: {unshown}"


def anchor(heading):
    """The anchor a Markdown renderer gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_links_between_pages_lead_somewhere():
    broken = []
    for page in PAGES:
        for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text()):
            if re.match(r"\w+:", target):
                continue
            path, _, fragment = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            if not linked.exists():
                broken.append(f"{page.relative_to(ROOT)}: {target}")
            elif fragment and linked.suffix == ".md" and fragment not in {
                    anchor(heading) for heading in
                    re.findall(r"^#+ (.*)$", linked.read_text(), re.M)}:
                broken.append(f"{page.relative_to(ROOT)}: {target}")
    assert not broken, "links that lead nowhere:\n" + "\n".join(broken)
