// reports: the two informational commands, --list and --cpu.
//
//   list_modules()   name, group, version and formats of each module found
//   cpu_report()     the processor's name and the features cpuinfo tests
//
// Notes
//  1. list_modules loads each candidate like a run would (API check included); a file that
//     fails is listed with its reason instead of ending the listing.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// Returns the number of usable modules that were listed.
int list_modules(const std::vector<std::string>& paths, std::ostream& out);

void cpu_report(std::ostream& out);
