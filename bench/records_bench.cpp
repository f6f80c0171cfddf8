// Encode and decode of full records, beside the floor measured in the same run: simdjson's parse
// of the same bytes alone (the decode overhead over a raw parse) and a memcpy of the same bytes
// (the encode overhead over producing the bytes at all).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "types/appinstancetypes.h"
#include "types/eidtypes.h"

namespace {

using namespace types;

// PEM-shaped text of `bodyLength` Base64 characters in lines of 64, as keymint writes them.
Bytes pemBlock(const char* type, size_t bodyLength, char seed) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string pem = std::string("-----BEGIN ") + type + "-----\n";
  for (size_t i = 0; i < bodyLength; ++i) {
    // A fixed pattern, so each run encodes the same bytes. The step 13 shares no factor with 64,
    // so 64 characters in a row use the whole alphabet once; seed 1 starts at index 7, 'H', then
    // 20, 'U'.
    pem.push_back(kB64[(static_cast<size_t>(seed) * 7 + i * 13) % 64]);
    // Breaks the line after each 64th character and after the last. When both fall on the same
    // character, the single condition still adds just one newline: 124 characters give lines of 64
    // and 60.
    if (i % 64 == 63 || i + 1 == bodyLength) pem.push_back('\n');
  }
  pem += std::string("-----END ") + type + "-----\n";
  return BytesOf(pem);
}

// Builds a rule with two matches, the given one and protocol tcp, and one action. With `limit` set
// the action carries 100, "s" and 20; without it those places hold zero and the empty string.
ACE aclRule(const char* type, const char* value, bool limit) {
  ACE ace;
  ace.Matches.emplace({ACEMatch{type, value}, ACEMatch{"protocol", "tcp"}});
  ace.Actions.emplace({ACEAction{false, limit, limit ? 100 : 0, limit ? "s" : "", limit ? 20 : 0}});
  return ace;
}

// Fills nested lists at each level, so that the encoder and decoder meet a realistic tree: two
// storage entries, and two overlays with two rules, two named peers and two servers apiece.
AppInstanceConfig fullAppInstanceConfig() {
  AppInstanceConfig c;
  c.UUIDandVersion = {*ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), "1717171717"};
  c.DisplayName = "edge-analytics";
  c.ConfigSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  c.ConfigSignature = "MEUCIQDx0cg2Hh3qkZxw3b1o6bA8U0gSxkQjSmB1d0ZcXQe3VQIgKq";
  c.FixedResources = VmConfig{"",
                              "",
                              1048576,
                              2097152,
                              2,
                              4,
                              "/dev/xvda1",
                              "console=hvc0 root=/dev/xvda1",
                              "/usr/lib/xen/boot/ovmf.bin",
                              "0-3",
                              "",
                              std::vector<std::string>{},
                              std::vector<int64_t>{},
                              std::vector<std::string>{}};
  // The list starts out unset; emplace creates it empty, which the push_back through -> below
  // relies on.
  c.StorageConfigList.emplace();
  for (int i = 0; i < 2; ++i) {
    StorageConfig s;
    s.DownloadURL = "https://images.example.com/releases/edge-analytics/" + std::to_string(i) + "/disk.qcow2";
    // This is 2 to the 32nd, one more than a 32-bit unsigned integer can hold, so the number needs
    // the 64-bit path.
    s.MaxSize = 4294967296;
    s.TransportMethod = "https";
    s.CertificateChain =
        std::vector<std::string>{"LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUJzekNDQVZtZ0F3SUJBZ0lVWUQ0Nkl6"};
    // Raw bytes rather than text: 71 copies of 0x30 for the first entry and of 0x31 for the
    // second.
    s.ImageSignature = BytesOf(std::string(71, static_cast<char>(0x30 + i)));
    s.SignatureKey = "https://keys.example.com/release.pem";
    s.Dpath = "releases/edge-analytics";
    s.ImageSha256 = i == 0 ? "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
                           : "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";
    // The two entries differ on purpose in hash, read-only flag and target, so both boolean values
    // and an empty string occur.
    s.ReadOnly = i == 1;
    s.Format = "qcow2";
    s.Devtype = "hdd";
    s.Target = i == 0 ? "disk" : "";
    c.StorageConfigList->push_back(s);
  }
  c.Activate = true;
  c.OverlayNetworkList.emplace();
  // Yields IIDs 7 and 8; only 8 exports its private key.
  for (uint32_t iid = 7; iid < 9; ++iid) {
    EIDOverlayConfig o;
    o.IID = iid;
    o.Allocate = true;
    o.ExportPrivate = iid == 8;
    o.AllocationPrefix = BytesOf("\xfd");
    // Counted in bits, matching the single prefix byte above.
    o.AllocationPrefixLen = 8;
    o.ACLs.emplace({aclRule("host", "analytics.example.com", false), aclRule("eidset", "", true)});
    o.NameToEidList.emplace();
    for (int n = 0; n < 2; ++n) {
      NameToEid e;
      e.HostName = "peer" + std::to_string(n) + ".example.com";
      // The digit completes the last group, giving cc00 for the first peer and cc01 for the
      // second; the other address is the same for both.
      e.EIDs.emplace({*ParseIp("fd4e:7f11:2233:4455:6677:8899:aabb:cc0" + std::to_string(n)), *ParseIp("fd00::1")});
      o.NameToEidList->push_back(e);
    }
    o.LispServers.emplace(
        {LispServerInfo{"ms1.example.com", "c3VwZXJzZWNyZXQ="}, LispServerInfo{"192.0.2.53", "YW5vdGhlcnNlY3JldA=="}});
    c.OverlayNetworkList->push_back(o);
  }
  // The innermost braces make a list of one rule, which in turn is the only member of the one
  // underlay entry.
  c.UnderlayNetworkList.emplace({UnderlayNetworkConfig{List<ACE>{{aclRule("ip", "0.0.0.0/0", false)}}}});
  return c;
}

