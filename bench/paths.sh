# The lab paths that bench/accuracy and bench/adaptive measure (sourced).
# Each item: name|lab options|links, links as RATE/DELAY/MTU[/LOSS%] from the
# source outward (see lab/lab.sh).  Links run from 1 to 100 Mbit/s.
# shellcheck disable=SC2034
BENCH_PATHS=(
  "slow-first||2mbit/1ms/1500 20mbit/2ms/1500 100mbit/0.5ms/1500"
  "slow-last||100mbit/0.5ms/1500 20mbit/2ms/1500 1mbit/3ms/1500"
  "fast-after-slow||10mbit/1ms/1500 2mbit/5ms/1500 50mbit/0.5ms/1500"
  "lossy||20mbit/1ms/1500 5mbit/2ms/1500/5%"
  "cross|--cross 2 4mbit|10mbit/1ms/1500 10mbit/2ms/1500"
  "small-mtu||10mbit/1ms/1500 40mbit/0.5ms/1006 5mbit/1ms/1500"
)
# The one small path of the quick modes.
# shellcheck disable=SC2034
BENCH_QUICK_PATH="quick||10mbit/1ms/1500 2mbit/2ms/1500"
# The one path of bench/accuracy --ipv6, which both families can carry: a
# 1400-byte link, so that the MTU search finds something in either family,
# and a fast link after a slow one.
# shellcheck disable=SC2034
BENCH_IPV6_PATH="fast-after-slow-1400||10mbit/1ms/1500 2mbit/5ms/1500 50mbit/0.5ms/1400"
