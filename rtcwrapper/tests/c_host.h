#pragma once
// A host written in C against lm_orvex_sdk.h alone: its callback reads each
// record through the header's structs, writes one line per event and frees
// the record (and 2031's channel copy) with free().
#ifdef __cplusplus
extern "C" {
#endif

void CHostEvent(int code, void* record);
// The lines so far, one per event, each ending in '\n'; then forgets them.
// The text is the caller's to free().
char* CHostTakeLines(void);

#ifdef __cplusplus
}
#endif
