// run_request: the ExecuteFilter request of a run, laid out once and refilled for every run.
//
//   PinRows        a pin's buffer: its first byte and the bytes from one row to the next
//   ElementKeys    the structuring element a request names (none: the 3 x 3 square)
//   set_element()  the element keys into a request tree
//   RunRequest     the request's block, with the values that change from run to run filled in
//
// Notes
//  1. The request is the tree the bitmorph program sends after CreateFilterSettings, built with
//     the host's own functions (host/module_access/request.h): the input and output pins
//     (add_image_pin), the parameters (set_parameters), the counters, the flag and the thread
//     switch (set_run_hooks). It is marshalled once, with the fifteen values that change (each
//     pin's width, height, stride and address, the two parameters, the four counter and flag
//     addresses and the switch) left empty; fill() copies that template and writes those values
//     into their places. A run of a small image so costs a copy of a few hundred bytes and
//     fifteen number texts, not a tree. Each address set_run_hooks writes is one of them,
//     so that no address of the placeholder counters stays in the template.
//  2. The values are the tree's own decimal texts (std::to_string's digits, a minus sign for
//     negatives; addresses as intptr_t), and the block is byte for byte what marshal() gives
//     for the tree with those values (python_run_request_test).
//  3. Both pins may have their own stride (the host contract's output stride); they always
//     have the same width and height.
//  4. One RunRequest serves one run at a time: the block is valid until the next fill().
//  5. The element keys are part of the template: a RunRequest serves one element, and one made
//     without any sends none, so a run of the 3 x 3 square is the request it always was.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/module_access/host_counters.h"
#include "host/module_access/request.h"
#include "modules/core/settings_tree/xml_node.h"

struct PinRows {
  const uint8_t* data = nullptr;
  int32_t stride = 0;
};

// "ElementWidth" and "ElementHeight" where width > 0, "ElementFootprint" where footprint is
// not empty (the encoding of bitmorph/module.h).
struct ElementKeys {
  int32_t width = 0;
  int32_t height = 0;
  std::string footprint;

  bool operator==(const ElementKeys&) const = default;
};

void set_element(xml_node& root, const ElementKeys& element);

class RunRequest {
 public:
  explicit RunRequest(ElementKeys element = {});

  const ElementKeys& element() const { return element_; }

  // The block for ExecuteFilter. Throws std::bad_alloc.
  const uint8_t* fill(int32_t width, int32_t height, PinRows input, PinRows output,
                      const FilterParameters& parameters, HostCounters& counters, bool threads);

  enum Field : size_t {
    input_width,
    input_height,
    input_stride,
    input_data,
    output_width,
    output_height,
    output_stride,
    output_data,
    iterations,
    alternating,
    processing_size,
    processing_ptr,
    processing_passes,
    kill_signal,
    threads_enabled,
    kFields
  };

 private:
  std::vector<uint8_t> template_;         // the block with every field's value empty
  std::array<size_t, kFields> offset_{};  // where each field's length word is in template_
  std::array<Field, kFields> order_{};    // the fields by offset
  std::vector<uint8_t> block_;
  ElementKeys element_;
};
