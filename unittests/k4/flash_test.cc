// Flash: the memory's rules, the flash port's registers and keys, the busy fault, and the state
// folder (persistence, commits a kill cannot tear, the older layout, a disk that refuses).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/k4/device.h"
#include "bench/k4/flash_layout.h"
#include "bench/k4/flash_memory.h"
#include "unittests/k4/flash_image_file.h"
#include "unittests/support/virtual_k4.h"

namespace provar::k4::testing {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kIdentityKey = 0x6C1D93F2;
constexpr uint32_t kCalibrationKey = 0x3D9F6A21;
constexpr uint32_t kRecoveryKey = 0x7C2E94B1;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "k4flash-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads 32 bytes through the flash port as the station does: key, pointer, data.
Answer PortRead(VirtualK4& k4, uint32_t key, uint32_t address) {
  return k4.Send(FeedbackFrame().WriteU32(61800, key).WriteU32(61810, address).Read(61812, 16));
}

Answer PortProgram(VirtualK4& k4, uint32_t key, uint32_t address, const Bytes& data) {
  // Built by appending into reserved room: GCC 12 sees a false out-of-bounds copy (-Warray-bounds)
  // in an initializer list followed by insert.
  Bytes payload;
  payload.reserve(4 + data.size());
  for (int shift : {24, 16, 8, 0}) payload.push_back(static_cast<uint8_t>(address >> shift));
  payload.insert(payload.end(), data.begin(), data.end());
  return k4.Send(FeedbackFrame().WriteU32(61800, key).WriteBytes(61830, payload));
}

Answer PortErase(VirtualK4& k4, uint32_t key, uint32_t page) {
  return k4.Send(FeedbackFrame().WriteU32(61800, key).WriteU32(61820, page));
}

TEST(FlashMemory, ErasedReadsFfProgrammingOnlyClearsBitsEraseIsPerPage) {
  FlashMemory flash;
  EXPECT_TRUE(flash.IsBlank(0, kFlashSize));
  const uint8_t first[4] = {0x0F, 0xF0, 0x00, 0xAA};
  const uint8_t second[4] = {0xFF, 0x3C, 0xFF, 0x0F};
  ASSERT_TRUE(flash.Program(0x1FFE, first, 4));  // straddles two pages
  ASSERT_TRUE(flash.Program(0x1FFE, second, 4));
  uint8_t got[4];
  ASSERT_TRUE(flash.Read(0x1FFE, got, 4));
  EXPECT_EQ(got[0], 0x0F);
  EXPECT_EQ(got[1], 0x30);
  EXPECT_EQ(got[2], 0x00);
  EXPECT_EQ(got[3], 0x0A);
  ASSERT_TRUE(flash.ErasePage(0x1234));  // the page 0x1000..0x1FFF, whatever the low bits
  ASSERT_TRUE(flash.Read(0x1FFE, got, 4));
  EXPECT_EQ(got[0], 0xFF);
  EXPECT_EQ(got[1], 0xFF);
  EXPECT_EQ(got[2], 0x00);  // next page untouched
  EXPECT_EQ(got[3], 0x0A);
  // Nothing outside the 4 MiB.
  EXPECT_FALSE(flash.Program(kFlashSize - 2, first, 4));
  EXPECT_FALSE(flash.Read(kFlashSize, got, 1));
  EXPECT_FALSE(flash.ErasePage(kFlashSize));
  EXPECT_TRUE(flash.Read(kFlashSize - 4, got, 4));
}

TEST(FlashPort, ReadProgramEraseThroughTheRegisters) {
  VirtualK4 k4;
  Bytes record{0x08, 0xBE, 0xE1, 0x7D, 0, 0, 0, 0, 0x39, 0x5A, 0xFE, 0x1E};
  ASSERT_TRUE(PortProgram(k4, kIdentityKey, kSerialRecord, record).ok());
  Answer a = PortRead(k4, kIdentityKey, kSerialRecord);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.data.size(), 32u);
  EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 12), record);
  EXPECT_EQ(a.data[12], 0xFF);
  // Programming a 1 over a 0 changes nothing; erasing brings the page back.
  ASSERT_TRUE(PortProgram(k4, kIdentityKey, kSerialRecord, {0xFF, 0xFF}).ok());
  EXPECT_EQ(PortRead(k4, kIdentityKey, kSerialRecord).data[0], 0x08);
  ASSERT_TRUE(PortErase(k4, kIdentityKey, 0x3C3000).ok());
  EXPECT_EQ(PortRead(k4, kIdentityKey, kSerialRecord).data[0], 0xFF);
  // Key and pointer read back as written (the station's read does that).
  Answer back = k4.Send(FeedbackFrame().Read(61800, 2).Read(61810, 2));
  EXPECT_EQ(back.U32(0), kIdentityKey);
  EXPECT_EQ(back.U32(2), kSerialRecord);
  // A partial data read starts at its own offset.
  ASSERT_TRUE(PortProgram(k4, kIdentityKey, kMacRecord, {0, 0, 0x0A, 0x5D, 0xC3, 0, 0x20, 1}).ok());
  Answer tail = k4.Send(FeedbackFrame().WriteU32(61810, 0x3C3010).Read(61814, 3));
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(tail.Word(0), 0x0000);  // bytes 4,5 of the chunk: the MAC record's zero bytes
  EXPECT_EQ(tail.Word(1), 0x0A5D);
  EXPECT_EQ(tail.Word(2), 0xC300);
}

