"""The child sequence of an element: indexing, slicing, the list methods,
a random model test against a plain list, and hostile callbacks."""

import operator
import random
import sys
import unittest

import _sylvex
from support import collect_inside

Element = _sylvex.Element
BAD_ARG = "%s() %s must be xml.sylvex.Sylvex.Element, not %s"


def kids(n, prefix="c"):
    return [Element("%s%d" % (prefix, i)) for i in range(n)]


def parent_of(children):
    p = Element("p")
    p.extend(children)
    return p


def tags(e):
    return [c.tag for c in e]


class IndexTest(unittest.TestCase):
    def test_without_extra(self):
        e = Element("a")
        self.assertEqual(len(e), 0)
        with self.assertRaises(IndexError) as cm:
            e[0]
        self.assertEqual(str(cm.exception), "child index out of range")
        for s in (slice(None), slice(None, None, 0), slice(5, 1, -1)):
            self.assertEqual(e[s], [])

    def test_emptied_element_keeps_extra(self):
        e = parent_of(kids(2))
        del e[:]
        with self.assertRaises(ValueError) as cm:
            e[::0]
        self.assertEqual(str(cm.exception), "slice step cannot be zero")

    def test_reads(self):
        c = kids(3)
        e = parent_of(c)
        self.assertIs(e[-1], c[2])
        self.assertIs(e[True], c[1])
        self.assertEqual(e[::-1], c[::-1])
        self.assertEqual(e[1:], c[1:])
        self.assertEqual(list(e), c)
        self.assertEqual(list(reversed(e)), c[::-1])

    def test_read_errors(self):
        e = parent_of(kids(3))
        rows = [
            (-4, IndexError, "child index out of range"),
            (3, IndexError, "child index out of range"),
            (2**100, IndexError, "cannot fit 'int' into an index-sized integer"),
            ("0", TypeError, "element indices must be integers"),
            (1.0, TypeError, "element indices must be integers"),
            (slice(None, None, 0), ValueError, "slice step cannot be zero"),
        ]
        for key, exc, message in rows:
            with self.assertRaises(exc) as cm:
                e[key]
            self.assertEqual(str(cm.exception), message)

    def test_assign_and_delete_by_index(self):
        c = kids(3)
        e = parent_of(c)
        x = Element("x")
        e[-1] = x
        self.assertEqual(list(e), [c[0], c[1], x])
        del e[0]
        self.assertEqual(list(e), [c[1], x])
        rows = [
            (lambda: e.__setitem__(0, "s"), TypeError, 'expected an Element, not "str"'),
            (lambda: e.__setitem__(2, x), IndexError, "child assignment index out of range"),
            (lambda: e.__delitem__(-3), IndexError, "child assignment index out of range"),
            (lambda: e.__setitem__("k", x), TypeError, "element indices must be integers"),
            (
                lambda: Element("b").__delitem__(0),
                IndexError,
                "child assignment index out of range",
            ),
        ]
        for call, exc, message in rows:
            with self.assertRaises(exc) as cm:
                call()
            self.assertEqual(str(cm.exception), message)
        self.assertEqual(list(e), [c[1], x])

    def test_iteration_sees_appended_child(self):
        e = parent_of(kids(2))
        seen = []
        for child in e:
            seen.append(child.tag)
            if len(e) < 3:
                e.append(Element("late"))
        self.assertEqual(seen, ["c0", "c1", "late"])


