/*
 * Finds the uid at the other end of a local connection and tests an account's group membership.
 * The membership test goes from group name to gid and from uid to account, then compares the
 * primary group before asking for the full list; a lookup that fails or finds nothing ends it with
 * false.
 */
#include "PeerAccount.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <vector>

using boost::asio::ip::tcp;

namespace {

// ---- accounts --------------------------------------------------------------------

// Calls `lookup(buffer, size)`, a getXXX_r call, with a growing buffer while
// it answers ERANGE.  Returns: its last answer.
template <class Lookup>
int withGrowingBuffer(std::vector<char>& buf, Lookup lookup) {
    buf.resize(16384);
    for (;;) {
        const int rc = lookup(buf.data(), buf.size());
        // Sizes double from 16 KiB up to 4 MiB; at that size ERANGE goes back to the caller, who
        // takes it as a failure.
        if (rc != ERANGE || buf.size() >= (1u << 22))
            return rc;
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

std::optional<uint32_t> localPeerUid(const tcp::endpoint& svcEnd, const tcp::endpoint& peerEnd) {
    std::optional<TcpSocketFacts> s = findPeerSocket(svcEnd, peerEnd, findTcpSocketByDiag);
    // Where sock_diag is missing or refused, the files list the same table.
    if (!s)
        s = findPeerSocket(svcEnd, peerEnd, findTcpSocketInProcNet);
    if (!s || !ownerVouchedFor(*s))
        return std::nullopt;
    return s->uid;
}

bool isGroupMember(uint32_t uid, const std::string& groupName) {
    std::vector<char> buf;
    struct group gr;
    struct group* grFound = nullptr;
    int rc = withGrowingBuffer(
        buf, [&](char* b, size_t n) { return ::getgrnam_r(groupName.c_str(), &gr, b, n, &grFound); });
    // A missing group is no error to getgrnam_r: it returns 0 and leaves the result null, so both
    // are tested.
    if (rc != 0 || !grFound)
        return false;
    const gid_t wanted = gr.gr_gid;

    struct passwd pw;
    struct passwd* pwFound = nullptr;
    rc = withGrowingBuffer(buf, [&](char* b, size_t n) { return ::getpwuid_r(uid, &pw, b, n, &pwFound); });
    if (rc != 0 || !pwFound)
        return false;
    if (pw.pw_gid == wanted)
        return true;

    // pw_name points into buf, so buf must not be reused until this loop is done.
    std::vector<gid_t> groups(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<size_t>(count));
            break;
        }
        // Too small: `count` says how many there are.
        const size_t needed = std::max(static_cast<size_t>(std::max(count, 0)), groups.size() * 2);
        // With 64 slots and 100 groups, the next try has max(100, 128) = 128; a list that would
        // need more than 1048576 slots counts as no membership.
        if (needed > 1u << 20)
            return false;
        groups.resize(needed);
    }
    return std::find(groups.begin(), groups.end(), wanted) != groups.end();
}
