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


def _whole(text, least):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"must be {least} or more, not {value}")
    return value


def _count(text):
    return _whole(text, 0)


def _positive(text):
    return _whole(text, 1)


# The image command's smallest chunk. A chunk is a few tasks (read, pack, halos, filter,
# write), each costing the cluster milliseconds whatever its size, while the module filters
# a chunk of 256 x 256 in microseconds: smaller chunks only multiply the tasks. (A 2333 x 3001
# store, 1 erosion, 2 workers: 0.8 s in chunks of 512, 3 s in chunks of 256, 36 s in chunks
# of 64; in chunks of 1 it would be millions of tasks.)
MIN_CHUNK = 256


def least_chunk(passes):
    """The smallest --chunk of the image command for `passes` passes: MIN_CHUNK, and at least
    the halo (a pixel a pass) in whole bytes, so that every chunk but the last is a halo
    wide and the chunks travel packed."""
    return max(MIN_CHUNK, 8 * -(-passes // 8))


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
                       help="rows and columns of a chunk (default 8192); at least "
                            f"{MIN_CHUNK} and at least the passes rounded up to a multiple "
                            "of 8: a smaller one is raised to that, with a note")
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


def _one_line(error):
    return " ".join(str(error).split()) or type(error).__name__


NOT_A_STORE = "exists but is not a directory (a Zarr store is one)"


def _zarr_problem(error):
    """What a Zarr error says about its store, in one line without the store's name (which
    the caller puts first, as given); None for other errors."""
    from zarr import errors
    if isinstance(error, errors.FSPathExistNotDir):
        return NOT_A_STORE
    if isinstance(error, errors.ContainsArrayError):
        return "exists (--force replaces it)"
    if isinstance(error, errors.ContainsGroupError):
        return "holds a Zarr group, not an array"
    if isinstance(error, (errors.ArrayNotFoundError, errors.GroupNotFoundError,
                          errors.PathNotFoundError)):
        return "holds no Zarr array"
    return None


def _reason(error, path):
    """The one-line reason of `error`, which concerns the file `path`, without the path."""
    if isinstance(error, OSError) and error.strerror and error.filename is not None:
        return error.strerror
    text = _one_line(error)
    for prefix in (os.fspath(path) + ": ", os.path.abspath(path) + ": "):
        if text.startswith(prefix):
            return text[len(prefix):]
    return text


def _inside(filename, store):
    """Whether the file an OSError names is `store` or in it."""
    if filename is None:
        return False
    filename, store = os.path.abspath(os.fsdecode(filename)), os.path.abspath(store)
    return filename == store or filename.startswith(store + os.sep)


def _run_image(args):
    import dask.array as da
    import zarr

    from . import _arrays, _batch, _cluster, _stores

    source, target = os.path.abspath(args.input), os.path.abspath(args.output)
    if source == target:
        _say(f"{args.output}: the output store is the input store")
        return 1
    if not os.path.exists(source):
        _say(f"{args.input}: no such Zarr store")
        return 1
    try:
        stored = zarr.open_array(source, mode="r")
    except Exception as error:  # not an array, not a directory, damaged metadata
        _say(f"{args.input}: cannot open as a Zarr array: "
             f"{_zarr_problem(error) or _reason(error, source)}")
        return 1
    if stored.ndim != 2 or stored.dtype not in (bool, "uint8"):
        _say(f"{args.input}: holds a {stored.ndim}-D {stored.dtype} array, not a 2-D bool or "
             "uint8 image")
        return 1
    if os.path.exists(target) and not os.path.isdir(target):
        _say(f"{args.output}: {NOT_A_STORE}")
        return 1
    if os.path.exists(target) and not args.force:
        _say(f"{args.output}: exists (--force replaces it)")
        return 1
    name, iterations = _batch.operation(**_operation_args(args))
    passes = _arrays.passes(name, iterations, args.alternate)
    chunk = max(args.chunk, least_chunk(passes))
    if chunk != args.chunk:
        _say(f"--chunk {args.chunk} raised to {chunk}, the least for {passes} passes")
    started = time.monotonic()
    with _cluster.connect(args.scheduler) as client:
        # The result comes in these chunks too (regular, as Zarr needs them).
        image = da.from_zarr(source, chunks=(chunk, chunk))
        function = getattr(_arrays, name)
        extra = {"alternate": args.alternate} if name in ("erode", "dilate") else {}
        try:
            result = function(image, iterations, **extra)
        except ValueError as error:  # a halo or a block too large
            _say(_one_line(error))
            return 1
        try:
            result.to_zarr(target, overwrite=True, compute=True)
        except Exception as error:
            # One line, and the store it concerns where the error tells (a damaged chunk of
            # the input, a full disk under the output).
            problem, about = _zarr_problem(error), args.output
            if problem is None and isinstance(error, OSError) and error.strerror:
                about = args.output if _inside(error.filename, target) else args.input
                problem = error.strerror
            _say(f"{about}: {problem or 'not written: ' + _one_line(error)}")
            return 1
        _stores.copy_page_info(stored, target)
        workers = len(client.scheduler_info()["workers"])
    height, width = image.shape
    print(f"{args.output}: {height} x {width} pixels, {passes} passes, chunks of "
          f"{chunk}, {workers} workers, {time.monotonic() - started:.1f} s")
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
    from . import _stores

    if os.path.exists(args.store) and not os.path.isdir(args.store):
        _say(f"{args.store}: {NOT_A_STORE}")
        return 1
    with _one_task(args.scheduler):
        try:
            with _notes_said():
                array = _stores.to_zarr(args.input, args.store, chunks=args.chunk,
                                        page=args.page, overwrite=args.force)
        except Exception as error:
            problem = _zarr_problem(error)
            if problem is not None:
                _say(f"{args.store}: {problem}")
            elif isinstance(error, OSError) and _inside(error.filename, args.store):
                _say(f"{args.store}: {_reason(error, args.store)}")
            else:
                _say(f"{args.input}: {_reason(error, args.input)}")
            return 1
    print(f"{args.store}: {array.shape[0]} x {array.shape[1]} pixels, chunks of "
          f"{array.chunks[0]} x {array.chunks[1]}")
    return 0


def _run_to_file(args):
    from . import _stores

    if not os.path.exists(args.store):
        _say(f"{args.store}: no such Zarr store")
        return 1
    with _one_task(args.scheduler):
        try:
            with _notes_said():
                height, width = _stores.zarr_to_file(args.store, args.output,
                                                     compression=args.compress)
        except Exception as error:
            problem = _zarr_problem(error)
            if problem is not None or _inside(getattr(error, "filename", None), args.store):
                _say(f"{args.store}: {problem or _reason(error, args.store)}")
            else:
                _say(f"{args.output}: {_reason(error, args.output)}")
            return 1
    print(f"{args.output}: {height} x {width} pixels")
    return 0


def main(argv=None):
    parser, commands = _parser()
    args = parser.parse_args(argv)
    from . import _cluster
    try:
        return _run(args, commands)
    except _cluster.SchedulerUnreachable as error:
        _say(str(error))
        return 1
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
