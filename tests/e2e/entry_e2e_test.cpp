#include <gtest/gtest.h>

#include "process.hpp"

namespace {

TEST(EntryE2E, VersionWithMissingConfig) {
  auto r = e2e::RunServer({"-version", "-config", "nope.yaml"});
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(r->Status, (e2e::ExitStatus{true, 0, 0}));
  EXPECT_EQ(r->Stdout, "1.0.7 (4f2141f-dirty, 2026-10-10T07:19:01Z)\n");
}

}  // namespace
