// steps.cpp (Windows): the removal's Win32 calls that Wine cannot be made to refuse.
//
// Each takes the path it acts on, for a test build that refuses it on a
// chosen file (faults/windows_faults.cpp, linked over these with ld's
// --wrap): under Wine a deletion refused by the Unix side, or a flush that
// fails, cannot be produced at will.
#include <windows.h>

#include "win32.h"

extern "C" BOOL windows_step_dispose(HANDLE file, const char *)
{
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition);
}

extern "C" BOOL windows_step_flush(HANDLE file, const char *) { return FlushFileBuffers(file); }
