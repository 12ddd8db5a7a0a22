// Validity rule of a read record: its "size" is the size planned now, "parts" is not empty, and no
// part claims more done bytes than it spans (a reversed range spans nothing). Anything else would
// let a resume skip bytes that never arrived, so such a record counts as absent.
#include "modules/staging/chunked/sidecar.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "util/binder.hpp"
#include "util/fs.hpp"

namespace velmora::staging {
namespace {

struct SidecarState {
  std::uint64_t size = 0;
  std::vector<PartState> parts;
};

// A download of a terabyte in 16 MiB parts writes about 4 MB of record; anything far beyond
// that is not a record of ours and is not worth reading.
constexpr std::size_t kMaxSidecarBytes = 64U << 20;

}  // namespace
}  // namespace velmora::staging

template <>
struct velmora::json::Record<velmora::staging::PartState> {
  static constexpr std::string_view kName = "PartState";
  static constexpr auto kFields = std::make_tuple(field("start", &staging::PartState::start),
                                                  field("end", &staging::PartState::end),
                                                  field("done", &staging::PartState::done));
};

template <>
struct velmora::json::Record<velmora::staging::SidecarState> {
  static constexpr std::string_view kName = "SidecarState";
  static constexpr auto kFields = std::make_tuple(field("size", &staging::SidecarState::size),
                                                  field("parts", &staging::SidecarState::parts));
};

namespace velmora::staging {
namespace {

bool sidecar_usable(const SidecarState& state, std::uint64_t planned_size) {
  if (state.size != planned_size || state.parts.empty()) return false;
  for (const PartState& part : state.parts) {
    const std::uint64_t span = part.end >= part.start ? part.end - part.start : 0;
    if (part.done > span) return false;
  }
  return true;
}

std::expected<void, util::IoError> replace_sidecar(const std::filesystem::path& partial,
                                                   const std::string& text) {
  const std::filesystem::path tmp = part_sidecar_tmp_path(partial);
  const std::filesystem::path target = part_sidecar_path(partial);
  auto fail = [&](util::IoError error) -> std::expected<void, util::IoError> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };
  // A link planted at the temporary name must not redirect a root-owned write elsewhere.
  util::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return fail(util::IoError::from_errno("create " + tmp.string()));
  if (auto written = util::write_all(fd.get(), text, "write " + tmp.string()); !written)
    return fail(written.error());
  if (::close(fd.release()) != 0) return fail(util::IoError::from_errno("write " + tmp.string()));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(util::IoError::from_errno("rename " + tmp.string() + " to " + target.string()));
  }
  return {};
}

}  // namespace

std::filesystem::path part_sidecar_path(const std::filesystem::path& partial) {
  std::string name = partial.filename().string();
  // Any byte string names its own record: falling back for a name that is merely not UTF-8
  // would let two partial files share one record.
  if (name.empty() || name == "." || name == "..") name = "file";
  return partial.parent_path() / fmt::format(".{}.vlmr-parts", name);
}

std::filesystem::path part_sidecar_tmp_path(const std::filesystem::path& partial) {
  return part_sidecar_path(partial).string() + ".tmp";
}

std::string part_sidecar_text(std::uint64_t planned_size, std::span<const PartState> parts) {
  std::string text = fmt::format("{{\"size\":{},\"parts\":[", planned_size);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ',';
    fmt::format_to(std::back_inserter(text), "{{\"start\":{},\"end\":{},\"done\":{}}}",
                   parts[i].start, parts[i].end, parts[i].done);
  }
  text += "]}";
  return text;
}

std::optional<std::vector<PartState>> parse_part_sidecar(std::string_view text,
                                                         std::uint64_t planned_size) {
  auto state = json::from_text<SidecarState>(text);
  if (!state || !sidecar_usable(*state, planned_size)) return std::nullopt;
  return std::move(state->parts);
}

std::optional<std::vector<PartState>> read_part_sidecar(const std::filesystem::path& partial,
                                                        std::uint64_t planned_size) {
  auto text = util::read_file(part_sidecar_path(partial), kMaxSidecarBytes);
  if (!text) return std::nullopt;
  return parse_part_sidecar(*text, planned_size);
}

util::Task<std::optional<std::vector<PartState>>> load_part_sidecar(std::filesystem::path partial,
                                                                    std::uint64_t planned_size) {
  auto reading = util::spawn_blocking([partial = std::move(partial), planned_size] {
    return read_part_sidecar(partial, planned_size);
  });
  co_return co_await std::move(reading);
}

util::Task<std::expected<void, util::IoError>> save_part_sidecar(
    std::filesystem::path partial, std::uint64_t planned_size, std::span<const PartRange> ranges,
    std::span<const std::atomic<std::uint64_t>> done) {
  const std::size_t n = std::min(ranges.size(), done.size());
  std::vector<PartState> parts;
  parts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    parts.push_back(PartState{ranges[i].start, ranges[i].end, done[i].load()});
  }
  auto writing = util::spawn_blocking(
      [partial = std::move(partial), text = part_sidecar_text(planned_size, parts)] {
        return replace_sidecar(partial, text);
      });
  co_return co_await std::move(writing);
}

util::Task<void> remove_part_sidecar(std::filesystem::path partial) {
  auto removing = util::spawn_blocking([partial = std::move(partial)] {
    ::unlink(part_sidecar_path(partial).c_str());
    ::unlink(part_sidecar_tmp_path(partial).c_str());
  });
  co_await std::move(removing);
}

util::Task<std::expected<void, std::string>> reset_partial_download(std::filesystem::path partial) {
  auto removing = remove_part_sidecar(partial);
  co_await std::move(removing);
  auto unlinking = util::spawn_blocking([partial = std::move(partial)]() -> int {
    if (::unlink(partial.c_str()) == 0) return 0;
    return errno;
  });
  const int err = co_await std::move(unlinking);
  if (err == 0 || err == ENOENT) co_return std::expected<void, std::string>();
  co_return std::unexpected(
      "reset partial file: " +
      util::IoError{std::error_code(err, std::generic_category()), {}}.to_string());
}

}  // namespace velmora::staging
