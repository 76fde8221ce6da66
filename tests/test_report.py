"""vantor-run --report: one self-contained page that shows the run, looked
at in headless Chromium: it renders with no console error, its charts are
drawn where the run's figures put them, what the program wrote stays text,
and a long run's page keeps its size."""

import io
import json
import re
import shutil
import subprocess

import pytest
from PIL import Image

from browser import Browser
from conftest import BUILD, PATIENCE, ROOT, cleared_environment

RUNNER = BUILD / "bin" / "vantor-run"
LUA_INIT = "function hostAdd(a, b) return a + b end"
CALL_BLUE, OVERRUN_RED = (59, 111, 216), (214, 69, 69)

# Where everything the page draws is, read from the page itself.
GEOMETRY = """(() => {
  const box = e => { const r = e.getBoundingClientRect();
                     return {x: r.x, y: r.y, width: r.width, height: r.height}; };
  const all = selector => [...document.querySelectorAll(selector)];
  return {
    timeline: box(document.querySelector("#timeline svg")),
    calls: all("#timeline rect.call").map(r => ({over: r.classList.contains("over"), ...box(r)})),
    budget: all("#timeline line.budget").map(box),
    errorMarks: all("#timeline .error-mark").map(box),
    distribution: box(document.querySelector("#distribution svg")),
    bars: all("#distribution rect.bar").map(r => ({title: r.textContent, ...box(r)})),
    percentiles: Object.fromEntries(all("#distribution line.percentile").map(
      l => [l.classList[1], box(l).x])),
    tiles: Object.fromEntries(all(".tile").map(
      t => [t.querySelector(".label").textContent, t.querySelector(".value").textContent])),
    errors: all("table.errors tr").slice(1).map(r => [...r.cells].map(c => c.textContent)),
    scripts: document.scripts.length,
    images: document.images.length,
  };
})()"""


def run(work, *args):
    result = subprocess.run([str(RUNNER), *args], cwd=work.path, timeout=PATIENCE, capture_output=True,
                            env=cleared_environment(LUA_INIT=LUA_INIT))
    assert result.returncode == 0, result.stderr[-2000:]
    return result


def page_data(path):
    text = path.read_text()
    return json.loads(re.search(r'<script type="application/json" id="run-data">(.*?)</script>',
                                text, re.S).group(1))


def shown(path):
    """(geometry, screenshot) of the page, which must report no error."""
    with Browser(1280, 1400) as browser:
        browser.open(path)
        assert browser.console_errors() == []
        return browser.evaluate(GEOMETRY), Image.open(io.BytesIO(browser.screenshot())).convert("RGB")


def pixels_near(image, box, colour, within=40):
    """How many pixels in box (the page's own coordinates) are close to colour."""
    region = image.crop((int(box["x"]), int(box["y"]), int(box["x"] + box["width"]),
                         int(box["y"] + box["height"])))
    return sum(1 for pixel in region.getdata()
               if all(abs(a - b) <= within for a, b in zip(pixel, colour)))


def test_the_page_shows_every_call_the_budget_and_the_distribution(work):
    work.add("traced")
    run(work, "--ticks", "12", "--hz", "20", "--report", "report.html", "--json", "summary.json")
    summary = json.loads((work.path / "summary.json").read_text())
    page, shot = shown(work.path / "report.html")

    # every call a bar, left to right, the overruns marked and above the budget line
    calls = page["calls"]
    assert len(calls) == 12
    assert [c["x"] for c in calls] == sorted(c["x"] for c in calls)
    assert [i + 1 for i, c in enumerate(calls) if c["over"]] == [4, 8, 12]
    (budget,) = page["budget"]
    chart = page["timeline"]
    assert chart["width"] > 1000 and chart["y"] < budget["y"] < chart["y"] + chart["height"]
    bottom = max(c["y"] + c["height"] for c in calls)
    for call in calls:
        assert chart["x"] < call["x"] and call["x"] + call["width"] < chart["x"] + chart["width"]
        assert call["height"] > 0 and call["y"] + call["height"] == pytest.approx(bottom, abs=1)
        assert (call["y"] < budget["y"]) == call["over"]
    assert len(page["errorMarks"]) == 4  # calls 3, 6, 9 and 12
    # the distribution: all twelve calls in its bars, the percentiles in order
    counted = sum(int(bar["title"].split()[0]) for bar in page["bars"])
    assert counted == 12
    assert all(bar["height"] > 0 for bar in page["bars"])
    lines = page["percentiles"]
    assert page["distribution"]["x"] < lines["p50"] < lines["p95"] <= lines["p99"]
    # the figures of the summary, and the errors with the calls they came from
    assert page["tiles"]["calls"] == "12"
    assert page["tiles"]["p99"] == "%.3f ms" % summary["p99_ms"]
    assert page["tiles"]["overruns"] == "3 of 50.000 ms"
    assert page["errors"] == [["1", f"ValueError: call {n} went wrong", "Core.py:29 in Main", f"#{n}"]
                              for n in (3, 6, 9, 12)]
    # and the screenshot shows them drawn: the calls blue, the overruns red
    assert shot.size[0] == 1280
    assert pixels_near(shot, chart, CALL_BLUE) > 2000
    assert pixels_near(shot, chart, OVERRUN_RED) > 2000
    assert pixels_near(shot, page["distribution"], CALL_BLUE) > 300


