"""Fuzz target: dataio.load_basin on a fuzzed pair of tables (see harness.basin_input).

    python fuzz/fuzz_basin.py -max_total_time=60 fuzz/corpus/basin
"""
import harness

if __name__ == "__main__":
    harness.main(harness.basin_input)
