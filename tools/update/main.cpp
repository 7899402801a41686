// LmUpdate <installer address>: downloads the installer and starts it.
#include <cstdio>
#include <unistd.h>

#include "update.h"

int main(int argc, char** argv) {
    const std::u16string commandLine = lmtool::JoinCommandLine(argc, argv);
    const int code = lmupdate::Run(commandLine);
    // The service connection's threads are never stopped: like the process
    // exit of the system the programs were made for, end them with the process
    // rather than run static destructors under them.
    std::fflush(nullptr);
    _exit(code);
}
