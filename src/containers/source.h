// source.h: random-access bytes that a container is read from: a host file,
// a slice of another source, or a member of a container decompressed on
// demand. A container opened over a member is a container inside a
// container: nesting is stacking one source on another.
#ifndef BRASQUEL_SOURCE_H
#define BRASQUEL_SOURCE_H

#include <stddef.h>
#include <stdint.h>

// What one kind of source does. `state` is the source's own.
struct byte_source_type {
    // Copies up to `length` bytes from `offset` into `buffer`: the count
    // (short only at the end), 0 at or past the end, -1 on a read error.
    long (*read_at)(void *state, uint64_t offset, uint8_t *buffer, size_t length);
    // Releases the state and whatever it holds (another source included).
    void (*close)(void *state);
    // Writes `length` bytes at `offset`, in place, never past the end: the
    // count written, -1 on failure. Null for a source that cannot be
    // written (a member decompressed on demand); a host file opened
    // read-only has it and fails.
    long (*write_at)(void *state, uint64_t offset, const uint8_t *buffer, size_t length);
    // Makes what was written durable: 0, or -1. Null with write_at.
    int (*sync)(void *state);
    // The bytes the source holds now (another program may have shrunk it
    // meanwhile); null where the size cannot change.
    uint64_t (*current_size)(void *state);
    // Asked before the first write of a change that must be all or nothing
    // (a removal inside a disk image): 0 when a write of `length` bytes at
    // `offset` would land in place, in bytes that belong to this source's
    // own file; -1 with *reason when it would not (a sector that lies in a
    // parent disk, a compressed cluster, a block not yet allocated). Null
    // where every write that write_at takes lands in place.
    int (*check_write)(void *state, uint64_t offset, uint64_t length, const char **reason);
};

struct byte_source {
    const byte_source_type *type;
    void *state;
    uint64_t size;  // bytes the source claims; a damaged member may hold fewer
    uint8_t decoded;  // its bytes come out of a decoder, from the first on: a read far
                      // in costs decoding all that lies before it
};

// A new source of `type` over `state`, `size` bytes long; null (and `state`
// closed through the type) when no memory is left.
byte_source *source_new(const byte_source_type *type, void *state, uint64_t size);

// The calls of the type; a null source reads as an error and closes as nothing.
long source_read_at(byte_source *source, uint64_t offset, uint8_t *buffer, size_t length);
uint64_t source_size(const byte_source *source);
// 1 when reading far into `source` decodes everything before (a member
// decompressed on demand, a slice of one): a reader that looks at a
// source's end first weighs that cost.
int source_decoded(const byte_source *source);
void source_close(byte_source *source);

// Writes exactly `length` bytes at `offset`, never past the source's size:
// 0, or -1 (nothing or part written) also for a source that cannot be written.
int source_write_exactly(byte_source *source, uint64_t offset, const uint8_t *buffer,
                         size_t length);

// 1 when the source has a way to be written in place.
int source_writable(const byte_source *source);

// 0 when `length` bytes at `offset` can be written in place, through every
// source under this one; -1 with *reason when they cannot (the source is
// read-only, or the range is not its own file's: see check_write). Nothing
// is written.
int source_check_write(byte_source *source, uint64_t offset, uint64_t length,
                       const char **reason);

// 0 once what was written is durable, -1 otherwise.
int source_sync(byte_source *source);

// The size now, the source asked again; never more than it first claimed.
uint64_t source_current_size(byte_source *source);

// Reads exactly `length` bytes at `offset`: 0, or -1 when fewer are there.
int source_read_exactly(byte_source *source, uint64_t offset, uint8_t *buffer, size_t length);

// `length` bytes of `parent` from `offset` on, as a source of their own (a
// stored member, an archive behind a program stub). It owns `parent` when
// `owned` is set, closing it with itself.
byte_source *slice_source(byte_source *parent, uint64_t offset, uint64_t length, int owned);
// The slice `slice` (made by slice_source) owns its parent from now on.
void slice_own_parent(byte_source *slice);

// `closing` is called once as `watched` is about to be closed (before
// anything of it is released); one watch at a time, null for none.
void source_watch_close(byte_source *watched, void (*closing)(void));

// Pieces of `parent` one after the other, as a source of their own: the
// extents of a file, an archive with some of its blocks taken out. The
// table is copied; `parent` stays the caller's. Null when no memory is left.
struct source_piece {
    uint64_t offset;
    uint64_t length;
};
byte_source *pieces_source(byte_source *parent, const source_piece *pieces, uint32_t count);

// ---- Members that decompress forward only --------------------------------

// A decoder that delivers a member's bytes from the first on.
struct member_stream_type {
    // The next bytes, up to `length`: the count, 0 at the member's end, -1
    // when the data is damaged or cannot be read.
    long (*read)(void *state, uint8_t *buffer, size_t length);
    // Back to the member's first byte: 0, or -1.
    int (*restart)(void *state);
    void (*close)(void *state);
};

