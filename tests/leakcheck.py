"""Reference-leak check: memory that keeps growing over repeated runs."""

import gc
import sys
import tracemalloc


def settle():
    """Frees what only the interpreter's caches still hold. From 3.10 the
    type attribute cache is keyed by the name's address and keeps a reference
    to each name it saw, so every lookup by a name string made afresh (as
    pickle makes them when it loads a global) may keep one more string alive,
    up to one per cache slot: growth that is not the workload's."""
    sys._clear_type_cache()
    gc.collect()


def measure(workload, rounds=6, per_round=100, warmup=2):
    """Runs workload per_round times per round; returns traced bytes after each round."""
    for _ in range(warmup * per_round):
        workload()
    settle()
    samples = []
    tracemalloc.start()
    try:
        for _ in range(rounds):
            for _ in range(per_round):
                workload()
            settle()
            samples.append(tracemalloc.get_traced_memory()[0])
    finally:
        tracemalloc.stop()
    return samples


def assert_no_leak(testcase, workload, rounds=6, per_round=100, tolerance=4096):
    """Fails when the traced memory grows by more than tolerance over the
    rounds after the first, i.e. when something survives every run."""
    samples = measure(workload, rounds, per_round)
    growth = samples[-1] - samples[0]
    testcase.assertLess(
        growth,
        tolerance,
        "traced memory grew by %d bytes over %d runs: %s"
        % (growth, (rounds - 1) * per_round, samples),
    )
