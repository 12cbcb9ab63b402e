"""The progress bar of the command-line tool: one line on a terminal stderr."""

import sys
import time

# Short work shows nothing: the bar appears once the work has taken this long.
DELAY = 1.0
INTERVAL = 0.1
WIDTH = 24


def _size(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return ("%d %s" % (n, unit)) if unit == "B" else ("%.1f %s" % (n, unit))
        n /= 1024.0
    return "%.1f TiB" % n  # not reached


class Progress:
    """Bytes and files done of their totals, and the rate. The bytes have a total
    (and a bar) only when every input's size is known beforehand.

    Made only when stderr is a terminal and the user did not turn it off;
    otherwise the tool uses NoProgress, which does nothing.
    """

    def __init__(self, stream, total_bytes, total_files):
        self.stream = stream
        self.total_bytes = total_bytes
        self.total_files = total_files
        self.bytes = 0
        self.files = 0
        self.start = time.monotonic()
        self.last = 0.0
        self.shown = False

    @classmethod
    def create(cls, enabled, total_bytes, total_files):
        stream = sys.stderr
        if not enabled or stream is None:
            return NoProgress()
        try:
            if not stream.isatty():
                return NoProgress()
        except (AttributeError, ValueError, OSError):
            return NoProgress()
        return cls(stream, total_bytes, total_files)

    def add_bytes(self, n):
        self.bytes += n
        self._tick()

    def file_done(self, unread=0):
        """One more file finished; unread counts its bytes not reported through add_bytes."""
        self.files += 1
        self.bytes += unread
        self._tick()

    def _tick(self):
        now = time.monotonic()
        if now - self.start < DELAY or now - self.last < INTERVAL:
            return
        self.last = now
        self._draw(now)

    def _draw(self, now):
        elapsed = max(now - self.start, 1e-6)
        total = self.total_bytes
        if total:
            total = max(total, self.bytes)
            frac = min(self.bytes / total, 1.0)
            filled = int(frac * WIDTH)
            bar = "[%s%s] %3d%% " % ("#" * filled, "-" * (WIDTH - filled), int(frac * 100))
            amount = "%s/%s" % (_size(self.bytes), _size(total))
        else:
            bar = ""
            amount = _size(self.bytes)
        line = "\r%s%s  %d/%d files  %s/s" % (
            bar,
            amount,
            self.files,
            self.total_files,
            _size(self.bytes / elapsed),
        )
        try:
            self.stream.write(line + "\x1b[K")
            self.stream.flush()
        except (OSError, ValueError):
            return  # a terminal that went away: the work goes on without the bar
        self.shown = True

    def clear(self):
        """Takes the bar off its line, so that other output starts at the margin;
        the next update draws it again."""
        if self.shown:
            try:
                self.stream.write("\r\x1b[K")
                self.stream.flush()
            except (OSError, ValueError):
                pass
            self.shown = False

    def finish(self):
        if self.shown:
            self._draw(time.monotonic())  # the final count, then the line is cleared
            self.clear()


class NoProgress:
    def add_bytes(self, n):
        pass

    def clear(self):
        pass

    def file_done(self, unread=0):
        pass

    def finish(self):
        pass
