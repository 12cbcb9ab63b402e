"""Canonical XML 2.0: the canonical form of small documents, the options,
streaming through a parser target, and the errors."""

import io
import itertools
import os
import sys
import tempfile
import tracemalloc
import unittest

from xml.sylvex.Sylvex import C14NWriterTarget, ParseError, XMLParser, canonicalize

# The Recommendation's sample documents (whitespace, tags, characters).
PIS_AND_COMMENTS = """<?xml version="1.0"?>

<?xml-stylesheet   href="doc.xsl"
   type="text/xsl"   ?>

<!DOCTYPE doc SYSTEM "doc.dtd">

<doc>Hello, world!<!-- Comment 1 --></doc>

<?pi-without-data     ?>

<!-- Comment 2 -->

<!-- Comment 3 -->
"""

WHITESPACE = """<doc>
   <clean>   </clean>
   <dirty>   A   B   </dirty>
   <mixed>
      A
      <clean>   </clean>
      B
      <dirty>   A   B   </dirty>
      C
   </mixed>
</doc>"""

TAGS = """<!DOCTYPE doc [<!ATTLIST e9 attr CDATA "default">]>
<doc>
   <e1   />
   <e2   ></e2>
   <e3   name = "elem3"   id="elem3"   />
   <e4   name="elem4"   id="elem4"   ></e4>
   <e5 a:attr="out" b:attr="sorted" attr2="all" attr="I'm"
      xmlns:b="http://www.ietf.org"
      xmlns:a="http://www.w3.org"
      xmlns="http://example.org"/>
   <e6 xmlns="" xmlns:a="http://www.w3.org">
      <e7 xmlns="http://www.ietf.org">
         <e8 xmlns="" xmlns:a="http://www.w3.org">
            <e9 xmlns="" xmlns:a="http://www.ietf.org"/>
         </e8>
      </e7>
   </e6>
</doc>"""

CHARACTERS = """<!DOCTYPE doc [
<!ATTLIST normId id ID #IMPLIED>
<!ATTLIST normNames attr NMTOKENS #IMPLIED>
]>
<doc>
   <text>First line&#x0d;&#10;Second line</text>
   <value>&#x32;</value>
   <compute><![CDATA[value>"0" && value<"10" ?"valid":"error"]]></compute>
   <compute expr='value>"0" &amp;&amp; value&lt;"10" ?"valid":"error"'>valid</compute>
   <norm attr=' &apos;   &#x20;&#13;&#xa;&#9;   &apos; '/>
   <normNames attr='   A   &#x20;&#13;&#xa;&#9;   B   '/>
   <normId id=' &apos;   &#x20;&#13;&#xa;&#9;   &apos; '/>
</doc>"""

XSI = 'xmlns:xs="urn:xs" xmlns:xsi="urn:xsi" xmlns:unused="urn:unused"'
XSI_TYPE = {"{urn:xsi}type"}

