// The report files (the trace, the JSON document, the picture): written
// under a temporary name beside the target and renamed over it when whole,
// so that a failed write or an interrupt leaves the target as it was; in
// place where the target is no regular file. First the files alone
// (sys::open_report), then whole runs against a scripted path: failed
// writes, an interrupt during the destination's lookup, and the names a
// report shows after an interrupt.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sys.h"
#include "hop_setup.h"
#include "support/run_line.h"
#include "support/scripted_net.h"

namespace tervalin::testing {
namespace {

using json = nlohmann::json;

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A folder of the test's own, empty, removed at the end of the scope.
struct folder {
    std::string path = ::testing::TempDir() + "report_files_test." + std::to_string(getpid());
    folder() { EXPECT_EQ(std::system(("rm -rf '" + path + "' && mkdir '" + path + "'").c_str()), 0); }
    ~folder() { EXPECT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::set<std::string> names() const {
        std::set<std::string> out;
        DIR* d = opendir(path.c_str());
        while (dirent* e = d != nullptr ? readdir(d) : nullptr)
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                out.insert(e->d_name);
        if (d != nullptr)
            closedir(d);
        return out;
    }
};

mode_t mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// What a target is before the report is written to it.
enum class before { absent, file, link_to_file, dangling_link };

struct target_case {
    const char* name;
    before what;
    bool commit;
};

class ReportFile : public ::testing::TestWithParam<target_case> {};

// Until the commit the target holds what it held; the commit puts the whole
// report there (through a link, the file it points to), a new file with the
// mode a new file gets and an old one with its own; a discard leaves it as
// it was. Either way nothing else is left in the folder.
TEST_P(ReportFile, TakesTheTargetsPlaceOnlyWhole) {
    const target_case& c = GetParam();
    folder dir;
    std::string target = dir / "report", pointed = dir / "pointed";
    mode_t mask = umask(027);
    if (c.what == before::file || c.what == before::link_to_file) {
        std::ofstream(c.what == before::file ? target : pointed) << "old\n";
        chmod((c.what == before::file ? target : pointed).c_str(), 0604);
    }
    if (c.what == before::link_to_file || c.what == before::dangling_link) {
        ASSERT_EQ(symlink("pointed", target.c_str()), 0);
    }
    std::set<std::string> names = dir.names();
    std::string old = read_all(target);

    sys::report_file f;
    ASSERT_TRUE(sys::open_report(target.c_str(), &f)) << std::strerror(errno);
    std::fputs("new report\n", f.stream);
    std::fflush(f.stream);
    if (c.what != before::dangling_link) {
        // Written aside: the target as it was.
        EXPECT_EQ(read_all(target), old);
        EXPECT_EQ(exists(target), c.what != before::absent);
    }
    if (c.commit)
        EXPECT_TRUE(sys::commit_report(&f)) << std::strerror(errno);
    else
        sys::discard_report(&f);
    umask(mask);

    if (c.what == before::absent && c.commit)
        names.insert("report");
    if (c.what == before::dangling_link)
        names.insert("pointed");  // written in place, through the link, as a plain opening does
    EXPECT_EQ(dir.names(), names);
    bool through_link = c.what == before::link_to_file || c.what == before::dangling_link;
    if (through_link) {
        struct stat st {};
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    }
    if (c.commit || c.what == before::dangling_link) {
        EXPECT_EQ(read_all(target), "new report\n");
        EXPECT_EQ(mode_of(through_link ? pointed : target),
                  c.what == before::file || c.what == before::link_to_file ? 0604u : 0640u);
    } else {
        EXPECT_EQ(read_all(target), old);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, ReportFile, ::testing::Values(
    target_case{"NewFile", before::absent, true},
    target_case{"OldFile", before::file, true},
    target_case{"LinkToAFile", before::link_to_file, true},
    target_case{"DanglingLink", before::dangling_link, true},
    target_case{"NewFileDiscarded", before::absent, false},
    target_case{"OldFileDiscarded", before::file, false}),
    [](const ::testing::TestParamInfo<target_case>& i) { return std::string(i.param.name); });

// A pipe is no file to put a new one in place of: written in place, and it
// stays a pipe.
TEST(ReportFileInPlace, APipeIsWrittenInPlace) {
    folder dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // a reader, so that the opening does not wait
    ASSERT_GE(reader, 0);
    sys::report_file f;
    ASSERT_TRUE(sys::open_report(fifo.c_str(), &f));
    std::fputs("through\n", f.stream);
    EXPECT_TRUE(sys::commit_report(&f));
    char buf[16] = {};
    EXPECT_EQ(read(reader, buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "through\n");
    close(reader);
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.names(), std::set<std::string>{"fifo"});
}

// Writes past RLIMIT_FSIZE fail (EFBIG) for the scope's lifetime.
struct file_size_limit {
    rlimit was{};
    explicit file_size_limit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &was);
        rlimit r = was;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~file_size_limit() {
        setrlimit(RLIMIT_FSIZE, &was);
        std::signal(SIGXFSZ, SIG_DFL);
    }
};

// A write that fails: the commit says why, the temporary is gone and the
// target holds its old content.
TEST(ReportFileFailure, AFailedWriteLeavesTheOldFile) {
    folder dir;
    std::string target = dir / "report";
    std::ofstream(target) << "old\n";
    sys::report_file f;
    ASSERT_TRUE(sys::open_report(target.c_str(), &f));
    {
        file_size_limit limit(100);
        std::fputs(std::string(5000, 'x').c_str(), f.stream);
        EXPECT_FALSE(sys::commit_report(&f));
        EXPECT_EQ(errno, EFBIG);
    }
    EXPECT_EQ(read_all(target), "old\n");
    EXPECT_EQ(dir.names(), std::set<std::string>{"report"});
}

// --- whole runs --------------------------------------------------------

scripted_path three_links() {
    scripted_path p;
    p.local = local;
    p.links = {{r1, 10000, 1}, {r2, 2000, 5}, {dst, 40000, 0.5}};
    return p;
}

const std::string no_space = std::string(": ") + std::strerror(ENOSPC) + "\n";

// Each report file that cannot be written: its name and the reason on
// standard error, the status 1 (the text report all there), and the other
// files written all the same; the JSON document says why the trace file
// failed. With several destinations alike.
TEST(FailedWrite, SaysWhyAndEndsWithStatusOne) {
    struct row {
        const char* name;
        std::vector<std::string> words;
    } rows[] = {
        {"trace", {"-D", "/dev/full", "198.18.3.1"}},
        {"JSON document", {"--json=/dev/full", "198.18.3.1"}},
        {"picture", {"--svg=/dev/full", "198.18.3.1"}},
        {"adaptive trace", {"--adaptive", "-D", "/dev/full", "198.18.3.1"}},
        {"JSON Lines", {"--adaptive", "--json=/dev/full", "198.18.3.1", "198.18.3.1"}},
        {"picture of several", {"--adaptive", "--svg=/dev/full", "198.18.3.1", "198.18.3.1"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        folder dir;
        scripted_net plain_net, net;
        attach_path(plain_net, three_links());
        attach_path(net, three_links());
        std::vector<std::string> base = {"tervalin", "-n", "-q", "2", "-m", "1500"};
        std::vector<std::string> words = base;
        words.insert(words.end(), r.words.begin(), r.words.end());
        // The same run without the failing file, for its text report.
        std::vector<std::string> plain = base;
        for (std::size_t i = 0; i < r.words.size(); i++) {
            if (r.words[i] == "-D")
                i++;
            else if (r.words[i].rfind("--json=", 0) != 0 && r.words[i].rfind("--svg=", 0) != 0)
                plain.push_back(r.words[i]);
        }
        outcome want = run_line(plain_net, plain);
        ASSERT_EQ(want.status, 0) << want.err;
        bool trace = r.words[0] == "-D" || r.words[1] == "-D";
        if (trace)
            words.push_back("--json=" + (dir / "doc.json"));
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, want.out);
        EXPECT_EQ(o.err, want.err + "/dev/full" + no_space);
        if (trace) {
            json doc = json::parse(read_all(dir / "doc.json"));
            EXPECT_EQ(doc["run"]["exit_status"], 1);
            EXPECT_EQ(doc["error"]["message"], "/dev/full" + no_space.substr(0, no_space.size() - 1));
        }
    }
}

// A JSON file that cannot be written whole keeps its old content.
TEST(FailedWrite, TheOldDocumentStays) {
    folder dir;
    std::string path = dir / "doc.json";
    std::ofstream(path) << "{\"old\": 1}\n";
    scripted_net net;
    attach_path(net, three_links());
    outcome o;
    {
        file_size_limit limit(200);
        o = run_line(net, {"tervalin", "-n", "-q", "2", "-m", "1500", "--json=" + path, "198.18.3.1"});
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.find(path + ": " + std::strerror(EFBIG) + "\n") != std::string::npos) << o.err;
    EXPECT_EQ(read_all(path), "{\"old\": 1}\n");
    EXPECT_EQ(dir.names(), std::set<std::string>{"doc.json"});
}

// An interrupt during the destination's lookup: the lookup finds nothing
// (no "unknown host"), no other is made, nothing is probed; the run ends
// with the message and the interrupt's status, and writes no document and
// no picture: an old JSON file keeps its content, and no file is left
// beside it. The same with several destinations, each of which is then a
// destination never begun.
TEST(InterruptedLookup, EndsTheRunWithoutADocument) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        folder dir;
        std::string doc = dir / "doc.json", svg = dir / "pic.svg";
        std::ofstream(doc) << "{\"old\": 1}\n";
        scripted_net net;
        attach_path(net, three_links());
        net.addresses["dst.lab.example"] = dst;
        net.interrupt_in_lookup = "dst.lab.example";
        net.interrupt_signal = sig;
        outcome o = run_line(net, {"tervalin", "-4", "-q", "2", "--json=" + doc, "--svg=" + svg, "-D", dir / "t",
                                   "dst.lab.example"});
        EXPECT_EQ(o.status, 128 + sig);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "tervalin: interrupted\n");
        EXPECT_TRUE(net.sent.empty());
        EXPECT_EQ(net.events.back(), "lookup dst.lab.example") << "no lookup of the other family";
        EXPECT_EQ(read_all(doc), "{\"old\": 1}\n");
        EXPECT_EQ(dir.names(), std::set<std::string>{"doc.json"});

