# Sourced by the scripts: picks the interpreter, makes (once) a virtual
# environment for it holding the pinned development tools. Expects $kind (normal|asan);
# asan_runtime then sets the sanitizer build's run-time environment.
# With tools=build (scripts/build, scripts/sylvex) the environment needs only
# what builds the extension (setuptools, as pinned); the scripts that test and
# check install the rest of requirements-dev.txt into it on first use.
#   PYTHON=/path/to/python3.X   use that interpreter (default: python3.9 as
#                               pyenv resolves it through .python-version)
#   SYLVEX_VENV_DIR             where the environments live (default: .venv/)
BASE_PYTHON="${PYTHON:-python3.9}"
# The real executable, not a pyenv shim (valgrind must see the interpreter).
BASE_PYTHON="$("$BASE_PYTHON" -c 'import sys; print(sys.executable)')"
py_tag="$("$BASE_PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
VENV="${SYLVEX_VENV_DIR:-$PWD/.venv}/$py_tag"
build_tools="$(grep -E '^setuptools==' requirements-dev.txt)"
if cmp -s requirements-dev.txt "$VENV/.requirements" 2>/dev/null; then
    :
elif [ "${tools:-dev}" = build ]; then
    if [ "$(cat "$VENV/.requirements-build" 2>/dev/null)" != "$build_tools" ]; then
        echo "env: installing the build tools into $VENV ($build_tools)" >&2
        rm -rf "$VENV"
        "$BASE_PYTHON" -m venv "$VENV"
        "$VENV/bin/python" -m pip install -q --disable-pip-version-check "$build_tools" >&2
        echo "$build_tools" >"$VENV/.requirements-build"
    fi
else
    echo "env: installing the pinned development tools into $VENV (requirements-dev.txt)" >&2
    # An environment made for building alone grows into the whole one.
    if [ "$(cat "$VENV/.requirements-build" 2>/dev/null)" != "$build_tools" ]; then
        rm -rf "$VENV"
        "$BASE_PYTHON" -m venv "$VENV"
    fi
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt >&2
    cp requirements-dev.txt "$VENV/.requirements"
fi
PYTHON="$VENV/bin/python"
BUILD_DIR="${SYLVEX_BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$PWD/$BUILD_DIR" ;; esac
export SYLVEX_BUILD_LIB="$BUILD_DIR/$py_tag-$kind/lib"
# Called by the scripts that run code on the sanitizer build.
asan_runtime() {
    [ "$kind" = asan ] || return 0
    # The interpreter is not instrumented: preload the runtimes, and route
    # every object allocation through malloc so ASan sees each block. Leak
    # reports are off here: the interpreter keeps memory until exit on
    # purpose; leaks are found by the leak tests and scripts/valgrind-check.
    export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
    export PYTHONMALLOC=malloc
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
}
