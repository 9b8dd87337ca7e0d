// The frame handler against hand-built request frames, well-formed and malformed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/k4/device.h"
#include "platform/os/clock.h"
#include "unittests/support/virtual_k4.h"

namespace provar::k4::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Tests here use the k4_ unit that VirtualK4Test provides, and exchange raw frames with it.
class FramesTest : public VirtualK4Test {};

TEST_F(FramesTest, FeedbackReadsComeBackInOrderWithTheTransactionEchoed) {
  // Product id, then options, then the serial: three reads in one frame.
  Bytes request = FeedbackFrame().Read(60000, 2).Read(60010, 2).Read(60028, 2).Build(0x1234, 7);
  // Exchange returns the raw answer bytes; ParseAnswer splits them into header fields, function
  // and data, so the checks below see the transaction and unit the handler echoed back.
  Answer a = ParseAnswer(k4_.Exchange(request));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.transaction, 0x1234);
  EXPECT_EQ(a.unit, 7);
  EXPECT_EQ(a.function, 0x4C);
  // Three reads of two registers each give 3 × 2 × 2 = 12 data bytes, packed back to back in
  // request order with no per-block framing.
  ASSERT_EQ(a.data.size(), 12u);
  EXPECT_EQ(a.U32(0), 0x40800000u);  // 4.0f
  EXPECT_EQ(a.U32(2), 9u);           // Pro with SD card
  EXPECT_EQ(a.U32(4), 520010000u);
}

TEST_F(FramesTest, WritesAndReadsInterleaveInFrameOrder) {
  // Write a name piece, read it back in the same frame, write it again, read again.
  Answer a = k4_.Send(FeedbackFrame()
                          .Write(60500, {0x4142, 0x4344})
                          .Read(60500, 2)
                          .Write(60500, {0x5758})
                          .Read(60500, 2));
  // Blocks run strictly in frame order, so each read sees the writes before it in the same frame.
  ASSERT_TRUE(a.ok());
  // Two reads of two registers give 2 × 2 × 2 = 8 bytes.
  ASSERT_EQ(a.data.size(), 8u);
  EXPECT_EQ(a.Word(0), 0x4142);
  EXPECT_EQ(a.Word(1), 0x4344);
  EXPECT_EQ(a.Word(2), 0x5758);
  // The second write covers only register 60500, so the second read shows the new first word and
  // the first write's second word still in place: 0x5758, then 0x4344.
  EXPECT_EQ(a.Word(3), 0x4344);
}

TEST_F(FramesTest, EmptyFeedbackFrameIsAnsweredWithTheFunctionAlone) {
  // A frame with no blocks still gets an answer: transaction 5, protocol 0, length 2 (unit plus
  // function), unit 0 and function 0x4C, with no data.
  Bytes answer = k4_.Exchange(FeedbackFrame().Build(5));
  EXPECT_EQ(answer, (Bytes{0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0x00, 0x4C}));
}

TEST_F(FramesTest, FailingBlockStopsTheFrameButEarlierWritesStay) {
  // The name write is done, the unknown register stops the frame, the last write is not done.
  Answer a = k4_.Send(FeedbackFrame().Write(60500, {0x4B34}).Read(65000, 1).Write(60501, {0x5F5F}));
  // The test checks valid rather than ok(), because an exception answer parses but is not a
  // success.
  ASSERT_TRUE(a.valid);
  // An exception answer sets the top bit of the function code, so 0x4C comes back as 0xCC.
  EXPECT_EQ(a.function, 0x4C | 0x80);
  EXPECT_EQ(a.exception, 2);
  // Exception 2 from an unknown register carries no device code, which reads back as -1.
  EXPECT_EQ(a.device_code, -1);
  // A second frame reads the name back. The first write was kept even though the frame failed, and
  // the block after the failing read was never applied.
  Answer name = k4_.Send(FeedbackFrame().Read(60500, 2));
  EXPECT_EQ(name.Word(0), 0x4B34);
  EXPECT_EQ(name.Word(1), 0xFFFF);  // blank name still
}

