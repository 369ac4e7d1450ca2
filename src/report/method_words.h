// The words of a run's probe method: its name, its flow, and why the run
// chose it, from the method's record alone.
#pragma once

#include <string>

#include "core/run_record.h"

namespace tervalin {

// The method as a person reads it: "UDP", "ICMP echo", "TCP SYN".
const char* method_title(probe_method m);

// The flow every probe keeps: "UDP ports S to D", "ICMP echo, identifier N",
// "TCP ports S to D".
std::string flow_words(const method_record& m);

// Why the run chose the method it did, from what the destination answered
// to each method asked before it: "the destination does not answer UDP",
// "the destination limits its port unreachables (6 of 8 answered)", and so
// on ("UDP could not be sent" for a method whose sends all failed); empty
// for a method not chosen by the run or the first one asked.
std::string choice_words(const method_record& m);

// The header's lines of the method: for the adaptive mode its flow, and the
// choice when the run made one away from UDP; for the hop-by-hop mode none
// for UDP by changing ports (the default), else its flow.
std::string method_lines(const method_record& m, bool adaptive);

}  // namespace tervalin
