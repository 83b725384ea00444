// run_plan: what the module is asked to do to every page.
//
//   plan_runs()        the options (and a preset) as a list of module runs
//   passes_of()        the passes one run makes at most
//
// Notes
//  1. Most plans are one module run. --open N is two: N erosions, then N dilations;
//     --close N the other way round. --alternate instead alternates pass by pass within one
//     run (E, D, E, D, ...), so "-e 2 -a" is not "--open 2".
//  2. Options given on the command line win over the preset's values, key by key; the
//     element (--element or --element-file) is one value, given whole or taken whole from the
//     preset, and every run of the plan uses it.
//  3. A run may stop before its last pass (the early stop of the module's host contract), so
//     passes_of is an upper bound, which is what progress needs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "host/module_access/presets.h"
#include "host/module_access/request.h"
#include "host/program/options.h"

struct RunPlan {
  std::vector<FilterParameters> runs;  // at least one, in order
  bool threads = true;
};

RunPlan plan_runs(const HostOptions& options, const std::optional<Preset>& preset);

int64_t passes_of(const FilterParameters& run);