TEST_F(FramesTest, ReadHoldingRegisters) {
  Answer a = ParseAnswer(k4_.Exchange(ReadHoldingFrame(60028, 2, 9)));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.function, 0x03);
  // Function 3 answers with one byte count followed by the register bytes, here 1 + 2 × 2 = 5.
  ASSERT_EQ(a.data.size(), 5u);
  EXPECT_EQ(a.data[0], 4);  // byte count
  // The four register bytes form the serial big-endian, high word first.
  EXPECT_EQ((uint32_t{a.data[1]} << 24) | (a.data[2] << 16) | (a.data[3] << 8) | a.data[4],
            520010000u);
}

// Overwrites the big-endian length field in bytes 4 and 5 so that a frame can claim more or fewer
// bytes than it carries. The length counts every byte after byte 5, which is why callers pass
// size() - 6 for a consistent frame.
Bytes WithLength(Bytes frame, uint16_t length) {
  frame[4] = static_cast<uint8_t>(length >> 8);
  frame[5] = static_cast<uint8_t>(length);
  return frame;
}

// One malformed request together with the function and exception code its answer must carry.
struct BadFrame {
  const char* name;
  Bytes request;
  uint8_t function;  // function of the exception answer (without 0x80)
  uint8_t exception;
};

TEST_F(FramesTest, MalformedFramesGetAnExceptionAndChangeNothing) {
  const Bytes good_write = FeedbackFrame().Write(60500, {0x1111, 0x2222}).Build();
  // The last data byte is dropped and the length is then fixed to match. The header is consistent,
  // and only the write block's own register count runs past the end.
  Bytes past_end = good_write;
  past_end.pop_back();  // the write's data run one byte past the frame
  past_end = WithLength(past_end, static_cast<uint16_t>(past_end.size() - 6));
  // Cutting four bytes off a one-register write leaves fewer bytes than a block header needs. The
  // length is fixed up so that the header check does not fail first.
  Bytes truncated_block = FeedbackFrame().Write(60500, {0x1111}).Build();
  truncated_block.resize(truncated_block.size() - 4);  // block header cut short
  truncated_block = WithLength(truncated_block, static_cast<uint16_t>(truncated_block.size() - 6));
  // These hand-built PDUs lay out a block as a direction byte, a big-endian start address and a
  // register count, followed by data for a write.
  Bytes zero_count = WrapPdu({0x4C, 0x01, 0xEC, 0xD4, 0x00});
  Bytes bad_direction = WrapPdu({0x4C, 0x02, 0xEC, 0xD4, 0x01, 0x11, 0x11});
  // Two registers starting at 65535 would need register 65536. This is refused with exception 2
  // (illegal address), not 3 (illegal value).
  Bytes past_65535 = WrapPdu({0x4C, 0x00, 0xFF, 0xFF, 0x02});
  // good_write.size() - 5 claims one byte more than follows the length field, and size() - 7
  // claims one byte less. Function 3 allows at most 125 registers, so 126 is one over the limit.
  const BadFrame cases[] = {
      {"length field too long", WithLength(good_write, good_write.size() - 5), 0x4C, 3},
      {"length field too short", WithLength(good_write, good_write.size() - 7), 0x4C, 3},
      {"write data past the frame", past_end, 0x4C, 3},
      {"block header cut short", truncated_block, 0x4C, 3},
      {"zero register count", zero_count, 0x4C, 3},
      {"direction byte not 0 or 1", bad_direction, 0x4C, 3},
      {"registers past 65535", past_65535, 0x4C, 2},
      {"function 3 with zero quantity", ReadHoldingFrame(60000, 0), 0x03, 3},
      {"function 3 with 126 registers", ReadHoldingFrame(60000, 126), 0x03, 3},
      {"function 3 with trailing byte", WrapPdu({0x03, 0xEA, 0x60, 0x00, 0x02, 0x00}), 0x03, 3},
      {"unit id only", WrapPdu({}), 0x00, 3},
      {"unknown function", WrapPdu({0x10, 0xEA, 0x60, 0x00, 0x01}), 0x10, 1},
      {"unknown register", FeedbackFrame().Read(65000, 1).Build(), 0x4C, 2},
  };
  // Each case is exchanged and checked on its own. SCOPED_TRACE names the case in any failure
  // message.
  for (const BadFrame& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = ParseAnswer(k4_.Exchange(c.request));
    ASSERT_TRUE(a.valid);
    EXPECT_EQ(a.function, c.function | 0x80);
    EXPECT_EQ(a.exception, c.exception);
  }
  // None of the malformed writes reached the name.
  EXPECT_EQ(k4_.Send(FeedbackFrame().Read(60500, 1)).Word(0), 0xFFFF);
}