// A flat record, in contrast to the nested configuration: most of its size lies in a few long byte
// and text fields.
EIDStatus fullEIDStatus() {
  EIDStatus s;
  s.UUIDandVersion = {*ParseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), "1717171717"};
  s.DisplayName = "edge-analytics";
  s.IID = 7;
  s.Allocate = true;
  s.ExportPrivate = true;
  s.AllocationPrefix = BytesOf("\xfd");
  s.AllocationPrefixLen = 8;
  s.EID = *ParseIp("fd4e:7f11:2233:4455:6677:8899:aabb:ccdd");
  s.LispSignature = "MEUCIQCm2dGq8Yz1kVZb0rJ3o3Wq9VdR5wGZ3T3Zp5bqH8vXjQIgT1p0x2YQ9k8XG3L5Yk3cFZy7sW2lq0lHk1y8yQ==";
  s.PemCert = pemBlock("CERTIFICATE", 600, 1);  // 652 bytes, as a P-256 self-signed certificate
  // The seeds 1, 2 and 3 start the three bodies at 'H', 'O' and 'V', so no two blocks share their
  // content.
  s.PemPublicKey = pemBlock("PUBLIC KEY", 124, 2);
  s.PemPrivateKey = pemBlock("EC PRIVATE KEY", 164, 3);
  // Nine fractional digits and an offset other than UTC make the time take its long form.
  s.CreateTime = *ParseRfc3339("2024-05-06T07:08:09.123456789+02:00");
  return s;
}

template <class R>
void encodeRecord(benchmark::State& state, const R& record) {
  // Holds the size of the latest output. The record does not change between passes, so one size
  // stands for all of them.
  size_t bytes = 0;
  for (auto _ : state) {
    // The string is created and destroyed inside the loop, so its allocation belongs to the encode
    // figure.
    std::string out = record.EncodeJson();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Iterations times size is the total volume, from which the library derives bytes per second;
  // the floor benchmarks report the same way, so the rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

template <class R>
void decodeRecord(benchmark::State& state, const R& record) {
  // The input comes from the encoder, made once before timing, so the decoder is fed exactly what
  // the encoder writes.
  const std::string text = record.EncodeJson();
  for (auto _ : state) {
    // A new record on each pass keeps one decode from starting with the fields or storage of the
    // previous one; its construction and destruction are timed as well.
    R r;
    Status s = r.DecodeJson(text);
    // A failed decode marks the benchmark as an error, so it does not pass for a fast result.
    if (!s) state.SkipWithError(s.error().text.c_str());
    benchmark::DoNotOptimize(&r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// simdjson's parse of the same bytes, with the parser kept warm as the decoder keeps its own.
void parseOnly(benchmark::State& state, const std::string& text) {
  // Kept outside the loop so that its buffers are allocated once and reused.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    // The last argument lets simdjson copy the input into a padded buffer when the string lacks
    // the spare bytes it reads past the end, so that copy can be part of the floor. The root
    // refers to memory inside the parser and is valid until the next parse.
    if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) state.SkipWithError("parse");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void copyOnly(benchmark::State& state, const std::string& text) {
  // Allocated at full size before the loop, so only the copy is timed.
  std::string buffer(text.size(), '\0');
  for (auto _ : state) {
    memcpy(buffer.data(), text.data(), text.size());
    // Tells the compiler that memory may be read here, without which it could drop the repeated
    // memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Order matters: objects at namespace scope in one source file are initialized from top to bottom,
// so both records must stand above the texts encoded from them.
const AppInstanceConfig kConfig = fullAppInstanceConfig();
const EIDStatus kStatus = fullEIDStatus();
const std::string kConfigText = kConfig.EncodeJson();
const std::string kStatusText = kStatus.EncodeJson();

// Each record gets two pairs over the same bytes: encode against memcpy, and decode against the
// bare parse.
void BM_AppInstanceConfig_Encode(benchmark::State& s) { encodeRecord(s, kConfig); }
void BM_AppInstanceConfig_Memcpy(benchmark::State& s) { copyOnly(s, kConfigText); }
void BM_AppInstanceConfig_Decode(benchmark::State& s) { decodeRecord(s, kConfig); }
void BM_AppInstanceConfig_SimdjsonParse(benchmark::State& s) { parseOnly(s, kConfigText); }
void BM_EIDStatus_Encode(benchmark::State& s) { encodeRecord(s, kStatus); }
void BM_EIDStatus_Memcpy(benchmark::State& s) { copyOnly(s, kStatusText); }
void BM_EIDStatus_Decode(benchmark::State& s) { decodeRecord(s, kStatus); }
void BM_EIDStatus_SimdjsonParse(benchmark::State& s) { parseOnly(s, kStatusText); }

// Registration order is run order, so each floor is reported directly below the figure it belongs
// to.
BENCHMARK(BM_AppInstanceConfig_Encode);
BENCHMARK(BM_AppInstanceConfig_Memcpy);
BENCHMARK(BM_AppInstanceConfig_Decode);
BENCHMARK(BM_AppInstanceConfig_SimdjsonParse);
BENCHMARK(BM_EIDStatus_Encode);
BENCHMARK(BM_EIDStatus_Memcpy);
BENCHMARK(BM_EIDStatus_Decode);
BENCHMARK(BM_EIDStatus_SimdjsonParse);

}  // namespace

BENCHMARK_MAIN();
