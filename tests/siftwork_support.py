"""Trees, fixtures and case tables shared by the tests of the path language
(test_siftwork*.py): a pure-Python element-like class and the native
elements, built from the same XML."""

import unittest

import pyexpat


def Comment(text=None):
    """Tag of comment nodes in the Python trees (a non-str tag, as in the
    native trees)."""


def ProcessingInstruction(target, text=None):
    """Tag of processing instructions in the Python trees."""


class Node:
    """The least an element must offer to be searched."""

    visits = 0  # nodes produced by iter(), over all nodes

    def __init__(self, tag, attrib=None):
        self.tag = tag
        self.attrib = dict(attrib or {})
        self.text = None
        self.tail = None
        self.children = []

    def append(self, child):
        self.children.append(child)

    def get(self, key, default=None):
        return self.attrib.get(key, default)

    def __iter__(self):
        return iter(self.children)

    def iter(self, tag=None):
        if tag == "*":
            tag = None
        stack = [iter((self,))]
        while stack:
            for node in stack[-1]:
                Node.visits += 1
                if tag is None or node.tag == tag:
                    yield node
                stack.append(iter(node.children))
                break
            else:
                stack.pop()


def parse(xml, make):
    """Builds a tree from xml with pyexpat; make(tag, attrib) creates an
    element (comments get the tag Comment)."""
    parser = pyexpat.ParserCreate(namespace_separator="}")
    stack = []
    state = {"root": None, "last": None, "closed": False}

    def name(n):
        return "{" + n if "}" in n else n

    def attach(elem):
        if stack:
            stack[-1].append(elem)
        else:
            state["root"] = elem

    def start(tag, attrib):
        elem = make(name(tag), {name(k): v for k, v in attrib.items()})
        attach(elem)
        stack.append(elem)
        state.update(last=elem, closed=False)

    def end(tag):
        state.update(last=stack.pop(), closed=True)

    def comment(text):
        elem = make(Comment, {})
        elem.text = text
        attach(elem)
        state.update(last=elem, closed=True)

    def pi(target, data):
        elem = make(ProcessingInstruction, {})
        elem.text = "%s %s" % (target, data) if data else target
        attach(elem)
        state.update(last=elem, closed=True)

    def data(text):
        last = state["last"]
        if state["closed"]:
            last.tail = (last.tail or "") + text
        else:
            last.text = (last.text or "") + text

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CommentHandler = comment
    parser.ProcessingInstructionHandler = pi
    parser.CharacterDataHandler = data
    parser.Parse(xml, True)
    return state["root"]


FIXTURE = (
    '<doc id="doc">'
    '<a id="a1" lang="en">one</a>'
    '<a id="a2" lang="fr">deux<b id="b1">x</b>tail</a>'
    '<a id="a3" lang="fr"><b id="b2">y</b><!--no-->z<c id="c1"/></a>'
    '<x:s id="s1" xmlns:x="urn:x" x:k="v">'
    '<x:a id="xa"/><a id="a4"><a id="a5">five</a></a><a id="a6"/>'
    "</x:s>"
    '<d:p id="p1" xmlns:d="urn:d"><d:a id="da"/></d:p>'
    "</doc>"
)


X = {"x": "urn:x"}


D = {"": "urn:d"}


XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


