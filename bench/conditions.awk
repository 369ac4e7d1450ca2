# One run of bench/conditions: a row per link of the path, from the run's
# report (standard output) and its -D trace.  Standard input: "LINK KBIT US"
# per configured link (bandwidth in kbit/s, one-way delay in us), in order
# from the source.  Variables: cond, path, mode, rep (copied into the rows),
# slower (the factor that makes a link "behind" a slower one), out and trace
# (the run's files; a missing file gives "-" where its figures would be).
#
# Rows, tab-separated:
#   1 condition  2 path  3 mode  4 run  5 link  6 configured kbit/s  7 configured us
#   8 behind a link SLOWER times slower or more (1/0)
#   9 fitted kbit/s  10 fitted us      (the trace's fitted line, type 5 records)
#   11 printed kbit/s  12 printed us   (the link line's figures, as printed)
#   13 bandwidth interval low  14 high (kbit/s)  15 delay low  16 high (us)
#   17 state: settled, beyond, few (too few answers), unsettled, spans (the
#      line spans several links: not this link's), plain (a line without
#      intervals: the hop-by-hop mode), none (no line for the link)
#   18 the state's reason as printed after its words (", unsettled: budget
#      spent" gives "budget spent"), or "-"
#   19 answers of the link's far hop in the trace (type 0 records: every
#      sample of the adaptive mode), "-" when the trace has none
#   20 the other notes of the line: "N% dropped", "rate-limited: ...", "-"
# "-" where there is no figure; "[?]" (no interval) gives "-" in both ends,
# an unbounded end ("?") -inf or inf.
#
# A link line, after the hop it starts from and before the hop it leads to:
#   |   2.0 Mb/s [1.98, 2.01],   5.00 ms [4.98, 5.03] (16.8 ms),  unsettled: budget spent
# The bandwidth interval is in Mb/s when the figure is (else Kb/s); the delay
# interval in us when the figure is, else in ms (also when it is in sec).
# Pieces after the round trip are joined by a comma and two spaces; a reason
# may hold ", " (one space) itself.
function clean(s) { gsub(/[][,]/, "", s); return s }
function bound(s, unit, side) { s = clean(s); if (s == "?") return side < 0 ? "-inf" : "inf"; return sprintf("%.10g", s * unit) }
function bwunit(u) { return (u == "Mb/s") ? 1000 : (u == "Kb/s") ? 1 : (u == "b/s") ? 0.001 : 0 }
function usunit(u) { return (u == "us") ? 1 : (u == "ms") ? 1000 : (u == "sec") ? 1000000 : 0 }
# parse(LINE, K): fills the printed figures, intervals, state, reason and
# notes of link K from its line.
function parse(line, k,    s, head, tail, t, nt, i, u, lo, p, np, j, w) {
  s = line; sub(/^ *\| */, "", s)
  i = index(s, " (")
  head = (i > 0) ? substr(s, 1, i - 1) : s
  tail = (i > 0) ? substr(s, i + 1) : ""
  nt = split(head, t, " ")
  u = bwunit(clean(t[2]))
  shown_bw[k] = (u > 0 && t[1] ~ /^[0-9.]+$/) ? sprintf("%.10g", t[1] * u) : "-"
  i = 3; iv = 0
  if (t[i] ~ /^\[/) {
    iv = 1
    lo = (clean(t[2]) == "Mb/s") ? 1000 : 1
    if (clean(t[i]) == "?" && t[i] ~ /\]/) i++
    else { blo[k] = bound(t[i], lo, -1); bhi[k] = bound(t[i + 1], lo, 1); i += 2 }
  }
  u = usunit(clean(t[i + 1]))
  shown_us[k] = (u > 0 && t[i] ~ /^-?[0-9.]+$/) ? sprintf("%.10g", t[i] * u) : "-"
  lo = (clean(t[i + 1]) == "us") ? 1 : 1000
  i += 2
  if (i <= nt && t[i] ~ /^\[/) {
    iv = 1
    if (!(clean(t[i]) == "?" && t[i] ~ /\]/)) { dlo[k] = bound(t[i], lo, -1); dhi[k] = bound(t[i + 1], lo, 1) }
  }
  state[k] = iv ? "settled" : "plain"
  np = split(tail, p, /,  /)
  for (j = 2; j <= np; j++) {
    w = p[j]
    if (w ~ /^spans [0-9]+ links/) state[k] = "spans"
    else if (w ~ /^(unsettled|beyond reach|too few answers)/) {
      state[k] = (w ~ /^unsettled/) ? "unsettled" : (w ~ /^beyond/) ? "beyond" : "few"
      if (sub(/^[a-z ]+: /, "", w)) why[k] = w
    } else if (w !~ /^\+q /) note[k] = (note[k] == "") ? w : note[k] "; " w
  }
}
BEGIN {
  while (trace != "" && (getline line < trace) > 0) {
    split(line, f, " ")
    if (f[2] == 0) samples[f[1]]++
    if (f[2] != 5) continue
    h = f[1]; n[h]++; sx[h] += f[3]; sy[h] += f[4]; sxx[h] += f[3] * f[3]; sxy[h] += f[3] * f[4]
  }
  pending = ""
  while (out != "" && (getline line < out) > 0) {
    if (line ~ /^ \| /) { pending = line; continue }
    # The hop's line: its number, then a space or "?" (its route changed).
    if (pending != "" && match(line, /^ *[0-9]+[ ?]/)) {
      k = substr(line, RSTART, RLENGTH - 1) + 0
      linkline[k] = pending; pending = ""
    }
  }
}
{ k = $1; conf_kbit[k] = $2; conf_us[k] = $3; nlinks = k }
END {
  minbw = ""
  for (k = 1; k <= nlinks; k++) {
    behind = (minbw != "" && minbw * slower <= conf_kbit[k]) ? 1 : 0
    if (minbw == "" || conf_kbit[k] < minbw) minbw = conf_kbit[k]
    fit_bw = fit_us = "-"
    if (n[k] >= 2) {
      den = n[k] * sxx[k] - sx[k] * sx[k]
      if (den != 0) {
        slope = (n[k] * sxy[k] - sx[k] * sy[k]) / den
        icpt = (sy[k] - slope * sx[k]) / n[k]
        if (slope > 0) fit_bw = sprintf("%.10g", 8 / slope)
        fit_us = sprintf("%.2f", icpt / 2 * 1000)
      }
    }
    blo[k] = bhi[k] = dlo[k] = dhi[k] = shown_bw[k] = shown_us[k] = "-"
    why[k] = note[k] = ""; state[k] = "none"
    if (k in linkline) parse(linkline[k], k)
    if (state[k] == "spans") blo[k] = bhi[k] = dlo[k] = dhi[k] = "-"
    printf "%s\t%s\t%s\t%s\t%d\t%s\t%s\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n",
      cond, path, mode, rep, k, conf_kbit[k], conf_us[k], behind, fit_bw, fit_us,
      shown_bw[k], shown_us[k], blo[k], bhi[k], dlo[k], dhi[k], state[k],
      (why[k] == "") ? "-" : why[k], (k in samples) ? samples[k] : "-", (note[k] == "") ? "-" : note[k]
  }
}
