// Paths and names cross the Windows boundary as UTF-16; inside the program they are UTF-8.
#pragma once

#include <string>

namespace provar::os {

std::wstring ToWide(const std::string& utf8);
std::string FromWide(const wchar_t* wide);

}  // namespace provar::os
