// The tree reader's answer to a request block, in ReadRunRequest's terms: what ExecuteFilter
// made of a block before it read the block in place (ReadRequestTree with creating false, and
// the output pin's "Height"). The oracle of the in-place reader's test and fuzz target.
#pragma once

#include <cstdint>

#include "modules/core/settings_tree/xml_node.h"
#include "modules/morphology/filter/image_filter.h"
#include "modules/morphology/filter/run_request.h"

namespace tree_answer {

struct Reader : FilterSpace::ImageFilter {
  using FilterSpace::ImageFilter::ReadRequestTree;
  using FilterSpace::ImageFilter::TreeReading;
};

inline FilterSpace::RunRequest TreeAnswer(const uint8_t* block) {
  using FilterSpace::RunRequestStatus;
  const xml_node root(block);
  FilterSpace::RunRequest answer;
  try {
    Reader::TreeReading reading = Reader::ReadRequestTree(&root, false);
    if (reading.record != nullptr) {
      answer.status = RunRequestStatus::read;
      answer.record = *reading.record;
      xml_node* pin = nullptr;
      if (root.XmlGetChildByName(pin, u"OutputImage0")) {
        pin->XmlGetChildValueByName(u"Height", answer.output_height);
      }
    } else if (reading.failed_step >= 0) {
      answer.status =
          reading.failed_step == 3 ? RunRequestStatus::bad_element : RunRequestStatus::missing_key;
      answer.failed_step = reading.failed_step;
    } else {
      answer.status = RunRequestStatus::no_input_pin;
    }
  } catch (const xml_conversion_error&) {
    answer.status = RunRequestStatus::bad_value;
  }
  return answer;
}

}  // namespace tree_answer
