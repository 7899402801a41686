// Helpers shared by the layer's sources.
#pragma once

#include <string>

namespace gfx {
namespace internal {

void Log(const std::string& line);

}  // namespace internal
}  // namespace gfx
