// The report files of a run (run/session.h): the JSON document's and the
// picture's, opened once privilege is given up and written whole at the end.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "report/json_report.h"
#include "report/svg_report.h"
#include "run/report_out.h"
#include "run/session.h"

namespace tervalin {

namespace {

// A file that cannot be opened: "NAME: REASON", and status 1.
int cannot_open(run_record& rec, const char* name) {
    return end_run(rec, std::string(name) + ": " + std::strerror(errno) + "\n", 1);
}

}  // namespace

int open_json_file(json_out& out, run_record& rec) {
    if (!out.to_file())
        return 0;
    if (!out.file.open(out.want.file))
        return cannot_open(rec, out.want.file);
    return 0;
}

int open_svg_file(svg_out& out, run_record& rec) {
    if (out.name == nullptr)
        return 0;
    if (!out.file.open(out.name))
        return cannot_open(rec, out.name);
    return 0;
}

bool commit_file(report_stream& file, const char* name) {
    if (file.commit())
        return true;
    std::fprintf(stderr, "%s: %s\n", name, std::strerror(errno));
    return false;
}

bool write_json(json_out& out, const run_record& rec) {
    std::string doc = json_document(rec);
    if (out.to_stdout()) {
        std::fputs(doc.c_str(), stdout);
        std::fflush(stdout);
        return true;
    }
    if (!out.file)
        return true;  // never created: the reason is already on standard error
    std::fputs(doc.c_str(), out.file.get());
    return commit_file(out.file, out.want.file);
}

int close_json_lines(json_out& out, int status) {
    bool failed = out.failed;
    if (out.file && !out.file.commit()) {
        if (!out.failed)
            std::fprintf(stderr, "%s: %s\n", out.want.file, std::strerror(errno));
        failed = true;
    }
    return failed && status == 0 ? 1 : status;
}

bool write_svg(svg_out& out, const std::vector<run_record>& runs) {
    if (!out.file)
        return true;  // not asked for, or never created: the reason is already on standard error
    std::string doc = svg_picture(runs);
    std::fputs(doc.c_str(), out.file.get());
    return commit_file(out.file, out.name);
}

}  // namespace tervalin
