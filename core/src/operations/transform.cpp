/*
 * Builds a runtime CoreError saying the named operation is unavailable in this build.
 */
#include "operations/transform.h"

#include <string>

namespace tessalumen {

CoreError operation_unavailable(std::string_view name) {
    std::string message(name);
    message += " is not available in this build";
    return CoreError::runtime(message);
}

}  // namespace tessalumen
