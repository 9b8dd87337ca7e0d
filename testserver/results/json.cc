/*
 * Builds JSON text into one string. first_ holds one flag per open object or array, and Key writes
 * a comma before every value but the first of its level, then the quoted key when one is given.
 * Begin pushes a flag and End pops it. Callers must pair them and pass keys only inside objects,
 * since the writer keeps no record of which kind is open.
 */
#include "testserver/results/json.h"

#include <cmath>
#include <cstdio>

namespace provar::testserver {

void JsonWriter::Key(const char* key) {
  // At top level the stack is empty and no comma is written; BeginObject(), Int("a",1),
  // Int("b",2), EndObject() gives {"a":1,"b":2}.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  if (key != nullptr) out_ += JsonQuote(key) + ':';
}

JsonWriter& JsonWriter::BeginObject(const char* key) {
  Key(key);
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray(const char* key) {
  Key(key);
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Text(const char* key, const std::string& value) {
  Key(key);
  out_ += JsonQuote(value);
  return *this;
}

JsonWriter& JsonWriter::Int(const char* key, int64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Real(const char* key, double value) {
  Key(key);
  // NaN and infinities have no JSON form, so they are written as null.
  if (!std::isfinite(value)) {
    out_ += "null";
    return *this;
  }
  char number[40];
  // Ten significant digits: 0.1 gives "0.1" and 1e20 gives "1e+20".
  std::snprintf(number, sizeof number, "%.10g", value);
  out_ += number;
  return *this;
}

JsonWriter& JsonWriter::Bool(const char* key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null(const char* key) {
  Key(key);
  out_ += "null";
  return *this;
}

}  // namespace provar::testserver
