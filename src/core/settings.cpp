#include "core/settings.h"

#include <unistd.h>
#include <cstdlib>

namespace tervalin {

run_settings settings;

namespace {

// A rejected option: its message and exit status 1.
parsed_options& reject(parsed_options& r, const char* message) {
    r.exit_status = 1;
    r.err_text = message;
    return r;
}

}  // namespace

parsed_options parse_options(int argc, char** argv, bool stderr_is_tty) {
    parsed_options r;
    run_settings& s = r.values;
    opterr = 0;
    optind = 0;  // glibc: start a fresh scan, so the parser can be called more than once
    int ch;
    while ((ch = getopt(argc, argv, "a:A:dD:f:F:i:l:L:m:M:np:q:Q:s:S:t:vVw:")) != -1) {
        switch (ch) {
        case 'a':
            s.average_probes = std::atoi(optarg);
            break;
        case 'A':
            s.alternate_fit = std::atoi(optarg);
            break;
        case 'd':
            s.probeflag = 0x4000;
            break;
        case 'D':
            s.debugname = optarg;
            break;
        case 'f':
            s.min_ttl = std::atoi(optarg);
            if (s.min_ttl <= 1)
                return reject(r, "min ttl must be >1\n");
            break;
        case 'F':
            s.probefilter = std::atoi(optarg);
            if (s.probefilter <= 0)
                return reject(r, "probefilter must be >0\n");
            break;
        case 'i':
            s.intersampletime = std::atoi(optarg);
            if (s.intersampletime <= 50)
                return reject(r, "intersampletime must be >50ms\n");
            break;
        case 'l':
            s.max_ttl = std::atoi(optarg);
            if (s.max_ttl <= 1 || s.max_ttl >= 255)
                return reject(r, "max ttl must be >1 & <255\n");
            break;
        case 'L':
            s.fit_locality = std::atoi(optarg) / 100.0;
            if (s.fit_locality <= 0)
                return reject(r, "fit locality must be >0\n");
            break;
        case 'm':
            s.maxsize = std::atoi(optarg);
            if (s.maxsize < 0)
                return reject(r, "max packet size must be >= 0\n");
            break;
        case 'M':
            s.minsize = std::atoi(optarg);
            if (s.minsize < 32)
                return reject(r, "min packet size must be >=32\n");
            break;
        case 'n':
            s.nflag++;
            break;
        case 'p':
            s.port = static_cast<std::uint16_t>(std::atoi(optarg));
            if (s.port == 0)
                return reject(r, "port must be >0\n");
            break;
        case 'q':
            s.nprobes = std::atoi(optarg);
            if (s.nprobes <= 0)
                return reject(r, "nprobes must be >0\n");
            break;
        case 'Q':
            s.nsizes = std::atoi(optarg);
            break;
        case 's':
            s.source = optarg;
            break;
        case 'S':
            s.fit_spacing = std::atoi(optarg) / 100.0;
            if (s.fit_spacing <= 0)
                return reject(r, "fit spacing must be >0\n");
            break;
        case 't':
            r.tos = std::atoi(optarg);
            if (r.tos < 0 || r.tos > 255)
                return reject(r, "tos must be 0 to 255\n");
            break;
        case 'v':
            s.verbose++;
            break;
        case 'V':
            s.verbose--;
            break;
        case 'w':
            s.waittime = std::atoi(optarg);
            if (s.waittime <= 1)
                return reject(r, "wait must be >1 sec\n");
            break;
        default:
            // Unknown letters and missing arguments are skipped silently.
            break;
        }
    }
    if (optind >= argc) {
        r.exit_status = 1;
        r.out_text = "tervalin ??\n";
        return r;
    }
    if (s.verbose == 0 && stderr_is_tty)
        s.verbose = 1;
    r.destination = argv[optind];
    return r;
}

}  // namespace tervalin
