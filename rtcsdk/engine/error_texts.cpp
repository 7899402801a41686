/*
 * Maps an error or warning number to a fixed English text by walking a small constant table.
 * Nothing is allocated or changed, so the returned pointer stays valid for the life of the
 * library.
 */
#include "error_texts.h"

#include <cstdint>

namespace orvex::rtc {

namespace {

// One row of the table. The text is a string literal, so a row owns nothing and needs no cleanup.
struct ErrorText {
    int32_t code;
    const char* text;
};

// Looked up in this order, first match wins.
constexpr ErrorText kErrorTexts[] = {
    {103, "no available channel"},
    {104, "lookup channel timed out (server no response)"},
    {105, "lookup channel failed (rejected by server)"},
    {107, "open channel failed (rejected by server)"},
    {106, "open channel timed out (server no response)"},
    {20, "API call is not completed yet"},
    {1014, "runtime audio playout warning occurs"},
    {1016, "runtime audio recording warning occurs"},
    {1019, "recorded audio data is all zero"},
    {1020, "audio playout device is malfunctioning"},
    {1021, "audio recording device is malfunctioning"},
    {0, "no error"},
    {1, "general failure"},
    {2, "invalid argument"},
    {3, "not ready"},
    {4, "not supported"},
    {5, "request is refused"},
    {6, "buffer is too small"},
    {7, "not initialized"},
    {8, "request is refused"},
    {9, "no permission"},
    {10, "timed out"},
    {11, "request is canceled"},
    {12, "request is too often"},
    {13, "cannot bind socket"},
    {14, "network is down"},
    {15, "network buffer is not enough"},
    {16, "cannot initialize video"},
    {17, "request to join channel is rejected"},
    {18, "request to leave channel is rejected"},
    {101, "APP ID is invalid"},
    {102, "channel name is invalid"},
    {109, "channel key expired"},
    {1001, "cannot load media engine"},
    {1002, "media engine failed to start call"},
    {1003, "media engine failed to start camera"},
    {1004, "media engine failed to start video render"},
    {1005, "general audio device error"},
    {1006, "failed to operate Java resource"},
    {1007, "mismatch of audio sample rate"},
    {1008, "failed to initialize audio playout device"},
    {1009, "failed to start audio playout device"},
    {1010, "failed to stop audio playout device"},
    {1011, "failed to initialize audio recording device"},
    {1012, "failed to start audio recording device"},
    {1013, "failed to stop audio recording device"},
    {1015, "runtime audio playout error occurs"},
    {1017, "audio recording error occurs"},
    {1018, "failed to record audio"},
    {120, "failed to decrypt media stream"},
};
// Adding or removing a row stops the build until this count is changed too. The rows are not
// sorted by code, so the lookup must stay a linear scan.
static_assert(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) == 50, "the table has 50 rows");

}  // namespace

// The code is compared as it is, sign included: 2 gives "invalid argument", while -2 matches no
// row.
const char* getErrorDescription(int code) {
    for (const ErrorText& row : kErrorTexts) {
        if (row.code == code) return row.text;
    }
    // An unknown code yields an empty string and not null, so callers can print or copy the result
    // without a null check.
    return "";
}

}  // namespace orvex::rtc
