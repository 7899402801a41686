/*
 * Turns wrapper events into text lines, acting as a host compiled as C. CHostEvent picks the
 * record's struct by the event code, appends a line to a growing shared buffer and then frees the
 * record. CHostTakeLines hands that buffer over and starts afresh, under the same lock, as events
 * may arrive on another thread.
 */
#include "c_host.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lm_orvex_sdk.h"

static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
// Null while gLength is 0; otherwise gLength bytes followed by a terminating NUL that gLength
// doesn't count.
static char* gLines = NULL;
static size_t gLength = 0;

static void AddLine(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the untruncated length, so it is cut to the 510 characters really stored;
    // the newline then takes the place of the NUL.
    if ((size_t)n > sizeof line - 2) n = (int)(sizeof line - 2);
    line[n++] = '\n';
    pthread_mutex_lock(&gLock);
    // The result goes to a separate pointer, so a failed realloc loses only this line and keeps
    // the earlier ones.
    char* grown = realloc(gLines, gLength + (size_t)n + 1);
    if (grown != NULL) {
        memcpy(grown + gLength, line, (size_t)n);
        gLength += (size_t)n;
        grown[gLength] = '\0';
        gLines = grown;
    }
    pthread_mutex_unlock(&gLock);
}

void CHostEvent(int code, void* record) {
    switch (code) {
    case ORVEX_EVENT_JOIN_SUCCESS: {
        tJoinSuccessInfo* join = (tJoinSuccessInfo*)record;
        AddLine("%d channel=%s uid=%u elapsed=%d", code, join->channel, join->uid, join->elapsed);
        break;
    }
    case ORVEX_EVENT_LEAVE_CHANNEL:
        AddLine("%d record=%s", code, record == NULL ? "null" : "set");
        break;
    case ORVEX_EVENT_USER_OFFLINE:
        AddLine("%d uid=%u", code, ((tUserOfflineInfo*)record)->uid);
        break;
    case ORVEX_EVENT_FIRST_REMOTE_VIDEO: {
        tRemoteVideoInfo* video = (tRemoteVideoInfo*)record;
        AddLine("%d uid=%u size=%dx%d elapsed=%d", code, video->uid, video->width, video->height, video->elapsed);
        break;
    }
    case ORVEX_EVENT_USER_MUTE_VIDEO:
        // The flag is the one byte at offset 4.
        AddLine("%d uid=%u muted=%u", code, ((tUserMuteVideoInfo*)record)->uid,
                (unsigned)((const unsigned char*)record)[4]);
        break;
    case ORVEX_EVENT_AUDIO_VOLUME:
        AddLine("%d total=%d", code, ((tAudioVolumeInfo*)record)->totalVolume);
        break;
    default:
        AddLine("%d", code);
        break;
    }
    // Comes last because the lines above read the record and its channel text. The code goes along
    // since a void pointer doesn't tell the type.
    CHostFreeRecord(code, record);
}

char* CHostTakeLines(void) {
    pthread_mutex_lock(&gLock);
    char* lines = gLines;
    // The caller now owns the old buffer; the next realloc starts from null and so allocates a new
    // one.
    gLines = NULL;
    gLength = 0;
    pthread_mutex_unlock(&gLock);
    return lines;
}
