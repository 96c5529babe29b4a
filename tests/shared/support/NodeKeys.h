#pragma once

// A node's RSA key pair, made by the openssl tool for one test, in the forms
// the system and the stand-in delivery server read.

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "RunProgram.h"
#include "TempDir.h"

namespace qdtest {

class NodeKeys {
public:
    // Makes a new key pair of `bits` bits.  Throws std::runtime_error when
    // openssl fails.
    explicit NodeKeys(int bits = 2048) {
        std::string dir = m_dir.str();
        openssl({"genrsa", "-out", (m_dir.path() / "node.pem").string(), std::to_string(bits)});
        openssl({"rsa", "-in", privatePem().string(), "-RSAPublicKey_out", "-out", dir + "/pub1.pem"});
        openssl({"rsa", "-in", privatePem().string(), "-pubout", "-outform", "DER", "-out", dir + "/pub.der"});
        publicPkcs1Pem = readFile(m_dir.path() / "pub1.pem");
        openssl({"base64", "-A", "-in", dir + "/pub.der", "-out", dir + "/pub.der64"});
        publicDer64 = readFile(m_dir.path() / "pub.der64");
    }

    NodeKeys(const NodeKeys&) = delete;
    NodeKeys& operator=(const NodeKeys&) = delete;

    // PEM file of the private key ("PRIVATE KEY"), for the server.
    boost::filesystem::path privatePem() const { return m_dir.path() / "node.pem"; }

    std::string publicPkcs1Pem;  // "RSA PUBLIC KEY" PEM text
    std::string publicDer64;     // Base64 of the SubjectPublicKeyInfo DER, one line

private:
    void openssl(std::vector<std::string> args) const {
        args.insert(args.begin(), "/usr/bin/openssl");
        ProgramResult r = runProgram(args);
        if (r.status != 0)
            throw std::runtime_error("openssl failed: " + r.err);
    }

    TempDir m_dir;
};

}  // namespace qdtest
