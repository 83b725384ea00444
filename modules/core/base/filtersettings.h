// filtersettings: the one flat record that a request is read into.
//
// Every subsystem includes this header and nothing else of plugin/: the tree reader fills the
// record, the dialog edits three of its fields, the engine copies it once per rectangle and the
// kernel reads it. It depends on nothing but <cstdint>.
//
// Notes
//  1. Integers are signed 32-bit, as they travel in a request. Addresses are full machine
//     addresses: on a 64-bit host a 32-bit field would cut every pointer in half.
//  2. The record never owns host memory (buffers, counters, flag, mask). During ExecuteFilter
//     `data_in` names the module's own working copy and `changed_counts` its own array; the
//     driver frees both before it returns.
//  3. The engine copies the record byte for byte into each task, so it must stay trivially
//     copyable.
#pragma once

#include <cstdint>
#include <type_traits>

#include "modules/core/base/element_setting.h"

struct filtersettings {
  int32_t width = 0;                   // pixels per row, of both images
  int32_t height = 0;                  // rows, of both images
  int32_t stride_in = 0;               // bytes from one input row to the next
  int32_t stride_out = 0;              // bytes from one output row to the next
  int32_t channels_in = 0;             // channel count of the input image
  int32_t channels_out = 0;            // channel count of the output image
  int32_t pixelsize_in = 0;            // bits per pixel of the input image
  int32_t pixelsize_out = 0;           // bits per pixel of the output image
  intptr_t mask = 0;                   // address of a mask image, 0 for none; carried, never read
  uint8_t* data_in = nullptr;          // first input byte (during a run: the working copy)
  uint8_t* data_out = nullptr;         // first output byte (for a task: its rectangle's first byte)
  int32_t* processing_ptr = nullptr;   // host counter: pixels done in this pass, or null
  int32_t* processing_size = nullptr;  // host counter: pixels in one pass, or null
  int32_t ncore_enabled = 0;           // non-zero: spread each pass over worker threads
  int32_t* kill_signal = nullptr;      // host cancel flag, or null
  int32_t execution_size = 2;          // partitioning mode of the engine
  int32_t worker_index = 0;            // entry of changed_counts that the kernel adds to
  int32_t pending_pixels = 0;          // progress not yet added to the host counter
  int32_t iterations_limit = 0;        // < 0: erosions, > 0: dilations, 0: nothing to do
  int32_t alternating = 0;             // 1: alternate erosion and dilation
  int32_t* changed_counts = nullptr;   // one entry per worker: pixels changed this pass

  int32_t* processing_passes = nullptr;  // host counter: passes done, or null

  ElementSetting element;  // the structuring element; the 3 x 3 square unless the request names one
};

static_assert(std::is_trivially_copyable_v<filtersettings>);
