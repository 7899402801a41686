// Prints the product version the helper reads from this program.
#include <cstdio>

#include "system_helpers.h"

int main() {
    printf("[%s]\n", GetFileVersionString().c_str());
    return 0;
}
