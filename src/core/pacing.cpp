/*
 * Spaces probes by random waits and mixes their sizes, both drawing on one generator, so a call to
 * either shifts the other's later draws.
 */
#include "core/pacing.h"

#include <cmath>

#include "core/settings.h"
#include "core/sys.h"

namespace tervalin {

void pause_after_reply(double rttest) {
    long u = sys::os->random() % 1000 + 500;
    timeval tv = probe_pause(rttest, u);
    sys::os->pause(&tv);
}

timeval probe_pause(double rttest, long u) {
    double base = 4 * rttest > settings.intersampletime ? 4 * rttest : settings.intersampletime;
    // A base of 2000 ms with u at 1250 gives 2500000, split below into 2 s and 500000 us.
    double sleeptime = base * static_cast<double>(u);  // microseconds
    timeval tv;
    tv.tv_sec = static_cast<time_t>(sleeptime / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(std::fmod(sleeptime, 1000000));
    return tv;
}

void shuffle(int* list, int nitems) {
    // With no items the remainders below would divide by zero.
    if (nitems <= 0)
        return;
    for (int i = 14 * nitems; i > 0; i--) {
        int a = static_cast<int>(sys::os->random() % nitems);
        int b = static_cast<int>(sys::os->random() % nitems);
        if (a != b) {
            int t = list[a];
            list[a] = list[b];
            list[b] = t;
        }
    }
}

}  // namespace tervalin
