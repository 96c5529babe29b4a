/*
 * Looks up entries of the kernel's TCP socket table and draws conclusions from them about which
 * account holds a connection or a listening port. Two finders, one asking over netlink and one
 * scanning the /proc tables, yield the same TcpSocketFacts, and findPeerSocket accepts either as a
 * function pointer and turns the ends round to look from the client's side. The table can also be
 * read whole, narrowed to the listeners of one end and judged by uid. Both routes build addresses
 * with addressOfWords and compare ends with sameEnd. Nothing is kept between calls, so an answer
 * describes only the moment of its lookup.
 */
#include "TcpSocketTable.h"

#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "UniqueFd.h"

namespace ip = boost::asio::ip;
using ip::tcp;

namespace {

// ---- addresses -------------------------------------------------------------------

// The IPv4 address of `a`, plain or IPv4-mapped; nothing for other IPv6 ones.
std::optional<ip::address_v4> asV4(const ip::address& a) {
    if (a.is_v4())
        return a.to_v4();
    if (a.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return std::nullopt;
}

// Two ends are the same socket end whether or not an IPv4 address is
// written mapped: the kernel answers for an IPv6 socket of a mapped
// connection with mapped addresses.  The scope of an IPv6 address is not
// part of the table.
bool sameEnd(const tcp::endpoint& a, const tcp::endpoint& b) {
    if (a.port() != b.port())
        return false;
    const auto a4 = asV4(a.address()), b4 = asV4(b.address());
    if (a4 || b4)
        return a4 && b4 && *a4 == *b4;
    // Comparing bytes rather than addresses leaves the scope id out, which address_v6's own
    // equality would include.
    return a.address().to_v6().to_bytes() == b.address().to_v6().to_bytes();
}

// The address of a sock_diag socket id: network byte order words, the first
// alone for IPv4.
ip::address addressOfWords(int family, const uint32_t words[4]) {
    if (family == AF_INET) {
        ip::address_v4::bytes_type b;
        // Words and bytes_type are both in network order, so a plain copy is right on any machine
        // and a byte swap would break it.
        std::memcpy(b.data(), words, b.size());
        return ip::address_v4(b);
    }
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), words, b.size());
    return ip::address_v6(b);
}

void wordsOfAddress(const ip::address& a, uint32_t words[4]) {
    // The size is written out because an array parameter is a pointer, whose sizeof is not 16.
    // Clearing everything leaves the last three words zero for IPv4.
    std::memset(words, 0, 16);
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        std::memcpy(words, b.data(), b.size());
    } else {
        const auto b = a.to_v6().to_bytes();
        std::memcpy(words, b.data(), b.size());
    }
}

// ---- sock_diag -------------------------------------------------------------------

const uint32_t DIAG_SEQ = 1;

// Sent as one block: the 16-byte header ends on the 4-byte boundary netlink wants, so the body
// follows it without padding.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

DiagRequest diagRequest(const tcp::endpoint& local, const tcp::endpoint& remote) {
    DiagRequest r;
    // Fields not set below stay zero, among them the interface index and the request for extra
    // attributes.
    std::memset(&r, 0, sizeof r);
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No NLM_F_DUMP: the one socket with exactly these ends.
    r.header.nlmsg_flags = NLM_F_REQUEST;
    r.header.nlmsg_seq = DIAG_SEQ;
    // The family comes from the local end alone, so the caller must already have refused ends of
    // different families.
    r.body.sdiag_family = local.address().is_v4() ? AF_INET : AF_INET6;
    r.body.sdiag_protocol = IPPROTO_TCP;
    r.body.idiag_states = ~0u;
    r.body.id.idiag_sport = htons(local.port());
    r.body.id.idiag_dport = htons(remote.port());
    wordsOfAddress(local.address(), r.body.id.idiag_src);
    wordsOfAddress(remote.address(), r.body.id.idiag_dst);
    // This value in both halves tells the kernel to skip the cookie check; zeros would be compared
    // with the socket's real cookie.
    r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return r;
}

TcpSocketFacts factsOfDiag(const inet_diag_msg& m) {
    TcpSocketFacts s;
    s.local = tcp::endpoint(addressOfWords(m.idiag_family, m.id.idiag_src), ntohs(m.id.idiag_sport));
    s.remote = tcp::endpoint(addressOfWords(m.idiag_family, m.id.idiag_dst), ntohs(m.id.idiag_dport));
    s.state = m.idiag_state;
    s.uid = m.idiag_uid;
    s.inode = m.idiag_inode;
    return s;
}

// ---- /proc/net/tcp ---------------------------------------------------------------

bool readHex(const std::string& text, size_t pos, size_t n, uint32_t& out) {
    // The caller guarantees that pos + n lies within the text and that n is at most 8, since
    // further digits would push the first ones out of 32 bits. "1F90" builds up as 1, 1F, 1F9,
    // 1F90, which is 8080. After a failure `out` may hold a partial value.
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else
            return false;
        out = (out << 4) | digit;
    }
    return true;
}

