#include "PeerRules.h"

PeerKind peerKindOf(const boost::asio::ip::tcp::endpoint& peer, bool accountFound, bool ownAddress) {
    boost::asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    // What a connection gives for an end it could no longer read.
    if (address.is_unspecified() || peer.port() == 0)
        return PeerKind::unreadable;
    if (accountFound)
        return PeerKind::thisMachine;
    // On this machine, but the socket is gone from the table or was never
    // vouched for: whoever it was cannot be told.
    if (isLoopbackAddress(address) || ownAddress)
        return PeerKind::unreadable;
    return PeerKind::remote;
}

CfgRefusal judgeCfgAccess(PeerKind peer, bool allowRemoteConfig, const PeerAccountFacts& account, uint32_t svcUid) {
    if (peer == PeerKind::remote)
        return allowRemoteConfig ? CfgRefusal::none : CfgRefusal::remote;
    if (peer == PeerKind::unreadable)
        return CfgRefusal::unreadablePeer;
    // Remote configuration says nothing about accounts of this machine: one
    // that may not reconfigure the service stays refused.
    if (!account.found)
        return CfgRefusal::notAdministrator;
    if (account.uid == 0 || account.admin)
        return CfgRefusal::none;
    // A service running as an ordinary account has its settings file and
    // spool folders owned by that account, which can rewrite them anyway:
    // refusing it here would protect nothing and lock the owner out.
    if (account.uid == svcUid)
        return CfgRefusal::none;
    return CfgRefusal::notAdministrator;
}

void keepStoredProxyPassword(Inet::InetCfg& fromPeer, const Inet::InetCfg& stored) {
    if (fromPeer.proxyPassword.empty() && fromPeer.sameProxyLogin(stored))
        fromPeer.proxyPassword = stored.proxyPassword;
}

void keepStoredPasswords(Settings& fromPeer, const Settings& stored) {
    keepStoredProxyPassword(fromPeer.inetCfg, stored.inetCfg);
    Inet::EmailCfg& mail = fromPeer.emailCfg;
    if (mail.smtpPass.empty() && mail.sameSmtpLogin(stored.emailCfg))
        mail.smtpPass = stored.emailCfg.smtpPass;
}

void keepStoredKey(Settings& fromPeer, const Settings& stored) {
    if (!fromPeer.publicKey.empty())
        return;
    if (fromPeer.accountId != stored.accountId || fromPeer.nodeId != stored.nodeId || fromPeer.keyId != stored.keyId)
        return;
    fromPeer.publicKey = stored.publicKey;
}

void keepStoredSecrets(Settings& fromPeer, const Settings& stored) {
    keepStoredPasswords(fromPeer, stored);
    keepStoredKey(fromPeer, stored);
}
