"""Element subclasses that saved pickles name by module (tests/fixtures)."""

import _sylvex


class Sub(_sylvex.Element):
    pass


class Attrib(dict):
    pass
