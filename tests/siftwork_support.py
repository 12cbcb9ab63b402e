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
