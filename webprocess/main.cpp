// LmWebProcess: the browser's page process. The host's browser layer starts it.
#include "sub_process_app.h"

int main(int argc, char** argv) {
    CefMainArgs args(argc, argv);
    CefRefPtr<SubProcessClientApp> app = new SubProcessClientApp;
    return CefExecuteProcess(args, app.get(), nullptr);
}
