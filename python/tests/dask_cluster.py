"""The local Dask cluster of the bitmorph.dask tests: worker processes on 127.0.0.1 only,
always closed. Each worker is told the module under test through BITMORPH_MODULE."""

import contextlib
import os
import subprocess
import sys

import distributed

from bitmorph.dask import _cluster
from conftest import MODULE


def worker_env():
    return {"BITMORPH_MODULE": MODULE} if MODULE else {}


@contextlib.contextmanager
def local_cluster(n_workers=2, env=None, **options):
    """A distributed.Client on a new LocalCluster of single-threaded worker processes, every
    server of it on 127.0.0.1; `env` adds to the workers' environment."""
    cluster = distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1,
                                       processes=True, host="127.0.0.1",
                                       env={**worker_env(), **(env or {})},
                                       **_cluster.LOOPBACK_HTTP, **options)
    try:
        with distributed.Client(cluster) as client:
            yield client
    finally:
        cluster.close()


def command_env(**extra):
    """The environment of a `python3 -m bitmorph.dask` child process."""
    env = dict(os.environ, **worker_env(), **extra)
    return env


def command(*args, **env):
    """python3 -m bitmorph.dask ARGS in a child process, with `env` added to its
    environment: (exit status, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-m", "bitmorph.dask", *map(str, args)],
                          capture_output=True, text=True, env=command_env(**env), timeout=120)
    return done.returncode, done.stdout, done.stderr
