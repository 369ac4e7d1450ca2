// The classification of received ICMPv6 messages: what each type and code
// gives, which quotes answer the probe, extension headers in the quote, and
// that no answer is claimed from a quote cut before the ports or the tag.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/classify6.h"

namespace tervalin::testing {
namespace {

using bytes = std::vector<unsigned char>;

constexpr std::uint16_t test_sport = 0x9234;
constexpr std::uint16_t test_dport = 33441;
constexpr std::uint32_t test_tag = 7;

in6_addr addr6(const char* text) {
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

const in6_addr source = addr6("2001:2::1");
const in6_addr dest = addr6("2001:2:0:2::2");

void put16(bytes& b, std::size_t off, std::uint16_t v) {
    b.at(off) = static_cast<unsigned char>(v >> 8);
    b.at(off + 1) = static_cast<unsigned char>(v);
}

void put32(bytes& b, std::size_t off, std::uint32_t v) {
    put16(b, off, static_cast<std::uint16_t>(v >> 16));
    put16(b, off + 2, static_cast<std::uint16_t>(v));
}

// One extension header of a quoted probe: hop-by-hop (0), routing (43) or
// destination options (60) of 8 * (1 + len) bytes, or a fragment header (44)
// of 8 bytes with frag as its offset-and-flags word.
struct ext {
    std::uint8_t kind;
    std::uint8_t len = 0;
    std::uint16_t frag = 0;
};

// A probe as it leaves the host: the IPv6 header from source to dest, the
// extension headers in turn, the UDP header and a payload whose first word
// (network order) is the tag. last is the next header after the chain.
bytes probe6(const std::vector<ext>& chain = {}, int payload = 60, std::uint32_t tag = test_tag,
             std::uint16_t sport = test_sport, std::uint16_t dport = test_dport, std::uint8_t last = 17) {
    bytes p(40, 0);
    p[0] = 0x60;
    p[6] = chain.empty() ? last : chain[0].kind;
    p[7] = 3;
    std::copy(source.s6_addr, source.s6_addr + 16, p.begin() + 8);
    std::copy(dest.s6_addr, dest.s6_addr + 16, p.begin() + 24);
    for (std::size_t i = 0; i < chain.size(); i++) {
        std::size_t at = p.size();
        std::size_t len = chain[i].kind == 44 ? 8 : 8 * (1 + chain[i].len);
        p.resize(at + len, 0);
        p[at] = i + 1 < chain.size() ? chain[i + 1].kind : last;
        if (chain[i].kind == 44)
            put16(p, at + 2, chain[i].frag);
        else
            p[at + 1] = chain[i].len;
    }
    std::size_t udp = p.size();
    p.resize(udp + 8 + static_cast<std::size_t>(payload), 0);
    put16(p, udp, sport);
    put16(p, udp + 2, dport);
    put16(p, udp + 4, static_cast<std::uint16_t>(8 + payload));
    if (payload >= 4)
        put32(p, udp + 8, tag);
    put16(p, 4, static_cast<std::uint16_t>(p.size() - 40));
    return p;
}

// An ICMPv6 error as the kernel reads it from a raw socket: type, code, a
// zero checksum, the 32-bit word, and as much of the quote as keeps the whole
// packet, with its 40-byte IPv6 header, within 1280 bytes.
bytes icmp6_error(std::uint8_t type, std::uint8_t code, const bytes& quoted, std::uint32_t word = 0) {
    bytes m(8, 0);
    m[0] = type;
    m[1] = code;
    put32(m, 4, word);
    std::size_t quote = std::min<std::size_t>(quoted.size(), 1280 - 40 - 8);
    m.insert(m.end(), quoted.begin(), quoted.begin() + static_cast<long>(quote));
    return m;
}

// The probe sent: size bytes (probe6's default, 108), to dest.
sent_probe sent(int size = 40 + 8 + 60, std::uint32_t tag = 0) {
    sent_probe p;
    p.seq = 1;
    p.to.family = AF_INET6;
    std::copy(dest.s6_addr, dest.s6_addr + 16, p.to.bytes);
    p.sport = test_sport;
    p.dport = test_dport;
    p.tag = tag;
    p.size = size;
    p.dont_fragment = true;
    return p;
}

// Classifies the first cc bytes (all when cc is -1) from a buffer of exactly
// that size, so that the sanitizers catch a read past it, for a probe of
// size bytes.
reply_class6 classify(const bytes& pkt, std::uint32_t tag = 0, int cc = -1, int size = 40 + 8 + 60) {
    if (cc < 0)
        cc = static_cast<int>(pkt.size());
    bytes exact(pkt.begin(), pkt.begin() + cc);
    return classify_reply6(exact.data(), cc, sent(size, tag));
}

std::string reason(const reply_class6& r) { return r.reason == nullptr ? "(none)" : r.reason; }

TEST(Classify6, TypesAndCodesGiveTheIPv4Results) {
    struct row {
        std::uint8_t type, code;
        reply_verdict verdict;
        int result;
        const char* reason;
    };
    const auto answer = reply_verdict::answer;
    const auto not_error = reply_verdict::not_error;
    const std::vector<row> rows = {
        {3, 0, answer, -1, nullptr},    // time exceeded in transit
        {1, 0, answer, 1, nullptr},     // no route: network unreachable
        {1, 1, answer, 14, nullptr},    // administratively prohibited
        {1, 2, answer, 2, nullptr},     // beyond scope of source address: host unreachable
        {1, 3, answer, 2, nullptr},     // address unreachable: host unreachable
        {1, 4, answer, 4, nullptr},     // port unreachable
        {1, 5, answer, 14, nullptr},    // source address failed policy
        {1, 6, answer, 14, nullptr},    // reject route
        {1, 7, answer, 6, nullptr},     // error in source routing header: source route failed
        {2, 0, answer, 5, nullptr},     // packet too big: fragmentation needed
        {2, 9, answer, 5, nullptr},     // its code is ignored
        {1, 8, reply_verdict::ignored, 0, "unknown code"},
        {1, 255, reply_verdict::ignored, 0, "unknown code"},
        {3, 1, not_error, 0, nullptr},  // time exceeded in fragment reassembly
        {3, 2, not_error, 0, nullptr},
        {4, 0, not_error, 0, nullptr},  // parameter problem
        {0, 4, not_error, 0, nullptr},
        {128, 0, not_error, 0, nullptr},  // echo request
        {129, 0, not_error, 0, nullptr},  // echo reply
        {133, 0, not_error, 0, nullptr},  // router solicitation
        {134, 0, not_error, 0, nullptr},  // router advertisement
        {135, 0, not_error, 0, nullptr},  // neighbour solicitation
        {136, 0, not_error, 0, nullptr},  // neighbour advertisement
        {137, 0, not_error, 0, nullptr},  // redirect
        {255, 0, not_error, 0, nullptr},
    };
    const bytes probe = probe6({}, 1452);
    for (const row& r : rows) {
        std::string what = std::to_string(r.type) + "/" + std::to_string(r.code);
        // The word after the checksum is only an MTU in packet too big.
        reply_class6 c = classify(icmp6_error(r.type, r.code, probe, 1400), 0, -1, 1500);
        EXPECT_EQ(c.verdict, r.verdict) << what;
        EXPECT_EQ(c.result, r.result) << what;
        EXPECT_EQ(reason(c), r.reason == nullptr ? "(none)" : r.reason) << what;
        EXPECT_EQ(c.mtu, r.result == 5 ? 1400u : 0u) << what;
        EXPECT_FALSE(c.fragment) << what;
        if (r.verdict == answer) {
            EXPECT_EQ(c.udp_offset, 8 + 40) << what;
            EXPECT_EQ(c.quoted_len, 1500) << what;
        }
        // Only the 8-byte header is needed to tell that a message is no error.
        if (r.verdict == not_error) {
            EXPECT_EQ(classify(icmp6_error(r.type, r.code, {}), 0, 8).verdict, not_error) << what;
        }
    }
}

// The next-hop MTU is the whole 32-bit word, in network order, reported as
// written; the quoted length is the probe's, not the quote's. An MTU that
// cannot be true, not below the probe's size or below the 1280 bytes every
// IPv6 link carries, is no answer: forged, or a router's mistake.
TEST(Classify6, PacketTooBigReportsItsMtuWhenItCanBeTrue) {
    struct row {
        std::uint32_t mtu;
        int probe_len;
        bool believed;
    };
    for (const row& r : std::vector<row>{{1280, 1500, true},
                                         {1499, 1500, true},
                                         {1500, 9000, true},
                                         {1500, 1500, false},        // the probe's own size
                                         {1280, 64, false},          // larger than a 64-byte probe
                                         {0x01020304, 1400, false},  // larger than the probe
                                         {0xffffffff, 1400, false},
                                         {1279, 1500, false},        // below the least IPv6 MTU
                                         {0, 1300, false}}) {
        bytes probe = probe6({}, r.probe_len - 48);
        std::string what = std::to_string(r.mtu) + " for " + std::to_string(r.probe_len);
        for (std::uint32_t tag : {0u, test_tag}) {
            reply_class6 c = classify(icmp6_error(2, 0, probe, r.mtu), tag, -1, r.probe_len);
            EXPECT_EQ(reason(c), r.believed ? "(none)" : "impossible mtu") << what;
            EXPECT_EQ(c.result, r.believed ? 5 : 0) << what;
            EXPECT_EQ(c.mtu, r.believed ? r.mtu : 0) << what;
            EXPECT_EQ(c.quoted_len, r.believed ? r.probe_len : 0) << what;
        }
    }
}

// The quoted payload length tells the datagram as sent: one of another size,
// or a fragment that no cut of this probe gives, is another datagram's.
TEST(Classify6, QuotedLengthIsTheProbesOrAFirstFragmentsOfIt) {
    struct row {
        const char* what;
        std::vector<ext> chain;
        int payload;      // after the UDP header
        int sent;         // the probe's size
        const char* reason;
    };
    const std::vector<row> rows = {
        {"as sent", {}, 60, 108, nullptr},
        {"one byte longer than sent", {}, 61, 108, "wrong length"},
        {"one byte shorter than sent", {}, 59, 108, "wrong length"},
        {"longest a length can say", {}, 65535 - 8, 108, "wrong length"},
        {"as sent, after options", {{60, 1}}, 60, 108, nullptr},
        {"a first fragment of 72 bytes", {{44, 0, 0x0001}}, 64, 1500, nullptr},
        {"a first fragment not a multiple of 8", {{44, 0, 0x0001}}, 60, 1500, "wrong length"},
        {"a first fragment as long as the probe", {{44, 0, 0x0001}}, 64, 40 + 72, "wrong length"},
        {"an atomic fragment as sent", {{44, 0, 0x0000}}, 60, 108, nullptr},
    };
    for (const row& r : rows) {
        reply_class6 c = classify(icmp6_error(3, 0, probe6(r.chain, r.payload)), 0, -1, r.sent);
        EXPECT_EQ(reason(c), r.reason == nullptr ? "(none)" : r.reason) << r.what;
    }
}

TEST(Classify6, QuotesOfOtherDatagramsAreIgnoredWithTheirReason) {
    bytes last_byte = probe6();
    last_byte[39] ^= 1;
    bytes first_byte = probe6();
    first_byte[24] ^= 0x80;
    bytes swapped = probe6();  // the destination where the source belongs
    std::swap_ranges(swapped.begin() + 8, swapped.begin() + 24, swapped.begin() + 24);
    bytes v4 = probe6();
    v4[0] = 0x45;
    bytes v0 = probe6();
    v0[0] = 0x06;  // a 6 in the wrong nibble

    struct row {
        const char* what;
        bytes quoted;
        std::uint32_t tag;
        const char* reason;  // nullptr: an answer
    };
    const std::vector<row> rows = {
        {"the probe", probe6(), 0, nullptr},
        {"the probe, tag asked", probe6(), test_tag, nullptr},
        {"another tag, none asked", probe6({}, 60, 6), 0, nullptr},
        {"destination's last bit", last_byte, 0, "wrong destination"},
        {"destination's first bit", first_byte, test_tag, "wrong destination"},
        {"source and destination swapped", swapped, 0, "wrong destination"},
        {"an IPv4 header", v4, 0, "not ipv6"},
        {"version 0", v0, 0, "not ipv6"},
        {"another source port", probe6({}, 60, test_tag, 0x8123), 0, "wrong sport"},
        {"another destination port", probe6({}, 60, test_tag, test_sport, 33440), 0, "wrong dport"},
        {"ports swapped", probe6({}, 60, test_tag, test_dport, test_sport), 0, "wrong sport"},
        {"the previous probe's tag", probe6({}, 60, 6), test_tag, "wrong tag"},
        {"tag in host order", probe6({}, 60, 0x07000000), test_tag, "wrong tag"},
        {"no tag written", probe6({}, 60, 0), test_tag, "wrong tag"},
        {"tcp", probe6({}, 60, test_tag, test_sport, test_dport, 6), 0, "not udp"},
        {"icmpv6", probe6({}, 60, test_tag, test_sport, test_dport, 58), 0, "not udp"},
        {"no next header", probe6({}, 60, test_tag, test_sport, test_dport, 59), 0, "not udp"},
        {"authentication header", probe6({}, 60, test_tag, test_sport, test_dport, 51), 0, "not udp"},
        {"tcp after options", probe6({{60}}, 60, test_tag, test_sport, test_dport, 6), 0, "not udp"},
    };
    for (const row& r : rows) {
        for (std::uint8_t type : {3, 1}) {
            reply_class6 c = classify(icmp6_error(type, type == 1 ? 4 : 0, r.quoted), r.tag);
            EXPECT_EQ(c.verdict, r.reason == nullptr ? reply_verdict::answer : reply_verdict::ignored)
                << r.what << ", type " << int(type);
            EXPECT_EQ(reason(c), r.reason == nullptr ? "(none)" : r.reason) << r.what << ", type " << int(type);
            if (r.reason != nullptr) {
                EXPECT_EQ(c.result, 0) << r.what;
                EXPECT_EQ(c.mtu, 0u) << r.what;
            }
        }
    }
}

TEST(Classify6, ExtensionHeadersAreSteppedOverByTheirLengths) {
    struct row {
        const char* what;
        std::vector<ext> chain;
        const char* reason;  // nullptr: an answer
        int udp_offset;
        bool fragment;
    };
    const std::vector<row> rows = {
        {"hop-by-hop", {{0}}, nullptr, 8 + 40 + 8, false},
        {"each kind in turn",
         {{0, 1}, {60, 0}, {43, 2}, {44, 0, 0}, {60, 3}},
         nullptr,
         8 + 40 + 16 + 8 + 24 + 8 + 32,
         false},
        {"a first fragment", {{44, 0, 0x0001}}, nullptr, 8 + 40 + 8, true},
        {"a first fragment after routing", {{43, 1}, {44, 0, 0x0001}}, nullptr, 8 + 40 + 16 + 8, true},
        {"an atomic fragment", {{44, 0, 0x0000}}, nullptr, 8 + 40 + 8, false},
        {"a fragment word's reserved bits", {{44, 0, 0x0006}}, nullptr, 8 + 40 + 8, false},
        {"a routing header of 1048 bytes", {{43, 130}}, nullptr, 8 + 40 + 8 * 131, false},
        {"a later fragment", {{44, 0, 0x0008}}, "later fragment", 0, false},
        {"the last fragment", {{44, 0, 0xfff8}}, "later fragment", 0, false},
        {"a later fragment after options", {{0}, {60}, {44, 0, 0x00b9}}, "later fragment", 0, false},
    };
    for (const row& r : rows) {
        // 72 bytes of UDP, a first fragment's of a probe of 1500.
        bytes probe = probe6(r.chain, 64);
        for (std::uint32_t tag : {0u, test_tag}) {
            reply_class6 c = classify(icmp6_error(3, 0, probe), tag, -1, r.fragment ? 1500 : 40 + 72);
            EXPECT_EQ(reason(c), r.reason == nullptr ? "(none)" : r.reason) << r.what;
            if (r.reason != nullptr)
                continue;
            EXPECT_EQ(c.verdict, reply_verdict::answer) << r.what;
            EXPECT_EQ(c.result, -1) << r.what;
            EXPECT_EQ(c.udp_offset, r.udp_offset) << r.what;
            EXPECT_EQ(c.fragment, r.fragment) << r.what;
            EXPECT_EQ(c.quoted_len, static_cast<int>(probe.size())) << r.what;
        }
    }
}

// A header whose length byte reaches past the bytes read is not trusted: the
// quote is too short, however the bytes after it look. (Cutting the quote,
// below, puts every header's end on both sides of the count as well.)
TEST(Classify6, HeaderLengthsRunningPastTheQuoteAreTooShort) {
    struct row {
        const char* what;
        std::uint8_t kind;
        std::uint8_t len;
    };
    // The probe has a real 8-byte header of this kind, then 8 + 100 bytes of
    // UDP: 116 bytes from the header's start, so that a length byte of 14
    // (120 bytes) just runs past them.
    for (const row& r : std::vector<row>{{"hop-by-hop", 0, 255}, {"routing", 43, 20}, {"options", 60, 14}}) {
        bytes pkt = icmp6_error(1, 4, probe6({{r.kind}}, 100));
        ASSERT_EQ(pkt.size(), 8u + 40 + 116) << r.what;
        ASSERT_EQ(classify(pkt, 0, -1, 148).verdict, reply_verdict::answer) << r.what;
        pkt[8 + 40 + 1] = r.len;
        reply_class6 c = classify(pkt, 0, -1, 148);
        EXPECT_EQ(c.verdict, reply_verdict::ignored) << r.what;
        EXPECT_EQ(reason(c), "too short") << r.what;
    }
}

// Cut at every length from 0 to the whole message: nothing is examined below
// the 8-byte header, and no answer is claimed until the ports (and the tag,
// when one is asked for) are in the quote; from there on the same answer.
TEST(Classify6, NoAnswerUntilThePortsOrTheTagAreQuoted) {
    constexpr int never = 1 << 30;
    struct row {
        const char* what;
        bytes pkt;
        std::uint32_t tag;
        int needed;  // the shortest count that answers
        int result;
        int size;    // the probe's
    };
    const std::vector<row> rows = {
        {"time exceeded", icmp6_error(3, 0, probe6()), 0, 8 + 40 + 4, -1, 108},
        {"time exceeded, tag asked", icmp6_error(3, 0, probe6()), test_tag, 8 + 40 + 12, -1, 108},
        {"port unreachable through a chain",
         icmp6_error(1, 4, probe6({{0, 1}, {43, 0}, {44, 0, 0x0001}, {60, 2}}, 64)),
         0,
         8 + 40 + 16 + 8 + 8 + 24 + 4,
         4,
         1500},
        {"packet too big through a chain, tag asked",
         icmp6_error(2, 0, probe6({{60}, {44}}, 1452), 1280),
         test_tag,
         8 + 40 + 16 + 12,
         5,
         1500},
        {"a probe without payload has no tag", icmp6_error(3, 0, probe6({}, 0)), test_tag, never, 0, 48},
        {"a probe with half a tag", icmp6_error(3, 0, probe6({}, 2)), test_tag, never, 0, 50},
        {"a probe without payload, no tag asked", icmp6_error(3, 0, probe6({}, 0)), 0, 8 + 40 + 4, -1, 48},
    };
    for (const row& r : rows) {
        for (int cc = 0; cc <= static_cast<int>(r.pkt.size()); cc++) {
            reply_class6 c = classify(r.pkt, r.tag, cc, r.size);
            std::string what = std::string(r.what) + " cut at " + std::to_string(cc);
            if (cc < 8) {
                EXPECT_EQ(c.verdict, reply_verdict::too_short) << what;
                EXPECT_EQ(c.reason, nullptr) << what;
            } else if (cc < r.needed) {
                EXPECT_EQ(c.verdict, reply_verdict::ignored) << what;
                EXPECT_EQ(reason(c), "too short") << what;
            } else {
                EXPECT_EQ(c.verdict, reply_verdict::answer) << what;
                EXPECT_EQ(c.result, r.result) << what;
            }
            if (c.verdict != reply_verdict::answer) {
                EXPECT_EQ(c.result, 0) << what;
            }
        }
    }
    // No buffer, or a failed read's count.
    bytes pkt = icmp6_error(3, 0, probe6());
    EXPECT_EQ(classify_reply6(nullptr, 100, sent()).verdict, reply_verdict::too_short);
    EXPECT_EQ(classify_reply6(pkt.data(), -1, sent()).verdict, reply_verdict::too_short);
}

}  // namespace
}  // namespace tervalin::testing
