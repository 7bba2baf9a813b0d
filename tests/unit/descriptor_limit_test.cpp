// The soft limit on open descriptors is raised to the hard one.
#include <gtest/gtest.h>
#include <pagebridge/base/descriptor_limit.h>
#include <sys/resource.h>

namespace pb {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit below 64";
  rlimit lowered = before;
  lowered.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  Result<uint64_t> raised = raiseDescriptorLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(raised);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  EXPECT_EQ(raised.value(), static_cast<uint64_t>(before.rlim_max));
}

}  // namespace
}  // namespace pb
