// run_plan: options and preset to module runs (see run_plan.h).
#include "host/program/run_plan.h"

#include <cstdlib>

// Turns options and an optional preset into an ordered list of module runs. Settings are resolved
// first, then a named operation yields two opposite runs, and anything else yields a single run. A
// negative iteration count erodes and a positive one dilates, so opening by 2 becomes -2, then 2.
RunPlan plan_runs(const HostOptions& options, const std::optional<Preset>& preset) {
  RunPlan plan;
  if (preset) plan.threads = preset->threads.value_or(true);
  if (options.threads) plan.threads = *options.threads;
  const std::optional<Element> element = options.element ? options.element
                                         : preset        ? preset->element
                                                         : std::nullopt;

  // A named operation returns early: the iteration and alternation settings of options and preset
  // do not reach its runs.
  if (options.operation) {
    const int32_t n = options.operation->count;
    const FilterParameters erode{-n, 0, element};
    const FilterParameters dilate{n, 0, element};
    if (options.operation->kind == NamedOperation::open) {
      plan.runs = {erode, dilate};
    } else {
      plan.runs = {dilate, erode};
    }
    return plan;
  }
  FilterParameters run;
  if (preset) {
    run.iterations = preset->iterations.value_or(0);
    run.alternating = preset->alternating.value_or(0);
  }
  if (options.iterations) run.iterations = *options.iterations;
  if (options.alternate) run.alternating = *options.alternate ? 1 : 0;
  run.element = element;
  plan.runs = {run};
  return plan;
}

int64_t passes_of(const FilterParameters& run) {
  // Widened before taking the absolute value, since -2147483648 has no positive int32_t
  // counterpart.
  const int64_t count = std::llabs(static_cast<int64_t>(run.iterations));
  return run.alternating != 0 ? 2 * count : count;
}