// Accepts digits only, with no sign or blanks, and leaves `out` untouched on failure.
template <class Int>
bool readDecimal(const std::string& text, Int& out) {
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as the overflow itself would go unnoticed. With v at
        // 1844674407370955161 a digit of 5 just fits the 64-bit maximum, while 6 lowers the bound
        // to ...160 and is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    // Without this check a uid of 4294967296 would wrap to 0 in 32 bits and read as root.
    if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
        return false;
    out = static_cast<Int>(v);
    return true;
}

// "0100007F:1F90" or 32 digits, a colon and 4: one end.
std::optional<tcp::endpoint> readEnd(const std::string& text) {
    const size_t colon = text.find(':');
    // The exact length keeps every readHex call below inside the text: 8 + 5 = 13 characters for
    // IPv4, 32 + 5 = 37 for IPv6.
    if (colon == std::string::npos || text.size() != colon + 5 || (colon != 8 && colon != 32))
        return std::nullopt;
    uint32_t port;
    if (!readHex(text, colon + 1, 4, port))
        return std::nullopt;
    uint32_t words[4] = {0, 0, 0, 0};
    for (size_t w = 0; w < colon / 8; ++w)
        if (!readHex(text, w * 8, 8, words[w]))
            return std::nullopt;
    // On a little-endian machine "0100007F" becomes the integer 0x0100007F, whose bytes in memory
    // are 7F 00 00 01, hence 127.0.0.1. The port is printed in host order already and needs no
    // ntohs.
    return tcp::endpoint(addressOfWords(colon == 8 ? AF_INET : AF_INET6, words), static_cast<unsigned short>(port));
}

}  // namespace

bool isLoopbackAddress(const ip::address& peer) {
    if (peer.is_v4())
        return (peer.to_v4().to_uint() >> 24) == 127;
    if (!peer.is_v6())
        return false;
    const ip::address_v6 v6 = peer.to_v6();
    if (v6.is_loopback())
        return true;
    // The dual-stack listener sees IPv4 peers in this form.
    if (v6.is_v4_mapped())
        return (ip::make_address_v4(ip::v4_mapped, v6).to_uint() >> 24) == 127;
    return false;
}

bool isThisMachineAddress(const ip::address& address) {
    const std::optional<ip::address_v4> v4 = asV4(address);
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0)
        return false;
    // Frees the list on every return below.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);
    for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
        // getifaddrs also lists interfaces that have no address.
        if (!i->ifa_addr)
            continue;
        // A mapped address has `v4` set, so it is sought among the IPv4 interface addresses and
        // skips the IPv6 branch.
        if (i->ifa_addr->sa_family == AF_INET && v4) {
            sockaddr_in a;
            std::memcpy(&a, i->ifa_addr, sizeof a);
            if (ntohl(a.sin_addr.s_addr) == v4->to_uint())
                return true;
        } else if (i->ifa_addr->sa_family == AF_INET6 && !v4) {
            sockaddr_in6 a;
            std::memcpy(&a, i->ifa_addr, sizeof a);
            const ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
            if (std::memcmp(a.sin6_addr.s6_addr, bytes.data(), bytes.size()) == 0)
                return true;
        }
    }
    return false;
}

std::optional<TcpSocketFacts> parseProcNetTcpLine(const std::string& line) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Each queue pair and timer pair is joined by a colon and reads as one column. Columns after
    // the inode are ignored.
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        return std::nullopt;
    unsigned slotNo;
    // The heading has enough words to pass the extraction above; it is dropped here because "sl"
    // does not end in a colon.
    if (slot.size() < 2 || slot.back() != ':' || !readDecimal(slot.substr(0, slot.size() - 1), slotNo))
        return std::nullopt;
    const std::optional<tcp::endpoint> localEnd = readEnd(local), remoteEnd = readEnd(remote);
    if (!localEnd || !remoteEnd || localEnd->address().is_v4() != remoteEnd->address().is_v4())
        return std::nullopt;
    TcpSocketFacts s;
    s.local = *localEnd;
    s.remote = *remoteEnd;
    uint32_t st;
    // The state is two hexadecimal digits, unlike the decimal uid and inode: "0A" is 10,
    // TCP_LISTEN.
    if (state.size() != 2 || !readHex(state, 0, 2, st) || !readDecimal(uid, s.uid) || !readDecimal(inode, s.inode))
        return std::nullopt;
    s.state = static_cast<int>(st);
    return s;
}

bool ownerVouchedFor(const TcpSocketFacts& socket) {
    if (socket.inode == 0)
        return false;
    switch (socket.state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        return true;
    // Time-wait, listening and half-open sockets land here, and so does any state number not
    // listed.
    default:
        return false;
    }
}

