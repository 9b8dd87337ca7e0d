// The names of a row's status codes, as the station prints and uploads them and the server reads
// them back: code 0 to 6, in this order.
#pragma once

namespace provar {

inline constexpr int kStatusCount = 7;
inline constexpr const char* kStatusNames[kStatusCount] = {"-",     "Running", "Passed", "Warning",
                                                           "Error", "Fatal",   "Skipped"};

}  // namespace provar