# (path, namespaces, ids of the matches in order; "#" is the comment)
FINDALL = [
    # steps
    ("a", None, ["a1", "a2", "a3"]),
    ("./a", None, ["a1", "a2", "a3"]),
    ("*", None, ["a1", "a2", "a3", "s1", "p1"]),
    (".", None, ["doc"]),
    ("a/.", None, ["a1", "a2", "a3"]),
    ("a/b", None, ["b1", "b2"]),
    ("*/*", None, ["b1", "b2", "c1", "xa", "a4", "a6", "da"]),
    ("..", None, []),
    ("../a", None, []),
    ("a/..", None, ["doc"]),
    ("a/b/../c", None, ["c1"]),
    ("zz", None, []),
    # descendants
    (".//a", None, ["a1", "a2", "a3", "a4", "a5", "a6"]),
    (".//b", None, ["b1", "b2"]),
    ("a//b", None, ["b1", "b2"]),
    ("{urn:x}s//a", None, ["a4", "a5", "a6"]),
    (".//*", None, "a1 a2 b1 a3 b2 c1 s1 xa a4 a5 a6 p1 da".split()),
    (".//.", None, "doc a1 a2 b1 a3 b2 # c1 s1 xa a4 a5 a6 p1 da".split()),
    (".//..", None, ["doc", "a2", "a3", "s1", "a4", "p1"]),
    # order and duplicates: nested contexts
    (".//*/a", None, ["a4", "a5", "a6"]),
    (".//a/..", None, ["doc", "s1", "a4"]),
    (".//*//a", None, ["a4", "a5", "a6"]),
    (".//a//a", None, ["a5"]),
    ("*/../*/..", None, ["doc"]),
    # names
    (".//{*}a", None, ["a1", "a2", "a3", "xa", "a4", "a5", "a6", "da"]),
    (".//{urn:x}*", None, ["s1", "xa"]),
    ("{}a", None, ["a1", "a2", "a3"]),
    ("*/{}*", None, ["b1", "b2", "c1", "a4", "a6"]),
    ("{*}*", None, ["a1", "a2", "a3", "s1", "p1"]),
    ("{urn:x}s/{urn:x}a", None, ["xa"]),
    ("x:s/x:a", X, ["xa"]),
    ("x:s/x:*", X, ["xa"]),
    (".//x:a", {"x": "urn:d"}, ["da"]),
    ("a", D, []),
    ("p/a", D, ["da"]),
    ("{}a", D, ["a1", "a2", "a3"]),
    ("*", D, ["a1", "a2", "a3", "s1", "p1"]),
    ("a", {}, ["a1", "a2", "a3"]),
    # attributes
    ("a[@lang]", None, ["a1", "a2", "a3"]),
    ("*[@lang]", None, ["a1", "a2", "a3"]),
    ("a[@lang='fr']", None, ["a2", "a3"]),
    ('a[@lang="fr"]', None, ["a2", "a3"]),
    ("a[ @lang = 'fr' ]", None, ["a2", "a3"]),
    ("a[@lang!='fr']", None, ["a1"]),
    ("*[@lang!='fr']", None, ["a1"]),  # s1 and p1 lack lang: neither = nor !=
    ("a[@lang='de']", None, []),
    ("a[@id='a2'][@lang='fr']", None, ["a2"]),
    ("x:s[@x:k='v']", X, ["s1"]),
    ("*[@{urn:x}k]", None, ["s1"]),
    ("*[@k]", D, []),  # the default namespace is not for attributes
    ("a[@xml:lang]", None, []),
    # children and text
    ("a[b]", None, ["a2", "a3"]),
    ("*[{*}a]", None, ["s1", "p1"]),
    ("*[x:a]", X, ["s1"]),
    ("*[a]", D, ["p1"]),
    ("a[b='x']", None, ["a2"]),
    ("a[b!='x']", None, ["a3"]),
    ("a[c='']", None, ["a3"]),
    ("a[c!='']", None, []),
    ("a[.='one']", None, ["a1"]),
    ("a[.='deuxxtail']", None, ["a2"]),
    ("a[.='yz']", None, ["a3"]),  # comment text left out, its tail kept
    ("a[.!='one']", None, ["a2", "a3"]),
    (".//b[.='y']/..", None, ["a3"]),
    (".[.='onedeuxxtailyzfive']", None, ["doc"]),
    # positions
    ("a[1]", None, ["a1"]),
    ("a[2]", None, ["a2"]),
    ("a[4]", None, []),
    ("a[99999999999999999999]", None, []),
    # past the interpreter's limit for int() of a digit string
    ("a[" + "9" * 5000 + "]", None, []),
    ("a[last()-" + "9" * 5000 + "]", None, []),
    ("a[last()]", None, ["a3"]),
    ("a[last()-1]", None, ["a2"]),
    ("a[last() - 2]", None, ["a1"]),
    ("a[last()-3]", None, []),
    ("*[last()]", None, ["p1"]),
    ("a[@lang='fr'][1]", None, ["a2"]),
    ("a[1][@lang='fr']", None, []),
    ("a[@lang='fr'][last()]", None, ["a3"]),
    ("a[2][1]", None, ["a2"]),
    (".//a[1]", None, ["a1", "a4", "a5"]),
    (".//a[last()]", None, ["a3", "a5", "a6"]),
    (".//a[@id][2]", None, ["a2", "a6"]),
    (".[1]", None, ["doc"]),
    (".[2]", None, []),
    ("a/..[1]", None, ["doc"]),
    (".//.[@lang='en']", None, ["a1"]),
    # expressions in predicates
    ("a[@*]", None, ["a1", "a2", "a3"]),
    ("*[@x:*]", X, ["s1"]),
    ("a[@k=v]", None, []),
    ("a[.]", None, ["a1", "a2", "a3"]),
    ("a[..]", None, ["a1", "a2", "a3"]),
    ("a[last()+1]", None, []),
    ("a[position()=1]", None, ["a1"]),
    ("a[position() > 1]", None, ["a2", "a3"]),
    (".//a[position() = last()]", None, ["a3", "a5", "a6"]),
    ("a[(position() mod 2) = 1]", None, ["a1", "a3"]),
    ("a[3 - 1]", None, ["a2"]),
    ("a[last() div 3]", None, ["a1"]),
    ("*[a/a = 'five']", None, ["s1"]),
    ("a[b/../@lang = 'fr']", None, ["a2", "a3"]),
    (".//a[../@id = 'a4']", None, ["a5"]),
    ("a[@lang = ../a[1]/@lang]", None, ["a1"]),
    ("a[@id = 'a1' or b = 'y']", None, ["a1", "a3"]),
    ("a[@lang = 'fr' and not(c)]", None, ["a2"]),
    ("a[count(*) = 2]", None, ["a3"]),
    ("*[starts-with(@id, 'a') and string-length(@id) = 2][2]", None, ["a2"]),
    (".//*[name() = '{urn:x}a']", None, ["xa"]),
    (".//*[local-name() = 'a' and namespace-uri() = 'urn:d']", None, ["da"]),
    ("a[b = 'x' or c][@lang = 'fr']", None, ["a2", "a3"]),
    ("a[text() = 'tail']", None, ["a2"]),
    ("a[@id = 'a2']/text()/..", None, ["a2"]),
    ("a[@id]/@id/..", None, ["a1", "a2", "a3"]),
    ("a [ 2 ] / b", None, ["b1"]),
    (".//*[@id][node()]", None, ["a2", "a3", "s1", "a4", "p1"]),  # node(): no text nodes
]


