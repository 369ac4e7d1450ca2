// The real seam's interrupts, each case in a process of its own (signal
// dispositions belong to the whole process): the first SIGINT or SIGTERM is
// recorded and cuts a wait, a pause or a lookup short, however close before
// it the signal came; a second one, of either kind, ends the process, the
// temporaries of the report files removed first; a signal ignored from the
// start stays ignored.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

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

// Each wait below would last 5 s; one cut short returns long before. The
// bound leaves a busy machine seconds of slack.
constexpr double cut_short_ms = 2000;

// A descriptor that never becomes readable: a pipe's read end, its write end
// held open.
int never_readable() {
    int fds[2];
    require(pipe(fds) == 0, "pipe", 1);
    return fds[0];
}

// The first SIGTERM, during a wait, cuts it short and is recorded; a pause
// after it does not pause; a second signal (SIGINT) is not caught.
void first_cuts_short_second_ends() {
    sys::real.catch_interrupts();
    require(sys::real.interrupted() == 0, "nothing recorded yet", 1);
    int fd = never_readable();
    signal_me_after(SIGTERM, 50);
    timeval limit{5, 0};
    double t0 = now_ms();
    int r = sys::real.wait(fd, &limit);
    int e = errno;
    require(r < 0 && e == EINTR, "the wait returns EINTR", 2);
    require(now_ms() - t0 < cut_short_ms, "the wait returns long before its limit", 3);
    require(sys::real.interrupted() == SIGTERM, "SIGTERM recorded", 4);

    timeval pause{5, 0};
    t0 = now_ms();
    sys::real.pause(&pause);
    require(now_ms() - t0 < cut_short_ms, "no pause after the interrupt", 5);
    require(sys::real.interrupted() == SIGTERM, "the first signal stays the one recorded", 6);

    std::fputs("first recorded\n", stderr);
    raise(SIGINT);
    _exit(7);
}

// A signal that comes after the last look at the flag and before the wait
// begins (raise runs the handler at once): the wait and the pause still end
// at once, instead of lasting their whole 5 s.
void just_before_the_wait(bool pause) {
    sys::real.catch_interrupts();
    int fd = never_readable();
    require(sys::real.interrupted() == 0, "nothing recorded yet", 1);
    raise(SIGINT);
    double t0 = now_ms();
    timeval limit{5, 0};
    if (pause) {
        sys::real.pause(&limit);
    } else {
        int r = sys::real.wait(fd, &limit);
        require(r < 0 && errno == EINTR, "the wait returns EINTR", 2);
    }
    require(now_ms() - t0 < cut_short_ms, "it ends at once", 3);
    _exit(0);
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

// A job (a lookup) that would take 5 s: the interrupt 50 ms into it ends the
// wait for it at once; after the interrupt no job is begun. One that ends
// is waited for, its result there.
void lookups_abandoned() {
    sys::real.catch_interrupts();
    auto result = std::make_shared<int>(0);
    require(sys::run_abandonable([result] { *result = 42; }), "a job that ends is waited for", 1);
    require(*result == 42, "its result is there", 2);

    signal_me_after(SIGINT, 50);
    double t0 = now_ms();
    bool ended = sys::run_abandonable([] { usleep(5000000); });
    require(!ended, "the job is abandoned", 3);
    require(now_ms() - t0 < cut_short_ms, "at once", 4);
    require(sys::real.interrupted() == SIGINT, "SIGINT recorded", 5);

    bool ran = false;
    require(!sys::run_abandonable([&ran] { ran = true; }) && !ran, "no job after the interrupt", 6);
    // The real lookups give up alike, without asking the name service.
    std::string name;
    net_addr addr;
    require(!sys::real.address_of("localhost", AF_UNSPEC, &addr, &name), "no forward lookup", 7);
    require(!sys::real.name_of(ipv4_addr(htonl(INADDR_LOOPBACK)), &name), "no reverse lookup", 8);
    _exit(0);
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.insert(e->d_name);
    if (d != nullptr)
        closedir(d);
    return names;
}

// Report files half written when the second interrupt comes: the process
// ends, their temporaries are gone, and the targets hold what they held
// (or are still absent).
void second_interrupt_while_writing(const std::string& dir) {
    sys::real.catch_interrupts();
    sys::report_file old_one, new_one;
    require(sys::open_report((dir + "/old.json").c_str(), &old_one), "open old.json", 1);
    require(sys::open_report((dir + "/new.svg").c_str(), &new_one), "open new.svg", 1);
    std::fputs("{\"half\": ", old_one.stream);
    std::fputs("<svg", new_one.stream);
    std::fflush(old_one.stream);
    std::fflush(new_one.stream);
    require(names_in(dir).size() == 3, "two temporaries beside old.json", 2);
    raise(SIGTERM);
    std::fputs("first recorded\n", stderr);
    raise(SIGINT);
    _exit(3);
}

TEST(RealInterrupts, FirstIsRecordedAndCutsTheWaitShortSecondEndsTheProcess) {
    EXPECT_EXIT(first_cuts_short_second_ends(), ::testing::KilledBySignal(SIGINT), "first recorded");
}

TEST(RealInterrupts, ASignalJustBeforeTheWaitEndsItAtOnce) {
    EXPECT_EXIT(just_before_the_wait(false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(just_before_the_wait(true), ::testing::ExitedWithCode(0), "");
}

TEST(RealInterrupts, ASignalIgnoredFromTheStartStaysIgnored) {
    EXPECT_EXIT(ignored_from_the_start(), ::testing::ExitedWithCode(0), "");
}

TEST(RealInterrupts, ALookupUnderWayIsAbandonedAndNoneBegunAfter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(lookups_abandoned(), ::testing::ExitedWithCode(0), "");
}

TEST(RealInterrupts, ASecondInterruptLeavesTheReportFilesAsTheyWere) {
    std::string dir = ::testing::TempDir() + "signals_test." + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf " + dir + " && mkdir " + dir).c_str()), 0);
    std::ofstream(dir + "/old.json") << "{\"old\": true}\n";
    EXPECT_EXIT(second_interrupt_while_writing(dir), ::testing::KilledBySignal(SIGINT), "first recorded");
    EXPECT_EQ(names_in(dir), std::set<std::string>{"old.json"});
    EXPECT_EQ(read_all(dir + "/old.json"), "{\"old\": true}\n");
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
}  // namespace tervalin
