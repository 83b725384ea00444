"""Batches of image files on a Dask cluster: one task a file, failures kept to their file."""

import contextlib
import dataclasses
import logging
import os
import stat
import time
import uuid
import warnings

import bitmorph
from bitmorph import _images

from . import _threads, _worker_cache

# Marks the temporary files of a batch: ".NAME.bitmorph-tmp-BATCH-XXXXXXXX.EXT" in the output
# folder, BATCH the batch's own token (the package's own writer adds its ".NAME.XXXXXX" around
# it while writing). A worker killed while writing leaves one behind. The batch removes its
# own leftovers when it ends; those of a batch that was itself killed are removed by a later
# one once they are older than STALE_SECONDS, so that another batch writing into the same
# folder at the same time keeps its temporary files.
TEMP_MARK = ".bitmorph-tmp-"
STALE_SECONDS = 3600

OPERATIONS = ("erode", "dilate", "opening", "closing")
KEY_PREFIX = "bitmorph-file-"


class _QuietFileFailures(logging.Filter):
    """Drops a worker's "Compute Failed" log of a batch file: the batch reports it by name."""

    def filter(self, record):
        args = record.args if isinstance(record.args, tuple) else ()
        return not (str(record.msg).startswith("Compute Failed") and args
                    and str(args[0]).startswith(KEY_PREFIX))


# Workers import this module to run filter_file, and so install the filter themselves.
logging.getLogger("distributed.worker").addFilter(_QuietFileFailures())


@dataclasses.dataclass(frozen=True)
class BatchSummary:
    """What a batch did: files written, failed, skipped as up to date, and the seconds it
    took; `failures` holds (input, message) for each failed file, in the order they failed,
    `notes` (input, note) for each note of a file written (a page thresholded, a resolution or
    orientation the output's format drops), which run_files also issues as UserWarnings."""

    done: int
    failed: int
    skipped: int
    seconds: float
    failures: tuple = ()
    notes: tuple = ()

    @property
    def total(self):
        return self.done + self.failed + self.skipped

    @property
    def ok(self):
        return self.failed == 0

    def __str__(self):
        return (f"{self.done} of {self.total} files written, {self.skipped} skipped (up to "
                f"date), {self.failed} failed, {self.seconds:.1f} s")


def operation(erode=None, dilate=None, opening=None, closing=None, alternate=False):
    """The one operation asked for, as (name, iterations); ValueError unless exactly one."""
    given = [(name, n) for name, n in zip(OPERATIONS, (erode, dilate, opening, closing))
             if n is not None]
    if len(given) != 1:
        raise ValueError("give exactly one of erode, dilate, opening and closing")
    name, n = given[0]
    if isinstance(n, bool) or not isinstance(n, int) or n < 0:
        raise ValueError(f"{name} needs an iteration count of 0 or more, not {n!r}")
    if alternate and name not in ("erode", "dilate"):
        raise ValueError("alternate goes with erode or dilate only")
    return name, n


def remove_stale_temps(folder, batch=None, *, older_than=STALE_SECONDS):
    """Removes temporary files of batches from `folder`: those of the batch whose token is
    `batch`, whatever their age, else those that no batch can still be writing, modified
    more than `older_than` seconds ago. Returns how many."""
    removed = 0
    mark = TEMP_MARK if batch is None else f"{TEMP_MARK}{batch}-"
    oldest = time.time() - older_than
    with contextlib.suppress(FileNotFoundError), os.scandir(folder) as entries:
        for entry in entries:
            if not (entry.name.startswith(".") and mark in entry.name):
                continue
            with contextlib.suppress(FileNotFoundError):
                if entry.is_file() and (batch is not None or entry.stat().st_mtime < oldest):
                    os.remove(entry.path)
                    removed += 1
    return removed


def _describe(error, *paths):
    """The message of a failed file, without the path that the report puts in front."""
    if isinstance(error, OSError) and error.strerror and error.filename in paths:
        return error.strerror
    text = str(error) or type(error).__name__
    for path in paths:
        if path and text.startswith(path + ": "):
            return text[len(path) + 2:]
    return text


class FileFailed(Exception):
    """A file of a batch that failed; its message names no path (the report adds it)."""


def filter_file(source, target, name, iterations, alternate=False, threads=True, batch=""):
    """One batch task: reads every page of `source`, filters it, writes `target` (format of
    its extension) through a temporary file beside it, renamed over it when complete, so that
    a task run again after its worker died finds nothing half written. Returns the notes of
    the file (a page thresholded, a resolution or orientation the output's format drops) as
    a tuple of one-line texts that start with the file's path, mostly an empty one. Raises
    FileFailed with the message of what failed, which then left no file behind."""
    _worker_cache.fit()
    temp = None
    notes = []
    try:
        pages, note = _images.read_noting(source)
        notes += [note] if note else []
        function = getattr(bitmorph, name)
        extra = {"alternate": alternate} if name in ("erode", "dilate") else {}
        threads = _threads.resolve(threads)
        results = [function(page, iterations, threads=threads, **extra) for page in pages]
        # An output that is a symbolic link is written through, as bitmorph.write does: the
        # file it names is replaced, keeping its mode.
        written = os.path.realpath(target)
        folder, base = os.path.split(written)
        temp = os.path.join(folder, f".{base}{TEMP_MARK}{batch}-{uuid.uuid4().hex[:8]}"
                                    f"{os.path.splitext(base)[1]}")
        note = _images.write_noting(temp, results)
        if note:  # the writer named the temporary file; the note is about the output
            notes.append(note.replace(temp, target, 1))
        with contextlib.suppress(FileNotFoundError):
            os.chmod(temp, stat.S_IMODE(os.stat(written).st_mode))
        os.replace(temp, written)
        temp = None
    except Exception as error:  # reported by file name; the batch goes on
        raise FileFailed(_describe(error, source, temp)) from None
    finally:
        if temp is not None:
            with contextlib.suppress(OSError):
                os.remove(temp)
    return tuple(notes)