        // On standard output, no document either.
        scripted_net quiet;
        attach_path(quiet, three_links());
        quiet.interrupt_in_lookup = "dst.lab.example";
        o = run_line(quiet, {"tervalin", "--json", "dst.lab.example"});
        EXPECT_EQ(o.status, 130);
        EXPECT_EQ(o.out, "");
    }

    scripted_net net;
    attach_path(net, three_links());
    net.addresses["a.lab.example"] = dst;
    net.addresses["b.lab.example"] = dst;
    net.addresses["c.lab.example"] = dst;
    net.interrupt_in_lookup = "b.lab.example";
    outcome o = run_line(net, {"tervalin", "--adaptive", "--json", "-m", "1500", "a.lab.example", "b.lab.example",
                               "c.lab.example"});
    EXPECT_EQ(o.status, 130);
    EXPECT_TRUE(net.sent.empty());
    std::vector<std::string> lookups;
    for (const std::string& e : net.events)
        if (e.rfind("lookup ", 0) == 0)
            lookups.push_back(e);
    EXPECT_EQ(lookups, (std::vector<std::string>{"lookup a.lab.example", "lookup b.lab.example"}));
    std::istringstream lines(o.out);
    int n = 0;
    for (std::string line; std::getline(lines, line); n++)
        EXPECT_EQ(json::parse(line)["error"]["message"], "tervalin: interrupted before it was measured");
    EXPECT_EQ(n, 3);
}

// After an interrupt nothing is looked up: names looked up before it are
// used, the others shown as addresses. The hop-by-hop mode has named hop 1
// (and this host) when hop 2 is cut short; the adaptive mode names its hops
// only in its report, so after an interrupt it names none.
TEST(InterruptedRun, NoLookupAfterTheInterrupt) {
    struct row {
        const char* name;
        std::vector<std::string> words;
        int interrupt_after;
        const char* hop1;   // hop 1's name in the document, or nullptr for null
    } rows[] = {
        {"hop by hop", {"-q", "2", "-m", "1500"}, 130, "r1"},
        {"adaptive", {"--adaptive", "-m", "1500"}, 20, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        folder dir;
        scripted_net net;
        attach_path(net, three_links());
        net.names = {{local, "src.lab.example"}, {r1, "r1.lab.example"}, {r2, "r2.lab.example"},
                     {dst, "dst.lab.example"}};
        net.interrupt_after_sends = r.interrupt_after;
        // The lookups made by the time the signal comes.
        int before = -1;
        auto plain = net.on_send;
        net.on_send = [&](const sent_datagram& d) {
            if (static_cast<int>(net.sent.size()) == r.interrupt_after)
                before = net.reverse_lookups;
            return plain(d);
        };
        std::vector<std::string> words = {"tervalin"};
        words.insert(words.end(), r.words.begin(), r.words.end());
        words.push_back("--json=" + (dir / "doc.json"));
        words.push_back("198.18.3.1");
        outcome o = run_line(net, words);
        EXPECT_EQ(o.status, 130);
        EXPECT_EQ(net.reverse_lookups, before);
        json doc = json::parse(read_all(dir / "doc.json"));
        json hop1;
        for (const json& h : doc["hops"])
            if (h["ttl"] == 1)
                hop1 = h;
        if (r.hop1 != nullptr)
            EXPECT_EQ(hop1["name"], r.hop1);
        else
            EXPECT_TRUE(hop1["name"].is_null()) << hop1;
        // Looked up before the probes.
        EXPECT_EQ(doc["destination"]["name"], "dst");
        if (r.hop1 == nullptr) {
            EXPECT_NE(o.out.find(" 1 198.18.1.1 (198.18.1.1)"), std::string::npos) << o.out;
        }
    }
}

}  // namespace
}  // namespace tervalin::testing
