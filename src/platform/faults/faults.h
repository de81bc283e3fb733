// faults.h: what the test builds' fault files share (faults.cpp).
#ifndef BRASQUEL_FAULTS_H
#define BRASQUEL_FAULTS_H

// 1 when BRASQUEL_FAULTS holds "operation:NAME" for the file at `path`,
// NAME its last path component.
int fault_set(const char *operation, const char *path);

// "[pause NAME]" on standard error, then a wait (30 s at most) until a
// request to stop is noted.
void fault_wait_for_a_request(const char *path);

// Each host's own doings as the walk opens `path` (posix_faults.cpp,
// windows_faults.cpp), before the faults of faults.cpp.
void fault_on_open(const char *path, int mode);

#endif
