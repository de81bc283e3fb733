// interruption.h: Ctrl-C and every other request to stop, on both host programs.
//
// A request (a signal on POSIX, a console control event on Windows) is only
// noted where it arrives: a signal handler can do almost nothing safely, and
// Windows runs its handler in a thread of its own. The walk honours it at the
// next point where the run can end cleanly: between two entries of a
// listing, inside a long read of a container, inside the copy of a ZIP
// written again. The end is always the same (interruption_end): whatever is
// in progress removed, the report written out, "recherche interrompue" on the
// error stream, the terminal or console as it was, and the status of
// BRASQUEL.COM's Ctrl-Break: 1 when a module was found, 2 otherwise.
//
// The state here depends on nothing of either host (interruption_set_host
// gives it the host's part), so that every piece of the program that can
// take long, down to the byte sources of containers, polls it.
//
// Once the operator has answered O or o, nothing is honoured until the
// removal has told its outcome, except inside a ZIP's copy, which changes
// nothing on the disk until it replaces the archive. A second request while
// one waits ends the run at once from the handler, with what can be done
// there safely, for a program stuck in a system call that does not return.
#ifndef BRASQUEL_INTERRUPTION_H
#define BRASQUEL_INTERRUPTION_H

// What asked to stop; each host names its own (its cause_text).
enum interruption_cause {
    CAUSE_NONE = 0,
    CAUSE_CTRL_C,      // SIGINT; CTRL_C_EVENT
    CAUSE_CTRL_BREAK,  // CTRL_BREAK_EVENT
    CAUSE_TERMINATE,   // SIGTERM
    CAUSE_HANGUP,      // SIGHUP: the terminal went away
    CAUSE_CLOSE,       // CTRL_CLOSE_EVENT: the console window closed
    CAUSE_LOGOFF,      // CTRL_LOGOFF_EVENT
    CAUSE_SHUTDOWN,    // CTRL_SHUTDOWN_EVENT
};

// Installs the host's handlers; called once, before the walk.
void interruption_start(void);

// Notes a request, from the handler: 1 when it is the first, 0 when one
// was already waiting (the caller then ends the run at once).
int interruption_note(int cause);

// The request waiting to be honoured, or CAUSE_NONE.
int interruption_waiting(void);

// At a question answered on the terminal or the console, where Ctrl-C is a
// key like any other: a Ctrl-C that arrived as a request is taken back as
// that key. 1 when one was (it then waits no more).
int interruption_take_ctrl_c(void);

// Between two entries of a listing: the removal before (if any) is over,
// and a request waiting ends the run here.
void interruption_between_entries(void);

// Inside a long operation: a request waiting ends the run here, unless a
// removal is under way.
void interruption_poll(void);

// Inside a ZIP's copy, which changes nothing until its replacement: a
// request waiting ends the run here, even during a removal.
void interruption_poll_copy(void);

// The operator has answered: the removal's steps follow, and nothing is
// honoured until the next entry.
void interruption_hold(void);

// Around the few steps that must not be cut (a file set aside and another
// put at its name): a second request waits for their end.
void interruption_critical(int entering);

// The one thing in progress that an end removes: `remove(what)`, safe to
// call from a signal handler. Null to forget it.
void interruption_track(void (*remove)(void *), void *what);

// Ends the run as an interruption; never returns.
void interruption_end(void);

// The end from a handler at a second request: as interruption_end, with
// only what is safe there. Returns only while steps that must not be cut
// are under way, whose end then ends the run.
void interruption_end_now(void);

// ---- What each host gives (posix/signals.cpp, windows/control.cpp) -----------

struct interruption_host {
    // The cause in French for the message: "Ctrl-C", "signal SIGTERM"...
    const char *(*cause_text)(int cause);
    // Standard output's last bytes written, and for JSON Lines its summary,
    // whatever a failed write would otherwise do. `safely`: from a
    // handler, only what is safe there.
    void (*end_report)(int safely);
    // "brasquel: recherche interrompue : CAUSE" on the error stream, on a
    // line of its own.
    void (*tell)(const char *cause);
    // The terminal or the console as the program found it.
    void (*restore_input)(void);
    // Ends the process with the status of an interruption, running nothing else.
    void (*exit)(void);
    // Called by the walk when a handler has begun the end meanwhile: waits
    // for it where the handler is a thread of its own (Windows), else returns.
    void (*end_elsewhere)(void);
};

// The host's part of every end; set by its interruption_start before any
// handler can note a request.
void interruption_set_host(const interruption_host *host);

#endif
