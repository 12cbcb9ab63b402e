"""The native part of the build: the list of native sources and their flags.

Metadata lives in pyproject.toml. Set SYLVEX_SANITIZE=1 to build the native
modules with AddressSanitizer and UndefinedBehaviorSanitizer.
"""

import glob
import hashlib
import os

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py
from setuptools.command.editable_wheel import editable_wheel

NATIVE = "src/native"
SANITIZE = os.environ.get("SYLVEX_SANITIZE") == "1"
HOOK = "xml-sylvex.pth"
# A file of ours directly in the installed xml/ directory: uninstalling removes
# a directory only when every file in it is the distribution's, and xml/ would
# otherwise hold none, only xml/sylvex/.
XML_MARKER = os.path.join("xml", "README-sylvex.txt")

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

# Every header: a change to any of them rebuilds everything.
HEADERS = sorted(glob.glob(os.path.join(NATIVE, "**", "*.h"), recursive=True))


def native(name, sources, flags=()):
    return Extension(
        name,
        sources=[os.path.join(NATIVE, s) for s in sources],
        depends=HEADERS,
        language="c++",
        extra_compile_args=CXXFLAGS + list(flags),
        extra_link_args=LDFLAGS,
    )


# What the objects depend on beyond the sources: the flags here and the
# compiler and flags the environment chooses.
_TOOLCHAIN_ENV = (
    "CC",
    "CXX",
    "CFLAGS",
    "CXXFLAGS",
    "CPPFLAGS",
    "LDFLAGS",
    "LDSHARED",
    "LDCXXSHARED",
    "ARCHFLAGS",
)


def _toolchain_key():
    described = repr((CXXFLAGS, LDFLAGS, [(name, os.environ.get(name)) for name in _TOOLCHAIN_ENV]))
    return hashlib.sha256(described.encode()).hexdigest()[:12]


class BuildExt(build_ext):
    """Builds with different flags or compilers never share object files: each
    set has a temporary directory of its own, and an extension that another set
    linked last (a sanitizer build, say) is linked again even when its sources
    are older than it."""

    def finalize_options(self):
        super().finalize_options()
        self.build_temp = os.path.join(self.build_temp, "toolchain-" + _toolchain_key())

    def build_extension(self, ext):
        target = self.get_ext_fullpath(ext.name)
        stamp = os.path.join(self.build_temp, ext.name + ".linked")
        try:
            with open(stamp) as f:
                ours = f.read() == self._signature(target)
        except OSError:
            ours = False
        force = self.force
        self.force = force or not ours
        try:
            super().build_extension(ext)
        finally:
            self.force = force
        os.makedirs(self.build_temp, exist_ok=True)
        with open(stamp, "w") as f:
            f.write(self._signature(target))

    @staticmethod
    def _signature(path):
        try:
            st = os.stat(path)
        except OSError:
            return ""
        return "%s %d %d" % (os.path.abspath(path), st.st_size, st.st_mtime_ns)


class BuildPy(build_py):
    """Places the start-up hook (.pth) at the top of the build tree and the
    marker in xml/, and lists them among the outputs so that installers record
    them and uninstalling removes them."""

    def run(self):
        super().run()
        if not getattr(self, "editable_mode", False):
            self.mkpath(self.build_lib)
            self.copy_file(os.path.join("src/python", HOOK), self._hook_target())
            self.copy_file(
                os.path.join("src/python", XML_MARKER), os.path.join(self.build_lib, XML_MARKER)
            )

    def _hook_target(self):
        return os.path.join(self.build_lib, HOOK)

    def get_outputs(self, include_bytecode=1):
        extra = [self._hook_target(), os.path.join(self.build_lib, XML_MARKER)]
        return super().get_outputs(include_bytecode) + extra


class EditableWheel(editable_wheel):
    """Puts the start-up hook into editable installs too. setuptools maps a
    src layout by putting src/python on the path, which cannot reach
    xml.sylvex: the interpreter's xml package is a regular one."""

    def _select_strategy(self, name, tag, build_lib):
        return _WithHook(super()._select_strategy(name, tag, build_lib))


class _WithHook:
    def __init__(self, strategy):
        self.strategy = strategy

    def __call__(self, wheel, files, mapping):
        self.strategy(wheel, files, mapping)
        with open(os.path.join("src/python", HOOK), "rb") as hook:
            wheel.writestr(HOOK, hook.read())

    def __enter__(self):
        self.strategy.__enter__()
        return self

    def __exit__(self, *exc):
        return self.strategy.__exit__(*exc)


setup(
    ext_modules=[
        native(
            "_sylvex",
            [
                "module.cpp",
                "element.cpp",
                "search.cpp",
                "builder.cpp",
                "parser.cpp",
                "events.cpp",
                "text_decode.cpp",
                "name_cache.cpp",
                "faithful.cpp",
            ],
        ),
        # The serializer: its own shared object, reading element records
        # through element_record.h and the capsule _sylvex publishes. Its sources share internal symbols; hidden, they
        # bind directly and inline as one file would.
        native(
            "xml.sylvex._writer",
            [
                "writer/module.cpp",
                "writer/markup.cpp",
                "writer/names.cpp",
                "writer/output.cpp",
                "writer/stream.cpp",
                "writer/scope.cpp",
            ],
            ["-fvisibility=hidden"],
        ),
    ],
    cmdclass={"build_py": BuildPy, "build_ext": BuildExt, "editable_wheel": EditableWheel},
)
