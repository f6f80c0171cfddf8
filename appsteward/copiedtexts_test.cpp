// Texts copied from the siblings' records into an instance's status: within their bounds they
// are copied as they are, over them they are cut and say so, and the status stays readable by
// our own reader whatever the siblings write.
#include <fmt/format.h>

#include <functional>

#include "appsteward/confighandlers.h"
#include "appsteward/derivedrecords.h"
#include "appsteward/fixeddirs.h"
#include "appsteward/refusal.h"
#include "appsteward/testing/agenttest.h"
#include "types/instancebounds.h"
#include "types/recordfile.h"

namespace appsteward::testing {
namespace {

using CopiedTextsTest = AgentTest;

// The status file as our watcher reads it: within the read bound, and decoded.
types::AppInstanceStatus ReadBack(const std::string& uuid) {
  types::Result<std::string> text = types::ReadRecordFile(StatusFilename(uuid));
  EXPECT_TRUE(text.ok()) << (text ? "" : text.error().text);
  types::AppInstanceStatus status;
  if (text) {
    EXPECT_TRUE(status.DecodeJson(*text).ok());
  }
  return status;
}

std::string Uuid(size_t n) { return fmt::format("6ba7b8{:02x}-9dad-11d1-80b4-00c04fd430c8", n); }
Image ImageNo(size_t n) { return {fmt::format("https://images/{}.qcow2", n), fmt::format("{:04x}", n), ""}; }

size_t EncodedLength(const std::string& text) { return encodedSize(text) - 2; }

// `copied` is `sent` when it fits `bound`; otherwise a start of it with the suffix that says
// how much was cut, the whole within `bound`.
void ExpectCopiedWithin(const std::string& sent, const std::string& copied, size_t bound) {
  if (EncodedLength(sent) <= bound) {
    EXPECT_EQ(copied, sent);
    return;
  }
  EXPECT_LE(EncodedLength(copied), bound);
  const size_t cut = copied.rfind(" ... (");
  ASSERT_NE(cut, std::string::npos) << copied.substr(0, 80);
  EXPECT_EQ(copied.substr(cut), fmt::format(" ... ({} bytes more)", sent.size() - cut));
  EXPECT_EQ(sent.compare(0, cut, copied, 0, cut), 0);
  EXPECT_NE(static_cast<unsigned char>(sent[cut]) & 0xC0, 0x80) << "cut inside a character at " << cut;
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(CopiedTextsTest, SiblingErrorsAreCopiedWithinTheirBoundsAndCutOverThem) {
  struct Row {
    const char* sibling;
    size_t bound;
    // Plays the sibling failing instance `n` with `error`; gives the text the status copied.
    std::function<std::string(size_t n, const std::string& error)> fail;
  };
  const Row rows[] = {
      {"fetcher", types::kMaxCopiedEntryError,
       [this](size_t n, const std::string& error) {
         Create(MakeConfig({.uuid = Uuid(n), .images = {ImageNo(n)}}));
         FetcherSays(Safename(ImageNo(n)), types::SwStateFailed, error);
         const types::AppInstanceStatus s = ReadBack(Uuid(n));
         const std::string& copied = (*s.StorageStatusList)[0]->Error;
         EXPECT_EQ(s.Error, "fetcher: " + copied + "\n\n");
         return copied;
       }},
      {"imgcheck", types::kMaxCopiedEntryError,
       [this](size_t n, const std::string& error) {
         Create(MakeConfig({.uuid = Uuid(n), .images = {ImageNo(n)}}));
         FetcherSays(Safename(ImageNo(n)), types::SwStateDownloaded);
         ImgcheckSays(Safename(ImageNo(n)), ImageNo(n).sha, types::SwStateFailed, error);
         const types::AppInstanceStatus s = ReadBack(Uuid(n));
         const std::string& copied = (*s.StorageStatusList)[0]->Error;
         EXPECT_EQ(s.Error, "imgcheck: " + copied + "\n\n");
         return copied;
       }},
      {"vmrunner", types::kMaxInstanceError,
       [this](size_t n, const std::string& error) {
         Install({.uuid = Uuid(n), .images = {ImageNo(n)}, .activate = true});
         VmrunnerSays(Uuid(n), false, {}, error);
         return ReadBack(Uuid(n)).Error;
       }},
  };
  size_t n = 0;
  for (const Row& row : rows) {
    // At the bound, one over, one over in two-byte characters (cut between them, never inside
    // one), escapes that take six bytes each, and a text near the read bound itself.
    const std::string texts[] = {std::string(row.bound, 'e'), std::string(row.bound + 1, 'e'),
                                 "e" + Repeat("\xc3\xa9", row.bound / 2), std::string(row.bound / 6 + 1, '\x01'),
                                 std::string(types::kMaxRecordFileSize - 64 * 1024, 'e')};
    for (const std::string& text : texts) {
      SCOPED_TRACE(fmt::format("{} error of {} bytes", row.sibling, text.size()));
      ExpectCopiedWithin(text, row.fail(++n, text), row.bound);
    }
  }
}

// The worst a config at the edge of what is accepted can meet: every image of the most a config
// may hold fails with an error far over its bound, all in six-byte escapes. The status still
// fits, with every entry's error.
TEST_F(CopiedTextsTest, AFullConfigWhoseImagesAllFailWithLongErrorsKeepsAReadableStatus) {
  const std::string uuid = Uuid(1);
  std::vector<Image> images;
  for (size_t i = 0; i < kMaxInstanceListEntries; ++i) images.push_back(ImageNo(i));
  types::AppInstanceConfig config = MakeConfig({.uuid = uuid, .images = images});
  config.DisplayName.clear();
  const size_t room = kStatusRoom + kStatusRoomPerImage * images.size();
  config.DisplayName.assign(types::kMaxRecordFileSize - room - newStatusFrom(config).EncodeJson().size(), 'n');
  const std::string error(8 * 1024, '\x01');
  for (const Image& image : images) FetcherSays(Safename(image), types::SwStateFailed, error);
  handleCreate(*agent, StatusFilename(uuid), config);
  ASSERT_FALSE(Logged("Refusing config")) << "the config is meant to be just within its bound";
  const types::AppInstanceStatus s = ReadBack(uuid);
  ASSERT_EQ(s.StorageStatusList->size(), images.size());
  for (const auto& entry : *s.StorageStatusList) ExpectCopiedWithin(error, entry->Error, types::kMaxCopiedEntryError);
  EXPECT_LE(EncodedLength(s.Error), types::kMaxInstanceError);
  EXPECT_EQ(s.Error.rfind("fetcher: ", 0), 0u);
  EXPECT_FALSE(Logged("Refusing to write"));
}

TEST_F(CopiedTextsTest, AFileLocationOverItsBoundIsNotTaken) {
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra ? "over" : "at");
    const std::string uuid = Uuid(extra);
    const Image image = ImageNo(extra);
    Install({.uuid = uuid, .images = {image}, .activate = true});
    const std::string location = "/" + std::string(types::kMaxCopiedFileLocation - 1 + extra, 'l');
    types::DiskStatus disk;
    disk.ImageSha256 = image.sha;
    disk.ActiveFileLocation = location;
    ClearLog();
    VmrunnerSays(uuid, true, {disk});
    const std::string taken = (*ReadBack(uuid).StorageStatusList)[0]->ActiveFileLocation;
    EXPECT_EQ(taken == location, extra == 0);
    EXPECT_EQ(Logged(fmt::format("Refusing ActiveFileLocation of {} bytes for {}: more than {} by 1\n", location.size(),
                                 uuid, types::kMaxCopiedFileLocation)),
              extra == 1);
  }
}

// keymint copies what an overlay gives and adds what it made; an identity larger than that
// room is not taken and the instance waits for a fitting one.
TEST_F(CopiedTextsTest, AnIdentityOverItsRoomIsNotTaken) {
  const std::string uuid = Uuid(1);
  const types::AppInstanceConfig config = MakeConfig({.uuid = uuid, .iids = {1}});
  const size_t room = encodedSize(givenIdentityOf((*config.OverlayNetworkList)[0])) + kStatusRoomPerOverlay;
  types::EIDStatus st;
  st.UUIDandVersion.UUID = U(uuid);
  st.IID = 1;
  st.Allocate = true;
  st.EID = *types::ParseIp("fd00::1");
  // The largest certificate that fits the room, then one byte more.
  std::string pem;
  while (true) {
    st.PemCert = types::BytesOf(pem + "c");
    if (encodedSize(static_cast<const types::EIDStatusDetails&>(st)) > room) break;
    pem += "c";
  }
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra ? "over" : "at");
    const std::string id = Uuid(2 + extra);
    const Image image = ImageNo(2 + extra);
    types::AppInstanceConfig c = MakeConfig({.uuid = id, .images = {image}, .iids = {1}});
    st.UUIDandVersion.UUID = U(id);
    st.PemCert = types::BytesOf(pem + std::string(extra, 'c'));
    Create(c);
    PlaceVerified(image.sha);
    FetcherSays(Safename(image), types::SwStateDownloaded);
    ImgcheckSays(Safename(image), image.sha, types::SwStateVerified);
    ClearLog();
    agent->Evaluate(agent->identity.OnStatusModified(st));
    const types::AppInstanceStatus s = ReadBack(id);
    EXPECT_EQ(s.State == types::SwStateInstalled, extra == 0);
    EXPECT_EQ(Logged("Refusing EIDStatus " + st.Key() + ": its identity of "), extra == 1);
  }
}

TEST_F(CopiedTextsTest, AStatusOverTheReadBoundIsNeverWritten) {
  types::AppInstanceStatus status = newStatusFrom(MakeConfig({.uuid = kA}));
  const std::string path = StatusFilename(kA);
  writeAppInstanceStatus(status, path);
  const std::string written = ReadFile(path);
  status.DisplayName.assign(types::kMaxRecordFileSize, 'n');
  const size_t size = status.EncodeJson().size();
  writeAppInstanceStatus(status, path);
  EXPECT_EQ(ReadFile(path), written);  // the file keeps what it had, and reads back
  ReadBack(kA);
  EXPECT_TRUE(Logged(fmt::format("Refusing to write {}: status of {} bytes exceeds the limit of {} bytes by {}\n", path,
                                 size, types::kMaxRecordFileSize, size - types::kMaxRecordFileSize)));
}

}  // namespace
}  // namespace appsteward::testing
