#include "modules/proxycontainer/proxy.hpp"

namespace velmora::docker {

std::expected<json::OJson, std::string> apply_proxy_container(const DockerCli&,
                                                              const core::Manifest& manifest) {
  if (!manifest.proxy) return json::OJson();
  return std::unexpected(std::string(kProxyNotInThisBuild));
}

}  // namespace velmora::docker
