"""Reference-leak check: memory that keeps growing over repeated runs."""
import gc
import tracemalloc


def measure(workload, rounds=6, per_round=100, warmup=2):
    """Runs workload per_round times per round; returns traced bytes after each round."""
    for _ in range(warmup * per_round):
        workload()
    gc.collect()
    samples = []
    tracemalloc.start()
    try:
        for _ in range(rounds):
            for _ in range(per_round):
                workload()
            gc.collect()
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
        growth, tolerance,
        "traced memory grew by %d bytes over %d runs: %s" % (growth, (rounds - 1) * per_round,
                                                              samples))
