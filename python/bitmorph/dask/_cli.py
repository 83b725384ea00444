"""python3 -m bitmorph.dask: large images through Zarr stores, and batches of files, on Dask.

Exit status: 0 done, 1 a failure (of any file in a batch), 2 usage error.
"""

import argparse
import contextlib
import os
import sys
import time
import warnings

PROGRAM = "python3 -m bitmorph.dask"


def _count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, not {value}")
    return value


def _positive(text):
    value = _count(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be 1 or more")
    return value


def _add_operation(parser):
    group = parser.add_argument_group("operation (exactly one)")
    ops = group.add_mutually_exclusive_group(required=True)
    ops.add_argument("-e", "--erode", type=_count, metavar="N", help="N erosions")
    ops.add_argument("-d", "--dilate", type=_count, metavar="N", help="N dilations")
    ops.add_argument("--open", dest="opening", type=_count, metavar="N",
                     help="N erosions, then N dilations")
    ops.add_argument("--close", dest="closing", type=_count, metavar="N",
                     help="N dilations, then N erosions")
    group.add_argument("-a", "--alternate", action="store_true",
                       help="with --erode or --dilate: alternate the two pass by pass, "
                            "starting with the chosen one (2N passes)")


def _add_scheduler(parser):
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running Dask scheduler (e.g. tcp://host:8786); default: a "
                             "local cluster of one worker process per core, for this run")


def _parser():
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Binary erosion and dilation (3 x 3, black is the object) on a Dask "
                    "cluster: one large image as a Zarr store, or a batch of image files.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    image = commands.add_parser(
        "image", help="filter one large image, from a Zarr store to a Zarr store",
        description="Filters the 2-D bool or uint8 array of a Zarr store chunk by chunk into "
                    "a new store; no process holds the whole image. The result is that of "
                    "one run over the whole image.")
    image.add_argument("input", metavar="INPUT.zarr")
    image.add_argument("-o", "--output", required=True, metavar="OUTPUT.zarr")
    _add_operation(image)
    image.add_argument("--chunk", type=_positive, default=8192, metavar="PIXELS",
                       help="rows and columns of a chunk (default 8192)")
    image.add_argument("--force", action="store_true", help="replace an existing output store")
    _add_scheduler(image)

    batch = commands.add_parser(
        "batch", help="filter many image files, one task a file",
        description="Filters each input (PBM, PNG, TIFF; every page) into DIR under its own "
                    "name and format. With --skip-existing, outputs newer than their inputs "
                    "are skipped, so an interrupted batch resumes.")
    batch.add_argument("inputs", nargs="*", metavar="INPUT")
    batch.add_argument("-O", "--output-dir", required=True, metavar="DIR")
    _add_operation(batch)
    batch.add_argument("--files-from", metavar="FILE",
                       help="more inputs, one path a line ('-': standard input)")
    batch.add_argument("--skip-existing", action="store_true",
                       help="skip inputs whose output is newer, so that an interrupted batch "
                            "resumes")
    batch.add_argument("--force", action="store_true",
                       help="(what a batch does without --skip-existing: kept for old scripts)")
    _add_scheduler(batch)

    to_zarr = commands.add_parser(
        "to-zarr", help="copy a page of an image file into a new Zarr store",
        description="Copies one page of a PBM, PNG or TIFF file (Group 4 included) into a "
                    "Zarr store as a bool array (True: black). One worker reads the page.")
    to_zarr.add_argument("input", metavar="INPUT")
    to_zarr.add_argument("store", metavar="STORE.zarr")
    to_zarr.add_argument("--chunk", type=_positive, default=8192, metavar="PIXELS",
                         help="rows and columns of a chunk (default 8192)")
    to_zarr.add_argument("--page", type=int, default=0, help="the page (default 0, the first)")
    to_zarr.add_argument("--force", action="store_true", help="replace an existing store")
    _add_scheduler(to_zarr)

    to_file = commands.add_parser(
        "to-file", help="write the image of a Zarr store to a PBM, PNG or TIFF file",
        description="Writes a Zarr store's 2-D array (non-zero: black) to an image file in "
                    "the format of its extension. One worker packs and writes it.")
    to_file.add_argument("store", metavar="STORE.zarr")
    to_file.add_argument("output", metavar="OUTPUT")
    to_file.add_argument("--compress", choices=("g4", "lzw", "none"), default=None,
                         help="TIFF compression (default g4, Group 4); TIFF output only")
    _add_scheduler(to_file)
    return parser, commands.choices


def _operation_args(args):
    return dict(erode=args.erode, dilate=args.dilate, opening=args.opening,
                closing=args.closing, alternate=args.alternate)


def _check_operation(parser, args):
    if args.alternate and args.erode is None and args.dilate is None:
        parser.error("--alternate goes with --erode or --dilate")


def _say(text):
    print(f"{PROGRAM}: {text}", file=sys.stderr)


