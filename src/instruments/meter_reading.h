// The HP34401A's reading format. One reading is 15 characters ("+7.51000000E+00": sign, one
// digit, point, eight digits, E, sign, two digits). A reply of n readings separates them with
// commas and ends in CR LF, so reading i starts at byte 16 * i and the reply is 16 * n + 1 bytes.
#pragma once

#include <cstddef>

namespace provar {

inline constexpr size_t kReadingWidth = 15;
inline constexpr size_t kReadingFieldSize = 16;  // a reading and its separator

// Converts the first 15 characters (at most `length`) of one field as a decimal number, stopping
// at the first character that does not fit. Returns false, with *value 0, when the field starts
// with no decimal number or the number is not finite (a meter never sends NaN or infinity, and
// such a value would slip through every range check of its callers).
bool ParseMeterReading(const char* field, size_t length, double* value);

// Converts each complete 16-byte field of `reply` (a reading and the character after it) into
// values[0..], never more than max_values. Returns how many were
// stored; *malformed (may be null) counts the fields that held no number.
int ParseMeterReply(const char* reply, size_t length, double* values, int max_values,
                    int* malformed);

}  // namespace provar
