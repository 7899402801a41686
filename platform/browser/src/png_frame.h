#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace browser_internal {

// A screencast frame (PNG bytes) as premultiplied BGRA rows, top down.
bool DecodePngToBgra(const std::string& png, std::vector<uint8_t>& out, int& width, int& height);

}  // namespace browser_internal
