/*
 * Turns the outcome of a path MTU search into its record, returning early so that fields without a
 * meaningful value keep their defaults.
 */
#include "run/records.h"

namespace tervalin {

mtu_record mtu_record_of(const mtu_result& m, const std::optional<std::string>& limit_name) {
    mtu_record r;
    r.probes = m.probes;
    r.refused = m.refused;
    r.finished = !m.interrupted && !m.error.raised();
    if (!r.finished)
        return r;
    r.found = m.found;
    r.size = m.mtu;
    if (!m.found)
        return r;
    if (m.limit == mtu_limit::local) {
        r.limited_at = mtu_record::limit::local;
    } else if (m.limit == mtu_limit::unknown) {
        r.limited_at = mtu_record::limit::unknown;
    } else {
        // Every limit other than local and unknown lands here, taking limithost as the router.
        r.limited_at = mtu_record::limit::router;
        r.router.addr = m.limithost;
        r.router.name = limit_name;
    }
    return r;
}

}  // namespace tervalin
