/*
 * Checks the version line for a full commit and for the empty and "unknown" commits, and checks
 * that the built-in defaults give the full form.
 */
#include "buildinfo/buildinfo.hpp"

#include <gtest/gtest.h>

namespace {

TEST(BuildInfo, VersionLine) {
  struct Case {
    const char* commit;
    const char* want;
  };
  const Case cases[] = {
      {"4f2141f-dirty", "1.0.7 (4f2141f-dirty, 2026-10-10T07:19:01Z)"},
      {"", "1.0.7"},
      {"unknown", "1.0.7"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(buildinfo::String("1.0.7", c.commit, "2026-10-10T07:19:01Z"), c.want) << c.commit;
}

TEST(BuildInfo, ReleaseDefaults) {
  EXPECT_EQ(buildinfo::String(), "1.0.7 (4f2141f-dirty, 2026-10-10T07:19:01Z)");
}

}  // namespace
