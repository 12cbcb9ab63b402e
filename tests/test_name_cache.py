"""The parser's name cache and shared short strings: a hit must be the same
name or string, byte for byte."""

import unittest

from support import parse


class NameCache(unittest.TestCase):
    def test_names_and_strings_differing_in_one_place(self):
        # The parser's tables first compare a name's or a short string's length
        # and its first and last bytes; every other byte must still count, in
        # the words compared inline and past them, beyond 64 bytes.
        for size in range(1, 81):
            base = "a" * size
            words = [base] + [base[:i] + c + base[i + 1 :] for i in range(size) for c in "b\u00e9"]
            doc = "<r>%s</r>" % "".join('<%s v="%s">%s</%s>' % (w, w, w, w) for w in words + [base])
            with self.subTest(size=size):
                root = parse(doc.encode("utf-8"))
                self.assertEqual(
                    [(c.tag, c.get("v"), c.text) for c in root], [(w, w, w) for w in words + [base]]
                )
                self.assertIs(root[0].tag, root[len(words)].tag)


if __name__ == "__main__":
    unittest.main()
