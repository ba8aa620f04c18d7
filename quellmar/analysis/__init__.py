"""Analyses of runs: water budgets, the basin rain."""
