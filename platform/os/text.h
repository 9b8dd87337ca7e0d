// Bounded text helpers: every text of the program lives in a fixed buffer and is filled only
// by bounded formatting, copying and appending.
#pragma once

#include <cstddef>

#include "platform/os/printf_format.h"

namespace provar::text {

// snprintf into buf (capacity bytes, terminator included); returns the length stored.
size_t Format(char* buf, size_t capacity, const char* format, ...) PROVAR_PRINTF(3, 4);

// Appends formatted text after the current contents, at most `limit` characters of the new
// piece and never past capacity; returns the new length.
size_t AppendLimited(char* buf, size_t capacity, size_t limit, const char* format, ...)
    PROVAR_PRINTF(4, 5);

// Appends formatted text, bounded by capacity only.
size_t Append(char* buf, size_t capacity, const char* format, ...) PROVAR_PRINTF(3, 4);

// Copies at most capacity-1 characters of src and terminates.
size_t Copy(char* buf, size_t capacity, const char* src);

// Length of a text that may lack its terminator within capacity.
size_t BoundedLength(const char* buf, size_t capacity);

}  // namespace provar::text
