"""
A sweep on a Dask cluster
=========================

``qv.sweep`` runs on any ``dask.distributed`` client: here a local cluster of
two single-threaded worker processes on the loopback interface, the same
call that reaches a cluster of machines through its scheduler's address. The
factory travels to the workers with cloudpickle, once per worker; each worker
solves one contiguous chain of points, warm-starting every solve from the
previous point's modes (a coarse single-precision copy of their fields, so
a task stays small). The sweep is the strip's TE0 and TM0 over its width.
"""

import logging

import matplotlib.pyplot as plt
import numpy as np

import quorvane as qv
from distributed import Client, LocalCluster

strip = qv.CrossSection(background=1.444, shapes=[qv.Rectangle((0, 0), (0.5, 0.22), 3.48)])
widths = np.linspace(0.45, 0.7, 6)

if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=None,
                      processes=True, silence_logs=logging.WARNING) as cluster, Client(cluster) as client:
        res = qv.sweep(lambda width: strip.replace(0, size=(width, 0.22)), width=widths,
                       wavelength=1.55, num_modes=2, executor=client, progress=False,
                       spare_modes=0)   # both modes are guided over the whole range
    print(res.status.values)
    print("workers used:", sorted(set(int(p) for p in res.worker_pid.values.ravel())))

    fig, ax = plt.subplots(figsize=(6, 3.8))
    for m in range(2):
        ax.plot(widths, res.neff.isel(mode=m).real, "o-", label=str(res.label.isel(mode=m).values.ravel()[0]))
    ax.set_xlabel("strip width (µm)")
    ax.set_ylabel("Re(neff)")
    ax.legend()
    ax.set_title("Width sweep on a two-worker Dask cluster")
    fig.tight_layout()
