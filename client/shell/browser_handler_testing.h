#pragma once
// Tests only (client_shell_testing): a failing allocator for BytesWriteHandler.
#include "browser_handler.h"

struct BytesWriteHandlerTesting {
    using Realloc = BytesWriteHandler::Realloc;
    // Growth goes through fn (null: realloc again); returns the previous one.
    static Realloc SetRealloc(Realloc fn);
};
