// The register map: claims, splitting of runs across handlers, typed pairs, placeholders.
#include "bench/k4/register_map.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace provar::k4 {
namespace {

// One handler call as the recorder saw it: the first register of the piece it was handed and how
// many registers the piece covered.
struct Call {
  uint16_t address;
  size_t count;
};

// A handler that records the pieces it was given and returns address-derived words.
ReadFn Recorder(std::vector<Call>* calls, uint16_t tag) {
  // The lambda captures the vector pointer, so every call appends to the caller's vector, and that
  // vector must outlive any use of the handler.
  return [calls, tag](const Access&, uint16_t address, uint16_t* words, size_t count) {
    calls->push_back({address, count});
    // Each word is the tag plus its own register address, so a test can tell which handler filled
    // a word and for which register. For example, with tag 1000, register 105 reads 1105.
    for (size_t i = 0; i < count; ++i) words[i] = static_cast<uint16_t>(tag + address + i);
    return Status::Ok();
  };
}

TEST(RegisterMap, RunsAreSplitAtHandlerBoundariesAndGapsAreIllegal) {
  RegisterMap map;
  std::vector<Call> a_calls, b_calls;
  ASSERT_TRUE(map.AddRead(100, 4, Recorder(&a_calls, 0), "a"));
  ASSERT_TRUE(map.AddRead(104, 2, Recorder(&b_calls, 1000), "b"));
  uint16_t words[6] = {};
  // The run 102..105 straddles the boundary at 104. Handler a is called once for 102..103 and
  // handler b once for 104..105.
  ASSERT_TRUE(map.Read(Access{}, 102, 4, words).ok());
  ASSERT_EQ(a_calls.size(), 1u);
  EXPECT_EQ(a_calls[0].address, 102);
  EXPECT_EQ(a_calls[0].count, 2u);
  ASSERT_EQ(b_calls.size(), 1u);
  EXPECT_EQ(b_calls[0].address, 104);
  EXPECT_EQ(b_calls[0].count, 2u);
  EXPECT_EQ(words[0], 102);
  // words[3] is register 105, filled by b: 1000 + 105.
  EXPECT_EQ(words[3], 1105);
  // 106 is nobody's: the run fails with exception 2; 99 too.
  EXPECT_EQ(map.Read(Access{}, 104, 3, words).exception, kExceptionIllegalAddress);
  // Register 99 sits just below the claim at 100, so the run's very first register is unclaimed.
  EXPECT_EQ(map.Read(Access{}, 99, 2, words).exception, kExceptionIllegalAddress);
  // Writes are a separate space: nothing claimed for writing.
  EXPECT_EQ(map.Write(Access{}, 100, 1, words).exception, kExceptionIllegalAddress);
}

TEST(RegisterMap, ARunOverManyRangesIsServedInOrderOrNotAtAll) {
  // Twelve one-register ranges, 500 to 511, except those a case leaves out: more ranges than a
  // run keeps at hand, so its end is found range by range.
  struct Case {
    const char* what;
    int missing;  // register left unclaimed, or -1
    uint16_t first;
    size_t count;
    bool ok;
  };
  // The two gap cases put the hole on either side of the eighth range, so a missing register is
  // caught wherever it falls in the run.
  const Case cases[] = {
      {"all twelve", -1, 500, 12, true},
      {"from the middle of the list to its end", -1, 503, 9, true},
      {"one past the last", -1, 500, 13, false},
      {"a gap after the eighth", 509, 500, 12, false},
      {"a gap among the first eight", 502, 500, 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegisterMap map;
    std::vector<Call> calls;
    for (int r = 500; r < 512; ++r) {
      // Skipping the missing register leaves a one-register hole. Since -1 never matches, cases
      // without a gap claim all twelve.
      if (r == c.missing) continue;
      ASSERT_TRUE(map.AddRead(static_cast<uint16_t>(r), 1, Recorder(&calls, 0), "r"));
    }
    uint16_t words[16] = {};
    const Status status = map.Read(Access{}, c.first, c.count, words);
    EXPECT_EQ(status.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(status.exception, kExceptionIllegalAddress);
      EXPECT_TRUE(calls.empty());  // checked whole before any handler ran
      continue;
    }
    // Each range holds one register, so a run of n registers takes exactly n handler calls, in
    // ascending address order.
    ASSERT_EQ(calls.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(calls[i].address, c.first + i);
      // Tag 0 makes each word equal its own address.
      EXPECT_EQ(words[i], c.first + i);
    }
  }
}

TEST(RegisterMap, OverlappingClaimsAreRefusedPerDirection) {
  RegisterMap map;
  std::vector<Call> calls;
  ASSERT_TRUE(map.AddRead(200, 10, Recorder(&calls, 0), "first"));
  // 209 is the last register of 200..209, so a one-register claim there overlaps.
  EXPECT_FALSE(map.AddRead(209, 1, Recorder(&calls, 0), "second"));
  // 195..200 overlaps the first claim only at 200, and that is enough to refuse it.
  EXPECT_FALSE(map.AddRead(195, 6, Recorder(&calls, 0), "second"));
  // A claim of zero registers is refused.
  EXPECT_FALSE(map.AddRead(300, 0, Recorder(&calls, 0), "empty"));
  // 65535 plus two registers runs past the 16-bit address space, while a single register at 65535
  // fits.
  EXPECT_FALSE(map.AddRead(65535, 2, Recorder(&calls, 0), "past the end"));
  EXPECT_TRUE(map.AddRead(65535, 1, Recorder(&calls, 0), "last"));
  // The same registers may still be claimed for writing.
  EXPECT_TRUE(map.AddWrite(
      205, 2, [](const Access&, uint16_t, const uint16_t*, size_t) { return Status::Ok(); },
      "writer"));
  // The flag picks the direction: false for reading, true for writing. Owner gives the claim's
  // name, or nullptr when nothing holds the register.
  EXPECT_STREQ(map.Owner(205, false), "first");
  EXPECT_STREQ(map.Owner(205, true), "writer");
  EXPECT_EQ(map.Owner(210, false), nullptr);
  // Add() refuses as a whole when either direction is taken.
  EXPECT_FALSE(map.Add(
      206, 1, Recorder(&calls, 0),
      [](const Access&, uint16_t, const uint16_t*, size_t) { return Status::Ok(); }, "both"));
  // The refused Add leaves no partial claim: 206 still belongs to the writer.
  EXPECT_EQ(map.Owner(206, true), std::string("writer"));
}

TEST(RegisterMap, PairsAreMostSignificantWordFirstAndWrittenWhole) {
  RegisterMap map;
  uint32_t value = 0x12345678;
  float level = 0.0f;
  // The u32 pair takes registers 10 and 11, and the float pair takes 12 and 13, so a read of four
  // covers both.
  ASSERT_TRUE(map.AddU32(
      10, [&] { return value; },
      [&](uint32_t v) {
        value = v;
        return Status::Ok();
      },
      "u32"));
  ASSERT_TRUE(map.AddFloat(
      12, [&] { return level; },
      [&](float v) {
        level = v;
        return Status::Ok();
      },
      "float"));
  uint16_t words[4] = {};
  ASSERT_TRUE(map.Read(Access{}, 10, 4, words).ok());
  // 0x12345678 splits into its high word at register 10 and its low word at 11.
  EXPECT_EQ(words[0], 0x1234);
  EXPECT_EQ(words[1], 0x5678);
  ASSERT_TRUE(map.Read(Access{}, 11, 1, words).ok());  // one half reads alone
  EXPECT_EQ(words[0], 0x5678);

  const uint16_t one_point_five[2] = {0x3FC0, 0x0000};
  // Both words arrive together, high word first, and the setter receives the assembled float.
  ASSERT_TRUE(map.Write(Access{}, 12, 2, one_point_five).ok());
  EXPECT_EQ(level, 1.5f);
  // Half a pair is no write.
  EXPECT_EQ(map.Write(Access{}, 10, 1, one_point_five).exception, kExceptionIllegalAddress);
  EXPECT_EQ(map.Write(Access{}, 11, 1, one_point_five).exception, kExceptionIllegalAddress);
  // Neither refused half-write reached the u32 setter.
  EXPECT_EQ(value, 0x12345678u);
  // A run over both pairs writes each whole.
  const uint16_t both[4] = {0xCAFE, 0xF00D, 0x4000, 0x0000};
  // The first two words go whole to the u32 setter and the last two go whole to the float setter.
  ASSERT_TRUE(map.Write(Access{}, 10, 4, both).ok());
  EXPECT_EQ(value, 0xCAFEF00Du);
  EXPECT_EQ(level, 2.0f);
}

TEST(RegisterMap, ReadOnlyAndWriteOnlyRegistersAndRefusingSetters) {
  RegisterMap map;
  // A null setter makes register 1 read-only; the null getter at register 2 makes it write-only.
  ASSERT_TRUE(map.AddU16(
      1, [] { return uint16_t{7}; }, nullptr, "ro"));
  ASSERT_TRUE(map.AddU16(
      2, nullptr, [](uint16_t v) { return v < 10 ? Status::Ok() : Status::IllegalValue(); }, "wo"));
  uint16_t w = 0;
  EXPECT_TRUE(map.Read(Access{}, 1, 1, &w).ok());
  EXPECT_EQ(w, 7);
  w = 3;
  // Writing a read-only register fails the same way as writing an unclaimed one.
  EXPECT_EQ(map.Write(Access{}, 1, 1, &w).exception, kExceptionIllegalAddress);
  EXPECT_EQ(map.Read(Access{}, 2, 1, &w).exception, kExceptionIllegalAddress);
  EXPECT_TRUE(map.Write(Access{}, 2, 1, &w).ok());
  w = 11;
  EXPECT_EQ(map.Write(Access{}, 2, 1, &w).exception, kExceptionIllegalValue);
}

TEST(RegisterMap, PlaceholdersStoreUntilARealClaimTakesOver) {
  RegisterMap map;
  ASSERT_TRUE(map.AddPlaceholder(30014, 2, "placeholder"));
  const uint16_t written[2] = {0x4120, 0x0000};
  ASSERT_TRUE(map.Write(Access{}, 30014, 2, written).ok());
  uint16_t read[2] = {};
  ASSERT_TRUE(map.Read(Access{}, 30014, 2, read).ok());
  // The placeholder hands back each written word as it was stored.
  EXPECT_EQ(read[1], 0);
  EXPECT_EQ(read[0], 0x4120);
  // A second placeholder cannot sit on the first; a real handler can.
  EXPECT_FALSE(map.AddPlaceholder(30015, 1, "again"));
  float level = -1.0f;
  // The real claim lands on top of the placeholder and replaces it in both directions, as the
  // Owner checks below show.
  ASSERT_TRUE(map.AddFloat(
      30014, [&] { return level; },
      [&](float v) {
        level = v;
        return Status::Ok();
      },
      "analog"));
  // The same two words now reach the float setter instead of being stored.
  ASSERT_TRUE(map.Write(Access{}, 30014, 2, written).ok());
  EXPECT_EQ(level, 10.0f);
  EXPECT_STREQ(map.Owner(30014, true), "analog");
  EXPECT_STREQ(map.Owner(30014, false), "analog");
}

TEST(RegisterMap, HandlersSeeTheInterfaceOfTheRequest) {
  RegisterMap map;
  ASSERT_TRUE(map.AddRead(
      49600, 2,
      [](const Access& access, uint16_t, uint16_t* words, size_t count) {
        for (size_t i = 0; i < count; ++i) words[i] = static_cast<uint16_t>(access.interface);
        return Status::Ok();
      },
      "interface"));
  for (Interface interface : {Interface::kUsb, Interface::kEthernet, Interface::kWifi}) {
    uint16_t w[2] = {99, 99};
    // Access{interface} sets the field the handler copies. Checking the second word shows the
    // whole run saw the request's interface.
    ASSERT_TRUE(map.Read(Access{interface}, 49600, 2, w).ok());
    EXPECT_EQ(w[1], static_cast<uint16_t>(interface));
  }
}

}  // namespace
}  // namespace provar::k4
