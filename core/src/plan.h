#pragma once
// Validated per-step parameters. A `TransformPlan` is what compilation makes
// of a `TransformSpec`: the same alternative order and fields, except that
//   - every fill list is exactly three bytes (one value repeated per channel),
//   - Normalize mean and std are exactly three values each,
//   - GaussianBlur carries its kernel when the sigma range is a single value.
// Each transform's plan is defined with the transform (operations/<family>);
// plans are immutable once compiled and shared by every call.

#include "model.h"
#include "operations/registry.h"
