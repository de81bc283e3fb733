// interruption.cpp: when a noted request to stop is honoured, and the end it makes.
//
// The state is a few words that the handler (a signal handler, or Windows'
// control thread) and the walk share: each is read and written whole with
// the compiler's atomic operations, which both hosts' compilers make
// lock-free, so that a signal handler may use them.
#include "interruption.h"

namespace {

const interruption_host *host;

int waiting;        // the cause noted, CAUSE_NONE when none
int held;           // the operator answered: a removal is under way
int critical;       // steps that must not be cut are under way
int end_when_done;  // a second request came during them
int ending;         // the end has begun

void (*volatile tracked_remove)(void *);
void *volatile tracked_what;

int load(const int *word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

void store(int *word, int value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }

void remove_tracked(void)
{
    void (*remove)(void *) = tracked_remove;
    void *what = tracked_what;
    tracked_remove = 0;
    if (remove != 0)
        remove(what);
}

// The end itself: `safely` from a handler.
void end(int cause, int safely)
{
    remove_tracked();
    host->end_report(safely);
    host->tell(host->cause_text(cause != CAUSE_NONE ? cause : CAUSE_CTRL_C));
    host->restore_input();
    host->exit();
}

}  // namespace

void interruption_set_host(const interruption_host *chosen) { host = chosen; }

int interruption_note(int cause)
{
    int before = CAUSE_NONE;
    return __atomic_compare_exchange_n(&waiting, &before, cause, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

int interruption_waiting(void) { return load(&waiting); }

int interruption_take_ctrl_c(void)
{
    int cause = CAUSE_CTRL_C;
    return __atomic_compare_exchange_n(&waiting, &cause, CAUSE_NONE, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

void interruption_between_entries(void)
{
    held = 0;
    interruption_poll();
}

void interruption_poll(void)
{
    if (!held && load(&waiting) != CAUSE_NONE)
        interruption_end();
}

void interruption_poll_copy(void)
{
    if (load(&waiting) != CAUSE_NONE)
        interruption_end();
}

void interruption_hold(void) { held = 1; }

void interruption_critical(int entering)
{
    store(&critical, entering);
    if (!entering && load(&end_when_done))
        interruption_end();
}

void interruption_track(void (*remove)(void *), void *what)
{
    tracked_remove = 0;  // never a pair half set, for a handler reading them
    tracked_what = what;
    tracked_remove = remove;
}

void interruption_end(void)
{
    if (host == 0)
        return;  // no handler noted anything: nothing to end
    if (__atomic_exchange_n(&ending, 1, __ATOMIC_SEQ_CST)) {
        host->end_elsewhere();  // a handler is ending the run meanwhile
        return;
    }
    end(load(&waiting), 0);
}

void interruption_end_now(void)
{
    if (load(&critical)) {
        // The walk finishes those steps first, then ends at once.
        store(&end_when_done, 1);
        return;
    }
    if (host == 0 || __atomic_exchange_n(&ending, 1, __ATOMIC_SEQ_CST))
        return;
    end(load(&waiting), 1);
}