class SliceTest(unittest.TestCase):
    def test_assignments(self):
        x, y = Element("x"), Element("y")
        rows = [
            (4, slice(1, 3), [x], ["c0", "x", "c3"]),
            (5, slice(4, 1), [x], ["c0", "c1", "c2", "c3", "x", "c4"]),
            (4, slice(None, None, 2), [x, y], ["x", "c1", "y", "c3"]),
            (4, slice(None, None, -2), [x, y], ["c0", "y", "c2", "x"]),
            (2, slice(None), (x, y), ["x", "y"]),
            (2, slice(1, 1), iter([x, y]), ["c0", "x", "y", "c1"]),
            (3, slice(-2, None), [], ["c0"]),
            (0, slice(None), [x], ["x"]),
        ]
        for n, key, value, expected in rows:
            e = parent_of(kids(n))
            e[key] = value
            self.assertEqual(tags(e), expected, (n, key))

    def test_assign_self(self):
        c = kids(3)
        e = parent_of(c)
        e[:] = e
        self.assertEqual(list(e), c)

    def test_assignment_errors_leave_children(self):
        c = kids(4)
        rows = [
            (
                slice(None, None, 2),
                [Element("x")],
                ValueError,
                "attempt to assign sequence of size 1 to extended slice of size 2",
            ),
            (slice(None), [Element("x"), "s"], TypeError, 'expected an Element, not "str"'),
            (slice(1, 2), 5, TypeError, 'expected sequence, not "int"'),
            (slice(None, None, 0), [], ValueError, "slice step cannot be zero"),
        ]
        for key, value, exc, message in rows:
            e = parent_of(c)
            with self.assertRaises(exc) as cm:
                e[key] = value
            self.assertEqual(str(cm.exception), message)
            self.assertEqual(list(e), c)

    def test_failing_iteration_becomes_sequence_error(self):
        def gen():
            yield Element("x")
            raise KeyError("inner")

        e = parent_of(kids(2))
        with self.assertRaises(TypeError) as cm:
            e[:] = gen()
        self.assertEqual(str(cm.exception), 'expected sequence, not "generator"')
        self.assertEqual(tags(e), ["c0", "c1"])

    def test_deletions(self):
        rows = [
            (5, slice(None, None, 2), ["c1", "c3"]),
            (5, slice(None, None, -2), ["c1", "c3"]),
            (5, slice(1, 4), ["c0", "c4"]),
            (5, slice(3, 1), ["c0", "c1", "c2", "c3", "c4"]),
            (6, slice(1, None, 3), ["c0", "c2", "c3", "c5"]),
            (6, slice(-1, 0, -4), ["c0", "c2", "c3", "c4"]),
            # Huge steps select one child: the index arithmetic must not wrap.
            (2, slice(1, None, sys.maxsize), ["c0"]),
            (2, slice(1, None, -sys.maxsize), ["c0"]),
            (3, slice(2, None, sys.maxsize - 1), ["c0", "c1"]),
            (3, slice(None, None, -sys.maxsize - 1), ["c0", "c1"]),
            (3, slice(-sys.maxsize, sys.maxsize, sys.maxsize), ["c1", "c2"]),
        ]
        for n, key, expected in rows:
            e = parent_of(kids(n))
            del e[key]
            self.assertEqual(tags(e), expected, (n, key))


class MethodsTest(unittest.TestCase):
    def test_extend(self):
        e = Element("p")
        e.extend(Element("g%d" % i) for i in range(3))
        self.assertEqual(tags(e), ["g0", "g1", "g2"])
        with self.assertRaises(TypeError) as cm:
            e.extend(5)
        self.assertEqual(str(cm.exception), 'expected sequence, not "int"')
        with self.assertRaises(TypeError) as cm:
            e.extend([Element("x"), "s", Element("y")])
        self.assertEqual(str(cm.exception), 'expected an Element, not "str"')
        self.assertEqual(tags(e), ["g0", "g1", "g2", "x"])

    def test_insert(self):
        rows = [
            (-100, ["n", "c0", "c1", "c2"]),
            (100, ["c0", "c1", "c2", "n"]),
            (-1, ["c0", "c1", "n", "c2"]),
            (1, ["c0", "n", "c1", "c2"]),
        ]
        for index, expected in rows:
            e = parent_of(kids(3))
            e.insert(index, Element("n"))
            self.assertEqual(tags(e), expected)
        e = Element("p")
        e.insert(5, Element("n"))
        self.assertEqual(tags(e), ["n"])

    def test_insert_errors(self):
        e = parent_of(kids(2))
        rows = [
            (
                lambda: e.insert(1.0, Element("n")),
                TypeError,
                "integer argument expected, got float",
            ),
            (
                lambda: e.insert("1", Element("n")),
                TypeError,
                "'str' object cannot be interpreted as an integer",
            ),
            (
                lambda: e.insert(2**100, Element("n")),
                OverflowError,
                "Python int too large to convert to C ssize_t",
            ),
            (lambda: e.insert(0, "s"), TypeError, BAD_ARG % ("insert", "argument 2", "str")),
            (lambda: e.insert(0), TypeError, "insert expected 2 arguments, got 1"),
        ]
        for call, exc, message in rows:
            with self.assertRaises(exc) as cm:
                call()
            self.assertEqual(str(cm.exception), message)
        self.assertEqual(tags(e), ["c0", "c1"])

    def test_append_and_remove(self):
        c = kids(2)
        e = Element("p")
        for child in (c[0], c[1], c[0]):
            e.append(child)
        e.remove(c[0])
        self.assertEqual(list(e), [c[1], c[0]])
        rows = [
            (lambda: e.append("s"), TypeError, BAD_ARG % ("append", "argument", "str")),
            (lambda: e.remove("s"), TypeError, BAD_ARG % ("remove", "argument", "str")),
            (lambda: e.remove(Element("z")), ValueError, "list.remove(x): x not in list"),
            (lambda: Element("b").remove(c[0]), ValueError, "list.remove(x): x not in list"),
        ]
        for call, exc, message in rows:
            with self.assertRaises(exc) as cm:
                call()
            self.assertEqual(str(cm.exception), message)
        self.assertEqual(list(e), [c[1], c[0]])

    def test_remove_uses_equality(self):
        class Eq(Element):
            def __eq__(self, other):
                return self.tag == other.tag

            __hash__ = Element.__hash__

        a, b = Eq("x"), Eq("y")
        e = parent_of([a, b])
        e.remove(Element("y"))
        self.assertEqual(list(e), [a])

        class Boom(Element):
            def __eq__(self, other):
                raise KeyError("boom")

        e = parent_of([Boom("b"), a])
        with self.assertRaises(KeyError):
            e.remove(Element("z"))
        self.assertEqual(len(e), 2)

    def test_methods_on_subclass_children(self):
        class Sub(Element):
            pass

        e = Element("p")
        s = Sub("s")
        e.append(s)
        e[0:0] = [Sub("t")]
        e.insert(0, Sub("u"))
        self.assertEqual(tags(e), ["u", "t", "s"])
        e.remove(s)
        self.assertEqual(tags(e), ["u", "t"])