TEST_F(FramesTest, NothingIsAnsweredWithoutAHeaderOrForAnotherProtocol) {
  const Bytes good = FeedbackFrame().Read(60000, 2).Build();
  // Every prefix shorter than the 7-byte header (transaction, protocol, length, unit) gets no
  // answer at all, not even an exception.
  for (size_t cut = 0; cut < 7; ++cut) {
    Bytes shorter(good.begin(), good.begin() + static_cast<long>(cut));
    EXPECT_TRUE(k4_.Exchange(shorter).empty()) << cut;
  }
  Bytes other_protocol = good;
  // Byte 3 is the low byte of the protocol field. Any nonzero protocol makes the handler stay
  // silent.
  other_protocol[3] = 1;
  EXPECT_TRUE(k4_.Exchange(other_protocol).empty());
}

TEST_F(FramesTest, AnswerNeverExceedsTheCallersBuffer) {
  // 20 reads of 255 registers want 10200 bytes of answer.
  FeedbackFrame big;
  // Each read asks for 16 registers from 61812, so 20 of them want 20 × 32 bytes of data in one
  // answer.
  for (int i = 0; i < 20; ++i) big.Read(61812, 16);
  Bytes request = big.Build();
  // The buffer holds 600 bytes of 0xEE filler, but HandleAdu is told it has only 300. The loop
  // below proves nothing past byte 300 was written.
  std::vector<uint8_t> answer(600, 0xEE);
  size_t n =
      k4_.device().HandleAdu(Interface::kUsb, request.data(), request.size(), answer.data(), 300);
  ASSERT_GT(n, 0u);
  ASSERT_LE(n, 300u);
  for (size_t i = 300; i < answer.size(); ++i) ASSERT_EQ(answer[i], 0xEE) << i;
  // The answer is trimmed to the returned length before parsing, so the filler is not read as
  // data.
  answer.resize(n);
  Answer a = ParseAnswer(answer);
  // 20 x 32 bytes of flash data do not fit 300 bytes: refused as a whole.
  EXPECT_EQ(a.exception, 3);
  // Too small to hold even an exception: no answer at all.
  EXPECT_EQ(
      k4_.device().HandleAdu(Interface::kUsb, request.data(), request.size(), answer.data(), 8),
      0u);
}

TEST_F(FramesTest, ExceptionFaultAnswersDeviceFailureOnThatRegisterOnly) {
  // "exception=<register>:<code>" answers exception 4 with that device code. Without ":code", the
  // exception comes back with no code (-1).
  VirtualK4 k4({.faults = {"exception=60010:1234", "exception=60040"}});
  // The read of 60000 comes first in the frame, yet the whole answer is the exception raised for
  // 60010.
  Answer options = k4.Send(FeedbackFrame().Read(60000, 2).Read(60010, 2));
  EXPECT_EQ(options.exception, 4);
  EXPECT_EQ(options.device_code, 1234);
  Answer chip = ParseAnswer(k4.Exchange(ReadHoldingFrame(60040, 2)));
  EXPECT_EQ(chip.exception, 4);
  EXPECT_EQ(chip.device_code, -1);
  uint32_t id = 0;
  // A register without a fault still reads normally in its own exchange.
  EXPECT_TRUE(k4.ReadU32(60000, &id));
  EXPECT_EQ(id, 0x40800000u);
}

