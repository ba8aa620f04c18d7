"""Fuzz target: dataio.load_params on a fuzzed parameter table.

    python fuzz/fuzz_params.py -max_total_time=60 fuzz/corpus/params
"""
import harness

if __name__ == "__main__":
    harness.main(harness.params_input)
