#pragma once
// Valid configurations of every registered transform, shared by tests that
// walk all of them.

#include "model.h"

namespace tessalumen::testing_support {

// A valid step of every transform, with p = 1.
[[nodiscard]] TransformSpec valid_step(TransformKind kind);

}  // namespace tessalumen::testing_support