FINDTEXT = [
    # (path, default, expected)
    ("a", None, "one"),
    ("a[2]/b", None, "x"),
    ("a/c", None, ""),
    ("zz", "dflt", "dflt"),
    ("zz", None, None),
    (".//a[.='five']", None, ""),  # a4: its text is None, a5's is "five"
]


ERRORS = [
    # (path, namespaces, message)
    ("", None, "empty path"),
    (b"", None, "empty path"),
    ("/a", None, "cannot use absolute path on element"),
    ("//a", None, "cannot use absolute path on element"),
    ("a/", None, "path ends with '/'"),
    ("a//", None, "path ends with '//'"),
    ("a///b", None, "unsupported path syntax '///'"),
    ("[1]", None, "unsupported path syntax '[1]'"),
    ("a/[1]/b", None, "unsupported path syntax '[1]'"),
    ("...", None, "unsupported path syntax '...'"),
    (".a", None, "unsupported path syntax '.a'"),
    (
        "@a",
        None,
        "path '@a' selects attribute values, not elements: use Siftwork.evaluate() for it",
    ),
    ("a b", None, "unsupported path syntax 'a b'"),
    ("a]", None, "unsupported path syntax 'a]'"),
    ("a:b:c", X, "unsupported path syntax 'a:b:c'"),
    (":a", None, "unsupported path syntax ':a'"),
    ("*a", None, "unsupported path syntax '*a'"),
    ("{urn:x}", None, "unsupported path syntax '{urn:x}'"),
    ("{*}", None, "unsupported path syntax '{*}'"),
    ("{urn:x", None, "missing '}' in '{urn:x'"),
    ("a[1]x", None, "unsupported path syntax 'x'"),
    ("a[", None, "unterminated predicate '['"),
    ("a[1", None, "unterminated predicate '[1'"),
    ("a[@k='v]", None, 'unterminated string in predicate "[@k=\'v]"'),
    ("a[]", None, "invalid predicate '[]'"),
    ("a[0]", None, "invalid position '[0]': positions start at 1"),
    ("a[-1]", None, "invalid position '[-1]': positions start at 1"),
    ("a[1.5]", None, "invalid predicate '[1.5]'"),
    ("a/1", None, "unsupported path syntax '1'"),
    ("a[@]", None, "invalid predicate '[@]'"),
    ("a[@{*}k]", None, "invalid predicate '[@{*}k]'"),
    ("a[@k=='v']", None, "invalid predicate \"[@k=='v']\""),
    ("a[b c]", None, "invalid predicate '[b c]'"),
    ("p:a", None, "prefix 'p' not found in prefix map"),
    ("p:a", X, "prefix 'p' not found in prefix map"),
    ("a/p:*", X, "prefix 'p' not found in prefix map"),
    ("a[@p:k]", X, "prefix 'p' not found in prefix map"),
    ("a[p:b='x']", {}, "prefix 'p' not found in prefix map"),
    (b"\xc3\xa9", None, "non-ASCII bytes in path b'\\xc3\\xa9'"),
]


