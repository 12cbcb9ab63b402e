"""Makes the package xml.sylvex importable beside the interpreter's own xml.

The interpreter's xml is a regular package, so a second directory named xml
on sys.path is never merged into it. This module adds our xml directory to
the package's search path. The start-up hook (xml-sylvex.pth) imports it at
every start, and so does the native module _sylvex where no hook runs
(python -S, pip install --target, zip applications).
"""

import os
import xml

_here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "xml")
# In an archive (a zip application) nothing can be checked on disk.
if _here not in xml.__path__ and (
    os.path.isdir(os.path.join(_here, "sylvex")) or not os.path.isfile(__file__)
):
    xml.__path__.append(_here)
