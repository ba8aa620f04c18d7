"""Readers and writers of quellmar's files beyond the basin tables:
observed discharge (:mod:`quellmar.io.observed`), results as pandas, xarray
and NetCDF (:mod:`quellmar.io.results`) and state files
(:mod:`quellmar.io.state`)."""