# Slice bounds and steps at the ends of the index range and past them.
EXTREMES = [sys.maxsize, sys.maxsize - 1, -sys.maxsize, -sys.maxsize - 1, 2**70, -(2**70)]


class ModelTest(unittest.TestCase):
    """Random operations on an element and on a plain list of the same
    children must agree; the element alone refuses non-elements."""

    def random_op(self, rnd, pool, n):
        def index():
            return rnd.randint(-n - 2, n + 2)

        def any_slice():
            def bound():
                if rnd.random() < 0.1:
                    return rnd.choice(EXTREMES)
                return None if rnd.random() < 0.2 else rnd.randint(-n - 2, n + 2)

            step = rnd.choice([None, 1, 1, 2, 3, -1, -2, -3])
            if rnd.random() < 0.1:
                step = rnd.choice(EXTREMES)
            return slice(bound(), bound(), step)

        def children(most):
            return [rnd.choice(pool) for _ in range(rnd.randint(0, most if n < 40 else 0))]

        kind = rnd.randrange(10)
        i, s, v = index(), any_slice(), rnd.choice(pool)
        if kind == 0:
            return lambda t: t[i]
        if kind == 1:
            return lambda t: t[s]
        if kind == 2:
            return lambda t: t.__setitem__(i, v)
        if kind == 3:
            return lambda t: t.__delitem__(i)
        if kind == 4:
            value = children(4)
            return lambda t: t.__setitem__(s, value)
        if kind == 5:
            value = children(4)
            value.insert(rnd.randint(0, len(value)), "not an element")
            return lambda t: t.__setitem__(s, value), value
        if kind == 6:
            return lambda t: t.__delitem__(s)
        if kind == 7:
            j = rnd.randint(-n - 3, n + 3)
            return lambda t: t.insert(j, v)
        if kind == 8:
            value = children(3)
            if rnd.random() < 0.5:
                return lambda t: t.extend(value)
            return lambda t: [t.append(x) for x in value] and None
        return lambda t: t.remove(v)

    @staticmethod
    def outcome(call):
        try:
            return ("ok", call())
        except Exception as exc:
            return ("err", type(exc), str(exc))

    def run_model(self, seed, steps=1500):
        rnd = random.Random(seed)
        pool = kids(12, "m")
        model = []
        e = Element("root")
        for step in range(steps):
            op = self.random_op(rnd, pool, len(model))
            context = (seed, step)
            if isinstance(op, tuple):
                op = op[0]
                before = list(model)
                got = self.outcome(lambda: op(e))
                # A size mismatch of an extended slice is found first, as
                # with a list; otherwise the element refuses the string.
                expected = self.outcome(lambda: op(list(model)))
                if expected[0] == "ok":
                    expected = ("err", TypeError, 'expected an Element, not "str"')
                self.assertEqual(got, expected, context)
                self.assertEqual(list(e), before, context)
                continue
            got = self.outcome(lambda: op(e))
            expected = self.outcome(lambda: op(model))
            self.assertEqual(got[:2], expected[:2], context)
            if got[1] is ValueError:
                self.assertEqual(got[2], expected[2], context)
            self.assertEqual(len(e), len(model), context)
            self.assertTrue(all(a is b for a, b in zip(e, model)), context)

    def test_random_operations_agree_with_list(self):
        for seed in range(4):
            self.run_model(seed)