# (input, options, canonical form)
CASES = [
    # Nodes outside the root: one per line, whitespace dropped, comments on request.
    (
        PIS_AND_COMMENTS,
        {},
        '<?xml-stylesheet href="doc.xsl"\n   type="text/xsl"   ?>\n'
        "<doc>Hello, world!</doc>\n<?pi-without-data?>",
    ),
    (
        PIS_AND_COMMENTS,
        {"with_comments": True},
        '<?xml-stylesheet href="doc.xsl"\n   type="text/xsl"   ?>\n'
        "<doc>Hello, world!<!-- Comment 1 --></doc>\n<?pi-without-data?>\n"
        "<!-- Comment 2 -->\n<!-- Comment 3 -->",
    ),
    (WHITESPACE, {}, WHITESPACE),
    (
        WHITESPACE,
        {"strip_text": True},
        "<doc><clean></clean><dirty>A   B</dirty>"
        "<mixed>A<clean></clean>B<dirty>A   B</dirty>C</mixed></doc>",
    ),
    # Empty elements, attribute order, defaults, and only used declarations.
    (
        TAGS,
        {},
        "<doc>\n   <e1></e1>\n   <e2></e2>\n"
        '   <e3 id="elem3" name="elem3"></e3>\n   <e4 id="elem4" name="elem4"></e4>\n'
        '   <e5 xmlns="http://example.org" xmlns:a="http://www.w3.org" '
        'xmlns:b="http://www.ietf.org" attr="I\'m" attr2="all" b:attr="sorted" a:attr="out"></e5>\n'
        '   <e6>\n      <e7 xmlns="http://www.ietf.org">\n         <e8 xmlns="">\n'
        '            <e9 attr="default"></e9>\n         </e8>\n      </e7>\n   </e6>\n</doc>',
    ),
    (
        TAGS,
        {"rewrite_prefixes": True, "strip_text": True},
        '<doc><e1></e1><e2></e2><e3 id="elem3" name="elem3"></e3><e4 id="elem4" name="elem4"></e4>'
        '<n0:e5 xmlns:n0="http://example.org" xmlns:n1="http://www.ietf.org" '
        'xmlns:n2="http://www.w3.org" attr="I\'m" attr2="all" n1:attr="sorted" n2:attr="out">'
        '</n0:e5><e6><n3:e7 xmlns:n3="http://www.ietf.org"><e8><e9 attr="default"></e9></e8>'
        "</n3:e7></e6></doc>",
    ),
    # Character references, CDATA, attribute normalisation by declared type.
    (
        CHARACTERS,
        {},
        "<doc>\n   <text>First line&#xD;\nSecond line</text>\n   <value>2</value>\n"
        '   <compute>value&gt;"0" &amp;&amp; value&lt;"10" ?"valid":"error"</compute>\n'
        '   <compute expr="value>&quot;0&quot; &amp;&amp; value&lt;&quot;10&quot; '
        '?&quot;valid&quot;:&quot;error&quot;">valid</compute>\n'
        "   <norm attr=\" '    &#xD;&#xA;&#x9;   ' \"></norm>\n"
        '   <normNames attr="A &#xD;&#xA;&#x9; B"></normNames>\n'
        "   <normId id=\"' &#xD;&#xA;&#x9; '\"></normId>\n</doc>",
    ),
    (
        '<!DOCTYPE d [<!ENTITY e "Hello">]><d a="&e;!">&e;, &#169;</d>',
        {},
        '<d a="Hello!">Hello, \u00a9</d>',
    ),
    ("<a>&amp;&lt;&gt;&#13;\"'</a>", {}, "<a>&amp;&lt;&gt;&#xD;\"'</a>"),
    (
        '<a v="&amp;&lt;>&quot;&#9;&#10;&#13;\'"/>',
        {},
        '<a v="&amp;&lt;>&quot;&#x9;&#xA;&#xD;\'"></a>',
    ),
    ("<a><?t   d ?><!--c--></a>", {}, "<a><?t d ?></a>"),
    # Attributes by namespace URI, then local name, unqualified first.
    (
        '<a xmlns:z="urn:a" xmlns:b="urn:b" b:a="1" z:z="2" c="3" xml:lang="en"/>',
        {},
        '<a xmlns:b="urn:b" xmlns:z="urn:a" c="3" xml:lang="en" z:z="2" b:a="1"></a>',
    ),
    # Declarations where first used, not repeated while in scope, kept apart
    # when a prefix is rebound.
    (
        '<a xmlns:p="u"><p:b/><p:c xmlns:p="u"><p:d/></p:c></a>',
        {},
        '<a><p:b xmlns:p="u"></p:b><p:c xmlns:p="u"><p:d></p:d></p:c></a>',
    ),
    (
        '<a xmlns:p="u1"><p:b xmlns:p="u2"><p:c/></p:b><p:d/></a>',
        {},
        '<a><p:b xmlns:p="u2"><p:c></p:c></p:b><p:d xmlns:p="u1"></p:d></a>',
    ),
    (
        '<a xmlns="u"><b xmlns=""><c xmlns="u"/></b></a>',
        {},
        '<a xmlns="u"><b xmlns=""><c xmlns="u"></c></b></a>',
    ),
    (
        '<p:a xmlns:p="u1" xmlns="u2"><b p:k="v"/></p:a>',
        {"rewrite_prefixes": True},
        '<n0:a xmlns:n0="u1"><n1:b xmlns:n1="u2" n0:k="v"></n1:b></n0:a>',
    ),
    (
        '<a xmlns:p="u"><p:b/><p:c/></a>',
        {"rewrite_prefixes": True},
        '<a><n0:b xmlns:n0="u"></n0:b><n1:c xmlns:n1="u"></n1:c></a>',
    ),
    # QName-aware attributes and text: their prefixes count as used.
    (
        '<a %s><t xsi:type="xs:string">xs:int</t></a>' % XSI,
        {},
        '<a><t xmlns:xsi="urn:xsi" xsi:type="xs:string">xs:int</t></a>',
    ),
    (
        '<a %s><t xsi:type="xs:string">xs:int</t></a>' % XSI,
        {"qname_aware_attrs": XSI_TYPE, "qname_aware_tags": {"t"}},
        '<a><t xmlns:xs="urn:xs" xmlns:xsi="urn:xsi" xsi:type="xs:string">xs:int</t></a>',
    ),
    (
        '<a xmlns="urn:d" %s><t xsi:type="xs:string"> xs:int </t><t>local<b/></t></a>' % XSI,
        {"qname_aware_attrs": XSI_TYPE, "qname_aware_tags": {"{urn:d}t"}, "rewrite_prefixes": True},
        '<n0:a xmlns:n0="urn:d"><n0:t xmlns:n1="urn:xs" xmlns:n2="urn:xsi" n2:type="n1:string">'
        " n1:int </n0:t><n0:t>n0:local<n0:b></n0:b></n0:t></n0:a>",
    ),
    (
        '<a xmlns:p="urn:p"><t> p:x </t><t>q:y</t></a>',
        {"qname_aware_tags": {"t"}, "strip_text": True},
        '<a><t xmlns:p="urn:p">p:x</t><t>q:y</t></a>',
    ),
    # A QName-aware value that is no XML name is text: no prefix is put on or rewritten.
    (
        '<a xmlns="urn:d" xmlns:p="urn:p" t="1x" u="p:1y" v="-z" w="p:ok"/>',
        {"qname_aware_attrs": {"t", "u", "v", "w"}, "rewrite_prefixes": True},
        '<n0:a xmlns:n0="urn:d" xmlns:n1="urn:p" t="1x" u="p:1y" v="-z" w="n1:ok"></n0:a>',
    ),
    # Exclusions: attributes, and elements with their subtree.
    (
        '<a xmlns:p="u" p:x="1" y="2"><b>gone<p:c/></b>tail<p:d/></a>',
        {"exclude_attrs": {"{u}x"}, "exclude_tags": {"b"}},
        '<a y="2">tail<p:d xmlns:p="u"></p:d></a>',
    ),
    (
        '<a><p:b xmlns:p="u"><!--c--><?t?><x/></p:b><c/></a>',
        {"exclude_tags": {"{u}b"}, "with_comments": True},
        "<a><c></c></a>",
    ),
    # strip_text obeys xml:space, and a dropped comment still ends a text run.
    (
        '<a> x <b xml:space="preserve"> y <c xml:space="default"> z </c></b> </a>',
        {"strip_text": True},
        '<a>x<b xml:space="preserve"> y <c xml:space="default">z</c></b></a>',
    ),
    ("<a> x <!--c--> y </a>", {"strip_text": True}, "<a>xy</a>"),
    ("<a> x <!--c--> y </a>", {"strip_text": True, "with_comments": True}, "<a>x<!--c-->y</a>"),
    # Any input encoding comes out as text.
    (
        '<?xml version="1.0" encoding="iso-8859-1"?>\n<d>\xe9</d>'.encode("iso-8859-1"),
        {},
        "<d>\u00e9</d>",
    ),
]


