// The flash port: registers 61800 (access key), 61810 (read pointer), 61812 (32 bytes of read
// data), 61820 (page erase) and 61830 (program). Every data access, erase and program is
// checked against the key of the region it touches.
#include "bench/k4/components.h"
#include "bench/k4/device.h"
#include "bench/k4/flash_layout.h"

namespace provar::k4 {
namespace {

constexpr uint16_t kKeyRegister = 61800;
constexpr uint16_t kPointerRegister = 61810;
constexpr uint16_t kDataRegister = 61812;
// 16 registers carry 32 bytes per read.
constexpr uint16_t kDataRegisterCount = 16;
constexpr uint16_t kEraseRegister = 61820;
constexpr uint16_t kProgramRegister = 61830;
// A program write is a two-register address followed by up to 16 data registers, so at most 32
// bytes.
constexpr uint16_t kProgramMaxData = 16;

// The key and pointer are cleared at each power-up. The busy count is set once at attach and is
// never reset.
struct FlashPortState {
  uint32_t key = 0;
  uint32_t pointer = 0;
  int64_t busy_reads_left = 0;  // the flash-busy fault
};

// The span must lie in one keyed region, and the key must be that region's.
Status CheckAccess(uint32_t key, uint32_t address, size_t length) {
  // Checks the span first, then the region, then the key, so a bad address reports an address
  // error even when the key is wrong too.
  if (length == 0 || address >= kFlashSize || length > kFlashSize - address) {
    return Status::DeviceError(kCodeFlashAddress);
  }
  const FlashRegion* region = FindFlashRegion(address);
  // The span must end inside the region it starts in. For example, 32 bytes at 0x37FFF0 end at
  // 0x380010, past the first family image's end. That is refused even though the info page region
  // follows.
  if (!region || address + length > region->end) return Status::DeviceError(kCodeFlashAddress);
  if (key != region->key) return Status::DeviceError(kCodeFlashKey);
  return Status::Ok();
}

}  // namespace

void AttachFlashPort(K4Device& device) {
  device.faults().Declare("flash-busy", FaultValue::kInteger, false,
                          "answer device code 2358 to the next N flash data reads");
  FlashPortState& port = device.State<FlashPortState>();
  // A negative count acts as zero, because only positive counts are consumed.
  port.busy_reads_left = device.faults().Integer("flash-busy", 0);
  device.OnPowerUp([&port] {
    port.key = 0;
    port.pointer = 0;
  });
  RegisterMap& regs = device.registers();
  FlashMemory& flash = device.flash();

  regs.AddU32(
      kKeyRegister, [&port] { return port.key; },
      [&port](uint32_t key) {
        port.key = key;
        return Status::Ok();
      },
      "flash port");
  regs.AddU32(
      kPointerRegister, [&port] { return port.pointer; },
      [&port](uint32_t pointer) {
        port.pointer = pointer;
        return Status::Ok();
      },
      "flash port");

  regs.AddRead(
      kDataRegister, kDataRegisterCount,
      [&port, &flash](const Access&, uint16_t address, uint16_t* words, size_t count) {
        // The busy fault takes effect before any address or key check, with one count used per
        // read request.
        if (port.busy_reads_left > 0) {
          --port.busy_reads_left;
          return Status::DeviceError(kCodeFlashBusy);
        }
        // The read window maps registers to bytes past the pointer. Reading 2 registers from 61814
        // with the pointer at 0x3C3000 reads 4 bytes at 0x3C3004.
        const uint32_t start = port.pointer + 2u * (address - kDataRegister);
        // Start is summed in 32 bits, so a pointer near 2^32 could wrap back into range. Checking
        // the pointer itself refuses that.
        if (port.pointer >= kFlashSize) return Status::DeviceError(kCodeFlashAddress);
        Status status = CheckAccess(port.key, start, count * 2);
        if (!status.ok()) return status;
        uint8_t bytes[2 * kDataRegisterCount];
        flash.Read(start, bytes, count * 2);
        for (size_t i = 0; i < count; ++i) {
          // Two bytes per register, the lower address as the high half.
          words[i] = static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
        }
        return Status::Ok();
      },
      "flash port");

  regs.AddWrite(
      kEraseRegister, 2,
      [&port, &flash](const Access&, uint16_t address, const uint16_t* words, size_t count) {
        // Only a write of exactly the two registers at 61820 is accepted.
        if (address != kEraseRegister || count != 2) return Status::IllegalAddress();
        // Rounds down to the page start: 0x3C4123 erases 0x3C4000. The key must open the whole
        // page.
        const uint32_t page = WordsToU32(words) & ~(kFlashPageSize - 1);
        Status status = CheckAccess(port.key, page, kFlashPageSize);
        if (!status.ok()) return status;
        flash.ErasePage(page);
        return Status::Ok();
      },
      "flash port");

  regs.AddWrite(
      kProgramRegister, 2 + kProgramMaxData,
      [&port, &flash](const Access&, uint16_t address, const uint16_t* words, size_t count) {
        if (address != kProgramRegister) return Status::IllegalAddress();
        if (count < 3) return Status::IllegalValue();  // an address and at least one register
        const uint32_t target = WordsToU32(words);
        // Each data register is 2 bytes, so 18 registers program 32 bytes.
        const size_t length = (count - 2) * 2;
        Status status = CheckAccess(port.key, target, length);
        if (!status.ok()) return status;
        uint8_t bytes[2 * kProgramMaxData];
        for (size_t i = 0; i < count - 2; ++i) {
          bytes[2 * i] = static_cast<uint8_t>(words[2 + i] >> 8);
          bytes[2 * i + 1] = static_cast<uint8_t>(words[2 + i]);
        }
        // Program ANDs the new bytes into the flash, so it only clears bits. A byte that should
        // become 1 again needs a page erase first.
        flash.Program(target, bytes, length);
        return Status::Ok();
      },
      "flash port");
}

}  // namespace provar::k4
