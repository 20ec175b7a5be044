#pragma once
// `Pipeline.explain()`: the execution explanation as a dictionary (schema
// version 5), built on every call from the compiled pipeline's explanation
// records and the target routes. Runs with the interpreter lock held and takes
// no other lock: everything it reads is fixed at construction.

#include "pipeline.h"
#include "py_ref.h"

namespace tessalumen::py {

[[nodiscard]] PyResult<PyRef> explain_pipeline(const PipelineState& state);

}  // namespace tessalumen::py
