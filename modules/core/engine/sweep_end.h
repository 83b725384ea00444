// How a sweep's run ends, for the 3 x 3 sweep (band_sweep.h) and the element sweep
// (element_sweep.h) alike.
//
//   StopRule       unchanged_pass: after the first pass that changed nothing; repeated_pair (for
//                  alternating runs): after the first pair of passes 2k - 1, 2k that gives
//                  back the image from before the pair
//   SweepOutcome   what a run gives back: the passes its image holds, a cancel, where the image is
#pragma once

#include <cstdint>

namespace FilterSpace {

enum class StopRule { unchanged_pass, repeated_pair };

struct SweepOutcome {
  int64_t passes = 0;              // passes the final image holds (stopped early: fewer)
  bool cancelled = false;          // the kill flag ended the run
  const uint8_t* image = nullptr;  // output or working: where the final image is
};

}  // namespace FilterSpace
