#pragma once
// A host written in C against lm_orvex_sdk.h: its callback reads each record
// through the header's structs, writes one line per event and hands the
// record back through CHostFreeRecord, as C cannot delete what the wrapper
// made with new.
#ifdef __cplusplus
extern "C" {
#endif

void CHostEvent(int code, void* record);
// OrvexFreeRecord for C (c_host_free.cpp).
void CHostFreeRecord(int code, void* record);
// The lines so far, one per event, each ending in '\n'; then forgets them.
// The text is the caller's to free().
char* CHostTakeLines(void);

#ifdef __cplusplus
}
#endif
