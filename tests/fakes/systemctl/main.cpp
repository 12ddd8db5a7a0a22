// A stand-in for `systemctl`, which cannot run here without systemd as process 1. It answers only
// "show --property=NotifyAccess --value UNIT", driven by the environment:
//   FAKE_SYSTEMCTL_FAIL           printed on standard error, exit status 1
//   FAKE_SYSTEMCTL_UNIT           the only unit it knows; another one is refused like a failure
//   FAKE_SYSTEMCTL_NOTIFY_ACCESS  printed on standard output with a newline ("all", "main", ...)
// Other arguments are refused on standard error with exit status 2, naming them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  const bool shape = argc == 5 && std::string_view(argv[1]) == "show" &&
                     std::string_view(argv[2]) == "--property=NotifyAccess" &&
                     std::string_view(argv[3]) == "--value";
  if (!shape) {
    std::string args;
    for (int i = 1; i < argc; ++i) args.append(i > 1 ? " " : "").append(argv[i]);
    std::fprintf(stderr, "fake systemctl: unexpected arguments: %s\n", args.c_str());
    return 2;
  }
  if (const char* fail = std::getenv("FAKE_SYSTEMCTL_FAIL")) {
    std::fprintf(stderr, "%s\n", fail);
    return 1;
  }
  const char* unit = std::getenv("FAKE_SYSTEMCTL_UNIT");
  if (unit != nullptr && std::string_view(argv[4]) != unit) {
    std::fprintf(stderr, "Unit %s could not be found.\n", argv[4]);
    return 1;
  }
  const char* access = std::getenv("FAKE_SYSTEMCTL_NOTIFY_ACCESS");
  std::printf("%s\n", access != nullptr ? access : "none");
  return 0;
}
