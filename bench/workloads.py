"""Deterministic benchmark documents, generated once and cached under bench/out/.

Every document is a pure function of its kind and size: the same bytes on
every machine, so figures from different runs measure the same work.
"""

import os
import random

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out")

# Bump when a generator changes, so stale cached files are not reused.
VERSION = 1

META_NS = "urn:sylvex:bench:meta"
GEO_NS = "urn:sylvex:bench:geo"

WORDS = (
    "alpha",
    "bravo",
    "charlie",
    "delta",
    "echo",
    "foxtrot",
    "golf",
    "hotel",
    "india",
    "juliet",
    "kilo",
    "lima",
    "mike",
    "november",
    "oscar",
    "papa",
    "quebec",
    "romeo",
    "sierra",
    "tango",
    "uniform",
    "victor",
    "whiskey",
    "xray",
    "yankee",
    "zulu",
    "caf\u00e9",
    "Z\u00fcrich",
    "\u6771\u4eac",
    "na\u00efve",
)
ROLES = ("author", "editor", "reviewer", "translator")
STATUS = ("active", "archived", "draft", "deleted")
LANGS = ("en", "fr", "de", "ja")


def _words(rnd, n):
    return " ".join(rnd.choice(WORDS) for _ in range(n))


def _record(i, rnd):
    """One record: nested elements, plain and namespaced names, attributes,
    text and tails, predefined and character references, now and then CDATA."""
    w = lambda n=1: _words(rnd, n)  # noqa: E731
    parts = [
        '  <record id="r%07d" status="%s" m:rev="%d">\n'
        % (i, rnd.choice(STATUS), rnd.randrange(1, 50)),
        "    <title>%s &amp; %s</title>\n" % (w(3).title(), w(2)),
        '    <m:author role="%s" label="O&apos;%s &amp; Co">%s %s</m:author>\n'
        % (rnd.choice(ROLES), w(), w().title(), w().title()),
        "    <created>2021-%02d-%02dT%02d:%02d:00Z</created>\n"
        % (rnd.randrange(1, 13), rnd.randrange(1, 29), rnd.randrange(24), rnd.randrange(60)),
    ]
    n_items = rnd.randrange(1, 5)
    parts.append('    <items count="%d">\n' % n_items)
    for _ in range(n_items):
        parts.append(
            '      <item sku="%s-%04d" qty="%d" price="%d.%02d" note="&lt;%s&gt;">%s</item>\n'
            % (
                w()[:2].upper(),
                rnd.randrange(10000),
                rnd.randrange(1, 100),
                rnd.randrange(1000),
                rnd.randrange(100),
                w(),
                w(4),
            )
        )
    parts.append("    </items>\n")
    parts.append(
        '    <note lang="%s">%s &lt;%s&gt; <b>%s</b> %s <i>%s</i> '
        "&#233;t&#xE9; &quot;%s&quot; &#x20AC;%d</note>\n"
        % (rnd.choice(LANGS), w(5), w(), w(2), w(3), w(), w(), rnd.randrange(1000))
    )
    parts.append(
        '    <geo xmlns="%s"><lat>%.5f</lat><lon>%.5f</lon></geo>\n'
        % (GEO_NS, rnd.uniform(-90, 90), rnd.uniform(-180, 180))
    )
    parts.append("    <tags><tag>%s</tag><tag>%s</tag></tags>\n" % (w(), w()))
    if i % 10 == 0:
        parts.append('    <code><![CDATA[if (a < b && c > d) { return "%s"; }]]></code>\n' % w())
    parts.append("  </record>\n")
    return "".join(parts)


def records_bytes(size):
    """A document of records of at least `size` bytes, UTF-8."""
    rnd = random.Random(7)
    head = (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<catalog xmlns:m="%s" generator="sylvex-bench" version="%d">\n' % (META_NS, VERSION)
    )
    return _filled(head, "</catalog>\n", size, lambda i: _record(i, rnd))


def _filled(head, tail, size, piece):
    """head, then piece(0), piece(1), ... until the document with tail is at
    least `size` bytes, then tail: UTF-8."""
    chunks = [head.encode()]
    total = len(chunks[0]) + len(tail.encode())
    i = 0
    while total < size:
        chunks.append(piece(i).encode())
        total += len(chunks[-1])
        i += 1
    chunks.append(tail.encode())
    return b"".join(chunks)


