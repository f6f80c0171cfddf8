// The JSON form of records: exact bytes of every field type and every record, round trips that
// keep null apart from empty, decoding errors that name the field, and deep equality.
#include "types/json.h"

#include <gtest/gtest.h>

#include <limits>

#include "types/appinstancetypes.h"
#include "types/domaintypes.h"
#include "types/eidtypes.h"
#include "types/imagetypes.h"
#include "types/networktypes.h"

namespace types {
namespace {

// ---- Field types, one at a time ----

template <class T>
struct One {
  // The braces value-initialise the member, so a default One<T> starts from zero, false, an empty
  // string or an absent list rather than from an indeterminate number.
  T v{};
  // Encode and Decode learn a type's keys from this tuple, which pairs a key with a pointer to its
  // member. Wrapping a bare T in a one-key record lets a single field type go through the same
  // public entry points as a whole record.
  static constexpr auto JsonFields() { return std::tuple{Field("v", &One::v)}; }
};

// `value` is written as `golden`, and `golden` reads back as `value` and is written again unchanged.
template <class T>
void ExpectForm(const T& value, std::string_view golden) {
  // The aggregate copies the value in, so the caller's object is untouched and can still be
  // compared with the decoded one below.
  One<T> rec{value};
  EXPECT_EQ(Encode(rec), golden);
  One<T> back;
  Status s = Decode(golden, back);
  // An ASSERT only leaves this helper, not the calling test, so later ExpectForm lines still run
  // after a failed decode. It also stops the checks below from looking at a half-filled record.
  ASSERT_TRUE(s.ok()) << golden << ": " << s.error().text;
  // The value is compared as well as the text: if two different values had the same written form,
  // comparing the bytes alone would not show that decoding picked the wrong one.
  EXPECT_TRUE(json_detail::EqualValue(back.v, value)) << golden;
  EXPECT_EQ(Encode(back), golden);
}

// The limits are here because a double holds integers exactly only up to 2^53. Were a number
// passed through one on the way in or out, 9223372036854775807 would come back as
// 9223372036854775808.
TEST(JsonForm, Numbers) {
  ExpectForm(true, R"({"v":true})");
  ExpectForm(false, R"({"v":false})");
  ExpectForm(int64_t{0}, R"({"v":0})");
  ExpectForm(int64_t{-42}, R"({"v":-42})");
  ExpectForm(std::numeric_limits<int64_t>::min(), R"({"v":-9223372036854775808})");
  ExpectForm(std::numeric_limits<int64_t>::max(), R"({"v":9223372036854775807})");
  // This value is above the int64 maximum, so it must be read and written as unsigned; a path
  // through int64 would reject it or turn it into -1.
  ExpectForm(std::numeric_limits<uint64_t>::max(), R"({"v":18446744073709551615})");
  ExpectForm(std::numeric_limits<uint32_t>::max(), R"({"v":4294967295})");
  // States are stored as bare numbers, so the order of the enumerators is part of the file format.
  // Inserting one before SwStateVerified would shift it from 4 and change the meaning of files
  // already written.
  ExpectForm(SwStateVerified, R"({"v":4})");
  ExpectForm(SwStateMax, R"({"v":6})");
}

TEST(JsonForm, Strings) {
  // An empty string is written as "" and not as null, unlike the absent lists and byte lists
  // further down.
  ExpectForm(std::string(), R"({"v":""})");
  // Only < > & beyond what JSON requires; '/', DEL, U+2028 and other UTF-8 stay as they are.
  ExpectForm(std::string("a<b>&c"), R"({"v":"a\u003cb\u003e\u0026c"})");
  // The input is the characters q"b\s/ and only the quote and the backslash gain an escape.
  ExpectForm(std::string("q\"b\\s/"), R"({"v":"q\"b\\s/"})");
  ExpectForm(std::string("\n\r\t\b\f"), R"({"v":"\n\r\t\b\f"})");
  // The golden is an ordinary literal, not a raw one, because it must hold the real DEL byte 0x7f,
  // which is written unescaped, next to the escaped 0x01 and 0x1f.
  ExpectForm(std::string("\x01\x1f\x7f", 3), "{\"v\":\"\\u0001\\u001f\x7f\"}");
  // The explicit length 5 is needed because construction from a plain C string would stop at the
  // NUL and test only "nul". The round trip shows that the text after the NUL survives.
  ExpectForm(std::string("nul\0x", 5), R"({"v":"nul\u0000x"})");
  // Sequences of two, three and four bytes pass through unchanged: e-acute, U+2028 and an emoji.
  ExpectForm(std::string("caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"),
             "{\"v\":\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80\"}");
  // An escaped form on input is decoded; the writer uses its own form.
  One<std::string> rec;
  ASSERT_TRUE(Decode(R"({"v":"\u0041\/\u00e9\ud83d\ude00"})", rec).ok());
  EXPECT_EQ(rec.v, "A/\xc3\xa9\xf0\x9f\x98\x80");
}

// Encode must replace bad bytes because Decode refuses input that is not valid UTF-8: a raw 0xff
// in a file would make the whole record unreadable, not just this one string.
TEST(JsonForm, InvalidUtf8NeverReachesAFile) {
  // The literal is split after \xff because a hex escape takes in as many hex digits as follow, so
  // "\xffb" would be one oversized escape. The last byte, 0xc3, starts a two-byte sequence that
  // never ends.
  One<std::string> rec{
      std::string("a\xff"
                  "b\xc3")};
  EXPECT_EQ(Encode(rec), R"({"v":"a\ufffdb\ufffd"})");
  rec.v = "<\xc3\xa9>\xed\xa0\x80&\xc3\xa9\x80";  // valid sequences stay, a surrogate and a stray byte go
  EXPECT_EQ(Encode(rec), "{\"v\":\"\\u003c\xc3\xa9\\u003e\\ufffd\\ufffd\\ufffd\\u0026\xc3\xa9\\ufffd\"}");
}

TEST(JsonForm, ByteLists) {
  // Bytes is optional, so an absent value and one of zero length are separate states and need
  // separate forms, null here and "" on the next line.
  ExpectForm(Bytes{}, R"({"v":null})");
  ExpectForm(Bytes{std::vector<uint8_t>{}}, R"({"v":""})");
  // Three bytes fill four Base64 characters exactly, so there is no padding. The record goldens
  // cover the padded case: "/Q==" is the single byte 0xfd.
  ExpectForm(BytesOf("\x01\x02\x03"), R"({"v":"AQID"})");
  ExpectForm(BytesOf("-----BEGIN X-----\n"), R"({"v":"LS0tLS1CRUdJTiBYLS0tLS0K"})");
}

TEST(JsonForm, Addresses) {
  const uint8_t v4[4] = {10, 0, 0, 1};
  // An unset address is the empty string, not null, and the empty string reads back as unset
  // rather than failing as an invalid address.
  ExpectForm(IpAddr{}, R"({"v":""})");
  ExpectForm(IpAddr::FromBytes(v4, 4), R"({"v":"10.0.0.1"})");
  ExpectForm(*ParseIp("::ffff:10.0.0.1"), R"({"v":"10.0.0.1"})");
  // The longest run of zero groups is the one shortened: fd4e:0:0:1:0:0:0:0 has runs of two and
  // four, so the last four become "::" and the first two stay as zeros.
  ExpectForm(*ParseIp("fd4e:0:0:1::0"), R"({"v":"fd4e:0:0:1::"})");
}

TEST(JsonForm, TimesAndUuids) {
  // The zero time is the first instant of year 1, not the Unix epoch, so a time that was never set
  // cannot be mistaken for 1970.
  ExpectForm(Time{}, R"({"v":"0001-01-01T00:00:00Z"})");
  // The trailing zero of the fraction is dropped, .50 becoming .5, while the +02:00 offset is kept
  // rather than converted to UTC.
  ExpectForm(*ParseRfc3339("2024-05-06T07:08:09.50+02:00"), R"({"v":"2024-05-06T07:08:09.5+02:00"})");
  ExpectForm(Uuid{}, R"({"v":"00000000-0000-0000-0000-000000000000"})");
  // Parsing accepts braces and upper case, but writing has one form, lower case without braces, so
  // equal UUIDs give equal bytes.
  ExpectForm(*ParseUuid("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"), R"({"v":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})");
}

TEST(JsonForm, ListsAndReferences) {
  ExpectForm(List<int64_t>{}, R"({"v":null})");
  ExpectForm(List<int64_t>{std::vector<int64_t>{}}, R"({"v":[]})");
  // The inner braces build the vector and the outer ones the optional list around it.
  ExpectForm(List<int64_t>{{1, -2}}, R"({"v":[1,-2]})");
  ExpectForm(List<std::string>{{"a", "<"}}, R"({"v":["a","\u003c"]})");
  // An unset address inside a list keeps its place as "", so the positions of the other entries do
  // not move.
  ExpectForm(List<IpAddr>{{IpAddr{}, *ParseIp("::1")}}, R"({"v":["","::1"]})");
  ExpectForm(List<VifInfo>{{VifInfo{"b", "v", "m"}}}, R"({"v":[{"Bridge":"b","Vif":"v","Mac":"m"}]})");
  // An absent optional record is null, while a present one with nothing set is an object. That
  // object still carries UnderlayIP, because this key is written even when empty.
  ExpectForm(std::optional<AdditionalInfoDevice>{}, R"({"v":null})");
  ExpectForm(std::optional<AdditionalInfoDevice>{AdditionalInfoDevice{}}, R"({"v":{"UnderlayIP":""}})");
  ExpectForm(UUIDandVersion{*ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), "v1"},
             R"({"v":{"UUID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Version":"v1"}})");
}

