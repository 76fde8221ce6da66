"""vantor-farm: many runs of a host script under vantor-run, over seeds and AI
versions, on this machine or on a Dask cluster."""
