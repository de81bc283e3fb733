// zstd.cpp: ZIP members of method 93 decoded by libzstd.
#include <zstd.h>

#include "methods.h"

namespace {

int zstd_start(void **state, byte_source *, uint64_t *)
{
    ZSTD_DStream *stream = ZSTD_createDStream();
    if (stream == 0)
        return -1;
    // A frame asking for a window this large is refused rather than given
    // the memory (ZSTD_d_windowLogMax): 2^27, what zstd writes up to -19.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, 27))) {
        ZSTD_freeDStream(stream);
        return -1;
    }
    *state = stream;
    return 0;
}

int zstd_step(void *state, const uint8_t **input, size_t *input_left, uint8_t **output,
              size_t *output_left, int)
{
    ZSTD_inBuffer in = {*input, *input_left, 0};
    ZSTD_outBuffer out = {*output, *output_left, 0};
    size_t result = ZSTD_decompressStream((ZSTD_DStream *)state, &out, &in);
    *input += in.pos;
    *input_left -= in.pos;
    *output += out.pos;
    *output_left -= out.pos;
    if (ZSTD_isError(result))
        return -1;
    return result == 0 ? 1 : 0;
}

void zstd_end(void *state) { ZSTD_freeDStream((ZSTD_DStream *)state); }

const zip_codec codec = {zstd_start, zstd_step, zstd_end};

}  // namespace

const zip_codec *zip_zstd_codec() { return &codec; }