def through_target(data, options, piece=1):
    """Feeds data to XMLParser(target=C14NWriterTarget(...)) piece by piece."""
    out = []
    parser = XMLParser(target=C14NWriterTarget(out.append, **options))
    for i in range(0, len(data), piece):
        parser.feed(data[i : i + piece])
    parser.close()
    for chunk in out:
        assert type(chunk) is str, chunk
    return "".join(out)


class CanonicalForms(unittest.TestCase):
    def test_table(self):
        for data, options, expected in CASES:
            with self.subTest(data=data, options=options):
                self.assertEqual(canonicalize(data, **options), expected)
                # The same target, fed a character (or byte) at a time.
                self.assertEqual(through_target(data, options), expected)

    def test_canonical_form_is_a_fixed_point(self):
        for data, options, expected in CASES:
            with self.subTest(data=data, options=options):
                self.assertEqual(canonicalize(expected, **options), expected)


class Interface(unittest.TestCase):
    DOC = '<a xmlns:p="u"><p:b>t</p:b></a>'
    FORM = '<a><p:b xmlns:p="u">t</p:b></a>'

    def test_inputs_and_outputs(self):
        out = io.StringIO()
        self.assertIsNone(canonicalize(self.DOC.encode(), out=out))
        self.assertEqual(out.getvalue(), self.FORM)
        self.assertEqual(canonicalize(from_file=io.BytesIO(self.DOC.encode())), self.FORM)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "doc.xml")
            with open(path, "wb") as f:
                f.write(self.DOC.encode())
            self.assertEqual(canonicalize(from_file=path), self.FORM)

    def test_exactly_one_source(self):
        for args in ({}, {"xml_data": "<a/>", "from_file": io.BytesIO(b"<a/>")}):
            with self.subTest(args=args), self.assertRaises(ValueError):
                canonicalize(**args)
        with self.assertRaises(TypeError):
            canonicalize("<a/>", no_such_option=True)

    def test_malformed_input(self):
        for data in [
            "",
            "<a>",
            "<a></b>",
            "<a/><b/>",
            "<p:a/>",
            "<a>&undefined;</a>",
            "<a x='1' x='2'/>",
            b"<a>\xff</a>",
        ]:
            with self.subTest(data=data):
                with self.assertRaises(ParseError):
                    canonicalize(data)
                with self.assertRaises(ParseError):
                    canonicalize(
                        from_file=io.BytesIO(data if isinstance(data, bytes) else data.encode())
                    )


