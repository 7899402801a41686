/* The report bench's plain C peer (report_peer.c). */
#ifndef REPORT_PEER_H
#define REPORT_PEER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const unsigned char* bytes; /* a whole report datagram: 12-byte header, payload */
    size_t length;
} report_peer_datagram;

/* Sends the datagrams to 127.0.0.1:port as tracked reports (ids 1..count),
 * keeping fewer than `high` unacknowledged (reading down to below `low`),
 * until all are acknowledged: the seconds taken, or -1 when acknowledgements
 * stopped coming. */
double report_peer_run(const report_peer_datagram* datagrams, int count, uint16_t port, int high, int low);

#ifdef __cplusplus
}
#endif

#endif
