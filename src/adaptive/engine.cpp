/*
 * Runs the whole probing of a tree of paths and cuts one path's report out of the outcome. The
 * engine takes over the targets, discovers hops, joins them into links and, if there are any,
 * probes in rounds, with everything gathered in one result that is moved out at the end, so an
 * engine runs once. The tree keeps shared hops once under tree-wide indices; a path's report
 * copies its own hops and links and renumbers them.
 */
#include "adaptive/engine.h"

#include <map>
#include <new>

#include "adaptive/scheduler.h"
#include "transport/exchange.h"

namespace tervalin {

tree_engine::tree_engine(std::vector<probe_target> targets, const size_plan& plan, const tree_options& opt,
                         const link_judge& judge, const round_progress_fn& progress)
    : plan_(plan), opt_(opt), ropt_(opt.rounds), judge_(judge), progress_(progress) {
    gettime(&start_);
    for (probe_target& t : targets) {
        tree_path p;
        if (t.sends.name.empty())
            t.sends.name = addr_text(t.addr);
        p.target = std::move(t);
        res_.paths.push_back(std::move(p));
    }
}

tree_result tree_engine::run() {
    if (!plan_.usable()) {
        // The paths stay in the result with their targets but no hops, so callers may still index
        // them.
        res_.stop = round_stop::unusable_plan;
        return std::move(res_);
    }
    // Running out of memory ends the run as an error, but what was gathered until then is still
    // returned.
    try {
        // What an interrupted discovery found is still reported.
        bool went_on = discover();
        discovering_ = false;
        bool any = find_links();
        // The stop is set here only when discovery ran to its end; otherwise the one already in
        // the result stands.
        if (went_on && !any)
            res_.stop = round_stop::no_answer;
        if (went_on && any) {
            res_.first_look_s = first_look_estimate();
            probe_rounds();
        }
    } catch (const std::bad_alloc&) {
        res_.error = out_of_memory();
        res_.stop = round_stop::error;
    }
    res_.elapsed_s = elapsed_ms() / 1000.0;
    return std::move(res_);
}

rounds_result path_rounds(const tree_result& t, std::size_t path) {
    rounds_result r;
    const tree_path& p = t.paths[path];
    std::map<int, int> at;   // tree hop index -> index in r.hops
    for (int h : p.hops) {
        at[h] = static_cast<int>(r.hops.size());
        r.hops.push_back(t.hops[static_cast<std::size_t>(h)]);
        r.hops.back().paths = t.hop_users[static_cast<std::size_t>(h)];
    }
    bool all_done = true;
    for (int k : p.links) {
        round_link l = t.links[static_cast<std::size_t>(k)];
        // Links are renumbered to the path's own hops: with hops {0, 1, 4}, a tree link from 1 to
        // 4 becomes 1 to 2. Both ends must be among the path's hops, as the map would give 0 for a
        // missing one; -1 is this host.
        l.from = l.from < 0 ? -1 : at[l.from];
        l.to = at[l.to];
        all_done = all_done && l.done();
        r.links.push_back(l);
    }
    // A shared hop's probes count in full for every path on it, so the paths' sums can exceed the
    // tree's total.
    for (const round_hop& h : r.hops)
        r.probes_sent += h.probes_sent;
    // A path whose links were all done before the tree stopped is done.
    r.stop = all_done && !r.links.empty() && (t.stop == round_stop::budget || t.stop == round_stop::probe_cap)
                 ? round_stop::done
                 : t.stop;
    if (r.links.empty() && t.stop == round_stop::done)
        r.stop = round_stop::no_answer;
    r.error = t.error;
    r.local = t.local;
    // Comes last, so that the path's own error overrides whatever stop the tree gave it.
    if (p.error.raised()) {
        r.stop = round_stop::error;
        r.error = p.error;
    }
    r.rounds = t.rounds;
    r.elapsed_s = t.elapsed_s;
    r.first_look_s = t.first_look_s;
    r.silent_from = p.silent_from;
    r.silent_to = p.silent_to;
    return r;
}

tree_result run_tree(std::vector<probe_target> targets, const size_plan& plan, const tree_options& opt,
                     const link_judge& judge, const round_progress_fn& progress) {
    tree_engine e(std::move(targets), plan, opt, judge, progress);
    return e.run();
}

rounds_result run_rounds(probe_target& target, const size_plan& plan, const round_options& opt,
                         const link_judge& judge, const round_progress_fn& progress) {
    tree_options one;
    one.rounds = opt;
    one.pace = pacing::whole_run;
    tree_result t = run_tree({target}, plan, one, judge, progress);
    // The run worked on a copy of the target; this hands its send tally back to the caller.
    target = t.paths.front().target;
    return path_rounds(t, 0);
}

}  // namespace tervalin
