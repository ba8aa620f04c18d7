"""Readers and writers of quellmar's files: the table primitives
(:mod:`quellmar.io.tables`), the parameter table (:mod:`quellmar.io.params`,
with its rules in :mod:`quellmar.io.rules`), the forcing table
(:mod:`quellmar.io.forcing`), both read together (:mod:`quellmar.io.basin`),
observed discharge (:mod:`quellmar.io.observed`), the parameter-space table
and the calibrated parameter table (:mod:`quellmar.io.space`), results as
pandas, xarray and NetCDF (:mod:`quellmar.io.results`) and state files
(:mod:`quellmar.io.state`). :mod:`quellmar.dataio` gathers the names callers
use."""