def leaves_bytes(count):
    """`count` leaf elements without attributes, each with a short text, no tails."""
    body = "".join("<e>%d</e>" % i for i in range(count))
    return ("<leaves>" + body + "</leaves>").encode()


def deep_bytes(depth):
    """`depth` nested elements with a text at the bottom."""
    return ("<d>" * depth + "bottom" + "</d>" * depth).encode()


def wide_bytes(count):
    """One element with `count` empty children."""
    return ("<w>" + "<c/>" * count + "</w>").encode()


def entity_bytes(size):
    """One element of at least `size` bytes whose text is broken up by
    predefined and character references every few characters."""
    piece = b"fish &amp; chips &lt;b&gt; caf&#233; &#x20AC;5 &quot;ok&quot; "
    count = max(1, size // len(piece))
    return b"<doc>" + piece * count + b"</doc>"


# Text beyond ASCII: entries of sentences in one script each. CJK text has
# no spaces (3 bytes a character); Cyrillic words take 2 bytes a letter;
# Latin text has an accented letter in about one word of three.
CJK = "".join(chr(c) for c in range(0x4E00, 0x4E00 + 2000)) + "\u3001\u3002"
CYRILLIC = "".join(chr(c) for c in range(0x0430, 0x0450))
LATIN = "abcdefghijklmnopqrstuvwxyz" * 4 + "\u00e9\u00e8\u00e0\u00fc\u00f6\u00e7\u00f1\u00e2"


def _sentence(rnd, script, words):
    if script == "cjk":
        return "".join(rnd.choice(CJK) for _ in range(words * 2))
    letters = CYRILLIC if script == "cyrillic" else LATIN
    return " ".join(
        "".join(rnd.choice(letters) for _ in range(rnd.randrange(2, 9))) for _ in range(words)
    )


def text_bytes(script, size):
    """Entries of at least `size` bytes whose titles, bodies and one
    attribute are in `script`. The bodies are long (up to a few thousand
    characters), as in the dictionaries and locale data that hold such
    text, so that decoding and encoding it is most of the work."""
    rnd = random.Random(11)

    def entry(i):
        return (
            '  <entry n="%d" label="%s">\n    <title>%s</title>\n    <body>%s</body>\n'
            "  </entry>\n"
            % (
                i,
                _sentence(rnd, script, 2),
                _sentence(rnd, script, 5),
                _sentence(rnd, script, rnd.randrange(20, 2000)),
            )
        )

    return _filled("<texts>\n", "</texts>\n", size, entry)


def catalog_bytes(size):
    """A catalog in a default namespace with prefixed attributes: items with
    an id, a prefixed kind and a price, each holding a name, tags and a
    description."""
    rnd = random.Random(13)
    head = '<catalog xmlns="urn:example:catalog" xmlns:x="urn:example:extra">\n'

    def item(i):
        return (
            '  <item id="i%07d" x:kind="%s" price="%d.%02d">\n    <name>%s</name>\n'
            "    <tags><tag>%s</tag><tag>%s</tag></tags>\n    <desc>%s</desc>\n  </item>\n"
            % (
                i,
                rnd.choice(ROLES),
                rnd.randrange(1000),
                rnd.randrange(100),
                _words(rnd, 3),
                rnd.choice(WORDS),
                rnd.choice(WORDS),
                _words(rnd, 12),
            )
        )

    return _filled(head, "</catalog>\n", size, item)


GENERATORS = {
    "records": records_bytes,
    "leaves": leaves_bytes,
    "deep": deep_bytes,
    "wide": wide_bytes,
    "entity": entity_bytes,
    "catalog": catalog_bytes,
    "text-cjk": lambda n: text_bytes("cjk", n),
    "text-cyrillic": lambda n: text_bytes("cyrillic", n),
    "text-latin": lambda n: text_bytes("latin", n),
}


def path_for(kind, n):
    """The cached file of document `kind` at size `n`, generated if missing."""
    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(OUT, "%s-v%d-%d.xml" % (kind, VERSION, n))
    if not os.path.exists(path):
        data = GENERATORS[kind](n)
        tmp = "%s.%d.tmp" % (path, os.getpid())
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)  # a concurrent run never sees half a file
    return path
