// The RFC 5952 text of addresses, the forms it is read from, and the mapped form's equality.
#include "types/ipaddr.h"

#include <gtest/gtest.h>

namespace types {
namespace {

// Builds a 16-byte address from at most eight groups, high byte first. Groups left out stay zero,
// so ip16({0xfe80}) is fe80 followed by seven zero groups.
IpAddr ip16(std::initializer_list<uint16_t> groups) {
  uint8_t b[16] = {};
  int i = 0;
  for (uint16_t g : groups) {
    b[i++] = static_cast<uint8_t>(g >> 8);
    b[i++] = static_cast<uint8_t>(g);
  }
  return IpAddr::FromBytes(b, 16);
}

TEST(IpAddr, TextFormOfRfc5952) {
  const uint8_t v4[4] = {192, 0, 2, 1};
  struct Case {
    IpAddr addr;
    const char* text;
  };
  const Case cases[] = {
      {IpAddr{}, ""},
      {IpAddr::FromBytes(v4, 4), "192.0.2.1"},
      {ip16({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "192.0.2.1"},  // IPv4-mapped: dotted
      {ip16({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304"},       // not mapped: inet_ntop says ::1.2.3.4
      {ip16({0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}), "::ffff:0:102:304"},
      {ip16({}), "::"},
      {ip16({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {ip16({0xfe80}), "fe80::"},
      {ip16({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {ip16({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},     // tie: the first run
      {ip16({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},             // the longest run
      {ip16({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {ip16({0x2001, 0xdb8, 0xabcd, 0x12, 0xffff, 0xa, 0xb, 0xc}), "2001:db8:abcd:12:ffff:a:b:c"},
      {ip16({0xfd12, 0x3456, 0x789a, 0, 0, 0, 0, 0}), "fd12:3456:789a::"},
  };
  // Each address is written, read back and written again. The 4-byte case comes back as 16 mapped
  // bytes, so its last check holds only because operator== treats the two forms as equal.
  for (const Case& c : cases) {
    EXPECT_EQ(c.addr.String(), c.text);
    Result<IpAddr> back = ParseIp(c.text);
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(back->String(), c.text);
    EXPECT_TRUE(*back == c.addr) << c.text;
  }
}

TEST(IpAddr, ParsesLongFormsToTheShortOne) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In ::FFFF:a01:203 the groups 0x0a01 and 0x0203 hold the bytes 10, 1, 2, 3 behind the mapped
  // prefix, so the text comes out dotted. In 1:2:3:4:5:6:7:: the "::" stands for one group, which
  // is written as 0 because only runs of two or more are shortened.
  const Case cases[] = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::FFFF:a01:203", "10.1.2.3"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
  };
  for (const Case& c : cases) {
    Result<IpAddr> a = ParseIp(c.in);
    ASSERT_TRUE(a.ok()) << c.in;
    EXPECT_EQ(a->String(), c.out) << c.in;
  }
}

TEST(IpAddr, RefusesInvalidText) {
  const char* bad[] = {
      "1.2.3",        "256.1.1.1",        "01.2.3.4", "1.2.3.4.",      " 1.2.3.4",  "1:2:3:4:5:6:7:8:9",
      "1::2::3",      "12345::",          "::g",      "1:2:3:4:5:6:7", ":1",        "1:",
      "fe80::1%eth0", "1::2:3:4:5:6:7:8", "::1.2.3",  "1.2.3.4::",     "localhost", ":::"};
  for (const char* b : bad) {
    Result<IpAddr> a = ParseIp(b);
    ASSERT_FALSE(a.ok()) << b << " gave " << a->String();
    EXPECT_EQ(a.error().text, std::string("invalid IP address: ") + b);
  }
}

TEST(IpAddr, FourBytesEqualTheirMappedForm) {
  const uint8_t v4[4] = {10, 0, 0, 1};
  IpAddr a = IpAddr::FromBytes(v4, 4);
  EXPECT_TRUE(a == *ParseIp("10.0.0.1"));
  EXPECT_FALSE(a == *ParseIp("10.0.0.2"));
  EXPECT_FALSE(a == *ParseIp("::a00:1"));  // IPv4-compatible is not the same address
  EXPECT_FALSE(a == IpAddr{});
  // Both have length 0, so no bytes are compared.
  EXPECT_TRUE(IpAddr{} == *ParseIp(""));
}

}  // namespace
}  // namespace types
