// The probe method of a destination: as the run was told, or as the
// destination's answers choose it; and the header lines that name it.
#include <cstring>
#include <string>

#include "adaptive/judge.h"
#include "adaptive/method_ask.h"
#include "adaptive/rounds.h"
#include "core/settings.h"
#include "core/sys.h"
#include "report/method_words.h"
#include "run/report_out.h"
#include "run/session.h"
#include "run/sockets.h"
#include "transport/transport.h"

namespace tervalin {

namespace {

// The time to live of the asks that choose a method: the MTU search's.
constexpr int method_ask_ttl = 250;

}  // namespace

int choose_method(probe_target& target, run_record& rec) {
    target.method = first_method(settings.method);
    target.port = method_port(target.method, settings);
    bool ipv6 = target.addr.family == AF_INET6;
    int least = least_probe_size(target.method, ipv6);
    if (target.method != probe_method::udp && settings.minsize < least)
        return end_run(rec, "tervalin: min packet size must be >=" + std::to_string(least) + " for " +
                                method_name(target.method) + (ipv6 ? " over IPv6\n" : "\n"),
                       1);
    if (!needs_tcp(settings.method) || settings.source != nullptr)
        return 0;
    net_addr src;
    int err = sys::os->route_source(target.addr, &src);
    // Without a route the run's own choice (auto) finds every method's
    // sends failing, as they would: only TCP asked for ends it here.
    if (err != 0 && settings.method == method_choice::tcp)
        return end_run(rec, "tervalin: no route to " + addr_text(target.addr) + ": " + std::strerror(err) + "\n", 1);
    if (err == 0)
        set_route_source(src);
    return 0;
}

std::string adaptive_head(const size_plan& plan, const method_record& method) {
    char line[240];
    std::snprintf(line, sizeof line,
                  " adaptive: %d sizes a round (%d to %d), links to %g%% at %g%% confidence,"
                  " at most %d probes a hop and %g s\n",
                  std::min(plan.nsizes, round_options{}.sizes_per_round), plan.minsize,
                  plan.minsize + (plan.nsizes - 1) * plan.incr, settings.precision * 100,
                  settings.confidence * 100, adaptive_options(plan, settings, false).probe_cap, settings.budget);
    // The flow every probe has taken and will take.
    return line + method_lines(method, true);
}

void settle_method(probe_target& target, run_record& rec) {
    method_record m;
    if (settings.method == method_choice::automatic)
        m = ask_methods(target, settings.minsize, method_ask_ttl, settings);
    m.method = target.method;
    m.port = target.port;
    m.source_port = probe_sport();
    m.one_flow = settings.adaptive || target.method != probe_method::udp;
    rec.method = m;
    if (!settings.adaptive)
        say(method_lines(m, false));
}

}  // namespace tervalin
