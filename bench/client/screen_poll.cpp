// Waits until the X screen shows at least `count` pixels of one colour and
// prints the milliseconds since `start_ms` (CLOCK_REALTIME); reads the screen
// through shared memory every 20 ms, so the wait costs next to nothing.
// Usage: client_bench_poll R,G,B COUNT START_MS [LIMIT_S]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    int r = 0, g = 0, b = 0;
    if (argc < 4 || sscanf(argv[1], "%d,%d,%d", &r, &g, &b) != 3) {
        fprintf(stderr, "usage: %s R,G,B COUNT START_MS [LIMIT_S]\n", argv[0]);
        return 2;
    }
    const long count = atol(argv[2]);
    const long long start = atoll(argv[3]);
    const long long limit = (argc > 4 ? atoll(argv[4]) : 120) * 1000;
    Display* d = XOpenDisplay(nullptr);
    if (!d || !XShmQueryExtension(d)) {
        fprintf(stderr, "no display with shared memory\n");
        return 2;
    }
    const int screen = DefaultScreen(d);
    const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    XShmSegmentInfo shm{};
    XImage* img = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm, w, h);
    shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
    shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(d, &shm);
    XSync(d, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    const unsigned long want = (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) |
                               static_cast<unsigned long>(b);
    int rc = 1;
    while (NowMs() - start < limit) {
        XShmGetImage(d, RootWindow(d, screen), img, 0, 0, AllPlanes);
        long hit = 0;
        for (int y = 0; y < h; ++y) {
            const uint32_t* row = reinterpret_cast<const uint32_t*>(img->data + static_cast<size_t>(y) * img->bytes_per_line);
            for (int x = 0; x < w; ++x) hit += (row[x] & 0xffffff) == want;
        }
        if (hit >= count) {
            printf("%lld\n", NowMs() - start);
            rc = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XShmDetach(d, &shm);
    shmdt(shm.shmaddr);
    XDestroyImage(img);
    XCloseDisplay(d);
    return rc;
}
