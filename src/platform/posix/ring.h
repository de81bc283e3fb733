// ring.h (POSIX): the few io_uring operations the read-ahead needs, made
// with the raw system calls so that the program depends on nothing more.
#ifndef BRASQUEL_RING_H
#define BRASQUEL_RING_H

#include <linux/io_uring.h>
#include <stdint.h>

// Sets up a ring of `entries` submissions. 0, or -1 when the kernel refuses
// (ENOSYS on old kernels, EPERM where a sandbox or io_uring_disabled forbids
// it); nothing is left open then. C linkage, so that a test build can refuse.
extern "C" int ring_open(unsigned entries);

// A free submission entry, zeroed, queued on the next ring_enter; null when
// the queue is full (call ring_enter first).
struct io_uring_sqe *ring_next(void);

// Entries queued and not yet handed to the kernel.
unsigned ring_queued(void);

// Hands the queued entries to the kernel and, when `wait` is 1, waits until
// at least one completion is there. 0, or -1 on an error other than EINTR.
int ring_enter(unsigned wait);

// Takes the oldest completion: 1 with its data and result, 0 when none.
int ring_reap(uint64_t *data, int32_t *result);

#endif
