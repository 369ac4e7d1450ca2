# One run of bench/adaptive: a row per link of the path, from the run's -D
# trace and its report.  Standard input: "LINK KBIT US" per configured link
# (bandwidth in kbit/s, one-way delay in us), in order from the source.
# Variables: path, mode, rep (copied into the rows), slower (the factor that
# makes a link "behind" a slower one), trace and out (the run's files).
#
# Rows, tab-separated:
#   1 path  2 mode  3 run  4 link  5 configured kbit/s  6 configured us
#   7 behind a link SLOWER times slower (1/0)
#   8 estimated kbit/s  9 estimated us       (the trace's fitted line)
#   10 bandwidth interval low  11 high kbit/s  12 delay low  13 high us
#   14 settled (1), unsettled (0) or given up as beyond reach (b)
# "-" where there is no figure: no fitted line, the default mode's intervals,
# "[?]" (no interval); an unbounded end ("?") is -inf or inf.
#
# Estimates: each hop's fitted values (trace records of type 5) lie on the
# link's own line of round trip against bytes carried, in both modes: its
# slope gives the bandwidth (8 / slope kbit/s), half its intercept the
# one-way delay.  Intervals: the adaptive link lines on standard output,
#   |   2.0 Mb/s [1.99, 2.02],   5.00 ms [4.98, 5.01] (16.8 ms)
# each link line is followed by the line of the hop it leads to.  The
# bandwidth interval is in Mb/s when the estimate is (else Kb/s); the delay
# interval in us when the estimate is, else in ms.
function num(s) { gsub(/[][,]/, "", s); return s }
function bound(s, unit, side) { s = num(s); if (s == "?") return side < 0 ? "-inf" : "inf"; return s * unit }
BEGIN {
  while ((getline line < trace) > 0) {
    split(line, f, " ")
    if (f[2] != 5) continue
    h = f[1]; n[h]++; sx[h] += f[3]; sy[h] += f[4]; sxx[h] += f[3] * f[3]; sxy[h] += f[3] * f[4]
  }
  pending = ""
  while ((getline line < out) > 0) {
    if (line ~ /^ \| /) { pending = line; continue }
    # The hop's line: its number, then a space or "?" (its route changed).
    if (pending != "" && match(line, /^ *[0-9]+[ ?]/)) {
      linkline[substr(line, RSTART, RLENGTH - 1) + 0] = pending; pending = ""
    }
  }
}
{
  k = $1; conf_kbit[k] = $2; conf_us[k] = $3; nlinks = k
}
END {
  minbw = ""
  for (k = 1; k <= nlinks; k++) {
    behind = (minbw != "" && minbw * slower <= conf_kbit[k]) ? 1 : 0
    if (minbw == "" || conf_kbit[k] < minbw) minbw = conf_kbit[k]
    est_bw = "-"; est_us = "-"
    if (n[k] >= 2) {
      den = n[k] * sxx[k] - sx[k] * sx[k]
      if (den != 0) {
        slope = (n[k] * sxy[k] - sx[k] * sy[k]) / den
        icpt = (sy[k] - slope * sx[k]) / n[k]
        if (slope > 0) est_bw = sprintf("%.6g", 8 / slope)
        est_us = sprintf("%.2f", icpt / 2 * 1000)
      }
    }
    blo = bhi = dlo = dhi = settled = "-"
    nt = (k in linkline) ? split(linkline[k], t, " ") : 0
    # Only the adaptive mode prints intervals; a line that spans
    # several links is not this link's.
    if (nt >= 9 && t[4] ~ /^\[/ && linkline[k] !~ /spans [0-9]+ links/) {
      # t[1] "|", t[2] estimate, t[3] unit, t[4] "[lo," or "[?],", ...
      bunit = (t[3] == "Mb/s") ? 1000 : 1
      i = 4
      if (t[i] == "[?],") i++
      else { blo = bound(t[i], bunit, -1); bhi = bound(t[i + 1], bunit, 1); i += 2 }
      dunit = (t[i + 1] == "us") ? 1 : 1000
      i += 2
      if (t[i] != "[?]") { dlo = bound(t[i], dunit, -1); dhi = bound(t[i + 1], dunit, 1) }
      settled = (linkline[k] ~ /unsettled/) ? 0 : (linkline[k] ~ /beyond reach/) ? "b" : 1
    }
    printf "%s\t%s\t%s\t%d\t%s\t%s\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", path, mode, rep, k,
      conf_kbit[k], conf_us[k], behind, est_bw, est_us, blo, bhi, dlo, dhi, settled
  }
}