@contextlib.contextmanager
def _notes_said():
    """The package's UserWarnings (a page thresholded, a resolution the output format drops)
    said as one line each, "PROGRAM: note: ...", as the bitmorph program says them."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UserWarning)
        try:
            yield
        finally:
            for warning in caught:
                if issubclass(warning.category, UserWarning):
                    _say(f"note: {warning.message}")


def _run_image(args):
    import dask.array as da
    import zarr

    from . import _arrays, _batch, _cluster, _stores

    source, target = os.path.abspath(args.input), os.path.abspath(args.output)
    if source == target:
        _say(f"{args.output}: the output store is the input store")
        return 1
    try:
        stored = zarr.open_array(source, mode="r")
    except Exception as error:  # not there, not an array
        _say(f"{args.input}: cannot open as a Zarr array: {error}")
        return 1
    if stored.ndim != 2 or stored.dtype not in (bool, "uint8"):
        _say(f"{args.input}: holds a {stored.ndim}-D {stored.dtype} array, not a 2-D bool or "
             "uint8 image")
        return 1
    if os.path.exists(target) and not args.force:
        _say(f"{args.output}: exists (--force replaces it)")
        return 1
    name, iterations = _batch.operation(**_operation_args(args))
    started = time.monotonic()
    with _cluster.connect(args.scheduler) as client:
        image = da.from_zarr(source, chunks=(args.chunk, args.chunk))
        function = getattr(_arrays, name)
        extra = {"alternate": args.alternate} if name in ("erode", "dilate") else {}
        try:
            result = function(image, iterations, **extra)
        except ValueError as error:
            _say(str(error))
            return 1
        if len({c for c in result.chunks[0][:-1]}) > 1 or \
                len({c for c in result.chunks[1][:-1]}) > 1:
            # Chunks merged for a wide halo are uneven; Zarr needs even ones.
            result = result.rechunk((args.chunk, args.chunk))
        result.to_zarr(target, overwrite=True, compute=True)
        _stores.copy_page_info(stored, target)
        workers = len(client.scheduler_info()["workers"])
    height, width = image.shape
    passes = _arrays.passes(name, iterations, args.alternate)
    print(f"{args.output}: {height} x {width} pixels, {passes} passes, chunks of "
          f"{args.chunk}, {workers} workers, {time.monotonic() - started:.1f} s")
    return 0


def _read_list(path):
    if path == "-":
        lines = sys.stdin.read().splitlines()
    else:
        with open(path, encoding="utf-8") as stream:
            lines = stream.read().splitlines()
    return [line for line in lines if line.strip()]


def _run_batch(parser, args):
    from . import _batch, _cluster

    inputs = list(args.inputs)
    if args.files_from is not None:
        try:
            inputs += _read_list(args.files_from)
        except OSError as error:
            _say(f"{args.files_from}: {error.strerror or error}")
            return 1
    if not inputs:
        parser.error("no inputs (give files, or --files-from)")

    def report(source, message):
        _say(f"{source}: {message}")

    if args.force:
        if args.skip_existing:
            parser.error("--force excludes --skip-existing")
        _say("note: --force is what a batch does anyway now (--skip-existing skips "
             "up-to-date outputs)")
    with _cluster.connect(args.scheduler) as client, _notes_said():
        summary = _batch.run_files(inputs, args.output_dir, client=client,
                                   skip_existing=args.skip_existing, report=report,
                                   **_operation_args(args))
    print(summary)
    return 0 if summary.ok else 1


@contextlib.contextmanager
def _one_task(address):
    """Where the one task of to-zarr and to-file runs: a worker of the scheduler at
    `address`, or this process (a local cluster would only add its start-up)."""
    if address:
        from . import _cluster
        with _cluster.connect(address) as client:
            yield client
    else:
        import dask
        with dask.config.set(scheduler="sync"):
            yield None


def _run_to_zarr(args):
    from . import _batch, _stores

    with _one_task(args.scheduler):
        try:
            with _notes_said():
                array = _stores.to_zarr(args.input, args.store, chunks=args.chunk,
                                        page=args.page, overwrite=args.force)
        except Exception as error:  # its text may start with the path: say it once
            _say(f"{args.input}: "
                 f"{_batch._describe(error, os.path.abspath(args.input), args.input)}")
            return 1
    print(f"{args.store}: {array.shape[0]} x {array.shape[1]} pixels, chunks of "
          f"{array.chunks[0]} x {array.chunks[1]}")
    return 0


def _run_to_file(args):
    from . import _stores

    with _one_task(args.scheduler):
        try:
            with _notes_said():
                height, width = _stores.zarr_to_file(args.store, args.output,
                                                     compression=args.compress)
        except Exception as error:
            _say(f"{args.store}: {error}")
            return 1
    print(f"{args.output}: {height} x {width} pixels")
    return 0


def main(argv=None):
    parser, commands = _parser()
    args = parser.parse_args(argv)
    try:
        return _run(args, commands)
    except KeyboardInterrupt:
        # One line; the cluster's workers ignore the terminal's Ctrl-C (_cluster.py) and are
        # closed on the way out.
        _say("interrupted")
        return 130


def _run(args, commands):
    if args.command == "image":
        _check_operation(commands["image"], args)
        return _run_image(args)
    if args.command == "batch":
        _check_operation(commands["batch"], args)
        return _run_batch(commands["batch"], args)
    if args.command == "to-zarr":
        return _run_to_zarr(args)
    return _run_to_file(args)