// How many of the bytes decoded last a member source keeps: the probe's
// short steps back (its header, then a block at most 32 KiB further) and a
// reader's re-reads of what it has just read cost nothing.
enum { STREAM_WINDOW = 64 * 1024 };

// A random-access source over a forward decoder: a read before the window
// restarts the decoder, a read past it decodes and drops what lies between.
// `size` is what the archive says the member holds. Null (and the stream
// closed) when no memory is left.
byte_source *stream_source(const member_stream_type *type, void *state, uint64_t size);

// ---- Bytes kept as they pass ---------------------------------------------
//
// A container inside a compressed member is read back and forth (a ZIP's
// directory at its end, then its members from the start), and the members
// of a compressed tar in the walk's order rather than the order stored: a
// read before the decoder's window would decode the whole member, or the
// whole outer stream, again. A spool keeps what it is asked to keep as the
// bytes pass, so that they are decoded once.

// Bytes that all spools together hold in memory; beyond, each keeps its
// bytes in an unnamed temporary file of the host (scratch_open).
enum { SPOOL_MEMORY = 2 << 20 };

// Bytes kept to be read again, appended one piece after another: in memory
// while all stores together hold less than SPOOL_MEMORY, then in an
// unnamed temporary file. A store that cannot grow (no temporary file to
// be had, a full disk) keeps nothing more and says so.
struct byte_store;
byte_store *store_new(void);  // null when no memory is left
// Appends `length` bytes; *where is their place in the store. 0, or -1.
int store_append(byte_store *store, const uint8_t *bytes, size_t length, uint64_t *where);
// Reads exactly `length` stored bytes from `where` on: 0, or -1.
int store_read(const byte_store *store, uint64_t where, uint8_t *buffer, size_t length);
void store_free(byte_store *store);

// A source over `forward` (owned) that keeps the bytes asked for as they
// pass, every byte when `keep_all` is set, and reads them again from where
// it keeps them; any other byte is read from `forward`. Where no temporary
// file can be had (or written), it keeps no more and reads from `forward`.
// It is decoded (source_decoded) when `forward` is: what it has not kept
// yet costs decoding. Null (and `forward` closed) when no memory is left.
byte_source *spool_source(byte_source *forward, int keep_all);

// Asks `source` to keep the `length` bytes from `offset` on as they pass:
// the first bytes of each member of a compressed tar, which the walk reads
// later in its own order. 1 when a spool under it (through slices) takes
// the request; 0, and nothing done, for any other source.
int source_keep(byte_source *source, uint64_t offset, uint64_t length);

// ---- The host's unnamed temporary files ------------------------------------
//
// Each host program provides these (host/posix_source.cpp: O_TMPFILE,
// host/windows_source.cpp: a file deleted on close): a file that no other
// program can open by a name, gone with its handle, whatever ends the run.

struct scratch_file;

// A new empty temporary file; null when none can be had.
scratch_file *scratch_open(void);

// Writes or reads exactly `length` bytes at `offset`: 0, or -1.
int scratch_write(scratch_file *file, uint64_t offset, const uint8_t *bytes, size_t length);
int scratch_read(scratch_file *file, uint64_t offset, uint8_t *bytes, size_t length);

void scratch_close(scratch_file *file);

// ---- What decoders may deliver ---------------------------------------------
//
// Every byte a decoder delivers counts against one budget for each file of
// the host tree, all the containers nested in it together; once it is
// spent, every decoder's read fails (and the walk says why). The
// recognition of one container, which looks at a member to decide whether
// it is a container at all, may decode a part of it only: never a whole
// inflation for a structure at a member's end.

// The budget of each file of the host tree, as the operator set it.
enum : uint64_t { DECODE_BUDGET_DEFAULT = 4ull << 30 };
void decode_budget_set(uint64_t bytes);
uint64_t decode_budget_limit(void);

// The recognition of one container decodes at most this part of the budget.
enum { RECOGNITION_SHARE = 64 };

// A new file of the host tree: nothing decoded for it yet.
void decode_budget_begin(void);

// Counts `bytes` a decoder delivered: 0, or -1 once the budget is spent
// (or, during a recognition, its share), when the decoder is to fail.
int decode_budget_charge(uint64_t bytes);

// 1 once the current file's budget is spent; decode_budget_news() is 1 the
// first time it is asked after that, so that it is told once.
int decode_budget_spent(void);
int decode_budget_news(void);

// Brackets a recognition: what it decodes is bounded by its share.
// decode_budget_recognition_end() is 1 when the share stopped it.
void decode_budget_recognition_begin(void);
int decode_budget_recognition_end(void);

// What the current file's decoders delivered so far, in bytes.
uint64_t decode_budget_used(void);

#endif
