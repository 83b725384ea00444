// filter_calls: erode, dilate, opening, closing, pack and unpack (see filter_calls.h).
#include "python/src/filter_calls.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python/packing/bit_packing.h"
#include "python/src/element_args.h"
#include "python/src/image_args.h"
#include "python/src/packed_image.h"
#include "python/src/page_blocks.h"
#include "python/src/result_arrays.h"
#include "python/src/run_request.h"
#include "python/src/watched_run.h"

namespace {

// The GIL released for the scope when `big`.
class ReleaseIf {
 public:
  // Has to be built with the GIL held. The destructor takes the GIL back, so Python objects may be
  // used again as soon as the scope ends; when `big` is false nothing is released or retaken.
  explicit ReleaseIf(bool big) {
    if (big) release_.emplace();
  }

 private:
  std::optional<py::gil_scoped_release> release_;
};

// This thread's RunRequest, or a new one while it is in use: a progress callback may call
// the package again while its own run still reads the thread's block.
class RequestLease {
 public:
  // The thread's request is rebuilt only when the element differs from the one it was last built
  // for, so repeated calls with the same footprint reuse it.
  explicit RequestLease(const ElementKeys& element) {
    if (!busy()) {
      request_ = &cached();
      if (request_->element() != element) *request_ = RunRequest(element);
      // Set last: if building the request throws, the destructor does not run, and a flag set
      // earlier would stay true for the rest of the thread's life.
      busy() = true;
    } else {
      own_ = std::make_unique<RunRequest>(element);
      request_ = own_.get();
    }
  }
  ~RequestLease() {
    // Only the lease that took the thread's request clears the flag. A nested lease owns its
    // request and has to leave the outer one marked as in use.
    if (own_ == nullptr) busy() = false;
  }
  RequestLease(const RequestLease&) = delete;
  RequestLease& operator=(const RequestLease&) = delete;

  RunRequest& request() { return *request_; }

 private:
  static RunRequest& cached() {
    thread_local RunRequest request;
    return request;
  }
  static bool& busy() {
    thread_local bool in_use = false;
    return in_use;
  }
  std::unique_ptr<RunRequest> own_;
  RunRequest* request_ = nullptr;
};

using Buffer = ScratchBlock;

// One module run. The pointers are borrowed from the image, the result or the buffers in
// filter_call, which have to outlive the run.
struct Step {
  const uint8_t* from = nullptr;
  int64_t from_stride = 0;
  uint8_t* to = nullptr;
  int64_t to_stride = 0;
  int32_t sign = 0;  // +1: the module's dilation (an erosion of the objects), -1 the reverse
};

// The signs in running order, one per module run; each is later multiplied by the number of
// iterations.
std::vector<int32_t> signs_of(Operation operation) {
  switch (operation) {
    case Operation::erode:
      return {+1};
    case Operation::dilate:
      return {-1};
    case Operation::opening:
      return {+1, -1};
    case Operation::closing:
      break;
  }
  return {-1, +1};
}

// Compares half-open ranges, so blocks that merely touch do not overlap: [0, 8) and [8, 16) give 8
// < 8, false. Two images interleaved in one buffer do count as overlapping, which costs a scratch
// buffer but no correctness.
bool overlap(const uint8_t* a, int64_t a_bytes, const uint8_t* b, int64_t b_bytes) {
  return a < b + b_bytes && b < a + a_bytes;
}

// memmove covers an overlap within one pair of rows only. Going from the top down could still
// overwrite source rows not yet read, so images that share bytes are taken through a scratch
// buffer by the caller.
void copy_rows(const uint8_t* from, int64_t from_stride, uint8_t* to, int64_t to_stride,
               int64_t row_bytes, int64_t height) {
  for (int64_t y = 0; y < height; ++y) {
    std::memmove(to + y * to_stride, from + y * from_stride, static_cast<size_t>(row_bytes));
  }
}

// A PackedImage's resolution and orientation go to a PackedImage result.
void carry_page_info(py::handle from, py::handle to) {
  if (py::isinstance<PackedImage>(from) && py::isinstance<PackedImage>(to)) {
    to.cast<PackedImage&>().info = from.cast<const PackedImage&>().info;
  }
}

}  // namespace