HOSTILE = '</script><script>window.hacked = 1</script><img src=x onerror="window.hacked = 2">&amp; <b>'


def test_what_the_program_wrote_stays_text(work):
    work.write("AI/Core.py", f"def Load(): pass\ndef Main():\n    raise RuntimeError({HOSTILE!r} + '\\x00\\udcff')\n")
    name = "run<img src=x onerror=alert(1)>.html"
    run(work, "--ticks", "3", "--report", name)
    with Browser() as browser:
        browser.open(work.path / name)
        assert browser.console_errors() == []
        assert browser.evaluate("typeof window.hacked") == "undefined"
        assert browser.evaluate("document.scripts.length") == 2  # the data and the page's own
        assert browser.evaluate("document.images.length") == 0
        assert browser.evaluate("document.querySelector('td.headline').textContent") == \
            "RuntimeError: " + HOSTILE + "\ufffd\\udcff"
        assert browser.evaluate("document.querySelector('header .command').textContent") == \
            f"vantor-run --ticks 3 --report {name}"
        assert browser.evaluate("document.querySelectorAll('#timeline rect.call').length") == 3


def test_the_host_scripts_result_is_on_the_page_as_text(work):
    work.write("AI/Core.py", "def Load(): pass\ndef Main(): pass\n")
    work.write("host.lua", f'require("lib.Vantor").userMain()\n'
                           f'return {{score = 250, [{json.dumps(HOSTILE)}] = 0.5}}\n')
    run(work, "--report", "run.html", "--script", "host.lua")
    with Browser() as browser:
        browser.open(work.path / "run.html")
        assert browser.console_errors() == []
        assert browser.evaluate("typeof window.hacked") == "undefined"
        assert browser.evaluate("document.images.length") == 0
        assert browser.evaluate("[...document.querySelectorAll('#result tr')].slice(1).map("
                                "r => [...r.cells].map(c => c.textContent))") == [
            [HOSTILE, "0.5"], ["score", "250"]]


def test_a_long_run_keeps_the_page_small_and_says_how(work):
    work.write("AI/Core.py", "def Load(): pass\ndef Main(): pass\n")
    run(work, "--ticks", "120000", "--report", "report.html")
    path = work.path / "report.html"
    assert path.stat().st_size < 1_500_000
    data = page_data(path)
    assert data["calls"] == 120000 and data["kept"] == len(data["durations_us"]) == 50000
    spans = data["spans"]
    assert len(spans) <= 1000
    assert spans[0][0] == 50001 and sum(s[1] for s in spans) == 70000
    for span, following in zip(spans, spans[1:]):
        assert span[0] + span[1] == following[0]
        assert span[2] <= span[3] <= span[4]  # least, mean, longest
    with Browser() as browser:
        browser.open(path)
        assert browser.console_errors() == []
        note = browser.evaluate("document.getElementById('timeline-note').textContent")
        assert note.startswith("Calls 1 to 50000 are drawn one by one; later ones as intervals of ")
        drawn = browser.evaluate("(() => { const r = document.querySelector('#timeline path.calls')"
                                 ".getBoundingClientRect(); return [r.width, r.height]; })()")
        chart = browser.evaluate("document.querySelector('#timeline svg').getBoundingClientRect().width")
        assert drawn[0] > chart * 0.8 and drawn[1] > 0


