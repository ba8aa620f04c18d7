"""Fuzz target: dataio.load_precip on a fuzzed forcing table.

    python fuzz/fuzz_forcing.py -max_total_time=60 fuzz/corpus/forcing
"""
import harness

if __name__ == "__main__":
    harness.main(harness.forcing_input)
