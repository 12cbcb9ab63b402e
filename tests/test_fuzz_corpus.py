"""Replays every input that once crashed or hung the fuzz driver."""

import os
import unittest

import fuzz


class Corpus(unittest.TestCase):
    def test_replay(self):
        names = sorted(os.listdir(fuzz.CORPUS)) if os.path.isdir(fuzz.CORPUS) else []
        names = [n for n in names if n.endswith(".xml")]
        if not names:
            self.skipTest("no corpus inputs yet")
        sylvex, front = fuzz.import_library()
        for name in names:
            with self.subTest(name):
                # Reaching the end without a crash is the check; Python
                # exceptions inside are part of the expected outcomes.
                fuzz.replay_file(os.path.join(fuzz.CORPUS, name), sylvex, front)


if __name__ == "__main__":
    unittest.main()
