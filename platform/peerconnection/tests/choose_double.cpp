// These suites test the deterministic double, chosen before any test runs.
#include <cstdlib>

namespace {
[[maybe_unused]] const int chosen = setenv("TANDEMA_DOUBLE", "1", 1);
}  // namespace
