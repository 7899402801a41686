/* The report bench's peer: a plain C sender of the reporter's datagrams that
 * also reads their acknowledgements, as a hand-written client of the report
 * server would. Each datagram gets its id and time in the header as it
 * leaves (the payloads are the reporter's, encoded beforehand). It batches
 * its system calls as the reporter's road does: the datagrams that fit the
 * window go out in one sendmmsg, and past `high` unacknowledged it reads
 * acknowledgements with recvmmsg (up to 32 a call, as the report server's
 * socket reads) until fewer than `low` are left, the window the reporter's
 * road keeps; the clock stops when every id is acknowledged. Only libc. */
#define _GNU_SOURCE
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

enum { kSendBatch = 64, kReceiveBatch = 32, kAckBytes = 64, kDatagramBytes = 2048 };

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Reads the acknowledgements waiting (at least one) and marks their ids; 0
 * when none came within the socket's time-out. */
static int read_acks(int fd, unsigned char* acked, int count, int* acked_count) {
    static unsigned char acks[kReceiveBatch][kAckBytes];
    struct mmsghdr headers[kReceiveBatch];
    struct iovec vectors[kReceiveBatch];
    memset(headers, 0, sizeof(headers));
    for (int i = 0; i < kReceiveBatch; ++i) {
        vectors[i].iov_base = acks[i];
        vectors[i].iov_len = kAckBytes;
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(fd, headers, kReceiveBatch, MSG_WAITFORONE, NULL);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        if (headers[i].msg_len < 12) continue;
        uint32_t id;
        memcpy(&id, acks[i] + 4, 4);
        if (id >= 1 && id <= (uint32_t)count && !acked[id - 1]) {
            acked[id - 1] = 1;
            ++*acked_count;
        }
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
    static unsigned char buffers[kSendBatch][kDatagramBytes];
    struct mmsghdr headers[kSendBatch];
    struct iovec vectors[kSendBatch];
    int acked_count = 0;
    int lost = 0;

    const double start = now_seconds();
    int next = 0;
    while (!lost && next < count) {
        /* As many as the window takes, then one call for them all. */
        int queued = 0;
        while (next < count && queued < kSendBatch && next - acked_count < high) {
            const report_peer_datagram* d = &datagrams[next];
            ++next;
            if (d->length < 12 || d->length > kDatagramBytes) {
                acked[next - 1] = 1;  /* never sent, never waited for */
                ++acked_count;
                continue;
            }
            unsigned char* buffer = buffers[queued];
            memcpy(buffer, d->bytes, d->length);
            const uint32_t id = (uint32_t)next;
            const uint32_t seconds = (uint32_t)time(NULL);
            memcpy(buffer + 4, &id, 4);
            memcpy(buffer + 8, &seconds, 4);
            vectors[queued].iov_base = buffer;
            vectors[queued].iov_len = d->length;
            memset(&headers[queued], 0, sizeof(headers[queued]));
            headers[queued].msg_hdr.msg_iov = &vectors[queued];
            headers[queued].msg_hdr.msg_iovlen = 1;
            headers[queued].msg_hdr.msg_name = &to;
            headers[queued].msg_hdr.msg_namelen = sizeof(to);
            ++queued;
        }
        for (int done = 0; done < queued;) {
            const int n = sendmmsg(fd, headers + done, (unsigned)(queued - done), 0);
            if (n <= 0) {
                lost = 1;
                break;
            }
            done += n;
        }
        if (next - acked_count >= high) {
            while (!lost && next - acked_count >= low) {
                if (!read_acks(fd, acked, count, &acked_count)) lost = 1;
            }
        }
    }
    while (!lost && acked_count < count) {
        if (!read_acks(fd, acked, count, &acked_count)) lost = 1;
    }
    const double seconds = now_seconds() - start;
    free(acked);
    close(fd);
    return lost ? -1 : seconds;
}
