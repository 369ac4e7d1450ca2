// The text report reaches standard output in whole lines: every write ends
// at a line's end, however long the report, so that a second interrupt,
// which ends the process between two writes, never leaves a line cut.
// Standard output is a sequenced-packet socket here, which keeps each write
// a message of its own.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <string>

#include "run/report_out.h"

namespace tervalin {
namespace {

// A child says the report with its standard output on the socket; this
// process reads each of its writes as a message, until the child is done.
void say_a_long_report() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0)
        _exit(1);
    std::string text;
    for (int i = 0; i < 300; i++)
        text += " " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 70), 'x') + "\n";
    pid_t child = fork();
    if (child == 0) {
        if (dup2(sv[0], 1) < 0)
            _exit(1);
        close(sv[0]);
        close(sv[1]);
        setlinebuf(stdout);  // as the run makes it
        set_text_report(true);
        say(text.substr(0, 5000));
        say(text.substr(5000));
        say_flush();
        _exit(0);
    }
    close(sv[0]);
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(sv[1], buf, sizeof buf, 0);
        if (n <= 0)
            break;
        if (buf[n - 1] != '\n') {
            std::fprintf(stderr, "a write ends inside a line, after %zu bytes\n", got.size() + static_cast<std::size_t>(n));
            _exit(2);
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(child, &status, 0);
    _exit(got == text && status == 0 ? 0 : 3);
}

TEST(TextReport, EveryWriteEndsAtALinesEnd) {
    EXPECT_EXIT(say_a_long_report(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tervalin
