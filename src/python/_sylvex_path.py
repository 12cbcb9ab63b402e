"""Makes the package xml.sylvex importable beside the interpreter's own xml.

The interpreter's xml is a regular package, so a second directory named xml
on sys.path is never merged into it. The start-up hook (xml-sylvex.pth) runs
this module, which adds our xml directory to the package's search path.
"""
import os
import xml

_here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "xml")
if os.path.isdir(os.path.join(_here, "sylvex")) and _here not in xml.__path__:
    xml.__path__.append(_here)
