// page: how a page's resolution is shown in messages (see page.h).
#include "host/image_io/page.h"

#include <cstdio>

namespace {

// Up to two decimals, none when whole: "300", "118.11".
std::string number(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  std::string shown = text;
  while (shown.back() == '0') shown.pop_back();
  if (shown.back() == '.') shown.pop_back();
  return shown;
}

}  // namespace

std::string resolution_text(const PageInfo& info) {
  if (!info.has_resolution()) return {};
  std::string text = number(info.x_resolution);
  if (number(info.y_resolution) != text) text += " x " + number(info.y_resolution);
  switch (info.resolution_unit) {
    case kResolutionNone:
      return text + " (no unit)";
    case kResolutionCentimetre:
      return text + " pixels/cm";
    default:
      return text + " dpi";
  }
}
