// lz_window.h: the history of a sliding-window decoder (ZIP's Reduce and
// Implode, ARJ's methods) and its matches, copied in runs.
//
// A read decodes straight into the caller's buffer. The bytes that earlier
// reads delivered are kept in a circular history whose size is a power of
// two: a match takes its bytes from the history where it reaches before
// this read's first byte, and from the buffer itself after that, so that
// each byte is written once as it is decoded and the history is brought up
// to date once a read, in bulk.
//
// The LZW decoders (Shrink, ARC's crunching, ZOO) write a code's string
// from its last byte back, at the end of a stack, and give it from there.
#ifndef BRASQUEL_LZ_WINDOW_H
#define BRASQUEL_LZ_WINDOW_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Puts `count` bytes of a match `distance` back at out[done]: out[0] to
// out[done - 1] are this read's bytes so far, and `history` (mask + 1
// bytes) holds, up to `history_end` (excluded, circularly), the bytes
// delivered before out[0]. `distance` is 1 to done + mask + 1; the buffer
// holds `length` bytes, done + count at most.
inline void lz_copy(uint8_t *out, size_t done, size_t count, size_t distance,
                    const uint8_t *history, uint32_t mask, uint32_t history_end, size_t length)
{
    uint8_t *to = out + done;
    // A short match inside this read: sixteen bytes in two steps whatever
    // its length, those past it written again by what follows.
    if (count <= 16 && distance <= done && distance >= 8 && length - done >= 16) {
        memcpy(to, to - distance, 8);
        memcpy(to + 8, to + 8 - distance, 8);
        return;
    }
    if (distance > done) {
        size_t back = distance - done;
        size_t at = (history_end - back) & mask;
        size_t take = back < count ? back : count;
        count -= take;
        while (take > 0) {
            size_t piece = mask + 1 - at;  // up to the history's end, then from its start
            if (piece > take)
                piece = take;
            memcpy(to, history + at, piece);
            to += piece;
            take -= piece;
            at = 0;
        }
    }
    // From this read's bytes: a match longer than its distance repeats
    // them, so the copy never reads a byte it has not written yet.
    const uint8_t *from = to - distance;
    if (distance >= count && count > 8) {
        memcpy(to, from, count);
        return;
    }
    if (distance >= 8)
        for (; count >= 8; count -= 8, to += 8, from += 8)
            memcpy(to, from, 8);
    for (size_t i = 0; i < count; ++i)
        to[i] = from[i];
}

// Adds a read's `done` bytes (`out`) to the history, whose end moves on.
inline void lz_keep(uint8_t *history, uint32_t mask, uint32_t *history_end, const uint8_t *out,
                    size_t done)
{
    size_t size = (size_t)mask + 1;
    if (done > size) {
        out += done - size;
        done = size;
    }
    size_t at = *history_end & mask;
    size_t first = size - at < done ? size - at : done;
    memcpy(history + at, out, first);
    memcpy(history, out + first, done - first);
    *history_end = (uint32_t)((at + done) & mask);
}

// Gives what is left of the string at stack[*at] to stack[size - 1], up to
// `room` bytes, at `out`: the count given.
inline size_t lzw_give(const uint8_t *stack, uint32_t size, uint32_t *at, uint8_t *out,
                       size_t room)
{
    size_t count = size - *at;
    if (count > room)
        count = room;
    if (count <= 8) {
        for (size_t i = 0; i < count; ++i)
            out[i] = stack[*at + i];
    } else {
        memcpy(out, stack + *at, count);
    }
    *at += (uint32_t)count;
    return count;
}

#endif
