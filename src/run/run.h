// run.h: run control: the entry operation, the option switch and the tallies.
#ifndef BRASQUEL_RUN_H
#define BRASQUEL_RUN_H

#include <stdint.h>

// The version the banner and the host's --version show.
#define BRASQUEL_VERSION "1.0"

// Exit statuses that run_scan returns.
enum {
    STATUS_CLEAN = 0,       // every file examined, none detected
    STATUS_DETECTED = 1,    // at least one test module detected
    STATUS_INCOMPLETE = 2,  // usage shown, or something could not be examined
};

// Tallies of the run. Wider than the 16 bits that would suffice on a floppy,
// so that a large disk's summary shows the true counts.
extern int32_t files_checked;
extern int32_t files_contaminated;

// 1 when the option word asked for removal; set before the walk.
extern uint8_t removal_enabled;

// Set by the walk and the probe when a directory or a file could not be
// examined; decides the exit status, never the report.
extern uint8_t run_incomplete;

// The entry operation: argument count (at least 1) and the argument list,
// followed by a null entry. Returns the exit status.
int run_scan(int16_t argument_count, const char *const *arguments);

// run_scan in two halves, for a host program that walks several paths in
// one report. run_begin prints the banner and the option line (or the
// usage text, returning its status) and returns -1 to go on; run_end
// prints the summary and returns the run's status.
int run_begin(int16_t argument_count, const char *const *arguments);
int run_end(void);

void print_usage(void);

// 1 when `word` is "/DEL" in any letter case.
uint8_t is_removal_option(const char *word);

#endif