def test_the_example_package_run(work, tmp_path):
    """The run that docs/report.png shows."""
    shutil.copytree(ROOT / "examples" / "AI", work.path / "AI")
    run(work, "--ticks", "120", "--hz", "60", "--report", "report.html")
    page, shot = shown(work.path / "report.html")
    assert len(page["calls"]) == 120
    assert page["tiles"]["calls"] == "120"
    assert pixels_near(shot, page["timeline"], CALL_BLUE) > 2000
    assert pixels_near(shot, page["distribution"], CALL_BLUE) > 300


def test_timeouts_are_marked_in_the_page_and_the_trace(work):
    work.write("AI/Core.py", "calls = 0\ndef Load(): pass\ndef Main():\n    global calls\n"
                             "    calls += 1\n    while calls == 2:\n        pass\n")
    # a limit that a loaded machine's plain calls stay well inside
    run(work, "--ticks", "4", "--timeout", "500", "--report", "report.html", "--trace", "trace.json")
    trace = json.loads((work.path / "trace.json").read_text())
    flagged = [e["args"]["call"] for e in trace["traceEvents"]
               if e["name"] == "userMain" and e["args"].get("timeout")]
    assert flagged == [2]
    assert page_data(work.path / "report.html")["timed_out"] == [2]
    page, _ = shown(work.path / "report.html")
    assert page["tiles"]["timeouts"] == "1 of 500.000 ms"
    assert page["errors"] == [["1", "CallTimeout: ran longer than --timeout 500 ms", "Core.py:6 in Main", "#2"]]
    with Browser() as browser:
        browser.open(work.path / "report.html")
        marks = browser.evaluate("[...document.querySelectorAll('#timeline .timeout-mark')].length")
        limit = browser.evaluate("document.querySelectorAll('#timeline line.limit').length")
    assert (marks, limit) == (1, 1)


def test_reloads_are_marked_in_the_page_and_the_trace(work):
    # Main breaks its helper, then mends it; --watch reloads between two calls
    work.write("AI/helper.py", "VERSION = 1\n")
    # (each file written whole, then put in place, so that the runner never
    # sees it half written)
    work.write("AI/Core.py", "import helper, os\ncalls = 0\ndef Load(): pass\n"
                             "def change(text):\n    open('AI/helper.part', 'w').write(text)\n"
                             "    os.replace('AI/helper.part', 'AI/helper.py')\n"
                             "def Main():\n"
                             "    global calls\n    calls += 1\n    if helper.VERSION == 1 and calls == 5:\n"
                             "        change('VERSION = (\\n')\n"
                             "    if helper.VERSION == 1 and calls == 40:\n"
                             "        change('VERSION = 2\\n')\n")
    result = run(work, "--watch", "--ticks", "100", "--hz", "50", "--report", "report.html",
                 "--trace", "trace.json")
    said = [line for line in result.stderr.decode().splitlines()
            if line.startswith("vantor-run: ") and "reload" in line]
    assert len(said) == 2 and "the reload failed" in said[0] and "reloaded helper" in said[1], said
    trace = json.loads((work.path / "trace.json").read_text())
    events = trace["traceEvents"]
    reloads = [e for e in events if e["name"] == "reload"]
    assert [(e["ph"], e["args"]["ok"], e["args"]["line"]) for e in reloads] == [
        ("i", False, said[0]), ("i", True, said[1])]
    calls = {e["args"]["call"]: e for e in events if e["name"] == "userMain"}
    for reload in reloads:  # between two calls, never inside one
        assert not any(c["ts"] < reload["ts"] < c["ts"] + c["dur"] for c in calls.values())
    with Browser() as browser:
        browser.open(work.path / "report.html")
        assert browser.console_errors() == []
        rows = browser.evaluate("[...document.querySelectorAll('#reloads tr')].slice(1)"
                                ".map(row => [...row.cells].map(cell => cell.textContent))")
    assert [line for _, line in rows] == said
    after = [int(call.lstrip("#")) for call, _ in rows]
    assert 5 <= after[0] < 40 <= after[1] < 100
    for call, reload in zip(after, reloads):
        assert calls[call]["ts"] + calls[call]["dur"] <= reload["ts"] <= calls[call + 1]["ts"]
