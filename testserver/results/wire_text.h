// Texts from the wire as our programs show them. A station sends 8-bit texts whose bytes from
// 0x80 stand for the Latin-1 character of the same number (the rule of its run records); the
// server keeps them as those bytes and decodes them only here, for each kind of output.
#pragma once

#include <string>

namespace provar::testserver {

// The bytes as UTF-8 by the Latin-1 rule; nothing is escaped.
std::string Latin1ToUtf8(const std::string& bytes);

// For a terminal: as Latin1ToUtf8, with every control byte (below 0x20, 0x7F, and the C1
// controls 0x80 to 0x9F, which some terminals obey) written \xHH and a backslash written \\, so
// a text cannot move the cursor, clear the screen or forge a line.
std::string TerminalText(const std::string& bytes);

// A UTF-8 text from a user (a URL parameter, the command line) as the bytes a station would
// send: false when it is not valid UTF-8, holds NUL, or holds a character above U+00FF (then no
// station text can equal it).
bool Utf8ToLatin1(const std::string& text, std::string* bytes);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsUtf8(const std::string& text);

}  // namespace provar::testserver
