"""The farm's progress: one line on standard error as the runs end."""

import sys
import time


class Progress:
    """One line on standard error: runs done, failed, the rate and the time
    left, and the sequential test's ratios when a tracker runs one. On a
    terminal it is redrawn in place; elsewhere a line now and then."""

    def __init__(self, total, stream=sys.stderr, tracker=None):
        self.total, self.stream, self.tracker = total, stream, tracker
        self.terminal = stream.isatty()
        self.every = 0.2 if self.terminal else 30.0
        self.start = self.shown = time.monotonic()
        self.done = self.failed = 0
        self.lost_workers = []

    def lost(self, worker):
        """A worker went away: its runs are made again elsewhere; the line
        names it, shown at once."""
        self.lost_workers.append(worker)
        self.show(time.monotonic())

    def count(self, ok):
        self.done += 1
        self.failed += 0 if ok else 1
        now = time.monotonic()
        if now - self.shown >= self.every:
            self.shown = now
            self.show(now)

    def show(self, now):
        rate = self.done / max(now - self.start, 1e-9)
        left = (self.total - self.done) / rate if rate > 0 else float("inf")
        text = (f"vantor-farm: {self.done}/{self.total} runs, {self.failed} failed, "
                f"{rate:.1f} runs/s, {_duration(left)} left")
        if self.lost_workers:
            text += f"; lost worker{'s' if len(self.lost_workers) > 1 else ''} " + \
                ", ".join(self.lost_workers)
        if self.tracker is not None:
            text += f"; {self.tracker.progress()}"
        self.stream.write(f"\r\033[K{text}" if self.terminal else text + "\n")
        self.stream.flush()

    def close(self):
        if self.terminal:
            self.stream.write("\r\033[K")
            self.stream.flush()


def _duration(seconds):
    if seconds == float("inf"):
        return "?"
    seconds = int(round(seconds))
    return f"{seconds // 60} min {seconds % 60:02d} s" if seconds >= 60 else f"{seconds} s"
