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
    """Runs workload per_round times per round; returns traced bytes after each round.
    Tracing starts before the warm-up, so that blocks the interpreter keeps for
    reuse (3.10's frames, free lists) are traced ones by the first sample: one
    made before tracing and replaced after it would count as growth."""
    tracemalloc.start()
    try:
        for _ in range(warmup * per_round):
            workload()
        settle()
        samples = []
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
    rounds after the first, and by at least a byte a run in every one of them,
    i.e. when something survives every run. A cache or pool that fills once
    grows in steps, not in every round."""
    samples = measure(workload, rounds, per_round)
    growth = samples[-1] - samples[0]
    steady = min(b - a for a, b in zip(samples, samples[1:])) >= per_round
    testcase.assertFalse(
        growth >= tolerance and steady,
        "traced memory grew by %d bytes over %d runs: %s"
        % (growth, (rounds - 1) * per_round, samples),
    )
