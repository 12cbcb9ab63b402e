"""The decoder of parsed text: every width of character, at every length and
offset around the words it reads, gives the str the general decoder gives."""

import random
import sys
import unittest

import pyexpat
from support import parse


class MatchesPyexpat(unittest.TestCase):
    def test_text_of_every_width_matches_pyexpat(self):
        # Text and attribute values beyond ASCII, narrowest and widest, around
        # the word sizes the decoder reads, as text, tail and value: the same
        # strs as pyexpat makes, each of the narrowest kind.
        pieces = [
            "a",
            "\u00e9",
            "\u00ff",
            "\u0080",
            "\u0100",
            "\u6771",
            "\u20ac",
            "\ufffd",
            "\U0001f600",
            "\U0010ffff",
            "&#xe9;",
            "&#x20ac;",
            "&#x1F600;",
            "&amp;",
        ]
        texts = ["\u00e9", "a\u00e9", "\u6771\u4eac", "\U0001f600"]
        for size in (7, 8, 9, 15, 16, 17, 31, 33):
            for piece in pieces:
                for at in (0, size // 2, size - 1):
                    chars = ["a"] * size
                    chars[at] = piece
                    texts.append("".join(chars))
        texts.append("".join(pieces) * 3)
        for text in texts:
            doc = ("<r v='%s'>%s<c/>%s</r>" % (text, text, text)).encode("utf-8")
            got = parse(doc)
            want = []
            p = pyexpat.ParserCreate()
            p.StartElementHandler = lambda name, attrs: want.append(attrs.get("v"))
            p.CharacterDataHandler = want.append
            p.buffer_text = True
            p.Parse(doc, True)
            with self.subTest(text=text):
                values = [got.get("v"), got.text, got[0].tail]
                self.assertEqual(values, [want[0], want[1], want[3]])
                for value in values:
                    fresh = value.encode("utf-8").decode("utf-8")
                    self.assertEqual(sys.getsizeof(value), sys.getsizeof(fresh))


class WideTextTest(unittest.TestCase):
    """Text beyond ASCII is decoded by runs of one width, by words where it
    can: every mix of widths, at every length and offset around those
    words, comes back as the str it was, of the narrowest kind (a str of a
    wider kind would compare unequal)."""

    # One character of each encoded width and str kind, and the escapes
    # that break a run of text into pieces.
    UNITS = [
        "a",
        " ",
        "\u00e9",
        "\u00ff",
        "\u0436",
        "\u07ff",
        "\u0800",
        "\u4e2d",
        "\ud7ff",
        "\ue000",
        "\uffee",
        "\U0001f600",
        "&amp;",
    ]

    def check(self, text):
        doc = ("<r a='%s'>%s<c/>%s</r>" % (text, text, text)).encode()
        root = parse(doc)
        want = text.replace("&amp;", "&")
        self.assertEqual((root.get("a"), root.text, root[0].tail), (want, want, want))

    def test_runs_of_each_width_at_every_length(self):
        for unit in self.UNITS[:-1]:
            for other in self.UNITS:
                for n in range(0, 19):
                    for lead in range(0, 4):
                        with self.subTest(unit=unit, other=other, n=n, lead=lead):
                            self.check(other * lead + unit * n + other)

    def test_random_mixtures(self):
        rnd = random.Random(5)
        for _ in range(3000):
            text = "".join(
                rnd.choice(self.UNITS) * rnd.choice((1, 1, 2, 3, 5, 9))
                for _ in range(rnd.randrange(1, 12))
            )
            with self.subTest(text=text):
                self.check(text)
        # Past the 4,080 bytes after which the first pass empties its counts.
        for unit in self.UNITS[2:-1]:
            with self.subTest(unit=unit):
                self.check(unit * 3000 + "a")


if __name__ == "__main__":
    unittest.main()
