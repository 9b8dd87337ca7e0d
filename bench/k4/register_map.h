// The device's register space: components claim runs of 16-bit registers for reading and/or
// writing, and the frame handler dispatches every block of a request through here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace provar::k4 {

// The interface a request came in on.
enum class Interface : uint8_t { kUsb = 0, kEthernet = 1, kWifi = 2 };
const char* InterfaceName(Interface interface);

// What a handler knows about the request it serves.
struct Access {
  Interface interface = Interface::kUsb;
};

// Modbus exception codes the device answers with.
enum : uint8_t {
  kExceptionIllegalFunction = 1,
  kExceptionIllegalAddress = 2,
  kExceptionIllegalValue = 3,
  kExceptionDeviceFailure = 4,
};

// Device error codes carried after exception 4.
enum : uint16_t {
  kCodeStreamNotRunning = 203,
  kCodeFlashKey = 2351,      // the access key does not open the region
  kCodeFlashAddress = 2352,  // address outside the flash, or in a protected area
  kCodeFlashStorage = 2353,  // the flash could not be kept (state folder write failed)
  kCodeFlashBusy = 2358,     // flash busy: the host restarts its read
};

// Outcome of one register access: success, or the exception (and optional device error code)
// the device answers with.
struct Status {
  uint8_t exception = 0;
  uint16_t device_code = 0;  // 0: none sent

  constexpr bool ok() const { return exception == 0; }
  static constexpr Status Ok() { return {}; }
  static constexpr Status IllegalFunction() { return {kExceptionIllegalFunction, 0}; }
  static constexpr Status IllegalAddress() { return {kExceptionIllegalAddress, 0}; }
  static constexpr Status IllegalValue() { return {kExceptionIllegalValue, 0}; }
  static constexpr Status DeviceError(uint16_t code) { return {kExceptionDeviceFailure, code}; }
};

// Handlers see the first register of their piece of the block and its length; the piece always
// lies inside the range the handler claimed.
using ReadFn =
    std::function<Status(const Access& access, uint16_t address, uint16_t* words, size_t count)>;
using WriteFn = std::function<Status(const Access& access, uint16_t address, const uint16_t* words,
                                     size_t count)>;

class RegisterMap {
 public:
  // Claims registers [first, first + count) for reading, writing or both (a null function leaves
  // that direction unclaimed). Returns false, adding nothing, when the range is empty, runs past
  // register 65535, or overlaps a range already claimed in that direction (placeholders give way).
  bool AddRead(uint16_t first, uint32_t count, ReadFn read, const char* owner);
  bool AddWrite(uint16_t first, uint32_t count, WriteFn write, const char* owner);
  bool Add(uint16_t first, uint32_t count, ReadFn read, WriteFn write, const char* owner);

  // One 16-bit register, or a 32-bit value over two registers (most significant word first).
  // A null getter makes the register write-only, a null setter read-only. A write must cover the
  // whole value (else exception 2); a read of one half returns that half.
  bool AddU16(uint16_t address, std::function<uint16_t()> get, std::function<Status(uint16_t)> set,
              const char* owner);
  bool AddU32(uint16_t address, std::function<uint32_t()> get, std::function<Status(uint32_t)> set,
              const char* owner);
  bool AddFloat(uint16_t address, std::function<float()> get, std::function<Status(float)> set,
                const char* owner);

  // Registers backed by words the caller owns (they must outlive the map). Reads return them;
  // when writable, writes store them and then call on_write (if given) with the written piece.
  bool AddWords(uint16_t first, uint32_t count, uint16_t* words, bool writable, const char* owner,
                std::function<void(uint16_t address, size_t count)> on_write = {});

  // Accepts writes and reads back what was written, until a real handler claims the range.
  bool AddPlaceholder(uint16_t first, uint32_t count, const char* owner);

  // Reads or writes a run of registers through the handlers; a register nobody claimed in that
  // direction gives exception 2 before any handler runs. Pieces are served in address order; a
  // failing piece stops the run.
  Status Read(const Access& access, uint16_t first, size_t count, uint16_t* words) const;
  Status Write(const Access& access, uint16_t first, size_t count, const uint16_t* words);

  // Owner of a register in one direction, or null.
  const char* Owner(uint16_t address, bool write) const;

 private:
  struct Range {
    uint32_t first = 0;
    uint32_t count = 0;
    ReadFn read;
    WriteFn write;
    std::string owner;
    bool placeholder = false;
  };
  // Ranges in register order (they never overlap), found by binary search: a run of registers
  // is then a walk along neighbours, which every request makes. Each range keeps its place in
  // memory while others are claimed.
  struct Entry {
    uint32_t first = 0;
    uint32_t end = 0;
    std::unique_ptr<Range> range;
  };
  using Table = std::vector<Entry>;
  // The first entry that ends after address (it holds address when it starts at or before it).
  static Table::const_iterator After(const Table& table, uint32_t address);

  static bool Claim(Table& table, Range range);
  static const Range* Find(const Table& table, uint32_t address);
  // A run's registers split by range: the first few ranges, then where the rest starts.
  struct Piece {
    const Range* range = nullptr;
    uint32_t first = 0;
    uint32_t count = 0;
  };
  struct Pieces {
    std::array<Piece, 8> list;
    size_t count = 0;
    uint32_t rest = 0;  // registers from here to end are in ranges beyond the list
    uint32_t end = 0;
  };
  // Every register of the run claimed: checked before any handler runs, so a run that strays
  // into unclaimed registers does nothing at all. Keeps the ranges it found, so that the run
  // needs no second look-up.
  static bool Cover(const Table& table, uint32_t first, size_t count, Pieces* pieces);
  // Covers the run, then calls handle(range, first register, count) for each of its pieces.
  template <typename Handle>
  static Status Run(const Table& table, uint32_t first, size_t count, Handle handle);

  Table reads_;
  Table writes_;
};

// Big-endian helpers for register words and frames.
inline uint32_t WordsToU32(const uint16_t* w) { return (uint32_t{w[0]} << 16) | w[1]; }
inline void U32ToWords(uint32_t v, uint16_t* w) {
  w[0] = static_cast<uint16_t>(v >> 16);
  w[1] = static_cast<uint16_t>(v);
}
uint32_t FloatBits(float value);
float BitsToFloat(uint32_t bits);

}  // namespace provar::k4