// Checks the arguments first, so a bad one raises before this function writes to `out`. It then
// plans the runs as steps over chosen buffers, and only after that packs, runs and unpacks.
py::object filter_call(ModuleSlot& slot, Operation operation, py::handle image,
                       py::handle iterations, bool alternate, bool threads, py::handle out,
                       py::handle progress, py::handle footprint) {
  const ImageArg in = image_arg(image, "image", true);
  const int32_t n = iterations_arg(iterations);
  const ElementKeys element = element_arg(footprint);
  if (!progress.is_none() && PyCallable_Check(progress.ptr()) == 0) {
    throw py::type_error("progress must be a callable or None");
  }
  std::optional<OutArg> target;
  if (!out.is_none()) target = out_arg(out, in);
  const std::vector<int32_t> signs = n > 0 ? signs_of(operation) : std::vector<int32_t>{};
  // Without iterations no module is asked for, so a plain copy works even where none can be
  // loaded. The shared pointer keeps this module alive for the whole call if another thread
  // switches to a different one.
  std::shared_ptr<const FilterModule> module = n > 0 ? slot.current() : nullptr;

  const auto width = static_cast<int32_t>(in.width);
  const auto height = static_cast<int32_t>(in.height);
  const int64_t row_bytes = packed_bytes(width);
  const int64_t packed_size = row_bytes * height;
  // Widened before multiplying: 65536 x 65536 pixels would overflow 32 bits.
  const int64_t pixels = int64_t{width} * height;
  const int packing_threads = threads ? 0 : 1;
  // The comparison is strict, so a 256 x 256 image, exactly 65536 pixels, still counts as small.
  const bool big = pixels > kConvertInline;

  // The result, and the packed rows that become it.
  py::object result;
  uint8_t* result_rows = nullptr;  // byte-per-pixel result rows, or the packed result
  int64_t result_stride = 0;
  if (target) {
    result = target->object;
    result_rows = target->data;
    result_stride = target->stride;
  } else if (in.kind == ImageKind::packed) {
    result = new_packed_image(width, height, result_rows);
    result_stride = row_bytes;
  } else {
    py::array array = result_array(dtype_of(in.kind), height, width);
    result_rows = static_cast<uint8_t*>(array.mutable_data());
    result_stride = width;
    result = std::move(array);
  }

  // The input's packed rows (packed further down).
  std::optional<Buffer> packed_in;
  Rows source = in.rows;
  if (in.kind != ImageKind::packed) {
    packed_in.emplace(packed_size);
    source = Rows{packed_in->data(), row_bytes};
  }

  // The runs (note 2 of filter_calls.h).
  std::optional<Buffer> scratch;
  std::optional<Buffer> packed_out;
  std::vector<Step> steps;
  const uint8_t* final_bits = source.data;
  int64_t final_stride = source.stride;
  if (in.kind != ImageKind::packed) {
    if (!signs.empty()) packed_out.emplace(packed_size);
    if (signs.size() == 1) {
      steps.push_back({source.data, row_bytes, packed_out->data(), row_bytes, signs[0]});
      final_bits = packed_out->data();
    } else if (signs.size() == 2) {
      steps.push_back({source.data, row_bytes, packed_out->data(), row_bytes, signs[0]});
      // The second run writes over the packed input, which nobody needs once the first run has
      // read it; two buffers are enough for both runs.
      steps.push_back({packed_out->data(), row_bytes, packed_in->data(), row_bytes, signs[1]});
      final_bits = packed_in->data();
    }
  } else {
    const bool shared =
        overlap(source.data, source.stride * height, result_rows, result_stride * height);
    const bool same_rows = source.data == result_rows && source.stride == result_stride;
    // Scratch rows are needed between two runs, and when result and input share bytes. The
    // exception is a copy onto the very same rows, where there is nothing to move. For erode(p,
    // out=p) the run goes to scratch and is copied back at the end.
    if (signs.size() == 2 || (shared && !(signs.empty() && same_rows))) {
      scratch.emplace(packed_size);
    }
    if (signs.size() == 2) {
      steps.push_back({source.data, source.stride, scratch->data(), row_bytes, signs[0]});
      // Safe to aim at the result even if it shares bytes with the input: the first run has
      // finished reading the input by then.
      steps.push_back({scratch->data(), row_bytes, result_rows, result_stride, signs[1]});
    } else if (signs.size() == 1 && shared) {
      steps.push_back({source.data, source.stride, scratch->data(), row_bytes, signs[0]});
    } else if (signs.size() == 1) {
      steps.push_back({source.data, source.stride, result_rows, result_stride, signs[0]});
    } else if (scratch) {
      // A copy onto bytes it shares with its source goes through the scratch rows.
      copy_rows(source.data, source.stride, scratch->data(), row_bytes, row_bytes, height);
      final_bits = scratch->data();
      final_stride = row_bytes;
    }
    // With no step and no scratch, final_bits still points at the input, and the copy near the end
    // does all the work.
    if (!steps.empty()) {
      final_bits = steps.back().to;
      final_stride = steps.back().to_stride;
    }
  }

  // Computed in 64 bits because alternating doubles it: 2 * (2**31 - 1) does not fit in an
  // int32_t.
  const int64_t passes_each = alternate ? 2 * int64_t{n} : n;
  // Short runs on a large image release the GIL once for the whole pixel work (note 4).
  const bool watched = !steps.empty() && is_watched_run(pixels, passes_each);
  // Declared after the Python objects above, so an exception destroys it first and the GIL is held
  // again before their references are dropped.
  std::optional<py::gil_scoped_release> released;
  if (big && !watched) released.emplace();
  // The conversions release the GIL themselves only if it was not released above; releasing it
  // twice on one thread is an error.
  const bool convert_released = big && !released;

  if (packed_in) {
    ReleaseIf release(convert_released);
    bitmorph_py::pack_rows(in.rows.data, in.rows.stride, width, height, packed_in->data(),
                           row_bytes, packing_threads);
  }

  int64_t reached = 0;  // the pass the last run reached, over the whole call
  if (!steps.empty()) {
    RequestLease lease(element);
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      HostCounters counters;
      // The iteration count is at most 2**31 - 1, so its negative fits as well.
      const FilterParameters parameters{step.sign * n, alternate && signs.size() == 1 ? 1 : 0, {}};
      const uint8_t* block = lease.request().fill(
          width, height, PinRows{step.from, static_cast<int32_t>(step.from_stride)},
          PinRows{step.to, static_cast<int32_t>(step.to_stride)}, parameters, counters, threads);
      // The offset makes the pass numbers run on across both runs: for opening with 5 iterations
      // the second run starts after 5 and reports 6 to 10.
      const RunWatch watch{progress, pixels, passes_each, passes_each * static_cast<int64_t>(i)};
      // With the GIL already released the run is called directly and reports no progress on the
      // way; otherwise execute_watched gets the watch with the callback.
      const bool accepted = released ? module->api().ExecuteFilter(block)
                                     : execute_watched(module->api(), block, counters, watch);
      if (!accepted) {
        throw ModuleUnavailable(module->path() + ": ExecuteFilter refused a run of " +
                                std::to_string(width) + " x " + std::to_string(height) + " pixels");
      }
      reached = watch.passes_before + passes_done(counters.processing_passes, passes_each, true);
    }
  }

  // The packed result into the result's own kind.
  if (in.kind == ImageKind::packed) {
    if (final_bits != result_rows || final_stride != result_stride) {
      copy_rows(final_bits, final_stride, result_rows, result_stride, row_bytes, height);
    }
    // Needed after a plain copy too, since copy_rows moves whole bytes, including whatever bits
    // the source held past the width.
    clear_padding(result_rows, result_stride, width, height);
  } else {
    ReleaseIf release(convert_released);
    bitmorph_py::unpack_rows(final_bits, row_bytes, width, height, result_rows, result_stride,
                             one_of(in.kind), packing_threads);
  }
  // The GIL has to be back before the callback and the Python objects below are touched.
  released.reset();
  // `reached` stays 0 when nothing ran, so iterations=0 makes no progress call.
  if (!progress.is_none() && reached > 0) progress(reached, pixels, pixels);
  carry_page_info(image, result);
  return result;
}

