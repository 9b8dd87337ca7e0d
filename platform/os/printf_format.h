// printf-style format checking for our own formatting functions. MinGW builds use the C99 printf
// of its runtime (__USE_MINGW_ANSI_STDIO), which the compiler knows as gnu_printf; the system's
// own printf writes "%e" with three exponent digits, so a format must never be checked against it.
#pragma once

#if defined(__MINGW32__)
#define PROVAR_PRINTF(format_index, first_arg) \
  __attribute__((format(gnu_printf, format_index, first_arg)))
#else
#define PROVAR_PRINTF(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))
#endif
