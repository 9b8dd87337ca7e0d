// A small JSON writer for the report and the dashboard's API: objects and arrays nest, commas
// are placed by the writer, texts are escaped, numbers that are no numbers become null.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/json_text.h"

namespace provar::testserver {

class JsonWriter {
 public:
  JsonWriter& BeginObject(const char* key = nullptr);
  JsonWriter& EndObject();
  JsonWriter& BeginArray(const char* key = nullptr);
  JsonWriter& EndArray();
  JsonWriter& Text(const char* key, const std::string& value);
  JsonWriter& Int(const char* key, int64_t value);
  JsonWriter& Real(const char* key, double value);
  JsonWriter& Bool(const char* key, bool value);
  JsonWriter& Null(const char* key);
  const std::string& str() const { return out_; }

 private:
  void Key(const char* key);
  std::string out_;
  std::vector<bool> first_;  // per open level: nothing written in it yet
};

using text::JsonQuote;

}  // namespace provar::testserver
