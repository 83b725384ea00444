// The element sweep: passes of a structuring element larger than 3 x 3 over whole images, each
// pass cut into full-width bands that a team of threads takes from a counter.
//
//   ElementWorkspace   the counters, the members' scratch and band rows of a run, laid out in
//                      memory the caller gives
//   RunElementSweep    the passes of a run, until they are done, the image stops changing or
//                      the host's kill flag is raised
//
// Notes
//  1. Pass n (1-based) runs filters[(n - 1) % 2] with elements[(n - 1) % 2] on every band of
//     the plan; a pass starts when every band of the one before has ended, since its bands read
//     rows of their neighbours' bands. Pass 1 reads the host input, which is never written;
//     later passes go from output to working and back, so that a run that is not stopped early
//     ends in the output. An early stop may end in the working buffer: the outcome says where
//     the image is, and the caller copies it.
//  2. Stop rules (sweep_end.h): unchanged_pass ends the run after the first pass that changed
//     nothing, every band told against its source rows; the destination then holds that
//     pass's image, equal to its source. repeated_pair ends it after the first pair of passes
//     2k - 1, 2k whose result equals the image from before the pair; only the even passes are
//     told against anything.
//  3. The image from before pair k is, for k = 1, the host input, which pass 2 tells its
//     bands against; for k >= 2 it is pass 2k - 2's, which the destination of pass 2k still
//     holds until the pass overwrites it. Those passes compute each band into the member's
//     band rows, told against the destination's rows, and then copy it there: no third image,
//     but band_rows rows per member (element_plan.h, note 4), and a copy of every fourth,
//     sixth, ... pass.
//  4. Progress, as for the 3 x 3 sweeps (band_sweep.h, note 5): the host counter is set to 0
//     when each pass starts, grows band by band (published under a try-lock, never waiting
//     for it) and reaches width x height when the pass is done. The pass counter, where given,
//     is 0 at the start and takes each pass's number after the progress counter has reached
//     width x height and before it restarts at 0; its last value is the passes the final image
//     holds (an early stop's pass), or after a cancel the passes done when the run stopped.
//  5. The kill flag is read before a band, at most once per 32 KiB of rows a member has
//     computed since it last looked; once one member sees it raised, every member stops
//     before its next band and the run ends cancelled, the pixels of output and working
//     unspecified. The run never writes the flag. A band is the unit of a filter call, so a
//     member stops within a band: an element so tall that its bands are very high stops later.
//  6. Bands are claimed across passes: claim c is band c mod bands of pass c / bands + 1, and a
//     member holding a claim of a pass that has not started waits for it. The bands of the pass
//     before were all claimed earlier, by members that run them without waiting, so no team
//     size deadlocks and a member that never comes leaves nothing undone. The member that ends
//     a pass decides whether the run goes on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/core/base/band_filter.h"
#include "modules/core/engine/element_plan.h"
#include "modules/core/engine/sweep_end.h"

namespace FilterSpace {

struct ElementSweepRequest {
  int32_t width = 0;               // above 0
  int32_t height = 0;              // above 0
  const uint8_t* input = nullptr;  // read only
  int64_t input_stride = 0;
  uint8_t* output = nullptr;   // receives the image; never the same bytes as input
  uint8_t* working = nullptr;  // output_stride x height bytes when plan.needs_working()
  int64_t output_stride = 0;
  int64_t passes = 0;            // at least 1; the plan's
  BandFilter filters[2] = {};    // pass n (1-based) runs filters[(n - 1) % 2]
  const void* elements[2] = {};  // given to the filter as BandPass::element
  StopRule stop = StopRule::unchanged_pass;
  int32_t* progress = nullptr;     // host counter, or null
  int32_t* passes_done = nullptr;  // host counter of passes done (note 4), or null
  int32_t* kill = nullptr;         // host flag, or null
};

// The memory a run needs besides the image buffers: the run's shared counters, the scratch
// bytes of every member and, where the plan has band copies, band_rows rows per member, laid
// out in memory the caller gives (a RunMemory, modules/core/engine/run_memory.h), which must
// outlive the workspace. The workspace allocates nothing, and the run reads no byte of that
// memory it has not written (the filters' scratch is theirs to write first).
class ElementWorkspace {
 public:
  // The bytes a workspace for `plan`, rows of `width` pixels and `scratch_bytes` per member
  // lays out, a multiple of 64.
  static size_t BytesFor(const ElementPlan& plan, int32_t width, size_t scratch_bytes);
  // `memory`: BytesFor(plan, width, scratch_bytes) bytes, aligned to 64.
  ElementWorkspace(const ElementPlan& plan, int32_t width, size_t scratch_bytes, std::byte* memory);
  ~ElementWorkspace();
  ElementWorkspace(const ElementWorkspace&) = delete;
  ElementWorkspace& operator=(const ElementWorkspace&) = delete;

  struct Shared;
  Shared& shared() { return *shared_; }
  // Member m's scratch bytes, aligned to 64.
  void* scratch(int32_t member) { return scratch_ + member * scratch_stride_; }
  // Member m's band rows (band copies only), copy_stride() bytes apart.
  uint8_t* band_rows(int32_t member) { return copies_ + member * copies_stride_; }
  int64_t copy_stride() const { return copy_stride_; }

 private:
  Shared* shared_;
  std::byte* scratch_;
  size_t scratch_stride_;
  uint8_t* copies_;
  size_t copies_stride_;
  int64_t copy_stride_;
};

// Runs the passes of `request` by `plan` (from PlanElementBands with the same sizes and pass
// count). The host memory it writes is the output (and working) rows' pixels, through the
// filters and the band copies, and the two progress counters; it never writes the kill flag.
SweepOutcome RunElementSweep(const ElementSweepRequest& request, const ElementPlan& plan,
                             ElementWorkspace& workspace) noexcept;

}  // namespace FilterSpace
