// ring.cpp (POSIX): one io_uring, mapped and driven by hand.
//
// Only this process's one thread touches the queues; the barriers order our
// stores against the kernel, which reads the submissions and writes the
// completions from its side.
#include "ring.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int ring_fd = -1;

// Submission queue.
unsigned *sq_head, *sq_tail, *sq_array;
unsigned sq_mask, sq_entries;
io_uring_sqe *sqes;
unsigned sq_local_tail;  // entries filled in; the kernel sees them at enter
unsigned sq_submitted;   // the tail the kernel was last given

// Completion queue.
unsigned *cq_head, *cq_tail;
unsigned cq_mask;
io_uring_cqe *cqes;

}  // namespace

extern "C" int ring_open(unsigned entries)
{
    io_uring_params params;
    memset(&params, 0, sizeof params);
    int fd = (int)syscall(__NR_io_uring_setup, entries, &params);
    if (fd < 0)
        return -1;
    // One mapping for both rings where the kernel allows it (5.4 and later).
    size_t sq_size = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    size_t cq_size = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    if ((params.features & IORING_FEAT_SINGLE_MMAP) == 0) {
        close(fd);  // too old to be worth a second mapping
        return -1;
    }
    size_t size = sq_size > cq_size ? sq_size : cq_size;
    void *rings = mmap(0, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                       fd, IORING_OFF_SQ_RING);
    if (rings == MAP_FAILED) {
        close(fd);
        return -1;
    }
    void *entries_map = mmap(0, params.sq_entries * sizeof(io_uring_sqe),
                             PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                             IORING_OFF_SQES);
    if (entries_map == MAP_FAILED) {
        munmap(rings, size);
        close(fd);
        return -1;
    }
    char *base = (char *)rings;
    sq_head = (unsigned *)(base + params.sq_off.head);
    sq_tail = (unsigned *)(base + params.sq_off.tail);
    sq_array = (unsigned *)(base + params.sq_off.array);
    sq_mask = *(unsigned *)(base + params.sq_off.ring_mask);
    sq_entries = params.sq_entries;
    sqes = (io_uring_sqe *)entries_map;
    cq_head = (unsigned *)(base + params.cq_off.head);
    cq_tail = (unsigned *)(base + params.cq_off.tail);
    cq_mask = *(unsigned *)(base + params.cq_off.ring_mask);
    cqes = (io_uring_cqe *)(base + params.cq_off.cqes);
    sq_local_tail = sq_submitted = *sq_tail;
    ring_fd = fd;
    // The mappings and the descriptor last as long as the process: the
    // read-ahead serves the whole run.
    return 0;
}

io_uring_sqe *ring_next(void)
{
    unsigned head = __atomic_load_n(sq_head, __ATOMIC_ACQUIRE);
    if (sq_local_tail - head >= sq_entries)
        return 0;
    unsigned index = sq_local_tail & sq_mask;
    io_uring_sqe *entry = &sqes[index];
    memset(entry, 0, sizeof *entry);
    sq_array[index] = index;
    ++sq_local_tail;
    return entry;
}

unsigned ring_queued(void) { return sq_local_tail - sq_submitted; }

int ring_enter(unsigned wait)
{
    __atomic_store_n(sq_tail, sq_local_tail, __ATOMIC_RELEASE);
    for (;;) {
        unsigned count = sq_local_tail - sq_submitted;
        long got = syscall(__NR_io_uring_enter, ring_fd, count, wait,
                           wait ? IORING_ENTER_GETEVENTS : 0, 0, 0);
        if (got >= 0) {
            sq_submitted += (unsigned)got;
            if (sq_submitted == sq_local_tail)
                return 0;
            if (got == 0)
                return -1;
            continue;  // some were left (short of memory): once more
        }
        if (errno == EINTR)
            continue;
        // EBUSY: completions must be taken before more can be submitted.
        return -1;
    }
}

int ring_reap(uint64_t *data, int32_t *result)
{
    unsigned head = *cq_head;
    if (head == __atomic_load_n(cq_tail, __ATOMIC_ACQUIRE))
        return 0;
    io_uring_cqe *entry = &cqes[head & cq_mask];
    *data = entry->user_data;
    *result = entry->res;
    __atomic_store_n(cq_head, head + 1, __ATOMIC_RELEASE);
    return 1;
}
