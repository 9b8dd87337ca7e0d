/*
 * Splits the given options into name and value at construction, collects the faults components
 * declare, and checks one list against the other in Validate. Lookups take the last option of a
 * name and parse its value again, falling back to the default. They work whether or not Validate
 * ran, so a bad value just reads as the fallback.
 */
#include "bench/k4/faults.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/os/text.h"

namespace provar::k4 {

// Base 0 also takes a leading 0 as octal, so "010" is 8. The whole text must be consumed, so "12x"
// fails, and ERANGE refuses values out of range.
bool ParseInteger(const std::string& text, int64_t* value) {
  if (text.empty() || text.size() > 40) return false;
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0') return false;
  *value = v;
  return true;
}

bool ParseNumber(const std::string& text, double* value) {
  if (text.empty() || text.size() > 40) return false;
  const char* s = text.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s, &end);
  // Infinity and NaN are refused, so a stored value is always finite.
  if (errno != 0 || end == s || *end != '\0' || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// Splits at the first '=': "a=b=c" gives name "a" and value "b=c", and "a=" gives an empty value
// that still counts as given.
Faults::Faults(std::vector<std::string> options) : options_(std::move(options)) {
  for (const std::string& option : options_) {
    size_t eq = option.find('=');
    if (eq == std::string::npos) {
      given_.push_back({option, "", false});
    } else {
      given_.push_back({option.substr(0, eq), option.substr(eq + 1), true});
    }
  }
}

// Declaring a name again replaces the earlier entry in place, so it keeps its position in the
// catalogue. A null help becomes empty.
void Faults::Declare(const char* name, FaultValue value, bool value_optional, const char* help,
                     std::function<bool(const std::string&)> check) {
  Declared entry{name, value, value_optional, help ? help : "", std::move(check)};
  for (Declared& d : declared_) {
    if (d.name == name) {
      d = std::move(entry);
      return;
    }
  }
  declared_.push_back(std::move(entry));
}

bool Faults::Validate(char* error, size_t capacity) const {
  for (const Given& g : given_) {
    const Declared* d = nullptr;
    for (const Declared& candidate : declared_) {
      // Declare keeps names unique, so at most one candidate matches.
      if (candidate.name == g.name) d = &candidate;
    }
    if (!d) {
      text::Format(error, capacity, "unknown fault \"%.60s\"", g.name.c_str());
      return false;
    }
    if (d->value == FaultValue::kNone) {
      if (g.has_value) {
        text::Format(error, capacity, "fault %.60s takes no value", g.name.c_str());
        return false;
      }
      continue;
    }
    if (!g.has_value) {
      // A bare name passes only when the fault allows leaving the value out. Its getters then
      // return the fallback.
      if (d->value_optional) continue;
      text::Format(error, capacity, "fault %.60s needs a value", g.name.c_str());
      return false;
    }
    int64_t i;
    double n;
    bool ok = true;
    if (d->value == FaultValue::kInteger) ok = ParseInteger(g.value, &i);
    if (d->value == FaultValue::kNumber) ok = ParseNumber(g.value, &n);
    // An empty text value is refused before the check runs. An empty integer or number fails its
    // parser.
    if (d->value == FaultValue::kText) ok = !g.value.empty() && (!d->check || d->check(g.value));
    if (!ok) {
      text::Format(error, capacity, "fault %.60s: bad value \"%.60s\"", g.name.c_str(),
                   g.value.c_str());
      return false;
    }
  }
  return true;
}

std::string Faults::Catalogue() const {
  std::string out;
  for (const Declared& d : declared_) {
    std::string usage = d.name;
    const char* kind = d.value == FaultValue::kInteger  ? "N"
                       : d.value == FaultValue::kNumber ? "F"
                                                        : "TEXT";
    if (d.value != FaultValue::kNone) {
      usage += d.value_optional ? "[=" : "=";
      usage += kind;
      if (d.value_optional) usage += "]";
    }
    // Pads the usage to 28 columns so the help texts line up. A longer usage is kept whole.
    if (usage.size() < 28) usage.resize(28, ' ');
    out += usage + "  " + d.help + "\n";
  }
  return out;
}

// Takes the last match, so a later option overrides an earlier one of the same name.
const Faults::Given* Faults::Last(const char* name) const {
  const Given* found = nullptr;
  for (const Given& g : given_) {
    if (g.name == name) found = &g;
  }
  return found;
}

bool Faults::Has(const char* name) const { return Last(name) != nullptr; }

int64_t Faults::Integer(const char* name, int64_t fallback) const {
  const Given* g = Last(name);
  int64_t v;
  if (g && g->has_value && ParseInteger(g->value, &v)) return v;
  return fallback;
}

double Faults::Number(const char* name, double fallback) const {
  const Given* g = Last(name);
  double v;
  if (g && g->has_value && ParseNumber(g->value, &v)) return v;
  return fallback;
}

std::string Faults::Text(const char* name, const char* fallback) const {
  const Given* g = Last(name);
  // "name=" returns an empty string, not the fallback.
  if (g && g->has_value) return g->value;
  return fallback ? fallback : "";
}

std::vector<std::string> Faults::Values(const char* name) const {
  std::vector<std::string> out;
  for (const Given& g : given_) {
    // Bare options appear as empty strings.
    if (g.name == name) out.push_back(g.value);
  }
  return out;
}

}  // namespace provar::k4
