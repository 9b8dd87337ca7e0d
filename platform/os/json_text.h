// JSON string contents for texts that come from devices, stations and the wire: 8-bit texts
// whose bytes from 0x80 stand for the Latin-1 character of the same number.
#pragma once

#include <string>

namespace provar::text {

// The text escaped for inside a JSON string: quote, backslash and the usual control escapes;
// other control bytes and bytes from 0x80 as \u00XX, so the JSON stays valid UTF-8.
std::string JsonEscape(const std::string& text);

// The same, in quotes.
std::string JsonQuote(const std::string& text);

}  // namespace provar::text
