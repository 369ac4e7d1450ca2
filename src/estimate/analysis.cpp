#include "estimate/analysis.h"

#include <cstdlib>
#include <exception>

#include "estimate/fit.h"
#include "estimate/reduce.h"

namespace tervalin {

std::optional<double> size_reference::at(int sent) const {
    if (local)
        return 0.0;
    auto it = time_at.find(sent);
    if (it == time_at.end())
        return std::nullopt;
    return it->second;
}

std::optional<double> size_reference::carried(int sent) const {
    if (local)
        return std::nullopt;
    auto it = bytes_at.find(sent);
    if (it == bytes_at.end())
        return std::nullopt;
    return it->second;
}

namespace {

// Subtracts the reference's time for each reduced sample's size, pairing the
// samples by the bytes they sent. Sizes the reference lacks are left out of
// the differenced samples. The next reference takes the first (fastest)
// reduced sample of each size.
//
// Where the two hops answer a probe with answers of different sizes (a
// router's time exceeded stops growing at its quote, an echo reply grows with
// the probe, a RST does not), the bytes the reference's exchange carried
// differ from this hop's: its time is moved along its own cumulative line to
// this hop's bytes first, so that the difference is the link's alone.
void difference(const size_reference& prev, hop_estimate* est) {
    est->paired.assign(est->reduced.size(), false);
    est->dif.clear();
    est->next = size_reference{};
    est->next.local = false;
    for (std::size_t j = 0; j < est->reduced.size(); j++) {
        const probe& r = est->reduced[j];
        est->next.time_at.emplace(r.sent, r.time);
        est->next.bytes_at.emplace(r.sent, r.size);
        std::optional<double> lp = prev.at(r.sent);
        if (!lp)
            continue;
        est->paired[j] = true;
        probe d = r;
        d.time = r.time - *lp;
        std::optional<double> carried = prev.carried(r.sent);
        if (carried && *carried != r.size)
            d.time -= prev.slope * (r.size - *carried);
        est->dif.push_back(d);
    }
}

bool fit(const size_reference& prev, const fit_options& opt, hop_estimate* est) {
    bool line = false;
    auto robust = [&](const std::vector<probe>& v, double* off, double* slope) {
        return rfit(v.data(), static_cast<int>(v.size()), off, slope, opt.fit_locality, opt.fit_spacing, &line);
    };
    bool ok = true;
    switch (opt.alternate_fit) {
    case 1:
        ok = robust(est->dif, &est->offset, &est->slope);
        break;
    case 2:
        linfit(est->reduced.data(), static_cast<int>(est->reduced.size()), &est->thisoffset, &est->thisslope,
               &line);
        break;
    case 3:
        linfit(est->dif.data(), static_cast<int>(est->dif.size()), &est->offset, &est->slope, &line);
        break;
    default:
        ok = robust(est->reduced, &est->thisoffset, &est->thisslope);
        break;
    }
    // Odd choices fit the differenced samples with the link's own line, even
    // ones the reduced samples with the cumulative line; the other line
    // follows from the reference's.
    est->fitted_dif = opt.alternate_fit % 2 != 0;
    if (opt.alternate_fit == 1 || opt.alternate_fit == 3) {
        est->thisslope = prev.slope + est->slope;
        est->thisoffset = prev.offset + est->offset;
        est->own_line = line;
        est->path_line = line && prev.line;
    } else {
        est->slope = est->thisslope - prev.slope;
        est->offset = est->thisoffset - prev.offset;
        est->own_line = line && prev.line;
        est->path_line = line;
    }
    est->next.slope = est->thisslope;
    est->next.offset = est->thisoffset;
    est->next.line = est->path_line;
    return ok;
}

}  // namespace

void queue_stats(std::vector<probe> raw, const std::map<int, double>& reduced_at, double* median,
                 double* hinge, double* upper) {
    *median = 0.0;
    *hinge = 0.0;
    if (upper != nullptr)
        *upper = 0.0;
    if (raw.empty())
        return;
    for (probe& p : raw) {
        auto it = reduced_at.find(p.sent);
        if (it != reduced_at.end())
            p.time -= it->second;
    }
    std::qsort(raw.data(), raw.size(), sizeof(probe), tcompare);
    std::size_t n = raw.size();
    *median = raw[n / 2].time;
    std::size_t quartile = n - n / 4;
    if (quartile > n - 1)
        quartile = n - 1;
    if (upper != nullptr)
        *upper = raw[quartile].time;
    if (*median == 0.0)
        return;
    *hinge = (raw[quartile].time - *median) / *median;
}

bool analyse_hop(const std::vector<probe>& raw, const size_reference& prev, const fit_options& opt,
                 hop_estimate* est) {
    *est = hop_estimate{};
    if (raw.empty())
        return false;
    try {
        std::vector<probe> sorted = raw;
        est->reduced.resize(raw.size());
        int i = cleandata(sorted.data(), est->reduced.data(), static_cast<int>(sorted.size()),
                          opt.probefilter, opt.average_probes);
        est->reduced.resize(static_cast<std::size_t>(i));
        if (i <= 0)
            return false;
        difference(prev, est);
        if (!fit(prev, opt, est))
            return false;
        queue_stats(std::move(sorted), est->next.time_at, &est->queue_median, &est->queue_hinge,
                    &est->queue_upper);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace tervalin
