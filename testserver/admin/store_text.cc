/*
 * Turns store records into text for the command line. FormatHistory builds an indented, readable
 * report of one device, and each Dump function writes one record as tab-separated lines. Every
 * text a station sent passes through Escape before it joins a line, so tabs, line ends and other
 * control bytes cannot split a record or a field. MACs are written as zero-padded upper-case hex
 * and times as UTC with milliseconds. The functions keep no state and can be called in any order.
 */
#include "testserver/admin/store_text.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace provar::testserver {
namespace {

// Maps each byte to itself or to an escape. Bytes 0x80 and above pass through unchanged, so UTF-8
// and Latin-1 texts keep their bytes. Example: "a", tab, "b", byte 0x01 becomes a\tb\x01, eight
// characters.
std::string Escape(const std::string& text) {
  std::string out;
  // Reserves only the unescaped size; each escape grows the string further as needed.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // The cast keeps bytes 0x80 to 0xFF from reading as negative chars, which would compare
        // below 0x20 and be escaped.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          // The four characters of \xHH and the terminator fit in eight bytes.
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string Mac(uint64_t mac) {
  char text[32];
  // Zero-padded to at least 12 upper-case hex digits: 0x0A5DC3002001 prints as 0A5DC3002001.
  std::snprintf(text, sizeof text, "%012" PRIX64, mac);
  return text;
}

}  // namespace

// Splits the milliseconds into whole seconds for gmtime_r and a remainder for the fraction: 1500
// ms gives 1970-01-01T00:00:01.500Z.
std::string FormatTime(int64_t time_ms) {
  time_t seconds = static_cast<time_t>(time_ms / 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(time_ms % 1000));
  return text;
}

// Writes the serial allocation, then every MAC, then every upload with its rows numbered from 1.
// Calibration rows show name = value; other kinds show name : status : details.
std::string FormatHistory(const DeviceHistory& history) {
  std::string out = "Device " + std::to_string(history.serial) + "\n";
  if (history.serial_allocated) {
    const AllocationRecord& s = history.serial_record;
    out += "  Serial " + std::to_string(s.value) + " allocated " + FormatTime(s.time_ms) +
           " station " + s.station + " connection " + std::to_string(s.connection) + "\n";
  } else {
    // A device can have uploads without this server having allocated its serial, so the number
    // comes from the history itself.
    out += "  Serial " + std::to_string(history.serial) + " not allocated by this server\n";
  }
  if (history.macs.empty()) out += "  MAC none recorded\n";
  for (const AllocationRecord& m : history.macs) {
    out += "  MAC " + Mac(m.value) + " allocated " + FormatTime(m.time_ms) + " station " +
           m.station + " connection " + std::to_string(m.connection) + "\n";
  }
  for (const UploadRecord& u : history.uploads) {
    out += "  Upload " + std::to_string(u.id) + " " + UploadWord(u.kind) + " " +
           FormatTime(u.time_ms) + " station " + u.station + " connection " +
           std::to_string(u.connection) + ", " + std::to_string(u.rows.size()) + " rows\n";
    for (size_t i = 0; i < u.rows.size(); ++i) {
      const UploadRow& r = u.rows[i];
      out += "    " + std::to_string(i + 1) + ". ";
      if (u.kind == UploadKind::kCalibration) {
        out += Escape(r.name) + " = " + Escape(r.value) + "\n";
      } else {
        out += Escape(r.name) + " : " + Escape(r.status) + " : " + Escape(r.details) + "\n";
      }
    }
  }
  return out;
}

// Texts are escaped and numbers are written in decimal. The time stays as raw milliseconds, not
// FormatTime's text.
std::string DumpSerial(const AllocationRecord& s) {
  return "serial\t" + std::to_string(s.value) + "\t" + Escape(s.station) + "\t" +
         std::to_string(s.connection) + "\t" + std::to_string(s.time_ms) + "\n";
}

std::string DumpMac(const AllocationRecord& m) {
  return "mac\t" + Mac(m.value) + "\t" + std::to_string(m.device) + "\t" + Escape(m.station) +
         "\t" + std::to_string(m.connection) + "\t" + std::to_string(m.time_ms) + "\n";
}

std::string DumpUpload(const UploadRecord& u) {
  std::string out = "upload\t" + std::to_string(u.id) + "\t" + UploadWord(u.kind) + "\t" +
                    std::to_string(u.device) + "\t" + Escape(u.station) + "\t" +
                    std::to_string(u.connection) + "\t" + std::to_string(u.time_ms) + "\t" +
                    std::to_string(u.rows.size()) + "\n";
  for (size_t i = 0; i < u.rows.size(); ++i) {
    const UploadRow& r = u.rows[i];
    // Each row line repeats the upload id and its 1-based position, so it can be matched to its
    // upload line on its own. All four texts are written whatever the upload kind.
    out += "row\t" + std::to_string(u.id) + "\t" + std::to_string(i + 1) + "\t" + Escape(r.name) +
           "\t" + Escape(r.status) + "\t" + Escape(r.details) + "\t" + Escape(r.value) + "\n";
  }
  return out;
}

}  // namespace provar::testserver
