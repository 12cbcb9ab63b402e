"""Build definition for Sylvex: the single list of native sources and flags.

Set SYLVEX_SANITIZE=1 to build the native modules with AddressSanitizer and
UndefinedBehaviorSanitizer.
"""
import os
import shutil

from setuptools import Extension, setup
from setuptools.command.build_py import build_py

NATIVE = "src/native"
SANITIZE = os.environ.get("SYLVEX_SANITIZE") == "1"

CXXFLAGS = [
    "-std=c++20",
    "-Wall",
    "-Wextra",
    "-Werror",
    "-fno-exceptions",
    "-fno-rtti",
]
LDFLAGS = []
if SANITIZE:
    san = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-fno-omit-frame-pointer"]
    CXXFLAGS += san + ["-O1", "-g"]
    LDFLAGS += san

HEADERS = [
    os.path.join(NATIVE, h)
    for h in ("sylvex.h", "element.h", "module.h", "search.h", "builder.h", "parser.h")
]


def native(name, sources):
    return Extension(
        name,
        sources=[os.path.join(NATIVE, s) for s in sources],
        depends=HEADERS,
        language="c++",
        extra_compile_args=CXXFLAGS,
        extra_link_args=LDFLAGS,
    )


class BuildPy(build_py):
    """Also places the start-up hook (.pth) at the top of the build tree."""

    def run(self):
        super().run()
        self.mkpath(self.build_lib)
        shutil.copy("src/python/xml-sylvex.pth", self.build_lib)


setup(
    name="sylvex",
    version="0.1.0",
    description="Fast native XML element trees for Python",
    python_requires=">=3.9,<3.10",
    package_dir={"": "src/python"},
    packages=["xml.sylvex"],
    py_modules=["_sylvex_path"],
    ext_modules=[
        native("_sylvex", ["module.cpp", "element.cpp", "search.cpp", "builder.cpp", "parser.cpp"]),
        # The serializer: its own shared object, reading element records
        # through element.h.
        native("xml.sylvex._writer", ["writer.cpp"]),
    ],
    entry_points={"console_scripts": ["sylvex = xml.sylvex.cli:main"]},
    cmdclass={"build_py": BuildPy},
    zip_safe=False,
)
