// LmClient: the lesson client. Reads no arguments of its own; the browser
// framework gets them as they are.
#include <cstdio>
#include <unistd.h>

#include "cef_client_app.h"
#include "lm_client_app.h"

int main(int argc, char** argv) {
    SetCefMainArgs(argc, argv);
    CLmClinetApp app;
    const int code = app.InitInstance();
    // The RTC engine's and the service library's threads are never stopped:
    // they end with the process rather than run static destructors under them.
    std::fflush(nullptr);
    _exit(code);
}