py::object pack_call(py::handle array) {
  const ImageArg in = image_arg(array, "array", false);
  uint8_t* bytes = nullptr;
  py::object result = new_packed_image(in.width, in.height, bytes);
  const int64_t row_bytes = packed_bytes(in.width);
  if (in.kind == ImageKind::packed) {
    // The new rows are row_bytes apart whatever the source's stride, which is what makes the copy
    // compact.
    copy_rows(in.rows.data, in.rows.stride, bytes, row_bytes, row_bytes, in.height);
    clear_padding(bytes, row_bytes, in.width, in.height);
  } else {
    ReleaseIf release(in.width * in.height > kConvertInline);
    bitmorph_py::pack_rows(in.rows.data, in.rows.stride, in.width, in.height, bytes, row_bytes);
  }
  carry_page_info(array, result);
  return result;
}

py::object unpack_call(py::handle packed, py::handle dtype) {
  if (!py::isinstance<PackedImage>(packed)) {
    throw py::type_error("unpack takes a PackedImage, not " +
                         std::string(py::str(py::type::handle_of(packed).attr("__name__"))));
  }
  const ImageArg in = packed_image_arg(packed.cast<const PackedImage&>(), "packed", false);
  const py::dtype wanted = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
  ImageKind kind = ImageKind::boolean;
  // Size and kind are both tested: uint16 has the right kind but two bytes, int8 the right size
  // but kind 'i', and both are refused.
  if (wanted.itemsize() == 1 && wanted.kind() == 'u') {
    kind = ImageKind::uint8;
  } else if (wanted.itemsize() != 1 || wanted.kind() != 'b') {
    throw py::type_error("unpack gives bool or uint8 arrays, not " +
                         std::string(py::str(py::handle(wanted))));
  }
  py::array array = result_array(dtype_of(kind), in.height, in.width);
  auto* rows = static_cast<uint8_t*>(array.mutable_data());
  {
    // The inner scope ends before the return, so the GIL is held again when the array is handed
    // back.
    ReleaseIf release(in.width * in.height > kConvertInline);
    bitmorph_py::unpack_rows(in.rows.data, in.rows.stride, in.width, in.height, rows, in.width,
                             one_of(kind));
  }
  return array;
}
