// Real connections of these suites send the synthetic picture and tone,
// whose shape the tests know, unless a test chooses otherwise.
#include <cstdlib>

namespace {
[[maybe_unused]] const int chosen = setenv("TANDEMA_SYNTHETIC_MEDIA", "1", 0);
}  // namespace