def label(elem):
    return elem.get("id") if isinstance(elem.tag, str) else "#"


DOC = (
    "<doc>"
    '<a id="1" lang="en">one</a>'
    '<a id="2" lang="fr">deux<b>x</b>tail</a>'
    '<a id="3" lang="fr"><b>y</b><!--note-->z<c/></a>'
    '<x:s xmlns:x="urn:x" x:k="v"><x:a id="4"/><a id="5"><a id="6">six</a></a></x:s>'
    "</doc>"
)


NAN = float("nan")


class Doc:
    """The least a document must offer: its root element."""

    def __init__(self, root):
        self.root = root

    def getroot(self):
        return self.root


def shown(value):
    if not isinstance(value, list):
        return value
    out = []
    for n in value:
        if isinstance(n, str):
            out.append(n)
        elif not hasattr(n, "tag"):
            out.append("/")
        elif not isinstance(n.tag, str):
            out.append("#")
        else:
            out.append("<%s>" % (n.get("id") or n.tag))
    return out


def native_element_type():
    """Returns _sylvex.Element once its children and attributes work."""
    import _sylvex

    try:
        e = _sylvex.Element("r", {"k": "v"})
        e.append(_sylvex.Element("c"))
        e.text = "t"
        if e.get("k") != "v" or len(list(e)) != 1 or len(list(e.iter())) != 2:
            return None
    except (AttributeError, TypeError, NotImplementedError):
        return None
    return _sylvex.Element


class Trees:
    """How a test class builds trees; PythonTrees, NativeTrees and
    NativeSubclassTrees pick the type."""

    def make(self, tag, attrib):
        raise NotImplementedError

    def tree(self, xml=FIXTURE):
        return parse(xml, self.make)

    def chain(self, tags, leaf_text=None):
        """A tree of len(tags) levels, one element per level."""
        root = node = self.make(tags[0], {})
        for tag in tags[1:]:
            child = self.make(tag, {})
            node.append(child)
            node = child
        node.text = leaf_text
        return root


class PythonTrees(Trees):
    def make(self, tag, attrib):
        return Node(tag, attrib)


class NativeTrees(Trees):
    element_class = None

    @classmethod
    def setUpClass(cls):
        base = native_element_type()
        if base is None:
            raise unittest.SkipTest("native Element children, attributes or iter not built yet")
        cls.element_class = base if cls.subclass is None else cls.subclass(base)

    subclass = None

    def make(self, tag, attrib):
        return self.element_class(tag, attrib)


class NativeSubclassTrees(NativeTrees):
    @staticmethod
    def subclass(base):
        class Sub(base):
            pass

        return Sub
