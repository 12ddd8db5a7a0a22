// What the payload fuzz targets check of every record reader: a record that reads writes back to
// a form that reads as the same record, and a refusal always says why.
#pragma once

#include <cstdlib>
#include <expected>
#include <string_view>

#include "util/binder.hpp"
#include "util/json.hpp"

namespace velmora::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
std::expected<T, json::BindError> read_back(std::string_view in) {
  auto read = json::from_text<T>(in);
  if (read) {
    auto again = json::from_text<T>(json::dump_compact(json::to_json(*read)));
    check(again.has_value() && *again == *read);
  } else {
    check(!read.error().message.empty());
  }
  return read;
}

}  // namespace velmora::fuzz