// Leaving keys out loses nothing on the way back: a missing key decodes to the empty string, which
// is then left out again, so the second encoding matches the golden.
TEST(JsonForm, AdditionalInfoDeviceLeavesOutEmptyKeys) {
  struct Case {
    AdditionalInfoDevice info;
    const char* golden;
  };
  const Case cases[] = {
      {{}, R"({"UnderlayIP":""})"},
      {{"192.0.2.1", "", "", "", "", "", ""}, R"({"UnderlayIP":"192.0.2.1"})"},
      {{"", "", "", "", "", "", "org"}, R"({"UnderlayIP":"","Org":"org"})"},
      {{"u", "h", "c", "r", "co", "l", "o"},
       R"({"UnderlayIP":"u","Hostname":"h","City":"c","Region":"r","Country":"co","Loc":"l","Org":"o"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.info), c.golden);
    AdditionalInfoDevice back;
    ASSERT_TRUE(Decode(c.golden, back).ok());
    EXPECT_EQ(Encode(back), c.golden);
  }
}

// ---- Whole records ----

template <class R>
std::string reencode(std::string_view text) {
  // The record starts fresh, so keys missing from the text keep their zero values in the output.
  R r;
  Status s = r.DecodeJson(text);
  // A failure comes back as text instead of through an assertion, so one function serves both the
  // round-trip tests, where it shows up as a mismatch, and the error tests, which compare this
  // very string.
  if (!s) return "decode error: " + s.error().text;
  return r.EncodeJson();
}
template <class R>
std::string zero() {
  return R{}.EncodeJson();
}

// These are macros and not constants because the goldens are joined by the compiler from adjacent
// string literals, which only works with literals.
#define UV R"({"UUID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Version":"3"})"
#define ZUV R"({"UUID":"00000000-0000-0000-0000-000000000000","Version":""})"
#define ZT R"("0001-01-01T00:00:00Z")"
// There are no braces around these keys because the same group appears in two ways:
// AppInstanceConfig nests it under FixedResources, whereas DomainConfig has the keys directly at
// its top level.
#define ZVM                                                                               \
  R"("Kernel":"","Ramdisk":"","Memory":0,"MaxMem":0,"VCpus":0,"MaxCpus":0,"RootDev":"",)" \
  R"("ExtraArgs":"","BootLoader":"","CPUs":"","DeviceTree":"","DtDev":null,"IRQs":null,"IOMem":null)"

// The record types share no base class here, so each row holds pointers to the reencode and zero
// instances for its own type. That lets plain loops run the same checks over unrelated types.
struct RecordCase {
  const char* name;
  std::string (*reencode)(std::string_view);
  std::string (*zero)();
  std::string golden;      // every field set, null and empty forms mixed
  std::string zeroGolden;  // a fresh record
};

// FieldsLandInTheirMembers picks rows 0, 5 and 8 by position, so add new records at the end or
// adjust those indexes. A golden must be in the writer's own form, with keys in declared order, no
// spaces and < > & escaped, or the byte comparison fails even though decoding works.
const RecordCase kRecords[] = {
    {"AppInstanceConfig", reencode<AppInstanceConfig>, zero<AppInstanceConfig>,
     R"({"UUIDandVersion":)" UV R"(,"DisplayName":"web\u003c1\u003e","ConfigSha256":"c0ffee",)"
     R"("ConfigSignature":"sig","FixedResources":{"Kernel":"/k","Ramdisk":"","Memory":1024,"MaxMem":2048,)"
     R"("VCpus":1,"MaxCpus":2,"RootDev":"/dev/xvda1","ExtraArgs":"console=hvc0","BootLoader":"","CPUs":"0-1",)"
     R"("DeviceTree":"","DtDev":null,"IRQs":[5,-1],"IOMem":[]},"StorageConfigList":[{"DownloadURL":"http://h/i.img",)"
     R"("MaxSize":18446744073709551615,"TransportMethod":"http","CertificateChain":["c1","c2"],)"
     R"("ImageSignature":"AQID","SignatureKey":"k","ApiKey":"","Password":"","Dpath":"d","ImageSha256":"abc",)"
     R"("ReadOnly":true,"Preserve":false,"Format":"qcow2","Devtype":"hdd","Target":"disk"}],"Activate":true,)"
     R"("OverlayNetworkList":[{"IID":7,"Allocate":true,"ExportPrivate":false,"AllocationPrefix":"/Q==",)"
     R"("AllocationPrefixLen":8,"EID":"","LispSignature":"","PemCert":null,"PemPrivateKey":null,)"
     R"("ACLs":[{"Matches":[{"Type":"host","Value":"a.example"}],"Actions":[{"Drop":false,"Limit":true,)"
     R"("LimitRate":10,"LimitUnit":"s","LimitBurst":5}]}],"NameToEidList":[{"HostName":"h",)"
     R"("EIDs":["fd00::1","10.0.0.1"]}],"LispServers":[{"NameOrIp":"ms","Credential":"c"}]}],)"
     R"("UnderlayNetworkList":[{"ACLs":null}]})",
     R"({"UUIDandVersion":)" ZUV R"(,"DisplayName":"","ConfigSha256":"","ConfigSignature":"",)"
     R"("FixedResources":{)" ZVM R"(},"StorageConfigList":null,"Activate":false,"OverlayNetworkList":null,)"
     R"("UnderlayNetworkList":null})"},
    {"AppInstanceStatus", reencode<AppInstanceStatus>, zero<AppInstanceStatus>,
     R"({"UUIDandVersion":)" UV R"(,"DisplayName":"web","Activated":true,"StorageStatusList":[)"
     R"({"DownloadURL":"http://h/i.img","ImageSha256":"abc","Target":"kernel","State":4,"HasFetcherRef":true,)"
     R"("HasImgcheckRef":false,"ActiveFileLocation":"/var/tmp/appsteward/downloads/verified/abc/i.img",)"
     R"("Error":"","ErrorTime":)" ZT R"(}],"EIDList":[{"IID":7,"Allocate":true,"ExportPrivate":false,)"
     R"("AllocationPrefix":"/Q==","AllocationPrefixLen":8,"PendingAdd":false,"PendingModify":false,)"
     R"("PendingDelete":false,"EID":"fd4e:7f11:2233:4455:6677:8899:aabb:ccdd","LispSignature":"MEUCIQ==",)"
     R"("PemCert":"LS0tLS0K","PemPublicKey":"","PemPrivateKey":null,"CreateTime":"2024-05-06T07:08:09.5+02:00"}],)"
     R"("State":1,"Error":"fetcher: no route\n\n","ErrorTime":"2024-05-06T07:08:10Z"})",
     R"({"UUIDandVersion":)" ZUV R"(,"DisplayName":"","Activated":false,"StorageStatusList":null,"EIDList":null,)"
     R"("State":0,"Error":"","ErrorTime":)" ZT R"(})"},
    {"EIDConfig", reencode<EIDConfig>, zero<EIDConfig>,
     R"({"UUIDandVersion":)" UV R"(,"DisplayName":"web","IID":7,"Allocate":false,"ExportPrivate":true,)"
     R"("AllocationPrefix":"","AllocationPrefixLen":0,"EID":"fd00::7","LispSignature":"c2ln",)"
     R"("PemCert":"LS0tLS0K","PemPrivateKey":null})",
     R"({"UUIDandVersion":)" ZUV R"(,"DisplayName":"","IID":0,"Allocate":false,"ExportPrivate":false,)"
     R"("AllocationPrefix":null,"AllocationPrefixLen":0,"EID":"","LispSignature":"","PemCert":null,)"
     R"("PemPrivateKey":null})"},
    {"EIDStatus", reencode<EIDStatus>, zero<EIDStatus>,
     R"({"UUIDandVersion":)" UV R"(,"DisplayName":"web","IID":4294967295,"Allocate":true,"ExportPrivate":true,)"
     R"("AllocationPrefix":"/Q==","AllocationPrefixLen":8,"PendingAdd":false,"PendingModify":true,)"
     R"("PendingDelete":false,"EID":"fd4e::1","LispSignature":"c2ln","PemCert":"Yw==","PemPublicKey":"cA==",)"
     R"("PemPrivateKey":"aw==","CreateTime":"2024-05-06T07:08:09.123456789-04:00"})",
     R"({"UUIDandVersion":)" ZUV R"(,"DisplayName":"","IID":0,"Allocate":false,"ExportPrivate":false,)"
     R"("AllocationPrefix":null,"AllocationPrefixLen":0,"PendingAdd":false,"PendingModify":false,)"
     R"("PendingDelete":false,"EID":"","LispSignature":"","PemCert":null,"PemPublicKey":null,"PemPrivateKey":null,)"
     R"("CreateTime":)" ZT R"(})"},
    {"FetcherConfig", reencode<FetcherConfig>, zero<FetcherConfig>,
     R"({"Safename":"http:  h i.img.abc","DownloadURL":"http://h/i.img","IfName":"","TransportMethod":"http",)"
     R"("Dpath":"p","ApiKey":"ak","Password":"pw","MaxSize":1048576,"ImageSha256":"abc",)"
     R"("DownloadObjDir":"/var/tmp/appsteward/downloads","VerifiedObjDir":"","RefCount":2})",
     R"({"Safename":"","DownloadURL":"","IfName":"","TransportMethod":"","Dpath":"","ApiKey":"","Password":"",)"
     R"("MaxSize":0,"ImageSha256":"","DownloadObjDir":"","VerifiedObjDir":"","RefCount":0})"},
    {"FetcherStatus", reencode<FetcherStatus>, zero<FetcherStatus>,
     R"({"Safename":"http:  h i.img.abc","PendingAdd":true,"PendingModify":false,"PendingDelete":false,)"
     R"("RefCount":2,"DownloadURL":"http://h/i.img","IfName":"eth1","ImageSha256":"abc",)"
     R"("DownloadObjDir":"/var/tmp/appsteward/downloads","VerifiedObjDir":"/v","State":3,"ReservedSpace":4096,)"
     R"("Size":1000,"ModTime":"2024-05-06T07:08:09Z","LastErr":"","LastErrTime":)" ZT R"(,"RetryCount":-1})",
     R"({"Safename":"","PendingAdd":false,"PendingModify":false,"PendingDelete":false,"RefCount":0,)"
     R"("DownloadURL":"","IfName":"","ImageSha256":"","DownloadObjDir":"","VerifiedObjDir":"","State":0,)"
     R"("ReservedSpace":0,"Size":0,"ModTime":)" ZT R"(,"LastErr":"","LastErrTime":)" ZT R"(,"RetryCount":0})"},
    {"VerifyImageConfig", reencode<VerifyImageConfig>, zero<VerifyImageConfig>,
     R"({"Safename":"http:  h i.img.abc","DownloadURL":"http://h/i.img","ImageSha256":"abc","RefCount":1,)"
     R"("CertificateChain":[],"ImageSignature":null,"SignatureKey":""})",
     R"({"Safename":"","DownloadURL":"","ImageSha256":"","RefCount":0,"CertificateChain":null,)"
     R"("ImageSignature":null,"SignatureKey":""})"},
    {"VerifyImageStatus", reencode<VerifyImageStatus>, zero<VerifyImageStatus>,
     R"({"Safename":"http:  h i.img.abc","PendingAdd":false,"PendingModify":false,"PendingDelete":true,)"
     R"("ImageSha256":"abc","State":1,"LastErr":"bad \u003csig\u003e","LastErrTime":"2024-05-06T07:08:09.1Z",)"
     R"("RefCount":0})",
     R"({"Safename":"","PendingAdd":false,"PendingModify":false,"PendingDelete":false,"ImageSha256":"",)"
     R"("State":0,"LastErr":"","LastErrTime":)" ZT R"(,"RefCount":0})"},
    {"DomainConfig", reencode<DomainConfig>, zero<DomainConfig>,
     R"({"UUIDandVersion":)" UV R"(,"DisplayName":"web","Activate":true,"AppNum":3,"Kernel":"/k","Ramdisk":"/r",)"
     R"("Memory":1024,"MaxMem":2048,"VCpus":1,"MaxCpus":2,"RootDev":"/dev/xvda1","ExtraArgs":"a=b",)"
     R"("BootLoader":"/bl","CPUs":"0-1","DeviceTree":"/dt","DtDev":["/soc"],"IRQs":[5],"IOMem":["0x1,2"],)"
     R"("DiskConfigList":[],"VifList":[{"Bridge":"bo1","Vif":"nbo1x3","Mac":"00:16:3e:00:01:03"}]})",
     R"({"UUIDandVersion":)" ZUV R"(,"DisplayName":"","Activate":false,"AppNum":0,)" ZVM
     R"(,"DiskConfigList":null,"VifList":null})"},
    {"DomainStatus", reencode<DomainStatus>, zero<DomainStatus>,
     R"({"UUIDandVersion":)" UV R"(,"DisplayName":"web","Activated":true,"AppNum":3,"PendingAdd":false,)"
     R"("PendingModify":false,"PendingDelete":false,"DomainName":"web.3","DomainId":12,"DiskStatusList":[)"
     R"({"ImageSha256":"abc","ReadOnly":true,"Preserve":true,"FileLocation":"/f","Format":"qcow2",)"
     R"("Devtype":"hdd","Vdev":"xvda","ActiveFileLocation":"/a"}],"LastErr":"","LastErrTime":)" ZT R"(})",
     R"({"UUIDandVersion":)" ZUV R"(,"DisplayName":"","Activated":false,"AppNum":0,"PendingAdd":false,)"
     R"("PendingModify":false,"PendingDelete":false,"DomainName":"","DomainId":0,"DiskStatusList":null,)"
     R"("LastErr":"","LastErrTime":)" ZT R"(})"},
    {"AppNetworkConfig", reencode<AppNetworkConfig>, zero<AppNetworkConfig>,
     R"({"UUIDandVersion":)" UV R"(,"DisplayName":"web","IsAppsteward":false,"OverlayNetworkList":[)"
     R"({"IID":7,"EID":"fd4e::1","LispSignature":"c2ln","ACLs":[{"Matches":[{"Type":"eidset","Value":""}],)"
     R"("Actions":null}],"NameToEidList":[],"LispServers":[{"NameOrIp":"192.0.2.8","Credential":"x"}],)"
     R"("AdditionalInfoDevice":null},{"IID":8,"EID":"10.1.2.3","LispSignature":"","ACLs":null,)"
     R"("NameToEidList":null,"LispServers":null,"AdditionalInfoDevice":{"UnderlayIP":"192.0.2.1",)"
     R"("Hostname":"dev","Org":"o"}}],"UnderlayNetworkList":[{"ACLs":[]}]})",
     R"({"UUIDandVersion":)" ZUV R"(,"DisplayName":"","IsAppsteward":false,"OverlayNetworkList":null,)"
     R"("UnderlayNetworkList":null})"},
    {"AppNetworkStatus", reencode<AppNetworkStatus>, zero<AppNetworkStatus>,
     R"({"UUIDandVersion":)" UV R"(,"AppNum":3,"PendingAdd":false,"PendingModify":true,"PendingDelete":false,)"
     R"("UlNum":1,"OlNum":1,"DisplayName":"web","IsAppsteward":true,"OverlayNetworkList":[{"IID":7,)"
     R"("EID":"fd4e::1","LispSignature":"c2ln","ACLs":null,"NameToEidList":null,"LispServers":null,)"
     R"("AdditionalInfoDevice":{"UnderlayIP":""},"Bridge":"bo1","Vif":"nbo1x3","Mac":"00:16:3e:00:01:03"}],)"
     R"("UnderlayNetworkList":[{"ACLs":null,"Bridge":"bn1","Vif":"nbu1x3","Mac":"00:16:3e:00:00:03"}]})",
     R"({"UUIDandVersion":)" ZUV R"(,"AppNum":0,"PendingAdd":false,"PendingModify":false,"PendingDelete":false,)"
     R"("UlNum":0,"OlNum":0,"DisplayName":"","IsAppsteward":false,"OverlayNetworkList":null,)"
     R"("UnderlayNetworkList":null})"},
    {"DeviceNetworkStatus", reencode<DeviceNetworkStatus>, zero<DeviceNetworkStatus>,
     R"({"UplinkStatus":[{"IfName":"eth0","Free":false,"Addrs":["192.0.2.10","2001:db8::10"]},)"
     R"({"IfName":"wlan0","Free":true,"Addrs":null}]})",
     R"({"UplinkStatus":null})"},
};

// Comparing text fixes key names, key order and escaping all at once; a renamed or moved field in
// a record fails here and means that its row has to change too.
TEST(JsonForm, EveryRecordReadsAndWritesByteForByte) {
  for (const RecordCase& c : kRecords) {
    EXPECT_EQ(c.reencode(c.golden), c.golden) << c.name;
  }
}

TEST(JsonForm, FreshRecordsAndMissingKeysGiveZero) {
  for (const RecordCase& c : kRecords) {
    EXPECT_EQ(c.zero(), c.zeroGolden) << c.name;
    // An empty object must give the same bytes as a record that was never decoded, so files
    // written before a field existed still load, with that field at zero.
    EXPECT_EQ(c.reencode("{}"), c.zeroGolden) << c.name;
  }
}

// Every key of a record, set to null, leaves the record as fresh.
std::string allKeysNull(std::string_view zeroGolden) {
  // The parser owns the parsed document and obj only refers into it, so the parser has to live
  // until the loop is done.
  simdjson::dom::parser parser;
  // The keys come from the zero golden rather than from a separate list, so a field added there is
  // covered here without further work.
  simdjson::dom::object obj = parser.parse(zeroGolden.data(), zeroGolden.size()).get_object().value();
  std::string out = "{";
  for (auto field : obj) {
    // Only the opening brace is present before the first key, so size 1 means that no comma is due
    // yet. For example {"Safename":"","RefCount":0} becomes {"Safename":null,"RefCount":null}.
    // Nested records are replaced whole by one null.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(field.key) + "\":null";
  }
  return out + "}";
}

TEST(JsonDecode, NullLeavesZero) {
  for (const RecordCase& c : kRecords) {
    EXPECT_EQ(c.reencode(allKeysNull(c.zeroGolden)), c.zeroGolden) << c.name;
  }
  // Inside nested records and list entries too.
  EXPECT_EQ(reencode<DomainStatus>(R"({"UUIDandVersion":{"UUID":null,"Version":null},"DiskStatusList":[null]})"),
            reencode<DomainStatus>(R"({"DiskStatusList":[{}]})"));
  // A null list entry is not dropped: it becomes a zero entry, just as {} does, so [null,{}] still
  // gives two entries.
  EXPECT_EQ(reencode<AppInstanceStatus>(R"({"StorageStatusList":[null],"EIDList":[null,{}]})"),
            reencode<AppInstanceStatus>(R"({"StorageStatusList":[{}],"EIDList":[{},{}]})"));
}

// Ignoring unknown keys lets a record be read from a file that has more fields than this program
// knows, at the top level and inside nested records alike.
TEST(JsonDecode, UnknownKeysAreIgnored) {
  EIDConfig c;
  ASSERT_TRUE(c.DecodeJson(R"({"Extra":{"deep":[1,{"x":null}]},"IID":3,"iid":4,"EIDAllocation":{"Allocate":true},)"
                           R"("UUIDandVersion":{"UUID":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","Other":1}})")
                  .ok());
  // The "iid" key comes later with 4, so a match that ignored case would overwrite the 3.
  EXPECT_EQ(c.IID, 3u);  // keys match case-sensitively
  // Allocate is a top-level key of this record. The one inside the unknown "EIDAllocation" object
  // must be skipped with its parent and not be picked up from there.
  EXPECT_FALSE(c.Allocate);
  EXPECT_EQ(c.UUIDandVersion.UUID.String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

// Round trips cannot see two swapped members: if the keys Kernel and Ramdisk pointed at each
// other's members, reading and writing would swap twice and the bytes would still match. Checking
// the members directly closes that gap, chiefly for neighbours of the same type.
TEST(JsonDecode, FieldsLandInTheirMembers) {
  DomainConfig d;
  // Row 8 is DomainConfig.
  ASSERT_TRUE(d.DecodeJson(kRecords[8].golden).ok());
  EXPECT_EQ(d.Kernel, "/k");
  EXPECT_EQ(d.Ramdisk, "/r");
  EXPECT_EQ(d.Memory, 1024);
  EXPECT_EQ(d.MaxMem, 2048);
  EXPECT_EQ(d.VCpus, 1);
  EXPECT_EQ(d.MaxCpus, 2);
  EXPECT_EQ(d.BootLoader, "/bl");
  EXPECT_EQ(d.DeviceTree, "/dt");
  EXPECT_EQ(d.AppNum, 3);
  // The ASSERT guards the next line, since reading through an absent optional is undefined
  // behaviour. The golden has [] here, which must give a present, empty list.
  ASSERT_TRUE(d.DiskConfigList.has_value());
  EXPECT_TRUE(d.DiskConfigList->empty());
  ASSERT_EQ(d.VifList->size(), 1u);
  EXPECT_EQ((*d.VifList)[0].Vif, "nbo1x3");

  AppInstanceConfig a;
  // Row 0 is AppInstanceConfig, which has the deepest nesting checked in this test.
  ASSERT_TRUE(a.DecodeJson(kRecords[0].golden).ok());
  EXPECT_EQ(a.DisplayName, "web<1>");
  EXPECT_EQ(a.UUIDandVersion.Version, "3");
  const StorageConfig& sc = (*a.StorageConfigList)[0];
  EXPECT_EQ(sc.TransportMethod, "http");
  EXPECT_EQ(sc.SignatureKey, "k");
  EXPECT_EQ(sc.Dpath, "d");
  EXPECT_EQ(sc.Format, "qcow2");
  EXPECT_EQ(sc.Devtype, "hdd");
  EXPECT_EQ(sc.Target, "disk");
  EXPECT_EQ(BytesText(sc.ImageSignature), "\x01\x02\x03");
  const EIDOverlayConfig& ol = (*a.OverlayNetworkList)[0];
  EXPECT_EQ(ol.IID, 7u);
  // "/" is 63 and "Q" is 16 in Base64, so the bits 111111 010000 give the byte 11111101, which is
  // 0xfd; the remaining four bits are padding.
  EXPECT_EQ(BytesText(ol.AllocationPrefix), "\xfd");
  EXPECT_EQ(ol.AllocationPrefixLen, 8);
  EXPECT_FALSE(ol.PemCert.has_value());
  EXPECT_EQ((*(*ol.ACLs)[0].Actions)[0].LimitBurst, 5);
  EXPECT_EQ((*(*ol.ACLs)[0].Actions)[0].LimitRate, 10);
  EXPECT_EQ((*ol.NameToEidList)[0].EIDs->size(), 2u);
  EXPECT_EQ((*a.FixedResources.IRQs)[1], -1);
  EXPECT_FALSE((*a.UnderlayNetworkList)[0].ACLs.has_value());

  FetcherStatus f;
  // Row 5 is FetcherStatus. Its numbers differ from each other, so a mix-up between ReservedSpace,
  // Size and RefCount would show.
  ASSERT_TRUE(f.DecodeJson(kRecords[5].golden).ok());
  EXPECT_EQ(f.ReservedSpace, 4096u);
  EXPECT_EQ(f.Size, 1000u);
  EXPECT_EQ(f.RefCount, 2u);
  EXPECT_EQ(f.VerifiedObjDir, "/v");
  EXPECT_EQ(f.State, SwStateDownloaded);
  EXPECT_EQ(f.RetryCount, -1);
}

// The path in a message is built from keys and list positions down to the failing value, as in
// StorageStatusList[0].State. When the text as a whole is at fault, there is no field to name and
// the "field" prefix is absent.
TEST(JsonDecode, ErrorsNameTheFieldAndTheReason) {
  struct Case {
    std::string (*reencode)(std::string_view);
    const char* json;
    const char* error;
  };
  // Range limits are probed one step outside, such as 256 for uint8 and 4294967296 for uint32. A
  // number with a fraction or exponent is refused even if its value is whole: 1e3 is reported as
  // 1000, not an integer. The wording after "invalid JSON:" comes from simdjson, so a library
  // upgrade may require new texts here.
  const Case cases[] = {
      // Numbers out of range for their field.
      {reencode<VerifyImageStatus>, R"({"State":256})", "field State: number 256 out of range for uint8"},
      {reencode<AppInstanceStatus>, R"({"StorageStatusList":[{"State":-1}]})",
       "field StorageStatusList[0].State: number -1 out of range for uint8"},
      {reencode<FetcherConfig>, R"({"RefCount":-1})", "field RefCount: number -1 out of range for uint64"},
      {reencode<EIDConfig>, R"({"IID":-1})", "field IID: number -1 out of range for uint32"},
      {reencode<EIDConfig>, R"({"IID":4294967296})", "field IID: number 4294967296 out of range for uint32"},
      {reencode<DomainStatus>, R"({"AppNum":1.5})", "field AppNum: number 1.5 is not an integer (int64)"},
      {reencode<DomainStatus>, R"({"DomainId":9223372036854775808})",
       "field DomainId: number 9223372036854775808 out of range for int64"},
      {reencode<AppInstanceConfig>, R"({"StorageConfigList":[{"MaxSize":1e3}]})",
       "field StorageConfigList[0].MaxSize: number 1000 is not an integer (uint64)"},
      {reencode<AppInstanceConfig>, R"({"FixedResources":{"IRQs":[1,2.5]}})",
       "field FixedResources.IRQs[1]: number 2.5 is not an integer (int64)"},
      // Invalid UUID, address, time and Base64 texts.
      {reencode<EIDConfig>, R"({"UUIDandVersion":{"UUID":"6ba7b810"}})",
       "field UUIDandVersion.UUID: invalid UUID length: 8"},
      {reencode<AppNetworkConfig>, R"({"UUIDandVersion":{"UUID":"6ba7b810-9dad-11d1-80b4-00c04fd430cz"}})",
       "field UUIDandVersion.UUID: invalid UUID format"},
      {reencode<EIDConfig>, R"({"EID":"1.2.3"})", "field EID: invalid IP address: 1.2.3"},
      {reencode<AppInstanceConfig>, R"({"OverlayNetworkList":[{"NameToEidList":[{"EIDs":["fd00::1","nope"]}]}]})",
       "field OverlayNetworkList[0].NameToEidList[0].EIDs[1]: invalid IP address: nope"},
      {reencode<DomainStatus>, R"({"LastErrTime":"yesterday"})", "field LastErrTime: invalid RFC 3339 time: yesterday"},
      {reencode<EIDStatus>, R"({"CreateTime":"2024-05-06T07:08:09"})",
       "field CreateTime: invalid RFC 3339 time: 2024-05-06T07:08:09"},
      {reencode<EIDConfig>, R"({"PemCert":"@@@@"})", "field PemCert: illegal base64 data at input byte 0"},
      {reencode<EIDStatus>, R"({"AllocationPrefix":"/Q="})",
       "field AllocationPrefix: illegal base64 data: length not a multiple of 4"},
      // Values of the wrong JSON type.
      {reencode<EIDConfig>, R"({"Allocate":"yes"})", "field Allocate: cannot decode JSON string as bool"},
      {reencode<EIDConfig>, R"({"Allocate":0})", "field Allocate: cannot decode JSON number as bool"},
      {reencode<EIDConfig>, R"({"IID":true})", "field IID: cannot decode JSON bool as uint32"},
      {reencode<EIDConfig>, R"({"IID":"7"})", "field IID: cannot decode JSON string as uint32"},
      {reencode<EIDConfig>, R"({"DisplayName":5})", "field DisplayName: cannot decode JSON number as string"},
      {reencode<EIDConfig>, R"({"EID":7})", "field EID: cannot decode JSON number as IP address string"},
      {reencode<EIDConfig>, R"({"AllocationPrefix":[253]})",
       "field AllocationPrefix: cannot decode JSON array as base64 string"},
      {reencode<EIDStatus>, R"({"CreateTime":0})", "field CreateTime: cannot decode JSON number as time string"},
      {reencode<EIDConfig>, R"({"UUIDandVersion":{"UUID":1}})",
       "field UUIDandVersion.UUID: cannot decode JSON number as UUID string"},
      {reencode<EIDConfig>, R"({"UUIDandVersion":[]})", "field UUIDandVersion: cannot decode JSON array as object"},
      {reencode<AppInstanceConfig>, R"({"OverlayNetworkList":{}})",
       "field OverlayNetworkList: cannot decode JSON object as array"},
      {reencode<AppInstanceConfig>, R"({"OverlayNetworkList":[{"IID":1},"x"]})",
       "field OverlayNetworkList[1]: cannot decode JSON string as object"},
      {reencode<AppNetworkStatus>, R"({"OverlayNetworkList":[{"ACLs":[{"Actions":[{"LimitRate":"x"}]}]}]})",
       "field OverlayNetworkList[0].ACLs[0].Actions[0].LimitRate: cannot decode JSON string as int64"},
      {reencode<AppNetworkConfig>, R"({"OverlayNetworkList":[{"AdditionalInfoDevice":"dev"}]})",
       "field OverlayNetworkList[0].AdditionalInfoDevice: cannot decode JSON string as object"},
      {reencode<DeviceNetworkStatus>, R"({"UplinkStatus":[{"Free":"true"}]})",
       "field UplinkStatus[0].Free: cannot decode JSON string as bool"},
      {reencode<EIDConfig>, R"([{"IID":1}])", "cannot decode JSON array as object"},
      {reencode<EIDConfig>, R"("text")", "cannot decode JSON string as object"},
      // Text that is not JSON at all.
      {reencode<EIDConfig>, "", "invalid JSON: Empty: no JSON found"},
      {reencode<EIDConfig>, R"({"IID":)",
       "invalid JSON: The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc."},
      {reencode<EIDConfig>, R"({"IID":1} x)",
       "invalid JSON: The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc."},
      {reencode<EIDConfig>, "{\"DisplayName\":\"\xff\"}", "invalid JSON: The input is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // The whole message is compared, including the prefix that reencode adds, so a decode that
    // wrongly succeeds also fails here by returning JSON.
    EXPECT_EQ(c.reencode(c.json), std::string("decode error: ") + c.error) << c.json;
  }
}

// ---- Deep equality ----

TEST(DeepEqual, AbsentDiffersFromEmptyAndListsCompareInOrder) {
  // The two records are changed in turn, so each check differs from the one before by a single
  // cause; moving a line would change what the later checks prove.
  AppInstanceConfig a, b;
  EXPECT_TRUE(a == b);
  b.StorageConfigList.emplace();
  EXPECT_FALSE(a == b);  // absent vs empty
  a.StorageConfigList.emplace();
  EXPECT_TRUE(a == b);
  a.StorageConfigList->push_back(StorageConfig{});
  a.StorageConfigList->push_back(StorageConfig{});
  b.StorageConfigList->push_back(StorageConfig{});
  EXPECT_FALSE(a == b);  // length
  // Both lists now have two entries, so the next difference can only come from inside the second
  // one.
  b.StorageConfigList->push_back(StorageConfig{});
  (*b.StorageConfigList)[1].ImageSignature.emplace();
  EXPECT_FALSE(a == b);  // a nested byte list: absent vs empty
  (*a.StorageConfigList)[1].ImageSignature.emplace();
  EXPECT_TRUE(a == b);
  a.FixedResources.Memory = 1;  // a nested record
  EXPECT_FALSE(a == b);

  EIDOverlayConfig x, y;  // inline fields take part
  y.AllocationPrefixLen = 8;
  EXPECT_FALSE(DeepEqual(x, y));
  // Mac is one of the keys that the status has beyond the config form of an overlay network, so
  // this shows that comparison covers the added part too.
  OverlayNetworkStatus s, t;
  t.Mac = "m";
  EXPECT_FALSE(DeepEqual(s, t));
}

// The entries are held by shared_ptr, so comparison and copying have to go through the pointer.
// Comparing the pointers themselves would call a deep copy different from its source.
TEST(DeepEqual, SharedStatusEntriesCompareByValue) {
  AppInstanceStatus a;
  a.StorageStatusList.emplace();
  a.StorageStatusList->push_back(std::make_shared<StorageStatus>());
  AppInstanceStatus b = DeepCopy(a);
  // Different addresses prove that the copy made its own entry, which gives the equality check on
  // the next line its meaning.
  EXPECT_NE((*a.StorageStatusList)[0].get(), (*b.StorageStatusList)[0].get());
  EXPECT_TRUE(a == b);
  (*b.StorageStatusList)[0]->State = SwStateVerified;
  EXPECT_FALSE(a == b);
  EXPECT_EQ((*a.StorageStatusList)[0]->State, SwStateInitial);  // the deep copy shares nothing

  AppInstanceStatus shallow = a;  // a plain copy shares the entries
  (*shallow.StorageStatusList)[0]->HasFetcherRef = true;
  // The change made through the plain copy is visible in the original. Code that wants to alter a
  // status without touching the source must therefore use DeepCopy.
  EXPECT_TRUE((*a.StorageStatusList)[0]->HasFetcherRef);
}

}  // namespace
}  // namespace types
