// The request of a run read straight from its block: what ExecuteFilter needs, found in one walk
// over the block's records (modules/core/settings_tree/block_reader.h), with no settings tree and
// no allocation.
//
//   RunRequestStatus   what reading came to
//   RunRequest         the record, the output pin's height and the status
//   ReadRunRequest     a run request read from a block
//
// Notes
//  1. The answers are those of XmlToMyStruct(root, false) on the tree rebuilt from the same
//     block, damaged blocks included: the same keys in any letter case, the first of duplicate
//     keys, the same defaults, the same failing step for a missing key, and a refusal where the
//     tree raises its conversion error (the first value in reading order that is no decimal
//     integer, unless a missing key comes first).
//  2. The texts stay in the block; the record holds only numbers and addresses.
#pragma once

#include <cstdint>

#include "modules/core/base/filtersettings.h"

namespace FilterSpace {

enum class RunRequestStatus {
  read,          // the record is complete
  no_input_pin,  // no "InputImage0": refused, and nothing shown
  missing_key,   // failed_step names the message that XmlToMyStruct shows
  bad_value,     // a value that is no decimal integer of its type
  bad_element,   // an element the module refuses (element_reading.h): failed_step 3
};

struct RunRequest {
  RunRequestStatus status = RunRequestStatus::no_input_pin;
  int32_t failed_step = -1;  // missing_key: 0 to 2, bad_element: 3, as XmlToMyStruct's message says
  filtersettings record;     // read: as XmlToMyStruct fills it
  int32_t output_height = -1;  // read: the "Height" of the output pin
};

// `block`: a marshalled block (not null) of S + 4 readable bytes.
RunRequest ReadRunRequest(const void* block);

}  // namespace FilterSpace
