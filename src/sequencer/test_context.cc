/*
 * Formats text into the context's 500-byte Msg in bounded pieces: SetMsg clears it and writes the
 * first piece, and AppendMsg adds a piece after the current text.
 */
#include "src/sequencer/test_context.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace provar {
namespace {

constexpr size_t kPieceLimit = 200;

void AppendPiece(TestContext* ctx, const char* format, va_list args) {
  size_t used = strnlen(ctx->Msg, kMsgSize);
  if (used >= kMsgSize) used = kMsgSize - 1;
  size_t room = kMsgSize - used;
  // Caps each piece at 200 characters plus its terminator; with 450 characters used, room is 50
  // and only 49 characters of the piece fit.
  if (room > kPieceLimit + 1) room = kPieceLimit + 1;
  int written = std::vsnprintf(ctx->Msg + used, room, format, args);
  if (written < 0) ctx->Msg[used] = 0;
}

}  // namespace

void SetMsg(TestContext* ctx, const char* format, ...) {
  ctx->Msg[0] = 0;
  va_list args;
  va_start(args, format);
  AppendPiece(ctx, format, args);
  va_end(args);
}

void AppendMsg(TestContext* ctx, const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendPiece(ctx, format, args);
  va_end(args);
}

void SetCommError(TestContext* ctx, int32_t code) {
  ctx->EL = kStatusFatal;
  SetMsg(ctx, "Comm Error: ");
  AppendMsg(ctx, "(%i)", code);
}

}  // namespace provar
