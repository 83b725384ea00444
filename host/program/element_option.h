// element_option: the structuring element of the command line.
//
//   parse_element()       --element WxH or cross, or a reason why not
//   read_element_file()   --element-file: a small PBM whose black cells are the element
//
// Notes
//  1. WxH is width x height, as OpenCV and ImageMagick write it: "100x1" is a horizontal line
//     of 100 cells. Each side is 1 .. 32767 in plain decimal digits.
//  2. The file is read with the program's PBM reader (the first image of the file); it must
//     hold at least one black cell and be at most 255 x 255, the module's footprint limit.
#pragma once

#include <optional>
#include <string>

#include "host/module_access/element.h"

// Nothing, with `problem` set to a one-line reason, when `text` names no element.
std::optional<Element> parse_element(const std::string& text, std::string& problem);

// Throws HostError naming `path` for a file that is missing, damaged, not a PBM, all white or
// too large.
Element read_element_file(const std::string& path);
