// The real seam's interrupts, each case in a process of its own (signal
// dispositions belong to the whole process): the first SIGINT or SIGTERM is
// recorded and cuts a wait or pause short, a second one ends the process, and
// a signal ignored from the start stays ignored.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "core/sys.h"

namespace tervalin {
namespace {

double now_ms() {
    timeval tv{};
    sys::real.now(&tv);
    return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0;
}

// Has a child process send sig to this one after ms milliseconds.
void signal_me_after(int sig, int ms) {
    pid_t me = getpid();
    if (fork() == 0) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        kill(me, sig);
        _exit(0);
    }
}

// Ends the process with status code, saying why, unless ok.
void require(bool ok, const char* what, int code) {
    if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        _exit(code);
    }
}

// The first SIGTERM cuts a wait short, the first SIGINT a pause; both are
// recorded; a second SIGTERM is not caught. (Without the handler the first
// SIGTERM would end the process before the message.)
void first_signals_then_a_second() {
    sys::real.catch_interrupts();
    require(sys::real.interrupted() == 0, "nothing recorded yet", 1);

    int fds[2];
    require(pipe(fds) == 0, "pipe", 1);
    signal_me_after(SIGTERM, 50);
    timeval limit{5, 0};
    double t0 = now_ms();
    int r = sys::real.wait(fds[0], &limit);
    int e = errno;
    require(r < 0 && e == EINTR, "the wait returns EINTR", 2);
    require(now_ms() - t0 < 2000, "the wait returns long before its limit", 3);
    require(sys::real.interrupted() == SIGTERM, "SIGTERM recorded", 4);

    signal_me_after(SIGINT, 50);
    timeval pause{5, 0};
    t0 = now_ms();
    sys::real.pause(&pause);
    require(now_ms() - t0 < 2000, "the pause returns long before its end", 5);
    require(sys::real.interrupted() == SIGINT, "SIGINT recorded", 6);

    std::fputs("both recorded\n", stderr);
    raise(SIGTERM);
    _exit(7);
}

void ignored_from_the_start() {
    std::signal(SIGINT, SIG_IGN);
    sys::real.catch_interrupts();
    raise(SIGINT);
    require(sys::real.interrupted() == 0, "the ignored SIGINT is not recorded", 1);
    raise(SIGTERM);
    require(sys::real.interrupted() == SIGTERM, "SIGTERM still recorded", 2);
    _exit(0);
}

TEST(RealInterrupts, FirstIsRecordedAndCutsTheWaitShortSecondEndsTheProcess) {
    EXPECT_EXIT(first_signals_then_a_second(), ::testing::KilledBySignal(SIGTERM), "both recorded");
}

TEST(RealInterrupts, ASignalIgnoredFromTheStartStaysIgnored) {
    EXPECT_EXIT(ignored_from_the_start(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tervalin
