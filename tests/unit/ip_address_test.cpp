/*
 * Feeds isIpv6Text a table of texts and checks its yes or no: bare IPv6 addresses pass, while an
 * IPv4 address, a zone, a prefix length or brackets lead to a refusal.
 */
#include <gtest/gtest.h>
#include <pagebridge/base/ip_address.h>

#include <string>

namespace pb {
namespace {

TEST(Ipv6Text, AcceptsTheSystemsTextForms) {
  struct Case {
    // A std::string, so that a case can carry a NUL byte with more text behind it.
    std::string text;
    bool want;
  } cases[] = {
      {"::1", true},
      {"::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"fe80::1", true},
      {"FE80::ABCD", true},
      {"::ffff:127.0.0.1", true},
      {"1::2:3", true},
      {"", false},
      {"1", false},
      {"127.0.0.1", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {":::", false},
      {"1::2::3", false},
      {"12345::", false},
      {"g::1", false},
      {"fe80::1%eth0", false},
      {"::1/128", false},
      {"[::1]", false},
      {std::string("::1\0junk", 8), false},
      {std::string(100, '1'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isIpv6Text(c.text), c.want);
  }
}

}  // namespace
}  // namespace pb
