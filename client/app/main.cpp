// LmClient: the lesson client. Reads no arguments of its own; the browser
// framework gets them as they are.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "cef_client_app.h"
#include "lm_client_app.h"

int main(int argc, char** argv) {
    // The pages' frames (MiBs each, decoded on the browser layer's thread and
    // freed on the UI thread) and the video frames come and go many times a
    // second. glibc raises its mapping threshold to the largest block freed,
    // after which such blocks come from the threads' arenas, where the freed
    // ones stay the process's memory (some 12 MiB in a lesson). A fixed
    // threshold (glibc's starting one) keeps them mapped and given back.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    SetCefMainArgs(argc, argv);
    CLmClinetApp app;
    const int code = app.InitInstance();
    // The RTC engine's and the service library's threads are never stopped:
    // they end with the process rather than run static destructors under them.
    std::fflush(nullptr);
    _exit(code);
}