struct KeyCase {
  const char* name;
  uint32_t key;
  uint32_t address;
  uint16_t code;  // 0: allowed
};

TEST(FlashPort, EveryAccessIsCheckedAgainstTheRegionsKey) {
  VirtualK4 k4;
  const KeyCase cases[] = {
      {"identity key on identity page", kIdentityKey, 0x3C3000, 0},
      {"calibration key on identity page", kCalibrationKey, 0x3C3000, kCodeFlashKey},
      {"no key at all", 0, 0x3C4000, kCodeFlashKey},
      {"calibration key on calibration page", kCalibrationKey, 0x3C4000, 0},
      {"web key at the end of the web pages", 0x2F8D4C61, 0x1FFFE0, 0},
      {"web key past the web pages", 0x2F8D4C61, 0x200000, kCodeFlashKey},
      {"recovery key on recovery info page", kRecoveryKey, 0x382000, 0},
      {"gap between the info pages", kRecoveryKey, 0x381000, kCodeFlashAddress},
      {"settings page no key opens", kIdentityKey, kIdentitySettingsPage, kCodeFlashAddress},
      {"chunk crossing out of a region", kIdentityKey, 0x3C3FF0, kCodeFlashAddress},
      {"past the flash", 0x5D2C8B93, 0x400000, kCodeFlashAddress},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Answer read = PortRead(k4, c.key, c.address);
    Answer program = PortProgram(k4, c.key, c.address, Bytes(32, 0xFE));
    Answer erase = PortErase(k4, c.key, c.address);
    if (c.code == 0) {
      EXPECT_TRUE(read.ok());
      EXPECT_TRUE(program.ok());
      EXPECT_TRUE(erase.ok());
    } else {
      for (const Answer* a : {&read, &program}) {
        EXPECT_EQ(a->exception, 4);
        EXPECT_EQ(a->device_code, c.code);
      }
      // Erase looks at the whole page: a crossing chunk's page may be in the region.
      if (c.address != 0x3C3FF0) {
        EXPECT_EQ(erase.exception, 4);
        EXPECT_EQ(erase.device_code, c.code);
      }
    }
  }
  // A refused program changed nothing.
  EXPECT_TRUE(k4.device().flash().IsBlank(0x3C4000 + 0x1000, 32));
}

TEST(FlashPort, MalformedProgramAndEraseWritesAreRefused) {
  VirtualK4 k4;
  k4.WriteU32(61800, kIdentityKey);
  // Only the address, no data; a write starting inside the program block; half an erase.
  EXPECT_EQ(k4.Send(FeedbackFrame().Write(61830, {0x003C, 0x3000})).exception, 3);
  EXPECT_EQ(k4.Send(FeedbackFrame().Write(61831, {0x3000, 0x1234})).exception, 2);
  EXPECT_EQ(k4.Send(FeedbackFrame().Write(61820, {0x003C})).exception, 2);
  // 17 registers of data is more than the block holds: refused before any is programmed.
  std::vector<uint16_t> too_long(2 + 17, 0);
  too_long[0] = 0x003C;
  too_long[1] = 0x3000;
  EXPECT_EQ(k4.Send(FeedbackFrame().Write(61830, too_long)).exception, 2);
  EXPECT_TRUE(k4.device().flash().IsBlank(0x3C3000, 4096));
}

