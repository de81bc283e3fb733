// signals.cpp (POSIX): SIGINT, SIGTERM and SIGHUP noted, and the end they make.
//
// The handlers are installed without SA_RESTART: a system call that waits
// (a key at the question, above all) returns EINTR, and its loop looks at
// the request noted. A signal the program was started with ignored (nohup,
// a background job) stays ignored.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "../../run/run.h"
#include "../host/interruption.h"
#include "../host/report.h"
#include "posix.h"

namespace {

struct handled_signal {
    int number;
    int cause;
};

const handled_signal handled[] = {
    {SIGINT, CAUSE_CTRL_C},
    {SIGTERM, CAUSE_TERMINATE},
    {SIGHUP, CAUSE_HANGUP},
};

void on_signal(int number)
{
    int saved = errno;
    for (const handled_signal &one : handled)
        if (one.number == number && !interruption_note(one.cause))
            interruption_end_now();  // the second: the walk may be stuck
    errno = saved;
}

const char *cause_text(int cause)
{
    switch (cause) {
    case CAUSE_TERMINATE: return "signal SIGTERM";
    case CAUSE_HANGUP: return "terminal fermé (SIGHUP)";
    default: return "Ctrl-C";
    }
}

void end_report(int safely)
{
    report_interrupted(safely);
    console_flush_at_end(safely);
}

void tell(const char *cause) { tell_last_message("recherche interrompue", cause); }

// BRASQUEL.COM's status after Ctrl-Break: a detection wins.
void end_process(void) { _exit(files_contaminated > 0 ? STATUS_DETECTED : STATUS_INCOMPLETE); }

void nothing_to_wait_for(void) {}

const interruption_host posix_interruption = {cause_text, end_report, tell, restore_terminal,
                                              end_process, nothing_to_wait_for};

}  // namespace

void interruption_start(void)
{
    interruption_set_host(&posix_interruption);
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const handled_signal &one : handled)
        sigaddset(&action.sa_mask, one.number);  // one handler at a time
    for (const handled_signal &one : handled) {
        struct sigaction before;
        if (sigaction(one.number, 0, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(one.number, &action, 0);
    }
}
