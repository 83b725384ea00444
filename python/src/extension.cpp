// The extension module bitmorph._bitmorph: the package's functions and PackedImage, over the
// filter module loaded through its C boundary. The pure-Python package (python/bitmorph/)
// re-exports them with the file functions' argument handling.
#include <pybind11/pybind11.h>

#include <exception>

#include "python/src/filter_calls.h"
#include "python/src/image_files.h"
#include "python/src/module_calls.h"
#include "python/src/module_slot.h"
#include "python/src/packed_image.h"
#include "python/src/result_arrays.h"

namespace py = pybind11;

namespace {

// Never destroyed: threads that outlive the interpreter's clean-up may still hold its module.
ModuleSlot& slot() {
  // Built on the first call; C++ makes that initialisation thread-safe. The functions bound below
  // share this one slot, which is how a module chosen by load() reaches later filter calls.
  static auto* the_slot = new ModuleSlot;
  return *the_slot;
}

// bitmorph.ModuleError, both an OSError (a file that does not load) and a RuntimeError (a
// module that refuses); kept for the translator, which outlives every module object.
PyObject* module_error = nullptr;

// The common tail of the erode and dilate docstrings. The raw string opens with two newlines,
// which leave a blank line between the summary and the argument list; opening and closing only
// refer to erode's text.
constexpr const char* kFilterDoc = R"doc(

image: a 2-D bool array (True: object pixel), a 2-D uint8 array (non-zero: object; the result
holds 0 and 255) or a PackedImage; the result comes back in the same kind: a new writable
C-contiguous array (a PackedImage over one) that does not own its data, as an array made over
a buffer does not. A large result's buffer is kept for later results once it and every view of
it are gone (bitmorph.set_result_cache).
iterations: passes, 0 to 2**31 - 1 (0 gives a copy).
alternate: alternate the two operations pass by pass, 2 * iterations passes starting with
this one (E, D, E, D, ... for erode).
threads: spread each pass over all cores (small images run on the calling thread anyway).
out: write the result into this array (same shape and dtype, writable, adjacent columns) or
PackedImage (C-contiguous data) and return it.
progress: called as progress(pass, done, total) a few times a second during long runs, and
once at the end: pass counts from 1 over the call's passes and is the pass the module is
on, done and total are pixels of that pass. The last call gives the pass reached: the last
one, or where the image stopped changing (an early stop, whose result is that of all the
passes).
footprint: the structuring element, a 2-D array (rows x cols, NumPy's order) of bool, or of
integers or floats all 0 or 1, with at least one 1; its origin is the cell at row rows // 2,
column cols // 2, as scipy's. None is the 3 x 3 square. All ones with both sides odd: up to
32767 a side; any other: up to 255 a side, 254 on an even one. rectangle(), cross() and
disk() make the usual ones. Anything else raises ValueError.
The border neither erodes nor dilates: a pixel's neighbourhood is the part of the footprint
over it inside the image, so erode is scipy.ndimage.binary_erosion(image, footprint,
border_value=1) and dilate binary_dilation(image, footprint, border_value=0), bit for bit. Ctrl-C stops
a long run within milliseconds and raises KeyboardInterrupt; the input is untouched.)doc";

}  // namespace