TEST_F(FramesTest, StreamFunctionsWithoutAHandlerAreIllegal) {
  // A device built from default options has no stream handler set, so functions 0x41, 0x42 and
  // 0x43 are each answered with exception 1 (illegal function).
  K4Device bare(DeviceOptions{});
  for (uint8_t function : {0x41, 0x42, 0x43}) {
    Bytes request = WrapPdu({function});
    std::vector<uint8_t> answer(64);
    size_t n = bare.HandleAdu(Interface::kUsb, request.data(), request.size(), answer.data(),
                              answer.size());
    answer.resize(n);
    Answer a = ParseAnswer(answer);
    EXPECT_EQ(a.exception, 1) << int{function};
  }
}

// A stream that records what the frame handler passed and hands out counting values.
class RecordingStream : public StreamHandler {
 public:
  // Counts Start calls, so the test can prove that rejected requests never reached the stream.
  int starts = 0;
  // Holds the list from the last Start. Its size is also the number of values each scan adds in
  // Read.
  std::vector<uint16_t> addresses;
  float rate = 0;
  // The max_values the frame handler offered on the last Read, derived from the caller's buffer.
  size_t offered_values = 0;
  // Records the list and the rate, and reports half the requested rate as the actual one. That way
  // the answer's rate can only have come from the stream.
  Status Start(const Access&, uint16_t, const std::vector<uint16_t>& list, float requested,
               float* actual) override {
    ++starts;
    addresses = list;
    rate = requested;
    *actual = requested / 2;
    return Status::Ok();
  }
  Status Read(const Access&, uint16_t max_scans, size_t max_values, std::vector<float>* values,
              uint16_t* scans, uint16_t* backlog) override {
    offered_values = max_values;
    *scans = 0;
    // Only whole scans are added; another scan is taken only while it still fits in max_values.
    // With 4 addresses and max_values 10, the values grow 0 → 4 → 8, and a third scan would make
    // 12 > 10, so 2 scans.
    while (*scans < max_scans && values->size() + addresses.size() <= max_values) {
      // Each value is its own position in the output, so values count up across scans.
      for (size_t i = 0; i < addresses.size(); ++i) values->push_back(float(values->size()));
      ++*scans;
    }
    *backlog = 7;
    return Status::Ok();
  }
  // Stop always fails with a device error, so the test can see how a stream's device code reaches
  // the answer.
  Status Stop(const Access&) override { return Status::DeviceError(kCodeStreamNotRunning); }
};

// Builds a stream start request: function 0x41, big-endian scans per read, a one-byte address
// count, big-endian addresses, then the rate's float bits, high byte first.
Bytes StreamStart(std::vector<uint16_t> addresses, float rate, uint16_t scans_per_read = 100) {
  Bytes pdu{0x41, static_cast<uint8_t>(scans_per_read >> 8), static_cast<uint8_t>(scans_per_read),
            static_cast<uint8_t>(addresses.size())};
  for (uint16_t a : addresses) {
    pdu.push_back(static_cast<uint8_t>(a >> 8));
    pdu.push_back(static_cast<uint8_t>(a));
  }
  uint32_t bits = FloatBits(rate);
  for (int shift = 24; shift >= 0; shift -= 8) pdu.push_back(static_cast<uint8_t>(bits >> shift));
  return WrapPdu(pdu);
}

// Sends the request as arriving over WiFi, with room for exactly capacity answer bytes. It then
// trims to what HandleAdu wrote before parsing.
Answer Exchange(K4Device& device, const Bytes& request, size_t capacity) {
  Bytes answer(capacity);
  answer.resize(
      device.HandleAdu(Interface::kWifi, request.data(), request.size(), answer.data(), capacity));
  return ParseAnswer(answer);
}

