/*
 * Keeps two sorted tables of claimed register ranges, one for reads and one for writes, and routes
 * every request through them. Claiming goes through Claim, which lets a real range push out the
 * placeholders it overlaps; the typed helpers wrap getters and setters into word handlers. A
 * request first has Cover prove that every register is claimed and record up to eight pieces. Run
 * then calls each piece's handler in address order and stops at the first failing status.
 */
#include "bench/k4/register_map.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace provar::k4 {

const char* InterfaceName(Interface interface) {
  switch (interface) {
    case Interface::kUsb:
      return "usb";
    case Interface::kEthernet:
      return "ethernet";
    case Interface::kWifi:
      return "wifi";
  }
  return "?";
}

uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float BitsToFloat(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Binary search on each entry's end: with entries [10,12) and [12,20), address 11 finds the first
// and address 12 the second; the result may start past address, which callers check.
RegisterMap::Table::const_iterator RegisterMap::After(const Table& table, uint32_t address) {
  return std::upper_bound(table.begin(), table.end(), address,
                          [](uint32_t a, const Entry& e) { return a < e.end; });
}

bool RegisterMap::Claim(Table& table, Range range) {
  // The sum is 32-bit, so first 65535 with count 1 is accepted and count 2 is refused.
  if (range.count == 0 || range.first + range.count > 65536) return false;
  const uint32_t end = range.first + range.count;
  // Ranges that overlap the new one: only placeholders may, and they give way whole.
  const auto from = table.begin() + (After(table, range.first) - table.cbegin());
  auto to = from;
  // Walks every entry that starts before the new end. A placeholder being claimed never displaces
  // anything, and a real range fails on the first real overlap, before anything is erased.
  for (; to != table.end() && to->first < end; ++to) {
    if (!to->range->placeholder || range.placeholder) return false;
  }
  // erase returns the slot where the displaced run stood, so the insert keeps the table in
  // register order.
  const auto at = table.erase(from, to);
  const uint32_t first = range.first;
  table.insert(at, Entry{first, end, std::make_unique<Range>(std::move(range))});
  return true;
}

const RegisterMap::Range* RegisterMap::Find(const Table& table, uint32_t address) {
  const auto it = After(table, address);
  // Null covers both an address past every range and one that falls in a gap before the next
  // range.
  if (it == table.end() || it->first > address) return nullptr;
  return it->range.get();
}

bool RegisterMap::AddRead(uint16_t first, uint32_t count, ReadFn read, const char* owner) {
  if (!read) return false;
  Range r;
  r.first = first;
  r.count = count;
  r.read = std::move(read);
  r.owner = owner ? owner : "";
  return Claim(reads_, std::move(r));
}

bool RegisterMap::AddWrite(uint16_t first, uint32_t count, WriteFn write, const char* owner) {
  if (!write) return false;
  Range r;
  r.first = first;
  r.count = count;
  r.write = std::move(write);
  r.owner = owner ? owner : "";
  return Claim(writes_, std::move(r));
}

bool RegisterMap::Add(uint16_t first, uint32_t count, ReadFn read, WriteFn write,
                      const char* owner) {
  if (!read && !write) return false;
  // Check both directions before claiming either, so a refusal adds nothing.
  auto free_in = [&](const Table& table) {
    // Checks register by register, so a claim of n registers costs n searches; only placeholders
    // count as free.
    if (count == 0 || first + count > 65536) return false;
    for (uint32_t a = first; a < first + count; ++a) {
      const Range* r = Find(table, a);
      if (r && !r->placeholder) return false;
    }
    return true;
  };
  // Without this pre-check, the read claim could succeed and the write claim then fail, leaving
  // half a registration behind.
  if ((read && !free_in(reads_)) || (write && !free_in(writes_))) return false;
  bool ok = true;
  if (read) ok = AddRead(first, count, std::move(read), owner) && ok;
  if (write) ok = AddWrite(first, count, std::move(write), owner) && ok;
  return ok;
}

bool RegisterMap::AddU16(uint16_t address, std::function<uint16_t()> get,
                         std::function<Status(uint16_t)> set, const char* owner) {
  ReadFn read;
  WriteFn write;
  if (get) {
    // The range holds one register, so the piece is always that register and the address and count
    // can be ignored.
    read = [get = std::move(get)](const Access&, uint16_t, uint16_t* words, size_t) {
      words[0] = get();
      return Status::Ok();
    };
  }
  if (set) {
    write = [set = std::move(set)](const Access&, uint16_t, const uint16_t* words, size_t) {
      return set(words[0]);
    };
  }
  return Add(address, 1, std::move(read), std::move(write), owner);
}

bool RegisterMap::AddU32(uint16_t address, std::function<uint32_t()> get,
                         std::function<Status(uint32_t)> set, const char* owner) {
  ReadFn read;
  WriteFn write;
  if (get) {
    read = [address, get = std::move(get)](const Access&, uint16_t first, uint16_t* words,
                                           size_t count) {
      uint16_t pair[2];
      U32ToWords(get(), pair);
      // first - address is 0 or 1: a one-register read at address + 1 returns only the low word,
      // pair[1].
      for (size_t i = 0; i < count; ++i) words[i] = pair[first - address + i];
      return Status::Ok();
    };
  }
  if (set) {
    write = [address, set = std::move(set)](const Access&, uint16_t first, const uint16_t* words,
                                            size_t count) {
      // A write of either half alone is refused, since the setter only takes the full 32-bit
      // value.
      if (first != address || count != 2) return Status::IllegalAddress();
      return set(WordsToU32(words));
    };
  }
  return Add(address, 2, std::move(read), std::move(write), owner);
}

bool RegisterMap::AddFloat(uint16_t address, std::function<float()> get,
                           std::function<Status(float)> set, const char* owner) {
  std::function<uint32_t()> get_bits;
  std::function<Status(uint32_t)> set_bits;
  // Floats travel as their raw IEEE bit pattern, so 1.0f reads as words 0x3F80 and 0x0000.
  if (get) get_bits = [get = std::move(get)] { return FloatBits(get()); };
  if (set) set_bits = [set = std::move(set)](uint32_t bits) { return set(BitsToFloat(bits)); };
  return AddU32(address, std::move(get_bits), std::move(set_bits), owner);
}

bool RegisterMap::AddWords(uint16_t first, uint32_t count, uint16_t* words, bool writable,
                           const char* owner,
                           std::function<void(uint16_t address, size_t count)> on_write) {
  if (!words) return false;
  // Offsets are relative to first; Run keeps address - first + n within count.
  ReadFn read = [first, words](const Access&, uint16_t address, uint16_t* out, size_t n) {
    std::memcpy(out, words + (address - first), n * sizeof(uint16_t));
    return Status::Ok();
  };
  WriteFn write;
  if (writable) {
    write = [first, words, on_write = std::move(on_write)](const Access&, uint16_t address,
                                                           const uint16_t* in, size_t n) {
      std::memcpy(words + (address - first), in, n * sizeof(uint16_t));
      if (on_write) on_write(address, n);
      return Status::Ok();
    };
  }
  return Add(first, count, std::move(read), std::move(write), owner);
}

bool RegisterMap::AddPlaceholder(uint16_t first, uint32_t count, const char* owner) {
  if (count == 0 || first + count > 65536) return false;
  // Both closures share this buffer, so a value written through the write table reads back through
  // the read table.
  auto words = std::make_shared<std::vector<uint16_t>>(count, 0);
  Range r;
  r.first = first;
  r.count = count;
  r.owner = owner ? owner : "";
  r.placeholder = true;
  r.read = [first, words](const Access&, uint16_t address, uint16_t* out, size_t n) {
    std::memcpy(out, words->data() + (address - first), n * sizeof(uint16_t));
    return Status::Ok();
  };
  // The write-side Range inherits owner, range and placeholder flag, then gets its own handler in
  // place of the read one.
  Range w = r;
  w.read = nullptr;
  w.write = [first, words](const Access&, uint16_t address, const uint16_t* in, size_t n) {
    std::memcpy(words->data() + (address - first), in, n * sizeof(uint16_t));
    return Status::Ok();
  };
  // Only where nothing real sits yet, in both directions.
  for (uint32_t a = first; a < first + count; ++a) {
    // Any existing claim, placeholder or not, blocks the new placeholder in either table. This
    // check runs before both Claims, so the second Claim cannot fail on an overlap after the first
    // has succeeded.
    if (Find(reads_, a) || Find(writes_, a)) return false;
  }
  return Claim(reads_, std::move(r)) && Claim(writes_, std::move(w));
}

bool RegisterMap::Cover(const Table& table, uint32_t first, size_t count, Pieces* pieces) {
  if (count == 0 || first + count > 65536) return false;
  const uint32_t end = first + static_cast<uint32_t>(count);
  pieces->count = 0;
  auto it = After(table, first);
  // Each step uses up one range: the piece ends at the run's end or the range's end, whichever
  // comes first. Past eight pieces the ranges are checked but not recorded.
  for (uint32_t address = first; address < end; ++it) {
    // The next range must hold this register: a gap is a register nobody claimed.
    if (it == table.end() || it->first > address) return false;
    const uint32_t piece_end = std::min(end, it->end);
    if (pieces->count < pieces->list.size()) {
      pieces->list[pieces->count++] = Piece{it->range.get(), address, piece_end - address};
    }
    address = piece_end;
  }
  // For a run over ten one-register ranges at 100..109, the list holds 100..107, rest is 108 and
  // end is 110.
  pieces->rest = pieces->count == 0 ? first
                                    : pieces->list[pieces->count - 1].first +
                                          pieces->list[pieces->count - 1].count;
  pieces->end = end;
  return true;
}

template <typename Handle>
Status RegisterMap::Run(const Table& table, uint32_t first, size_t count, Handle handle) {
  Pieces pieces;
  if (!Cover(table, first, count, &pieces)) return Status::IllegalAddress();
  for (size_t i = 0; i < pieces.count; ++i) {
    const Piece& p = pieces.list[i];
    Status s = handle(*p.range, p.first, p.count);
    if (!s.ok()) return s;
  }
  // A run over more ranges than the list holds goes on range by range.
  for (uint32_t address = pieces.rest; address < pieces.end;) {
    const Range* r = Find(table, address);
    const uint32_t piece_end = std::min(pieces.end, r->first + r->count);
    Status s = handle(*r, address, piece_end - address);
    if (!s.ok()) return s;
    address = piece_end;
  }
  return Status::Ok();
}

Status RegisterMap::Read(const Access& access, uint16_t first, size_t count,
                         uint16_t* words) const {
  return Run(reads_, first, count, [&](const Range& r, uint32_t address, uint32_t n) {
    return r.read(access, static_cast<uint16_t>(address), words + (address - first), n);
  });
}

Status RegisterMap::Write(const Access& access, uint16_t first, size_t count,
                          const uint16_t* words) {
  return Run(writes_, first, count, [&](const Range& r, uint32_t address, uint32_t n) {
    return r.write(access, static_cast<uint16_t>(address), words + (address - first), n);
  });
}

const char* RegisterMap::Owner(uint16_t address, bool write) const {
  const Range* r = Find(write ? writes_ : reads_, address);
  return r ? r->owner.c_str() : nullptr;
}

}  // namespace provar::k4
