"""Headless Chromium (Debian's /usr/bin/chromium) driven through the
DevTools protocol on a pipe: open a page, collect what its console
reported, evaluate expressions in it and take screenshots. Plain Python,
no WebSocket needed.

    /usr/bin/python3 tests/browser.py PAGE.html SHOT.png [WIDTH HEIGHT]

takes a screenshot of a page, as the tests do (docs/report.png comes from it).
"""

import base64
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CHROMIUM = "/usr/bin/chromium"
# Seconds to wait for an answer: only a browser that hangs takes this long,
# however loaded the machine.
PATIENCE = 120


def _as_3_and_4(reading, writing):
    """In the browser's process, before it starts: the pipe's ends as its
    file descriptors 3 and 4, whatever numbers they had."""
    reading, writing = (fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (reading, writing))
    os.dup2(reading, 3)
    os.dup2(writing, 4)


class Browser:
    def __init__(self, width=1280, height=1400):
        self.profile = tempfile.mkdtemp(prefix="vantor-chromium-")
        to_browser, self._write = os.pipe()
        self._read, from_browser = os.pipe()
        # the protocol's pipe is the browser's file descriptors 3 and 4
        self.process = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             "--no-first-run", "--no-default-browser-check", "--disable-extensions",
             "--mute-audio", f"--user-data-dir={self.profile}", "--remote-debugging-pipe",
             f"--window-size={width},{height}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            # the browser is no part of what a sanitizer build's run checks
            env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
            pass_fds=(3, 4), preexec_fn=lambda: _as_3_and_4(to_browser, from_browser),
            # a group of its own, so that closing it ends its helper processes too
            start_new_session=True)
        os.close(to_browser)
        os.close(from_browser)
        self._buffer = b""
        self._next = 0
        self.events = []
        self.width, self.height = width, height
        try:
            target = self.call("Target.createTarget", url="about:blank")["targetId"]
            self.session = self.call("Target.attachToTarget", targetId=target,
                                     flatten=True)["sessionId"]
            for domain in ("Page", "Runtime", "Log"):
                self.call(f"{domain}.enable", session=True)
            self.call("Emulation.setDeviceMetricsOverride", session=True, width=width,
                      height=height, deviceScaleFactor=1, mobile=False)
        except BaseException:
            self.close()  # a browser that never answered must not outlive the test
            raise

    def _send(self, message):
        os.write(self._write, json.dumps(message).encode() + b"\0")

    def _receive(self, timeout, awaited):
        deadline = time.monotonic() + timeout
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._read], [], [], left)[0]:
                raise TimeoutError(f"no {awaited} from chromium in {timeout} s")
            chunk = os.read(self._read, 1 << 20)
            if not chunk:
                raise EOFError("chromium closed its pipe")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, session=False, timeout=PATIENCE, **params):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params}
        if session:
            message["sessionId"] = self.session
        self._send(message)
        while True:
            answer = self._receive(timeout, f"answer to {method}")
            if answer.get("id") == self._next:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer.get("result", {})
            self.events.append(answer)

    def wait_for(self, method, timeout=PATIENCE):
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event.get("method") == method:
                    return event
            self.events.append(self._receive(deadline - time.monotonic(), f"{method} event"))

    def open(self, path):
        """Loads the page and waits for its load event."""
        self.events = []
        self.call("Page.navigate", session=True, url=Path(path).resolve().as_uri())
        self.wait_for("Page.loadEventFired")
        self.evaluate("new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)))")

    def console_errors(self):
        """What the page reported as errors: uncaught exceptions, console
        errors and warnings, and the browser's own log entries of them."""
        found = []
        for event in self.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.exceptionThrown":
                found.append(params["exceptionDetails"].get("exception", {}).get("description")
                             or params["exceptionDetails"]["text"])
            elif method == "Runtime.consoleAPICalled" and params["type"] in ("error", "warning", "assert"):
                found.append(" ".join(str(a.get("value", a.get("description"))) for a in params["args"]))
            elif method == "Log.entryAdded" and params["entry"]["level"] in ("error", "warning"):
                found.append(params["entry"]["text"])
        return found

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", session=True, expression=expression,
                           returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError(result["exceptionDetails"])
        return result["result"].get("value")

    def screenshot(self, full_page=True):
        """A PNG of the whole page (or of the window)."""
        params = {"format": "png"}
        if full_page:
            size = self.evaluate("[document.documentElement.scrollWidth, document.documentElement.scrollHeight]")
            params["clip"] = {"x": 0, "y": 0, "width": size[0], "height": size[1], "scale": 1}
            params["captureBeyondViewport"] = True
        return base64.b64decode(self.call("Page.captureScreenshot", session=True, **params)["data"])

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except (OSError, EOFError, TimeoutError, RuntimeError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(self.process.pid, signal.SIGKILL)  # what it left running
        except ProcessLookupError:
            pass
        self.process.wait()
        os.close(self._read)
        os.close(self._write)
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    page, shot = sys.argv[1], sys.argv[2]
    size = [int(v) for v in sys.argv[3:5]] or [1280, 1400]
    with Browser(*size) as browser:
        browser.open(page)
        errors = browser.console_errors()
        if errors:
            sys.exit(f"{page}: {errors}")
        Path(shot).write_bytes(browser.screenshot())