TEST(FlashPort, BusyFaultAnswers2358OnTheNextDataReadsOnly) {
  VirtualK4 k4({.faults = {"flash-busy=2"}});
  for (int i = 0; i < 2; ++i) {
    Answer a = PortRead(k4, kRecoveryKey, kRecoveryInfoPage);
    EXPECT_EQ(a.exception, 4);
    EXPECT_EQ(a.device_code, kCodeFlashBusy);
  }
  // Other flash registers were never busy; the third data read works.
  EXPECT_TRUE(k4.Send(FeedbackFrame().Read(61800, 2)).ok());
  Answer a = PortRead(k4, kRecoveryKey, kRecoveryInfoPage);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(Bytes(a.data.begin(), a.data.begin() + 4), (Bytes{'T', 'Z', 'N', 'B'}));
}

Bytes FileBytes(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return out;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}

TEST(FlashState, FreshFolderGetsFactoryContentsAndChangesSurviveARestart) {
  TempFolder folder;
  const std::string state = folder.path() + "/unit";
  {
    VirtualK4 k4({.state_folder = state});
    Answer info = PortRead(k4, kRecoveryKey, kRecoveryInfoPage);
    ASSERT_TRUE(info.ok());
    float version;
    uint32_t bits = (uint32_t{info.data[8]} << 24) | (info.data[9] << 16) | (info.data[10] << 8) |
                    info.data[11];
    std::memcpy(&version, &bits, 4);
    EXPECT_GE(version, 0.6606f);
    ASSERT_TRUE(PortProgram(k4, kCalibrationKey, kCalibrationConstants, {0x3F, 0x80, 0, 0}).ok());
    ASSERT_TRUE(k4.Send(FeedbackFrame().WriteBytes(60500, {'M', 'y', '_', 'K', '4', '_'})).ok());
    // In the image as soon as it is acknowledged, with the device still running.
    EXPECT_EQ(FlashImageBytes(state, kCalibrationConstants, 5), (Bytes{0x3F, 0x80, 0, 0, 0xFF}));
  }
  EXPECT_TRUE(std::filesystem::exists(state + "/k4-device"));
  EXPECT_EQ(std::filesystem::file_size(state + "/flash/image.bin"), kFlashSize);
  {
    VirtualK4 k4({.state_folder = state});
    Answer cal = PortRead(k4, kCalibrationKey, kCalibrationConstants);
    ASSERT_TRUE(cal.ok());
    EXPECT_EQ(Bytes(cal.data.begin(), cal.data.begin() + 5), (Bytes{0x3F, 0x80, 0, 0, 0xFF}));
    EXPECT_EQ(k4.Send(FeedbackFrame().Read(60500, 3)).Word(2), ('4' << 8 | '_'));
    ASSERT_TRUE(PortErase(k4, kCalibrationKey, kCalibrationConstants).ok());
    EXPECT_EQ(FlashImageBytes(state, kCalibrationConstants, 4096), Bytes(4096, 0xFF));
  }
}

