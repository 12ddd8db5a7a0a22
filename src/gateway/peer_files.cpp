#include "gateway/peer_files.hpp"

namespace velmora::gateway {

std::expected<TransferGrant, GatewayError> verify_transfer_grant(std::string_view, std::string_view,
                                                                 std::string_view, std::uint64_t) {
  return std::unexpected(GatewayError::missing_or_invalid_data_token());
}

std::uint64_t now_unix_millis() { return 0; }

std::expected<std::string, GatewayError> decode_path_segment(std::string_view) {
  return std::unexpected(GatewayError::peer_serving_forbidden());
}

std::expected<ByteRange, GatewayError> parse_byte_range(std::string_view, std::uint64_t total) {
  return std::unexpected(GatewayError::invalid_byte_range(total));
}

PeerSessionTable::Guard::Guard(std::shared_ptr<PeerSessionTable> table, PeerSessionKey key)
    : table_(std::move(table)), key_(std::move(key)) {}
PeerSessionTable::Guard::~Guard() = default;

std::unique_ptr<PeerSessionTable::Guard> PeerSessionTable::admit(
    const std::shared_ptr<PeerSessionTable>&, const PeerSessionKey&, std::uint32_t) {
  return nullptr;
}

std::vector<PeerSessionTable::Entry> PeerSessionTable::snapshot() const { return {}; }

void PeerSessionTable::release(const PeerSessionKey&) {}

util::Task<void> pace_transfer(std::uint64_t, std::uint32_t, traffic::TrafficState&, PacingClock&) {
  co_return;
}

util::Task<GatewayResponse> serve_peer_files(GatewayRequest, std::shared_ptr<PeerServingState>) {
  co_return gateway_error_response(GatewayError::no_such_engine_route());
}

}  // namespace velmora::gateway
