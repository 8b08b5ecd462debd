// The TLS test certificates and keys, made once per build tree by
// tools/make_test_certificates.sh (never committed).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tlstest {

// The directory holding ca.pem, server.pem/.key, client.pem/.key,
// expired.pem/.key, other-ca.pem, other.pem/.key and encrypted.key.
inline const std::string& certificateDirectory() {
    static const std::string directory = [] {
        const std::string made = std::string(TASKFIND_BINARY_DIR) + "/tls-test-certificates";
        const std::string command =
            "sh '" + std::string(TASKFIND_SOURCE_DIR) + "/tools/make_test_certificates.sh' '" + made + "'";
        EXPECT_EQ(0, std::system(command.c_str())) << command;
        return made;
    }();
    return directory;
}

// The path of one of them; empty for an empty name.
inline std::string certificateFile(const std::string& name) {
    return name.empty() ? "" : certificateDirectory() + "/" + name;
}

}  // namespace tlstest