def _up_to_date(source, target):
    try:
        return os.stat(target).st_mtime_ns > os.stat(source).st_mtime_ns
    except OSError:
        return False


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


@contextlib.contextmanager
def _client_for(client):
    if client is None:
        client = _threads.current_client()
    if client is not None:
        yield client
        return
    from . import _cluster
    with _cluster.connect(None) as started:
        yield started


def run_files(inputs, output_dir, *, erode=None, dilate=None, opening=None, closing=None,
              alternate=False, client=None, skip_existing=False, force=None, report=None):
    """Filters each input file into `output_dir` under its own name, in its own format, one
    Dask task a file; returns a BatchSummary.

    Give one of erode, dilate, opening, closing (the iteration count); alternate goes with
    erode and dilate. client: the distributed Client to use (default: the current one, else
    a local cluster of one single-threaded worker process per core, closed at the end). The
    files and the folder must be where the workers see them.

    inputs: paths, or one path (a str or os.PathLike). Every input is filtered; with
    skip_existing=True one whose output is newer is skipped instead (an interrupted batch
    resumes; the operation is not compared). force is kept for old callers and changes
    nothing: it was the way to redo outputs that are up to date, which every batch does now.
    A file that fails (cannot be read, written, ...) is counted with its message in
    summary.failures and, as it happens, passed to report(input, message); the others go on,
    and it leaves no output. Temporary files that killed workers left more than an hour ago
    are removed first, those of this batch when it ends; another batch may write into the
    same folder meanwhile. A task whose worker dies is run again elsewhere by Dask (up to the
    scheduler's allowed-failures, default 3, after which the file fails with KilledWorker)."""
    name, iterations = operation(erode, dilate, opening, closing, alternate)
    if force and skip_existing:
        raise ValueError("force excludes skip_existing")
    if isinstance(inputs, (str, bytes, os.PathLike)):
        inputs = [inputs]
    started = time.monotonic()
    output_dir = os.path.abspath(output_dir)
    os.makedirs(output_dir, exist_ok=True)
    remove_stale_temps(output_dir)
    batch = uuid.uuid4().hex[:12]

    failures, skipped, todo, targets = [], 0, [], {}

    def fail(source, message):
        failures.append((source, message))
        if report is not None:
            report(source, message)

    for given in inputs:
        source = os.path.abspath(os.fspath(given))
        target = os.path.join(output_dir, os.path.basename(source))
        if target in targets:
            fail(source, f"has the same output name as {targets[target]}")
            continue
        targets[target] = source
        if _same_file(source, target):
            fail(source, "its output would replace it (the output folder holds the input)")
        elif skip_existing and _up_to_date(source, target):
            skipped += 1
        else:
            todo.append((source, target))

    done = 0
    notes = []
    if todo:
        from distributed import as_completed
        with _client_for(client) as active:
            threads = _threads.plan(None, tasks=len(todo), client=active)
            # One map, one message to the scheduler, however many files. A task whose
            # worker dies is given to another worker by the scheduler; a file that fails is
            # not tried again. Keys are new for every batch, so that a rerun computes anew.
            futures = active.map(filter_file, [source for source, _ in todo],
                                 [target for _, target in todo], name=name,
                                 iterations=iterations, alternate=alternate, threads=threads,
                                 batch=batch,
                                 key=[f"{KEY_PREFIX}{uuid.uuid4().hex}" for _ in todo])
            sources = {future.key: source for future, (source, _) in zip(futures, todo)}
            # Results come in batches as they complete: a file's notes, mostly none.
            for future, outcome in as_completed(futures, with_results=True, raise_errors=False):
                if future.status == "finished":
                    done += 1
                    for note in outcome:
                        notes.append((sources[future.key], note))
                        warnings.warn(note, UserWarning, stacklevel=2)
                else:
                    error = future.exception()
                    fail(sources[future.key], str(error) if isinstance(error, FileFailed)
                         else f"{type(error).__name__}: {error}")  # KilledWorker, ...
                future.release()
        remove_stale_temps(output_dir, batch)
    return BatchSummary(done=done, failed=len(failures), skipped=skipped,
                        seconds=time.monotonic() - started, failures=tuple(failures),
                        notes=tuple(notes))
