/* The report bench's peer: a plain C sender of the reporter's datagrams that
 * also reads their acknowledgements, as a hand-written client of the report
 * server would. Each datagram gets its id and time in the header as it
 * leaves (the payloads are the reporter's, encoded beforehand), one sendto
 * apiece; past `high` unacknowledged it reads acknowledgements, one recv
 * apiece, until fewer than `low` are left, the window the reporter's road
 * keeps; the clock stops when every id is acknowledged. Only libc. */
#include "report_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Reads one acknowledgement and marks its id; 0 when none came within the
 * socket's time-out. */
static int read_ack(int fd, unsigned char* acked, int count, int* acked_count) {
    unsigned char ack[64];
    const ssize_t n = recv(fd, ack, sizeof(ack), 0);
    if (n < 0) return 0;
    if (n < 12) return 1;
    uint32_t id;
    memcpy(&id, ack + 4, 4);
    if (id >= 1 && id <= (uint32_t)count && !acked[id - 1]) {
        acked[id - 1] = 1;
        ++*acked_count;
    }
    return 1;
}

double report_peer_run(const report_peer_datagram* datagrams, int count, uint16_t port, int high, int low) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const struct timeval wait = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    unsigned char* acked = calloc((size_t)count, 1);
    unsigned char buffer[2048];
    int acked_count = 0;
    int lost = 0;

    const double start = now_seconds();
    for (int i = 0; i < count && !lost; ++i) {
        const report_peer_datagram* d = &datagrams[i];
        if (d->length < 12 || d->length > sizeof(buffer)) continue;
        memcpy(buffer, d->bytes, d->length);
        const uint32_t id = (uint32_t)i + 1;
        const uint32_t seconds = (uint32_t)time(NULL);
        memcpy(buffer + 4, &id, 4);
        memcpy(buffer + 8, &seconds, 4);
        sendto(fd, buffer, d->length, 0, (const struct sockaddr*)&to, sizeof(to));
        if (i + 1 - acked_count >= high) {
            while (i + 1 - acked_count >= low) {
                if (!read_ack(fd, acked, count, &acked_count)) {
                    lost = 1;
                    break;
                }
            }
        }
    }
    while (!lost && acked_count < count) {
        if (!read_ack(fd, acked, count, &acked_count)) lost = 1;
    }
    const double seconds = now_seconds() - start;
    free(acked);
    close(fd);
    return lost ? -1 : seconds;
}
