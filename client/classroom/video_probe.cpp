// The size probe of a video file the user chose, in a module of its own so
// that the program does not load FFmpeg until a video is shared.
extern "C" {
#include <libavformat/avformat.h>
}

// Nonzero with the first video stream's size; 0, with nothing written, when
// the file holds no readable video.
extern "C" __attribute__((visibility("default"))) int LmProbeVideoSize(const char* path, int* width, int* height) {
    if (path == nullptr) return 0;
    AVFormatContext* input = avformat_alloc_context();
    if (!input) return 0;
    // A failed open frees the context.
    if (avformat_open_input(&input, path, nullptr, nullptr) != 0) return 0;
    int found = 0;
    if (avformat_find_stream_info(input, nullptr) >= 0) {
        const int stream = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream >= 0) {
            const AVCodecParameters* codec = input->streams[stream]->codecpar;
            if (width) *width = codec->width;
            if (height) *height = codec->height;
            found = 1;
        }
    }
    avformat_close_input(&input);
    return found;
}
