"""What a hydrologist does after the first run: calibration, ensembles and
sensitivity, all through :mod:`quellmar.fast` and in memory. Many runs go
out in batches, in this process or on a Dask cluster
(:mod:`quellmar.workflows.cluster`, the one module that knows Dask)."""
