"""The native part of the build: the list of native sources and their flags.

Metadata lives in pyproject.toml. Set SYLVEX_SANITIZE=1 to build the native
modules with AddressSanitizer and UndefinedBehaviorSanitizer.
"""
import os

from setuptools import Extension, setup
from setuptools.command.build_py import build_py
from setuptools.command.editable_wheel import editable_wheel

NATIVE = "src/native"
SANITIZE = os.environ.get("SYLVEX_SANITIZE") == "1"
HOOK = "xml-sylvex.pth"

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
    for h in (
        "sylvex.h",
        "compat.h",
        "args.h",
        "element_api.h",
        "element.h",
        "module.h",
        "search.h",
        "builder.h",
        "parser.h",
        "writer/writer.h",
    )
]


def native(name, sources, flags=()):
    return Extension(
        name,
        sources=[os.path.join(NATIVE, s) for s in sources],
        depends=HEADERS,
        language="c++",
        extra_compile_args=CXXFLAGS + list(flags),
        extra_link_args=LDFLAGS,
    )


class BuildPy(build_py):
    """Places the start-up hook (.pth) at the top of the build tree, and lists
    it among the outputs so that installers record it and uninstalling
    removes it."""

    def run(self):
        super().run()
        if not getattr(self, "editable_mode", False):
            self.mkpath(self.build_lib)
            self.copy_file(os.path.join("src/python", HOOK), self._hook_target())

    def _hook_target(self):
        return os.path.join(self.build_lib, HOOK)

    def get_outputs(self, include_bytecode=1):
        return super().get_outputs(include_bytecode) + [self._hook_target()]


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
            ["module.cpp", "element.cpp", "search.cpp", "builder.cpp", "parser.cpp", "events.cpp"],
        ),
        # The serializer: its own shared object, reading element records
        # through element_api.h and the capsule _sylvex publishes. Its sources share internal symbols; hidden, they
        # bind directly and inline as one file would.
        native(
            "xml.sylvex._writer",
            ["writer/module.cpp", "writer/walk.cpp", "writer/names.cpp", "writer/output.cpp"],
            ["-fvisibility=hidden"],
        ),
    ],
    cmdclass={"build_py": BuildPy, "editable_wheel": EditableWheel},
)