class Generated(io.RawIOBase):
    """A document of n records, made as it is read."""

    def __init__(self, n):
        self.parts = itertools.chain(
            [b'<r xmlns:p="urn:p">'],
            (b'<p:item id="%d" b="x">text %d<!--c--></p:item>\n' % (i, i) for i in range(n)),
            [b"</r>"],
        )
        self.rest = b""

    def readable(self):
        return True

    def readinto(self, buffer):
        while len(self.rest) < len(buffer):
            part = next(self.parts, None)
            if part is None:
                break
            self.rest += part
        n = min(len(buffer), len(self.rest))
        buffer[:n], self.rest = self.rest[:n], self.rest[n:]
        return n


class ManyPrefixesOnOneUri(unittest.TestCase):
    @staticmethod
    def document(k):
        """k prefixes bound to one URI, all but the first bound again to
        another, then k names that need the first."""
        bound = "".join(' xmlns:p%d="urn:u"' % i for i in range(k))
        rebound = "".join(' xmlns:p%d="urn:v"' % i for i in range(1, k))
        return "<r%s><a%s>%s</a><p1:b/></r>" % (bound, rebound, '<p0:x p0:y="1"/>' * k)

    def test_prefix_in_effect_is_found(self):
        x = '<p0:x xmlns:p0="urn:u" p0:y="1"></p0:x>'
        # Inside a only p0 is still bound to urn:u; after it, the newest
        # prefix of the URI is in effect again.
        self.assertEqual(
            canonicalize(self.document(3)),
            '<r><a>%s</a><p2:b xmlns:p2="urn:u"></p2:b></r>' % (x * 3),
        )

    def test_work_grows_linearly(self):
        # Walking every prefix ever bound to the URI made this quadratic
        # (20.7 s at 468 kB). Work is counted as calls, Python and native:
        # doubling the document must not much more than double it.
        def calls(k):
            doc = self.document(k)
            count = [0]

            def profile(frame, event, arg):
                if event in ("call", "c_call"):
                    count[0] += 1

            sys.setprofile(profile)
            try:
                canonicalize(doc)
            finally:
                sys.setprofile(None)
            return count[0]

        small, large = calls(1000), calls(2000)
        self.assertLess(large, 2.5 * small, (small, large))


class Streaming(unittest.TestCase):
    def test_memory_stays_flat(self):
        def peak(n):
            written = [0]

            class Sink:
                @staticmethod
                def write(piece):
                    written[0] += len(piece)

            tracemalloc.start()
            canonicalize(from_file=io.BufferedReader(Generated(n)), out=Sink())
            _, top = tracemalloc.get_traced_memory()
            tracemalloc.stop()
            self.assertGreater(written[0], 40 * n)
            return top

        small, large = peak(2000), peak(60000)
        self.assertLess(large, small * 2 + 256 * 1024, (small, large))


if __name__ == "__main__":
    unittest.main()
