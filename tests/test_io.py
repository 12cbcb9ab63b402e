"""Reading and writing in pieces (xml.sylvex._io)."""

import io
import os
import threading
import unittest

from xml.sylvex import _io


class TrickleStream(io.RawIOBase):
    """Takes at most three bytes per write, as a raw stream may."""

    def __init__(self):
        self.data = bytearray()
        self.calls = 0

    def writable(self):
        return True

    def write(self, b):
        self.calls += 1
        piece = bytes(b[:3])
        self.data += piece
        return len(piece)


class WriteAllTest(unittest.TestCase):
    def test_partial_writes_are_finished(self):
        stream = TrickleStream()
        data = bytes(range(256)) * 3
        _io.write_all(stream.write, data)
        self.assertEqual(bytes(stream.data), data)
        self.assertEqual(stream.calls, 256)

    def test_a_stream_that_takes_nothing_is_an_error(self):
        with self.assertRaises(OSError):
            _io.write_all(lambda b: 0, b"abc")

    def test_a_non_blocking_stream(self):
        # A full pipe takes nothing (None): with its fileno, the write waits for room;
        # without, nothing can tell when there is room, and that is an error.
        data = bytes(range(256)) * 4096  # far more than a pipe holds
        for fileno in (True, False):
            with self.subTest(fileno=fileno):
                r, w = os.pipe()
                os.set_blocking(w, False)
                got = bytearray()
                reader = threading.Thread(target=drain, args=(r, got))
                with io.FileIO(w, "wb") as out:
                    if fileno:
                        reader.start()
                        _io.write_all(out.write, data, out.fileno())
                    else:
                        with self.assertRaises(BlockingIOError):
                            _io.write_all(out.write, data)
                        reader.start()
                reader.join()
                os.close(r)
                self.assertEqual(bytes(got), data if fileno else data[: len(got)])


def drain(fd, into):
    while True:
        piece = os.read(fd, 65536)
        if not piece:
            return
        into += piece


if __name__ == "__main__":
    unittest.main()
