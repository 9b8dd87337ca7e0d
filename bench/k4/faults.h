// Fault injection options ("name" or "name=value", from the command line or a test), and the
// catalogue of names the device's components understand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace provar::k4 {

enum class FaultValue {
  kNone,     // a switch: "name"
  kInteger,  // "name=N"
  kNumber,   // "name=F"
  kText,     // "name=TEXT" (the component parses it)
};

class Faults {
 public:
  Faults() = default;
  explicit Faults(std::vector<std::string> options);

  // Components declare the faults they act on (during Attach). value_optional: "name" alone is
  // accepted for a fault that takes a value, the component then uses its default.
  // `check`, when given, vets a kText value (true: well-formed).
  void Declare(const char* name, FaultValue value, bool value_optional, const char* help,
               std::function<bool(const std::string&)> check = {});

  // Every given option is a declared name with a well-formed value; else false with a message.
  bool Validate(char* error, size_t capacity) const;

  // One line per declared fault: "name=VALUE  help".
  std::string Catalogue() const;

  bool Has(const char* name) const;
  // The value of the last option of that name, or the default when absent or given bare.
  int64_t Integer(const char* name, int64_t fallback) const;
  double Number(const char* name, double fallback) const;
  std::string Text(const char* name, const char* fallback) const;
  // Values of every option of that name, in order (repeatable faults).
  std::vector<std::string> Values(const char* name) const;

  const std::vector<std::string>& options() const { return options_; }

 private:
  struct Declared {
    std::string name;
    FaultValue value;
    bool value_optional;
    std::string help;
    std::function<bool(const std::string&)> check;
  };
  struct Given {
    std::string name;
    std::string value;
    bool has_value;
  };
  const Given* Last(const char* name) const;

  std::vector<std::string> options_;
  std::vector<Given> given_;
  std::vector<Declared> declared_;
};

// Strict number parsing shared by fault values and the bench's options.
bool ParseInteger(const std::string& text, int64_t* value);  // decimal or 0x hexadecimal
bool ParseNumber(const std::string& text, double* value);

}  // namespace provar::k4
