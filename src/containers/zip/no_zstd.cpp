// no_zstd.cpp: methods.h for a build without libzstd: method 93 is told
// as not supported.
#include "methods.h"

const zip_codec *zip_zstd_codec() { return 0; }
