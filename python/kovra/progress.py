"""A progress line on standard error for reads that take a while.

Shown only when standard error is a terminal and only once reading has
taken more than `DELAY` seconds, so quick reads and redirected output see
nothing; rewritten in place at most every `EVERY` seconds and wiped when
reading ends.
"""

from __future__ import annotations

import sys
import time

DELAY = 1.0
EVERY = 0.2


class Progress:
    def __init__(self, total_bytes: int, stream=None, clock=time.monotonic, force: bool = False) -> None:
        self.stream = sys.stderr if stream is None else stream
        try:
            tty = self.stream.isatty()
        except (AttributeError, ValueError, OSError):
            tty = False
        self.enabled = force or tty
        self.total = max(total_bytes, 1)
        self.done = 0
        self.clock = clock
        self.start = clock()
        self.last = None  # when the line was last written; None while hidden
        self.width = 0
        self.text = ""

    def add(self, nbytes: int) -> None:
        self.done += nbytes
        self.show()

    def set(self, nbytes: int) -> None:
        self.done = nbytes
        self.show()

    def show(self) -> None:
        if not self.enabled:
            return
        now = self.clock()
        if now - self.start < DELAY or (self.last is not None and now - self.last < EVERY):
            return
        self.last = now
        done = min(self.done, self.total)
        text = (f"kovra: reading {done / 2**20:.0f} of {self.total / 2**20:.0f} MiB "
                f"({100 * done // self.total}%)")
        if text != self.text:
            self._write("\r" + text.ljust(self.width))
            self.width = max(self.width, len(text))
            self.text = text

    def finish(self) -> None:
        if self.last is not None:
            self._write("\r" + " " * self.width + "\r")
            self.last = None
            self.text = ""

    def _write(self, text: str) -> None:
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError):
            self.enabled = False
