// The filter's identity constants and its placeholder kernel.
#include "modules/morphology/filter/image_filter.h"

#include "bitmorph/module.h"

namespace FilterSpace {

// Taken from the macro in bitmorph/module.h, so the number reported is fixed when this file is
// compiled.
int32_t ImageFilter::GetAPIVersion() {
  return BITMORPH_API_VERSION;
}

// In C++20 a u8 literal is char8_t text, which does not convert to const char* without the cast.
const char* ImageFilter::GetFilterName() {
  return reinterpret_cast<const char*>(u8"Erózió, Kiterjedés (Erosion, Dilation)");
}

const char* ImageFilter::GetFilterGroupName() {
  return reinterpret_cast<const char*>(u8"Morfológiai (bináris) szűrők");
}

int32_t ImageFilter::GetFilterVersion() {
  return 1000000;
}

bool ImageFilter::CanLocalize() {
  return false;
}

// No argument is read, so a null record is accepted.
bool ImageFilter::FilterCore(filtersettings*, int32_t, int32_t, int32_t, int32_t) {
  return false;
}

}  // namespace FilterSpace
