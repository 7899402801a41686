/*
 * Swaps the function BytesWriteHandler::Write grows with, for all instances at once.
 */
#include "browser_handler_testing.h"

#include <cstdlib>

BytesWriteHandlerTesting::Realloc BytesWriteHandlerTesting::SetRealloc(Realloc fn) {
    Realloc old = BytesWriteHandler::s_realloc;
    BytesWriteHandler::s_realloc = fn ? fn : realloc;
    return old;
}