// A kill between the journal record and the image write, or in the middle of either, is made
// here by putting the files back as they were at that moment.
TEST(FlashState, AKilledCommitIsCompletedOrDroppedWhole) {
  TempFolder folder;
  const std::string state = folder.path() + "/unit";
  const std::string image = state + "/flash/image.bin";
  const std::string journal = state + "/flash/journal.bin";
  { VirtualK4 k4({.state_folder = state}); }
  const Bytes image_before = FileBytes(image);
  ASSERT_EQ(image_before.size(), kFlashSize);
  Bytes record;
  {
    VirtualK4 k4({.state_folder = state});
    // One request that changes two pages: the record holds both.
    ASSERT_TRUE(k4.Send(FeedbackFrame()
                            .WriteU32(61800, kCalibrationKey)
                            .WriteBytes(61830, {0x00, 0x3C, 0x40, 0x00, 0x12, 0x34})
                            .WriteU32(61800, kIdentityKey)
                            .WriteBytes(61830, {0x00, 0x3C, 0x30, 0x00, 0x56, 0x78}))
                    .ok());
    record = FileBytes(journal);
  }
  ASSERT_GT(record.size(), 12u);
  struct Case {
    const char* name;
    size_t record_bytes;  // of the record that reached the journal
    bool changed;         // both pages after the change, or both before
  };
  const Case cases[] = {
      {"killed after the record, before the image", record.size(), true},
      {"killed in the middle of the record", record.size() - 1, false},
      {"killed in the record's header", 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(image, image_before);
    WriteFile(journal, Bytes(record.begin(), record.begin() + c.record_bytes));
    VirtualK4 k4({.state_folder = state});
    const Bytes cal =
        Bytes(k4.device().flash().bytes() + 0x3C4000, k4.device().flash().bytes() + 0x3C4002);
    const Bytes serial =
        Bytes(k4.device().flash().bytes() + 0x3C3000, k4.device().flash().bytes() + 0x3C3002);
    EXPECT_EQ(cal, c.changed
                       ? (Bytes{0x12, 0x34})
                       : Bytes(image_before.begin() + 0x3C4000, image_before.begin() + 0x3C4002));
    EXPECT_EQ(serial,
              c.changed ? (Bytes{0x56, 0x78})
                        : Bytes(image_before.begin() + 0x3C3000, image_before.begin() + 0x3C3002));
    // Every other byte is as it was.
    Bytes now(k4.device().flash().bytes(), k4.device().flash().bytes() + kFlashSize);
    std::copy(image_before.begin() + 0x3C4000, image_before.begin() + 0x3C4002,
              now.begin() + 0x3C4000);
    std::copy(image_before.begin() + 0x3C3000, image_before.begin() + 0x3C3002,
              now.begin() + 0x3C3000);
    EXPECT_TRUE(now == image_before);
    // What the start completed is in the image itself now, and the record is spent.
    EXPECT_EQ(FlashImageBytes(state, 0x3C4000, 2), cal);
    EXPECT_EQ(FileBytes(journal).size(), c.changed ? 0u : c.record_bytes);
  }
}

// A short program goes straight to the image; the journal's record of an earlier erase of the
// same page must not come back over it when the bench is killed and started again.
TEST(FlashState, AProgramAfterAnEraseOfItsPageSurvivesAKill) {
  TempFolder folder;
  const std::string state = folder.path() + "/unit";
  const std::string image = state + "/flash/image.bin";
  const std::string journal = state + "/flash/journal.bin";
  Bytes image_at_kill, journal_at_kill;
  {
    VirtualK4 k4({.state_folder = state});
    ASSERT_TRUE(PortProgram(k4, kCalibrationKey, kCalibrationConstants, {0x12, 0x34}).ok());
    ASSERT_TRUE(PortErase(k4, kCalibrationKey, kCalibrationConstants).ok());
    ASSERT_GT(FileBytes(journal).size(), 12u);  // the erase went through the journal
    ASSERT_TRUE(PortProgram(k4, kCalibrationKey, kCalibrationConstants + 32, {0x56, 0x78}).ok());
    // Killed here: the files stay as they are now (an orderly stop would tidy the journal).
    image_at_kill = FileBytes(image);
    journal_at_kill = FileBytes(journal);
  }
  WriteFile(image, image_at_kill);
  WriteFile(journal, journal_at_kill);
  VirtualK4 k4({.state_folder = state});
  const uint8_t* flash = k4.device().flash().bytes();
  EXPECT_EQ(Bytes(flash + kCalibrationConstants, flash + kCalibrationConstants + 2),
            (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(Bytes(flash + kCalibrationConstants + 32, flash + kCalibrationConstants + 34),
            (Bytes{0x56, 0x78}));
}

TEST(FlashState, OldPageFilesAreConvertedOnceAndTornFilesRefused) {
  TempFolder folder;
  const std::string state = folder.path() + "/unit";
  { VirtualK4 k4({.state_folder = state}); }
  // The older layout: the same folder with one file per non-blank page and no image.
  Bytes page(4096, 0xFF);
  page[0] = 0x08;
  page[1] = 0xBE;
  const Bytes factory_info = FlashImageBytes(state, kRecoveryInfoPage, 4096);
  std::filesystem::remove(state + "/flash/image.bin");
  std::filesystem::remove(state + "/flash/journal.bin");
  WriteFile(state + "/flash/page-3c3.bin", page);
  char name[32];
  std::snprintf(name, sizeof name, "/flash/page-%03x.bin", kRecoveryInfoPage / 4096);
  WriteFile(state + name, factory_info);
  WriteFile(state + "/flash/image.bin.tmp", {'h', 'a', 'l', 'f'});
  {
    VirtualK4 k4({.state_folder = state});
    EXPECT_EQ(k4.device().flash().bytes()[0x3C3000], 0x08);
    EXPECT_EQ(k4.device().flash().bytes()[0x3C3001], 0xBE);
    EXPECT_TRUE(k4.device().flash().IsBlank(0x3C4000, 4096));
    Answer info = PortRead(k4, kRecoveryKey, kRecoveryInfoPage);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(Bytes(info.data.begin(), info.data.begin() + 4), (Bytes{'T', 'Z', 'N', 'B'}));
  }
  EXPECT_FALSE(std::filesystem::exists(state + "/flash/page-3c3.bin"));
  EXPECT_FALSE(std::filesystem::exists(state + "/flash/image.bin.tmp"));
  EXPECT_EQ(FlashImageBytes(state, 0x3C3000, 2), (Bytes{0x08, 0xBE}));

  // A page file of the wrong size is not silently taken, nor is an image of the wrong size.
  DeviceOptions options;
  options.state_folder = state;
  char error[300] = {};
  std::filesystem::remove(state + "/flash/image.bin");
  WriteFile(state + "/flash/page-3c3.bin", {'s', 'h', 'o', 'r', 't'});
  EXPECT_EQ(K4Device::Create(options, error, sizeof error), nullptr);
  EXPECT_NE(std::strstr(error, "page-3c3.bin"), nullptr) << error;
  std::filesystem::remove(state + "/flash/page-3c3.bin");
  WriteFile(state + "/flash/image.bin", {'s', 'h', 'o', 'r', 't'});
  EXPECT_EQ(K4Device::Create(options, error, sizeof error), nullptr);
  EXPECT_NE(std::strstr(error, "image.bin"), nullptr) << error;
}

TEST(FlashState, ForeignFolderAndModelMismatchAreRefused) {
  TempFolder folder;
  {
    FILE* f = std::fopen((folder.path() + "/notes.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  DeviceOptions options;
  options.state_folder = folder.path();
  char error[300] = {};
  EXPECT_EQ(K4Device::Create(options, error, sizeof error), nullptr);

  const std::string state = folder.path() + "/pro";
  options.state_folder = state;
  ASSERT_NE(K4Device::Create(options, error, sizeof error), nullptr) << error;
  options.profile = Profile::K4();
  EXPECT_EQ(K4Device::Create(options, error, sizeof error), nullptr);
  EXPECT_NE(std::strstr(error, "k4pro"), nullptr) << error;
}

TEST(FlashState, AChangeThatCannotBeKeptIsNotAcknowledged) {
  TempFolder folder;
  const std::string state = folder.path() + "/unit";
  VirtualK4 k4({.state_folder = state});
  // The disk refuses writes beyond its first page (as a full disk would): the journal record
  // fits, the image's bytes far into the file do not.
  signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limited = before;
  limited.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  Answer a = PortProgram(k4, kIdentityKey, kSerialRecord, {0x08, 0xBE});
  // While the change is still pending every answer says so.
  const int32_t pending_code = k4.Send(FeedbackFrame().Read(60000, 2)).device_code;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(a.exception, 4);
  EXPECT_EQ(a.device_code, kCodeFlashStorage);
  EXPECT_EQ(pending_code, kCodeFlashStorage);
  // Once the disk takes writes again the change is written and the unit answers normally.
  EXPECT_TRUE(k4.Send(FeedbackFrame().Read(60000, 2)).ok());
  EXPECT_EQ(FlashImageBytes(state, kSerialRecord, 2), (Bytes{0x08, 0xBE}));
}

}  // namespace
}  // namespace provar::k4::testing
