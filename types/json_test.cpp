// Exact encoded bytes of records, round trips that keep null vs empty, and decoding errors.
#include <gtest/gtest.h>

#include "types/appinstancetypes.h"
#include "types/domaintypes.h"
#include "types/eidtypes.h"
#include "types/imagetypes.h"
#include "types/networktypes.h"

namespace types {
namespace {

TEST(JsonForm, EmptyEIDStatus) {
  EIDStatus s;
  EXPECT_EQ(s.EncodeJson(),
            R"({"UUIDandVersion":{"UUID":"00000000-0000-0000-0000-000000000000","Version":""},"DisplayName":"",)"
            R"("IID":0,"Allocate":false,"ExportPrivate":false,"AllocationPrefix":null,"AllocationPrefixLen":0,)"
            R"("PendingAdd":false,"PendingModify":false,"PendingDelete":false,"EID":"","LispSignature":"",)"
            R"("PemCert":null,"PemPublicKey":null,"PemPrivateKey":null,"CreateTime":"0001-01-01T00:00:00Z"})");
}

TEST(JsonForm, RoundTripKeepsNullAndEmpty) {
  const std::string text =
      R"({"UUIDandVersion":{"UUID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Version":"2"},"DisplayName":"a<b>&c",)"
      R"("IID":7,"Allocate":true,"ExportPrivate":false,"AllocationPrefix":"","AllocationPrefixLen":8,)"
      R"("EID":"fd00::1","LispSignature":"","PemCert":"AAE=","PemPrivateKey":null})";
  EIDConfig c;
  ASSERT_TRUE(c.DecodeJson(text).ok());
  EXPECT_EQ(c.DisplayName, "a<b>&c");
  EXPECT_EQ(c.IID, 7u);
  std::string out = c.EncodeJson();
  EXPECT_NE(out.find(R"("DisplayName":"a\u003cb\u003e\u0026c")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("AllocationPrefix":"")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("PemPrivateKey":null)"), std::string::npos) << out;
  EIDConfig again;
  ASSERT_TRUE(again.DecodeJson(out).ok());
  EXPECT_TRUE(again == c);
}

TEST(JsonDecode, ErrorsNameTheField) {
  struct Case {
    const char* json;
    const char* fragment;
  };
  const Case cases[] = {
      {R"({"IID":-1})", "field IID"},
      {R"({"IID":1.5})", "not an integer"},
      {R"({"UUIDandVersion":{"UUID":"x"}})", "field UUIDandVersion.UUID"},
      {R"({"EID":"1.2.3"})", "field EID"},
      {R"({"PemCert":"@@@@"})", "field PemCert"},
      {R"({"Allocate":"yes"})", "field Allocate"},
      {R"({"IID":)", "invalid JSON"},
  };
  for (const Case& c : cases) {
    EIDConfig r;
    Status s = r.DecodeJson(c.json);
    ASSERT_FALSE(s.ok()) << c.json;
    EXPECT_NE(s.error().text.find(c.fragment), std::string::npos) << c.json << " -> " << s.error().text;
  }
}

}  // namespace
}  // namespace types
