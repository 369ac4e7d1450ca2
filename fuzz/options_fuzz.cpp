// The command line on arbitrary words. The input is the words, each ended
// by a NUL byte (at most 64 of them); its first byte, when odd, has standard
// error be a terminal. Whatever the words, the outcome is a run refused with
// its message, a text printed with status 0, or settings every one of which
// lies within its option's range; and the sizes and the adaptive mode's
// probe cap derived from such settings are computed without an overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "adaptive/judge.h"
#include "core/settings.h"
#include "run/driver.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// A text for standard error: whole lines, no control byte but their ends.
bool lines(const std::string& text) {
    if (!text.empty() && text.back() != '\n')
        return false;
    for (char c : text)
        if ((static_cast<unsigned char>(c) < ' ' && c != '\n') || c == 0x7f)
            return false;
    return true;
}

void check_settings(const tervalin::parsed_options& r) {
    const tervalin::run_settings& s = r.values;
    constexpr int most = 1 << 24;
    check(s.nprobes >= 1 && s.nprobes <= most);
    check(s.probefilter >= 1 && s.probefilter <= most);
    check(s.average_probes >= 0 && s.average_probes <= most);
    check(s.min_ttl == 1 || (s.min_ttl >= 2 && s.min_ttl <= 255));
    check(s.max_ttl >= 2 && s.max_ttl <= 254);
    check(s.maxsize >= 0 && s.maxsize <= 32768);
    check(s.minsize >= 32 && s.minsize <= 32768);
    check(s.nsizes >= -32768 && s.nsizes <= 32768);
    check(s.intersampletime > 50 && s.intersampletime <= 3600000);
    check(s.port >= 1);
    check(s.waittime >= 2 && s.waittime <= 3600);
    check(s.fit_locality > 0 && s.fit_locality <= 100);
    check(s.fit_spacing > 0 && s.fit_spacing <= 100);
    check(r.tos >= 0 && r.tos <= 255);
    check(s.precision > 0 && s.precision <= 1);
    check(s.confidence >= 0.5 && s.confidence <= 0.999);
    check(s.budget > 0 && s.budget <= 1000000);
    check(s.parallel >= 1 && s.parallel <= 1024);
    check(s.rate >= 0.001 && s.rate <= 1000);
    // Auto only in the adaptive mode, and a port for every method but ICMP echo.
    check(s.method != tervalin::method_choice::automatic || s.adaptive);
    for (auto m : {tervalin::probe_method::udp, tervalin::probe_method::udp_fixed, tervalin::probe_method::tcp})
        check(tervalin::method_port(m, s) >= 1);
    check(tervalin::method_port(tervalin::probe_method::icmp, s) == 0);
    check(r.destination != nullptr || r.targets != nullptr);
    check(r.many || r.destinations.size() <= 1 || !r.notes.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    bool tty = size > 0 && (data[0] & 1) != 0;
    std::vector<std::string> words = {"tervalin"};
    std::string word;
    for (std::size_t i = 0; i < size && words.size() <= 64; i++) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    tervalin::find_json(argc, argv.data());
    tervalin::parsed_options r = tervalin::parse_options(argc, argv.data(), tty);
    check(r.exit_status >= -1 && r.exit_status <= 1);
    check(lines(r.notes));
    if (r.exit_status == 1) {
        check(!r.out_text.empty() || !r.err_text.empty());
        check(lines(r.err_text));
        return 0;
    }
    if (r.exit_status == 0) {
        check(!r.out_text.empty() && r.err_text.empty());
        return 0;
    }
    check(r.err_text.empty());
    check_settings(r);
    // What the run derives from them: the sizes, for the MTU the search may
    // find and for -m, and the cap of the adaptive mode.
    for (int maxsize : {r.values.maxsize, 68, 1500, 9000, 32768}) {
        if (maxsize == 0)
            continue;
        tervalin::size_plan plan = tervalin::derive_sizes(r.values.nsizes, r.values.minsize, maxsize);
        if (!plan.error.empty())
            continue;
        check(plan.nsizes >= 2 && plan.incr >= 4 && plan.maxsize <= 32768);
        tervalin::round_options o = tervalin::adaptive_options(plan, r.values, false);
        check(o.probe_cap >= 1 && o.probe_cap <= 1 << 24);
    }
    return 0;
}
