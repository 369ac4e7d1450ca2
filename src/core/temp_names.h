// The temporaries of the report files open now, which a second interrupt
// removes before it ends the process.
#pragma once

#include <string>

namespace tervalin::sys {

// Keeps name for the interrupt handler; its slot, or -1 when none is free.
int keep_temp_name(const std::string& name);
// The temporary of slot is gone or renamed: the handler leaves it alone.
void forget_temp_name(int slot);

}  // namespace tervalin::sys