class HostileTest(unittest.TestCase):
    """Python code run in the middle of an operation changes the same
    element; the operation works on the state left behind."""

    def test_index_clearing_element(self):
        e = parent_of(kids(4))

        class Clear:
            def __index__(self):
                e.clear()
                return 1

        self.assertEqual(e[Clear() : 3], [])
        e.extend(kids(4))
        del e[Clear() :]
        self.assertEqual(len(e), 0)
        e.extend(kids(4))
        e[Clear() : 3] = [Element("x"), Element("y")]
        self.assertEqual(tags(e), ["x", "y"])
        with self.assertRaises(IndexError) as cm:
            e[Clear()]
        self.assertEqual(str(cm.exception), "child index out of range")

    def test_index_growing_element(self):
        e = parent_of(kids(2))

        class Grow:
            def __index__(self):
                e.extend(kids(50, "g"))  # moves the children to a new block
                return 1

        self.assertEqual(len(e[Grow() :]), 51)
        del e[Grow() :: 2]  # 102 children, the 51 odd ones go
        self.assertEqual(len(e), 51)
        e[: Grow()] = []
        self.assertEqual(len(e), 100)
        e.insert(Grow(), Element("i"))
        self.assertEqual((len(e), e[1].tag), (151, "i"))

    def test_iterator_changing_element(self):
        e = parent_of(kids(4))

        def clearing():
            e.clear()
            yield Element("x")

        e[1:3] = clearing()
        self.assertEqual(tags(e), ["x"])

        def growing():
            e.extend(kids(40, "g"))
            yield Element("y")

        e[:] = [Element("a"), Element("b")]
        e[0:1] = growing()
        self.assertEqual(len(e), 42)
        self.assertEqual(e[0].tag, "y")

        e[:] = kids(3)
        with self.assertRaises(ValueError):

            def shrinking():
                del e[1:]
                yield Element("z")
                yield Element("z")

            e[::2] = shrinking()  # fitted to one child now, given two
        self.assertEqual(tags(e), ["c0"])

        def extending():
            yield Element("q")
            e.clear()
            yield Element("r")

        e.extend(extending())
        self.assertEqual(tags(e), ["q", "r"])

    def test_equality_changing_element(self):
        e = Element("p")
        target = Element("t")

        class ClearingEq(Element):
            def __eq__(self, other):
                e.clear()
                return True

        class DroppingEq(Element):
            def __eq__(self, other):
                del e[0]  # releases this very child during its comparison
                return NotImplemented  # so the other side's __eq__ gets it

        class Inspecting(Element):
            def __eq__(self, other):
                return other.tag == "never"

        e.extend([ClearingEq("a"), target])
        with self.assertRaises(ValueError):
            e.remove(target)
        self.assertEqual(len(e), 0)

        inspecting = Inspecting("i")
        e.extend([DroppingEq("a"), Element("b"), inspecting])
        e.remove(inspecting)
        self.assertEqual(tags(e), ["b"])

        class GrowingEq(Element):
            def __eq__(self, other):
                e.extend(kids(30, "g"))
                return False

        e[:] = [GrowingEq("a"), target]
        e.remove(target)
        self.assertEqual(len(e), 31)

    def test_collection_inside_allocation_changing_element(self):
        e = Element("p")
        value = kids(2, "v")
        # Deleting, and assigning a list, allocate nothing that can start the
        # collector; copying an iterator into a list does, before the fitting.
        calls = [
            (operator.getitem, lambda: (e, slice(1, None, 2))),
            (operator.setitem, lambda: (e, slice(1, 3), iter(value))),
            (operator.setitem, lambda: (e, slice(None, None, -2), iter(e[::-2]))),
        ]
        actions = [
            lambda: e.clear(),
            lambda: e.extend(kids(40, "g")),  # moves the children to a new block
            lambda: (e.clear(), e.extend(kids(8, "n"))),  # same length, new block
            lambda: value.append("not an element"),
            lambda: value.__setitem__(0, "not an element"),
        ]
        for function, prepare in calls:
            for action in actions:

                def setup():
                    value[:] = kids(2, "v")
                    e[:] = kids(8)
                    return prepare()

                for outcome in collect_inside(function, action, setup, every=True):
                    if outcome[0] == "ok" and outcome[1] is not None:
                        self.assertTrue(all(isinstance(c, Element) for c in outcome[1]))
                    elif outcome[0] == "err":
                        self.assertIsInstance(outcome[1], (ValueError, TypeError))
                    self.assertTrue(all(isinstance(c, Element) for c in e))


if __name__ == "__main__":
    unittest.main()
