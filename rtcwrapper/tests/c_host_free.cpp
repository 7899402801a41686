/*
 * Compiled as C++ so that C code can reach the freeing helper through a plain C symbol.
 */
#include "c_host.h"

#include "lm_orvex_sdk.h"

void CHostFreeRecord(int code, void* record) { OrvexFreeRecord(code, record); }
