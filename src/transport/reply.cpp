#include "transport/reply.h"
namespace tervalin {
int wait_for_reply(int, sockaddr_in*) { return 0; }  // placeholder
int packet_ok(const unsigned char*, int, const sockaddr_in*, int, int) { return 0; }
}  // namespace tervalin
