// iso.h: what the CD layouts ask of the ISO 9660 reader.
#ifndef BRASQUEL_ISO_H
#define BRASQUEL_ISO_H

#include <stdint.h>

#include "../source.h"

// 1 when the 2048 bytes at `offset` of `source` begin a volume descriptor:
// ISO 9660's "CD001", or the first of UDF's recognition sequence.
int iso_descriptor_at(byte_source *source, uint64_t offset);

#endif
