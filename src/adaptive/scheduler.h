// The engine's scheduler, within src/adaptive: the one place that sends,
// paces and waits. Its discovery pass is in discovery.cpp, its rounds in
// scheduler.cpp, its start and results in engine.cpp.
#pragma once

#include <sys/time.h>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "adaptive/engine.h"
#include "core/addr.h"
#include "core/state.h"

namespace tervalin {

class tree_engine {
public:
    tree_engine(std::vector<probe_target> targets, const size_plan& plan, const tree_options& opt,
                const link_judge& judge, const round_progress_fn& progress);

    tree_result run();

private:
    // One probe and what it drew, as the transport gave it.
    struct shot {
        probe_reply reply;
        bool sent = false;   // it went out (or failed to, past the wait for its turn)
        bool answered() const { return sampled(reply); }
        bool send_failed() const { return reply.outcome == reply_outcome::send_failed; }
    };

    // Where a path stands in the discovery pass.
    struct finding {
        int ttl = 0;
        int tries = 0;
        int lost = 0;          // tries of this ttl that went unanswered
        int silent = 0;        // silent hops in a row
        int before = -1;       // its last hop; -1 none yet
        bool shared = true;    // every hop so far answered, so the next may be shared
        bool done = false;
        double ready_ms = 0;   // its next probe's time
        double rttest = 0;
        double sent_ms = 0;    // when its last try left
        std::vector<probe_outcome> missed;   // its tries that went unanswered, for the hop's pacing
    };

    // The clock, the limits and the waits (scheduler.cpp).
    double elapsed_ms() const;
    bool capped(int i) const;
    bool may_send();
    bool wait_until(double at_ms);
    double wait_for(std::size_t p, int node) const;
    static double pause_ms(double rttest);

    // Sending and filing (scheduler.cpp).
    bool send(std::size_t p, int ttl, int len, int node, shot& s);
    void show_progress(int ttl) const;
    void drop_path(std::size_t p);
    bool orphaned(int i) const;
    void file(int i, const shot& s, bool keep);
    void rest(int i, const shot& s, double rttest);

    // The discovery pass (discovery.cpp).
    bool discover();
    std::size_t next_finding(std::vector<finding>& f) const;
    void found(std::size_t p, finding& x, const shot& s);
    void tried(std::size_t p, finding& x);
    void cut_short(const std::vector<finding>& f, std::size_t p, const shot& s);
    int add_hop(std::size_t p, int ttl, const net_addr& addr, bool reached);
    int known_hop(int before, const net_addr& addr, bool reached) const;
    void join(std::size_t p, int node);
    bool find_links();
    double first_look_estimate() const;

    // The rounds (scheduler.cpp).
    std::vector<int> round_sizes() const;
    std::vector<int> active_hops(bool* any_needed) const;
    void probe_rounds();
    double ready_at(int i) const;
    bool probe_pending(std::vector<std::pair<int, int>>& pending);
    void judge_links(int look);
    void span_scarce_hops();
    int link_between(int from, int to);
    int add_link(int from, int to);

    const size_plan& plan_;
    const tree_options& opt_;
    const round_options& ropt_;
    const link_judge& judge_;
    const round_progress_fn& progress_;
    timeval start_{};
    tree_result res_;
    int round_ = 0;
    bool discovering_ = false;
    int widest_ = -1;                              // index into res_.links of the widest open link; -1: none
    double next_send_ms_ = 0.0;
    std::vector<double> ready_;                    // each hop's next probe time
    std::map<net_addr, double> paced_;             // a router's spacing, by address
    std::map<net_addr, double> router_sent_;       // and its last probe's time
    std::map<std::tuple<int, net_addr, bool>, int> found_;   // hop behind a hop, by its answer
};

}  // namespace tervalin