std::optional<TcpSocketFacts> findTcpSocketByDiag(const tcp::endpoint& local, const tcp::endpoint& remote) {
    if (local.address().is_v4() != remote.address().is_v4())
        return std::nullopt;
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid())
        return std::nullopt;
    // The kernel answers at once; the limit only guards against a lost reply.
    timeval limit{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    DiagRequest req = diagRequest(local, remote);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof req))
        return std::nullopt;

    // Aligned because the buffer is read through nlmsghdr pointers.
    alignas(nlmsghdr) char buf[8192];
    // An interrupted read and a message from another sender each use up one round, so neither can
    // keep the loop going. With the receive limit in force, the wait ends after about four seconds
    // at worst.
    for (int reads = 0; reads < 4; ++reads) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0 && errno == EINTR)
            continue;
        // A timeout ends the lookup too; the caller cannot tell it from a socket that does not
        // exist.
        if (n <= 0)
            return std::nullopt;
        if (from.nl_pid != 0)  // only the kernel answers for its table
            continue;
        size_t left = static_cast<size_t>(n);
        for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != DIAG_SEQ)
                continue;
            // An error (no such socket: ENOENT), the end of a reply, or
            // anything else but the one socket.
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::nullopt;
            inet_diag_msg m;
            std::memcpy(&m, NLMSG_DATA(h), sizeof m);
            // addressOfWords takes every family but AF_INET for IPv6, so others must be stopped
            // first.
            if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6)
                return std::nullopt;
            TcpSocketFacts s = factsOfDiag(m);
            // The lookup falls back to a listener of the port when no
            // connected socket has the ends: that is not the one asked for.
            if (!sameEnd(s.local, local) || !sameEnd(s.remote, remote))
                return std::nullopt;
            return s;
        }
    }
    return std::nullopt;
}

std::optional<TcpSocketFacts> findTcpSocketInProcNet(const tcp::endpoint& local, const tcp::endpoint& remote) {
    if (local.address().is_v4() != remote.address().is_v4())
        return std::nullopt;
    // If the file does not open, the first getline fails and the result is empty. The heading
    // needs no special step, as the parser returns nothing for it.
    std::ifstream table(local.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    while (std::getline(table, line)) {
        std::optional<TcpSocketFacts> s = parseProcNetTcpLine(line);
        if (s && sameEnd(s->local, local) && sameEnd(s->remote, remote))
            return s;
    }
    return std::nullopt;
}

std::optional<TcpSocketFacts> findPeerSocket(const tcp::endpoint& svcEnd, const tcp::endpoint& peerEnd,
                                             TcpSocketFinder find) {
    if (svcEnd.port() == 0 || peerEnd.port() == 0)
        return std::nullopt;
    // The peer's socket: its own end is the service's peer end, its remote
    // end the service's own.  A dual-stack listener sees an IPv4 client as
    // IPv4-mapped while the client's socket is mostly an IPv4 one, which the
    // table holds in IPv4 form.
    const auto peer4 = asV4(peerEnd.address()), svc4 = asV4(svcEnd.address());
    // With a real IPv6 address on either side there is no IPv4 form to try, so the ends go to
    // `find` swapped but otherwise unchanged.
    if (!peer4 || !svc4)
        return find(peerEnd, svcEnd);
    if (std::optional<TcpSocketFacts> s =
            find(tcp::endpoint(*peer4, peerEnd.port()), tcp::endpoint(*svc4, svcEnd.port())))
        return s;
    return find(tcp::endpoint(ip::make_address_v6(ip::v4_mapped, *peer4), peerEnd.port()),
                tcp::endpoint(ip::make_address_v6(ip::v4_mapped, *svc4), svcEnd.port()));
}

std::vector<TcpSocketFacts> listenersFor(const std::vector<TcpSocketFacts>& table, const tcp::endpoint& target) {
    const std::optional<ip::address_v4> target4 = asV4(target.address());
    auto takes = [&](const TcpSocketFacts& s) {
        if (s.state != TCP_LISTEN || s.local.port() != target.port())
            return false;
        const ip::address& a = s.local.address();
        if (a.is_v4())
            // An IPv4 socket only ever takes IPv4 connections.
            return target4 && (a.to_v4().is_unspecified() || a.to_v4() == *target4);
        // An IPv6 wildcard takes IPv4 connections too unless it is
        // IPv6-only, which the table does not show: it counts.
        if (a.to_v6().is_unspecified())
            return true;
        return sameEnd(s.local, target);
    };
    std::vector<TcpSocketFacts> found;
    std::copy_if(table.begin(), table.end(), std::back_inserter(found), takes);
    return found;
}

ListenerVerdict judgeListeners(const std::vector<TcpSocketFacts>& listeners, uint32_t self) {
    // Needs its own answer, because an empty list would run through the loop and come out as
    // trusted.
    if (listeners.empty())
        return ListenerVerdict::none;
    // One foreign socket decides, since any listener sharing the port might get the connection.
    // With self 1000, uids 0 and 1000 give trusted, 1000 and 1001 give foreign.
    for (const TcpSocketFacts& s : listeners)
        if (s.uid != 0 && s.uid != self)
            return ListenerVerdict::foreign;
    return ListenerVerdict::trusted;
}

std::vector<TcpSocketFacts> readTcpTable() {
    std::vector<TcpSocketFacts> sockets;
    // The files are read one after the other, so the result is not a single snapshot: sockets may
    // come or go in between.
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(file);
        std::string line;
        while (std::getline(table, line))
            if (std::optional<TcpSocketFacts> s = parseProcNetTcpLine(line))
                sockets.push_back(*s);
    }
    return sockets;
}
