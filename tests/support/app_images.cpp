/*
 * Describes a container image whose command is one busybox shell script, with the caller's
 * environment and health check deciding how a container made from it behaves.
 */
#include "support/app_images.hpp"

#include <utility>

namespace velmora::testing {

namespace {

// The order of the checks matters. Refusal is tested before migration, so a release with both
// variables set accepts a fresh database and refuses it on the next start. Migration comes before
// APP_EXIT, so a release that fails still leaves MIGRATED behind.
constexpr const char* kAppScript = R"(
if [ "$VLMR_ROLE" = proxy ]; then
  busybox mkdir -p "${VLMR_READY_FILE%/*}"
  : > "$VLMR_READY_FILE"
  trap 'exit 0' TERM
  while :; do sleep 1 & wait $!; done
fi
if [ -n "$APP_REFUSE_MIGRATED" ] && [ -f "$VLMR_PGDATA/MIGRATED" ]; then
  echo "this release cannot read the migrated database in $VLMR_PGDATA"
  exit 3
fi
if [ -n "$APP_MIGRATE" ]; then : > "$VLMR_PGDATA/MIGRATED"; fi
if [ -n "$APP_EXIT" ]; then
  if [ -n "$APP_FATAL" ]; then echo "[controller] FATAL: $APP_FATAL"; fi
  exit "$APP_EXIT"
fi
echo "serving /health with ${APP_STATUS:-200} on ${APP_PORT:-8001}"
nc -ll -p "${APP_PORT:-8001}" -e sh -c 'read line; printf "HTTP/1.0 %s X\r\nContent-Length: 0\r\n\r\n" "${APP_STATUS:-200}"' &
# As the container's first process the shell gets no default action for SIGTERM: without this a
# stop would wait out docker's grace period.
trap 'kill $!; exit 0' TERM
wait
)";

}  // namespace

ImageSpec app_image(std::string name, std::vector<std::string> env,
                    std::optional<ImageHealthcheck> healthcheck) {
  ImageSpec spec;
  spec.name = std::move(name);
  spec.cmd = {"sh", "-c", kAppScript};
  spec.env = std::move(env);
  spec.healthcheck = std::move(healthcheck);
  return spec;
}

}  // namespace velmora::testing