// The order matters: ModuleError has to exist before the translator that raises it can run, and
// the docstring option has to be set before the functions are defined. A C++ exception that leaves
// this body makes the import fail.
PYBIND11_MODULE(_bitmorph, m) {
  m.doc() = "The native part of bitmorph: the filter functions over libbitmorph.so.";
  m.attr("__version__") = BITMORPH_VERSION_TEXT;
  // Every docstring starts with the signature as Python callers write it.
  py::options options;
  // The setting lasts as long as `options` lives, here to the end of the module's set-up, so it is
  // also in force while bind_packed_image and bind_result_cache run.
  options.disable_function_signatures();

  PyObject* bases = PyTuple_Pack(2, PyExc_OSError, PyExc_RuntimeError);
  if (bases == nullptr) throw py::error_already_set();
  // With both bases in the tuple, `except OSError` and `except RuntimeError` in Python code each
  // catch it.
  module_error = PyErr_NewExceptionWithDoc(
      "bitmorph.ModuleError",
      "The filter module cannot be found, loaded or used; the message names its path and why.",
      bases, nullptr);
  // Released before the null check so that the tuple is given back on failure too; a class that
  // was created holds its own reference to its bases.
  Py_DECREF(bases);
  if (module_error == nullptr) throw py::error_already_set();
  // add_object takes a reference of its own, so module_error keeps the one it got from the
  // creation and stays valid even if the attribute is deleted from the module.
  m.add_object("ModuleError", py::handle(module_error));
  // pybind11's translator type takes the pointer by value.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  py::register_exception_translator([](std::exception_ptr failure) {
    // An exception that matches neither handler leaves this function again, and pybind11 then
    // offers it to the translators registered earlier. That is how py::value_error and the like
    // still reach Python as their usual types.
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const ModuleUnavailable& e) {
      PyErr_SetString(module_error, e.what());
    } catch (const FileError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    }
  });

  bind_packed_image(m);
  bind_result_cache(m);

  // `m` is captured by reference because this helper runs only during set-up, while the inner
  // lambda outlives it and so copies `operation`. pybind11 copies the docstring when it creates
  // the function, so the local `doc` may go once m.def returns.
  const auto filter = [&m](const char* name, Operation operation, const std::string& summary) {
    const std::string doc = summary + kFilterDoc;
    m.def(
        name,
        [operation](py::handle image, py::handle iterations, bool alternate, bool threads,
                    py::handle out, py::handle progress, py::handle footprint) {
          return filter_call(slot(), operation, image, iterations, alternate, threads, out,
                             progress, footprint);
        },
        py::arg("image"), py::arg("iterations") = 1, py::kw_only(), py::arg("alternate") = false,
        py::arg("threads") = true, py::arg("out") = py::none(), py::arg("progress") = py::none(),
        py::arg("footprint") = py::none(), doc.c_str());
  };
  // The signature in the text is written by hand: a change to the arguments or defaults in the
  // helper above has to be repeated here and for dilate.
  filter("erode", Operation::erode,
         "erode(image, iterations=1, *, alternate=False, threads=True, out=None, progress=None, "
         "footprint=None)\n\nErosion of the objects, repeated: each pass clears every object "
         "pixel that has a background pixel under the footprint (the 8 neighbours by default).");
  // Example of the half turn: with the 1 x 3 footprint 1 1 0, a single object pixel at column 5
  // sets columns 4 and 5.
  filter("dilate", Operation::dilate,
         "dilate(image, iterations=1, *, alternate=False, threads=True, out=None, progress=None, "
         "footprint=None)\n\nDilation of the objects, repeated: each pass sets every pixel that "
         "has an object pixel under the footprint turned half round (the 8 neighbours by "
         "default).");

  // Separate from the helper above because these two take no `alternate` argument and bring their
  // whole docstring with them.
  const auto pair = [&m](const char* name, Operation operation, const char* summary) {
    m.def(
        name,
        [operation](py::handle image, py::handle iterations, bool threads, py::handle out,
                    py::handle progress, py::handle footprint) {
          // `alternate` has to be false here: filter_call would count 2 * iterations passes for
          // each run if it were true, yet it hands the flag to the module only for operations of a
          // single run.
          return filter_call(slot(), operation, image, iterations, false, threads, out, progress,
                             footprint);
        },
        py::arg("image"), py::arg("iterations") = 1, py::kw_only(), py::arg("threads") = true,
        py::arg("out") = py::none(), py::arg("progress") = py::none(),
        py::arg("footprint") = py::none(), summary);
  };
  // With iterations=1 and the default square, a bar 2 pixels thick inside the image vanishes in
  // the erosion, while one 3 pixels thick shrinks to 1 and grows back to 3.
  pair("opening", Operation::opening,
       "opening(image, iterations=1, *, threads=True, out=None, progress=None, footprint=None)"
       "\n\niterations erosions, then iterations dilations with the same footprint (two module "
       "runs): removes what the footprint does not fit in (specks and hairs up to 2 * "
       "iterations pixels thick with the default). Arguments as for erode.");
  // The mirror case: a gap 2 pixels wide is filled by one dilation and stays filled, while a gap 3
  // pixels wide narrows to 1 and is opened to 3 again by the erosion.
  pair("closing", Operation::closing,
       "closing(image, iterations=1, *, threads=True, out=None, progress=None, footprint=None)"
       "\n\niterations dilations, then iterations erosions with the same footprint (two module "
       "runs): fills holes and gaps the footprint does not fit in (up to 2 * iterations pixels "
       "wide with the default). Arguments as for erode.");

  m.def("pack", &pack_call, py::arg("array"),
        "pack(array)\n\nA 2-D bool or uint8 array (non-zero: object) as a PackedImage, "
        "np.packbits(array != 0, axis=1) with its width. A PackedImage gives a compact copy. "
        "The PackedImage's data is a new array that does not own its data, as erode's results.");
  // The default dtype object is made once, at import, and stored with the function.
  m.def("unpack", &unpack_call, py::arg("packed"), py::arg("dtype") = py::dtype::of<bool>(),
        "unpack(packed, dtype=bool)\n\nA PackedImage as a new 2-D array: bool (True: object) or "
        "uint8 (255: object, 0: background), which does not own its data, as erode's results.");
  m.def(
      "load", [](py::handle path) { return load_call(slot(), path); }, py::arg("path"),
      "load(path)\n\nLoads the filter module at path and uses it from now on, instead of the "
      "one found by default (BITMORPH_MODULE, or the module installed or built with the "
      "package). A relative path is a file under the working folder, a bare file name too. "
      "Returns module_info(). Raises ModuleError naming the path and the reason.");
  m.def(
      "module_info", [] { return module_info_call(slot()); },
      "module_info()\n\nThe filter module in use, loading it first if no call has yet: a dict "
      "of path, name, group, version, api_version, localizable and formats (the pins of "
      "GetSupportedFormats).");
  m.def("cpu", &cpu_call,
        "cpu()\n\nThe processor as bitmorph --cpu reports it: a dict of processor (the brand "
        "name, '' when none is reported), mmx, sse, sse2, sse3.");
  // `page` may be left out, but _write has no defaults, so its caller passes all five arguments.
  m.def("_read", &read_call, py::arg("path"), py::arg("page") = py::none());
  m.def("_write", &write_call, py::arg("path"), py::arg("images"), py::arg("compression"),
        py::arg("plain"), py::arg("dpi"));
}
