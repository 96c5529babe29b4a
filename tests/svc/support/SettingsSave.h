#pragma once

// A save of the service's settings by a client, and what the service must
// leave behind it: a settings file of its own, whatever stood at that name
// before.

#include <sys/stat.h>

#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "RawIpcClient.h"
#include "TestData.h"
#include "zjson.h"

namespace qdtest {

// Reads the settings on `c`, sets ConcurrentUploads to `n` and saves them
// back on `c`; expects the save to succeed.
inline void saveConcurrentUploads(RawIpcClient& c, int n) {
    json::Object doc = parse(c.call(4));
    ASSERT_TRUE(doc.isObject());
    doc.setAt("ConcurrentUploads", json::Value(n));
    EXPECT_EQ(R"({"ok":true})", c.call(5, compact(doc)));
}

// Expects `file` to be a regular file of root's that no other account may
// read or write.
inline void expectServicesOwnFile(const boost::filesystem::path& file) {
    struct stat st;
    ASSERT_EQ(0, ::lstat(file.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

}  // namespace qdtest
