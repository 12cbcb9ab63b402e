"""Running the files of one command line: in order in this process, or spread
over worker processes with their output replayed in input order, and the exit
status the results come to."""

import collections
import sys

from xml.sylvex.cli import _file_commands as work
from xml.sylvex.cli._inputs import STDIN, display_name
from xml.sylvex.cli._output import json_line, lines, report

# Exit statuses, as grep has them.
OK, FAILED, TROUBLE = 0, 1, 2
INTERRUPTED = 128 + 2
BROKEN_PIPE = 128 + 13


class Options:
    """What a worker needs to know of the command line; plain values only, so it pickles."""

    def __init__(self, args, several):
        self.several = several
        self.json = getattr(args, "json", False)
        self.quiet = getattr(args, "quiet", False)
        self.verbose = getattr(args, "verbose", False)
        self.path = getattr(args, "path", None)
        self.namespace_map = getattr(args, "namespace_map", None)
        self.text = getattr(args, "text", False)
        self.count = getattr(args, "count", False)
        self.line_number = getattr(args, "line_number", False)
        self.indent = getattr(args, "indent", 2)
        self.indent_depth = getattr(args, "indent_depth", 64)
        self.encoding = getattr(args, "encoding", None)
        self.output = getattr(args, "output", None)
        self.output_dir = getattr(args, "output_dir", None)
        self.in_place = getattr(args, "in_place", False)


class LiveSink:
    """Writes what a file produces at once: stdout through Output, messages to stderr.
    The progress bar is taken off the line before anything else is written."""

    def __init__(self, out, progress, quiet=False):
        self._out = out
        self._progress = progress
        self._quiet = quiet
        self.on_read = progress.add_bytes
        self._blocks = 0

    def out(self, data):
        self._progress.clear()
        self._out.write(data)

    def block(self, data):
        self.out(b"\n" + data if self._blocks else data)
        self._blocks += 1

    def err(self, message):
        if self._quiet:
            return
        self._progress.clear()
        report(message)


class Summary:
    """The exit status of the whole run, from the results of its files."""

    def __init__(self):
        self.trouble = False
        self.malformed = False
        self.matched = 0
        self.measured = [0, 0, 0, 0]  # stats: files, bytes, elements, max depth

    def add(self, result):
        if result.measured is not None:
            total = self.measured
            total[0] += 1
            total[1] += result.measured[0]
            total[2] += result.measured[1]
            total[3] = max(total[3], result.measured[2])
        if result.status == work.TROUBLE:
            self.trouble = True
        elif result.status == work.MALFORMED:
            self.malformed = True
        self.matched += result.matched

    def status(self, command):
        if self.trouble:
            return TROUBLE
        if self.malformed:
            return FAILED
        if command == "find" and not self.matched:
            return FAILED
        return OK


# Running the files, in order.


def run_serial(command, opts, inputs, sink, summary, progress):
    for item in inputs:
        if item.error is not None:
            sink.err(item.error)
            summary.trouble = True
            continue
        result = work.run_file(command, opts, item.path, item.base, sink)
        summary.add(result)
        progress.file_done()


def replay(result, sink):
    for kind, data in result.pieces:
        if kind == 1:
            sink.out(data)
        elif kind == 2:
            sink.err(data)
        else:
            sink.block(data)


def _start_worker(read_counter):
    import signal

    # Workers leave Ctrl-C to the tool, which stops them itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, work.on_terminate)
    work.read_counter = read_counter


def _pool(jobs, read_counter):
    import concurrent.futures
    import multiprocessing

    # Forked workers start at once and need nothing importable by path. A worker
    # flushes the standard streams it inherited when it ends: leave nothing in them.
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (AttributeError, ValueError, OSError):
            pass
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("fork" if "fork" in methods else None)
    return concurrent.futures.ProcessPoolExecutor(
        jobs, mp_context=context, initializer=_start_worker, initargs=(read_counter,)
    )


# A worker that has not cleaned up and ended this long after SIGTERM is killed.
_STOP_GRACE = 5.0


def _stop(pool):
    """Ends the workers now: running files are stopped (each removes the
    temporary file it was writing), pending ones fail with the broken pool
    (cancelling them too would trip the pool's own thread)."""
    processes = list((getattr(pool, "_processes", None) or {}).values())
    for process in processes:
        try:
            process.terminate()
        except (OSError, AttributeError):
            pass
    for process in processes:
        try:
            process.join(_STOP_GRACE)
            if process.is_alive():
                process.kill()
        except (OSError, AttributeError, ValueError, AssertionError):
            pass
    pool.shutdown(wait=True)


def _counter():
    """Bytes read by all workers together, shared with them, for the progress bar."""
    import multiprocessing

    methods = multiprocessing.get_all_start_methods()
    return multiprocessing.get_context("fork" if "fork" in methods else None).Value("q", 0)


def run_parallel(command, opts, inputs, sink, summary, progress, jobs):
    """Files spread over worker processes, their output replayed in input order.
    Standard input is read here, in its turn, since workers cannot share it."""
    read_counter = _counter()
    pool = _pool(jobs, read_counter)
    reported = 0

    def wait(future):
        # Polls, so that the bar moves with the bytes the workers read.
        nonlocal reported
        import concurrent.futures

        while True:
            try:
                return future.result(timeout=0.1)
            except concurrent.futures.TimeoutError:
                pass
            finally:
                now = read_counter.value
                progress.add_bytes(now - reported)
                reported = now

    try:
        pending = collections.deque()
        ahead = iter(inputs)
        window = 4 * jobs

        def fill():
            while len(pending) < window:
                item = next(ahead, None)
                if item is None:
                    return
                if item.error is not None or item.path == STDIN:
                    pending.append((item, None))
                else:
                    task = (command, opts, item.path, item.base)
                    pending.append((item, pool.submit(work.run_in_worker, task)))

        fill()
        while pending:
            item, future = pending.popleft()
            if item.error is not None:
                sink.err(item.error)
                summary.trouble = True
            elif future is None:
                summary.add(work.run_file(command, opts, item.path, item.base, sink))
                progress.file_done()
            else:
                try:
                    result = wait(future)
                except Exception as err:  # a worker that died (killed, out of memory)
                    result = work.Result()
                    result.status = work.TROUBLE
                    result.pieces.append(
                        (
                            2,
                            "%s: worker failed: %s"
                            % (display_name(item.path), err or type(err).__name__),
                        )
                    )
                replay(result, sink)
                summary.add(result)
                progress.file_done()
            fill()
    except BaseException:
        _stop(pool)
        raise
    pool.shutdown(wait=True)


def write_stats_total(opts, measured, sink):
    """The sum over the files measured whole: a last line, or a record with no file."""
    files, nbytes, elements, depth = measured
    if opts.json:
        sink.out(
            json_line(
                {
                    "file": None,
                    "files": files,
                    "bytes": nbytes,
                    "elements": elements,
                    "max_depth": depth,
                }
            )
        )
    else:
        sink.block(
            lines(
                "total: %d files, %d bytes, %d elements, max depth %d"
                % (files, nbytes, elements, depth)
            )
        )
