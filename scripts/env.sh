# Sourced by the scripts: picks the interpreter and, for the sanitizer build,
# the run-time environment. Expects $kind (normal|asan).
PYTHON="${PYTHON:-python3.9}"
# The real executable, not a pyenv shim (valgrind must see the interpreter).
PYTHON="$("$PYTHON" -c 'import sys; print(sys.executable)')"
BUILD_DIR="${SYLVEX_BUILD_DIR:-build}"
export SYLVEX_BUILD_LIB="$PWD/$BUILD_DIR/$kind/lib"
if [ "$kind" = asan ]; then
    # The interpreter is not instrumented: preload the runtimes, and route
    # every object allocation through malloc so ASan sees each block. Leak
    # reports are off here: the interpreter keeps memory until exit on
    # purpose; leaks are found by the leak tests and scripts/valgrind-check.
    export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
    export PYTHONMALLOC=malloc
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
fi
