"""Analyses of runs: water budgets."""
