// Operating-system errors as values, with the step that failed.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace velmora::util {

// An operating-system error plus the step that failed ("open node lock").
// Displays as "<context>: <strerror> (os error N)", or without the context
// prefix when none was given.
struct IoError {
  std::error_code code;
  std::string context;

  static IoError from_errno(std::string context, int err = errno) {
    return IoError{std::error_code(err, std::generic_category()), std::move(context)};
  }
  // The bare system error, without the context.
  std::string system_message() const;
  std::string to_string() const;
  bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }
};

// The bare system error text of `code` ("No such file or directory (os error 2)"), as an error
// message quotes it after its own words.
std::string system_message(const std::error_code& code);
// The same for an errno value.
std::string errno_message(int err = errno);

}  // namespace velmora::util