TEST(StreamFrames, RequestsAreCheckedBeforeTheStreamSeesThem) {
  K4Device device(DeviceOptions{});
  auto owned = std::make_unique<RecordingStream>();
  RecordingStream* stream = owned.get();
  // The device takes ownership of the stream. The raw pointer kept above stays usable while device
  // lives.
  device.SetStreamHandler(std::move(owned));

  Answer started = Exchange(device, StreamStart({0, 2, 4, 30}, 1000.0f), 64);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(stream->addresses, (std::vector<uint16_t>{0, 2, 4, 30}));
  EXPECT_EQ(stream->rate, 1000.0f);
  ASSERT_EQ(started.data.size(), 4u);
  // The answer's only data is the stream's actual rate: 1000 / 2 = 500.
  EXPECT_EQ(started.Float(0), 500.0f);

  Bytes no_addresses = StreamStart({}, 1000.0f);
  Bytes bad_rate = StreamStart({0}, -1.0f);
  Bytes nan_rate = StreamStart({0}, std::nanf(""));
  Bytes zero_scans = StreamStart({0}, 10.0f, 0);
  Bytes short_list = StreamStart({0, 2}, 10.0f);
  // Byte 5 is the low byte of the header length. Subtracting 2 and cutting two bytes keeps header
  // and size in agreement, but the PDU now holds two bytes fewer than its address count and rate
  // require.
  short_list[5] -= 2;  // drops the last address byte pair from the length
  short_list.resize(short_list.size() - 2);
  // Each of these malformed starts gets exception 3.
  for (const Bytes& bad : {no_addresses, bad_rate, nan_rate, zero_scans, short_list}) {
    EXPECT_EQ(Exchange(device, bad, 64).exception, 3);
  }
  // An answer that cannot fit is refused before the stream is touched.
  EXPECT_EQ(Exchange(device, StreamStart({0}, 10.0f), 11).exception, 3);
  // Still one: neither the malformed starts nor the start that could not fit reached the stream.
  EXPECT_EQ(stream->starts, 1);

  // Reads: the stream is offered what fits the caller's buffer, and no more.
  Answer read = Exchange(device, WrapPdu({0x42, 0x00, 0x64}), 7 + 5 + 4 * 10);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(stream->offered_values, 10u);
  EXPECT_EQ(read.Word(0), 7);  // backlog
  EXPECT_EQ(read.Word(1), 2);  // two scans of four values fit in ten
  // The data holds 4 bytes of backlog and scan count plus 2 scans × 4 values × 4 bytes.
  EXPECT_EQ(read.data.size(), 4u + 8 * 4);
  // A read asking for zero scans is refused with exception 3.
  EXPECT_EQ(Exchange(device, WrapPdu({0x42, 0x00, 0x00}), 64).exception, 3);

  Answer stop = Exchange(device, WrapPdu({0x43}), 64);
  // The stream's device error comes back as exception 4 carrying the stream's own code.
  EXPECT_EQ(stop.exception, 4);
  EXPECT_EQ(stop.device_code, kCodeStreamNotRunning);
}

TEST_F(FramesTest, SlowFaultDelaysEveryAnswerByTheDeviceClock) {
  // "slow=250" adds 250 ms to each answer, measured on the device clock.
  VirtualK4 k4({.faults = {"slow=250"}});
  const int64_t before = clock::MonotonicMs();
  uint32_t id = 0;
  ASSERT_TRUE(k4.ReadU32(60000, &id));
  EXPECT_EQ(clock::MonotonicMs() - before, 250);
}

TEST_F(FramesTest, UnknownOrMalformedFaultsAreRefused) {
  // Each string is an unknown fault, lacks a value it needs, carries a value it must not, or has a
  // value the parser refuses. Create returns null for each one.
  const char* bad[] = {"no-such-fault",   "flash-busy",    "flash-busy=x", "no-sd=1",
                       "exception=70000", "exception=5:0", "bad-mac=12345"};
  for (const char* fault : bad) {
    DeviceOptions options;
    options.faults = {fault};
    // The error buffer starts zeroed, so the strlen check below proves that Create wrote a
    // message.
    char error[200] = {};
    EXPECT_EQ(K4Device::Create(options, error, sizeof error), nullptr) << fault;
    EXPECT_NE(std::strlen(error), 0u) << fault;
  }
}

}  // namespace
}  // namespace provar::k4::testing
