// Feeds arbitrary bytes to the reader of the status line of a model-transfer probe's answer, and
// checks what the probe relies on: only the first line counts, a status it finds is the second
// word of that line written in decimal digits, and the host check never hands on a host that
// could break out of the request's authority.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/model_transfer/model_transfer.hpp"
#include "util/text.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_status(std::string_view in) {
  const std::optional<std::uint16_t> status = velmora::staging::parse_probe_status_line(in);
  const std::size_t newline = in.find('\n');
  if (newline != std::string_view::npos) {
    const std::string_view first = in.substr(0, newline + 1);
    check(velmora::staging::parse_probe_status_line(first) == status);
    check(velmora::staging::parse_probe_status_line(std::string(first) + "HTTP/1.1 204\r\n") ==
          status);
  }
  if (!status) return;
  std::string_view line = in.substr(0, newline);
  check(velmora::util::is_utf8(line));
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string> words = velmora::util::split_unicode_whitespace(line);
  check(words.size() >= 2);
  const std::string& code = words[1];
  const std::size_t digits = code.find_first_not_of('0');
  const std::string significant = digits == std::string::npos ? "0" : code.substr(digits);
  check(significant == std::to_string(*status));
}

void check_host(std::string_view in) {
  const std::optional<std::string> host = velmora::staging::probe_host(in);
  if (!host) return;
  check(!host->empty() && host->size() <= 253 * 4);
  check(host->find_first_of("/?#\r\n\t ") == std::string::npos);
  check(velmora::staging::probe_host(*host) == host || host->front() == '[');
  const std::string authority = velmora::staging::probe_authority(*host, 8301);
  check(authority.ends_with(":8301"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check_status(in);
  if (velmora::util::is_utf8(in)) check_host(in);
  return 0;
}
