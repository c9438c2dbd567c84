// libFuzzer target: the request bodies and the request headers the origin
// check reads, all of which come from outside the station.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "station/addr.h"
#include "station/body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)station::DecodeModeRequest(in);
  (void)station::DecodeAction(in);
  (void)station::DecodeArmRequest(in);
  (void)station::DecodeUnlinkRequest(in);
  (void)station::DecodeSettingsChange(in);

  // Host, Sec-Fetch-Site and Origin, separated by line feeds.
  auto a = in.find('\n');
  auto b = a == std::string_view::npos ? a : in.find('\n', a + 1);
  std::string_view host = in.substr(0, a);
  std::string_view site = a == std::string_view::npos ? std::string_view() : in.substr(a + 1, b - a - 1);
  std::string_view origin = b == std::string_view::npos ? std::string_view() : in.substr(b + 1);
  static const auto allowed = station::AllowedHosts("127.0.0.1:8478");
  (void)station::CheckOrigin(allowed, host, site, origin);
  (void)station::CheckListenAddress(host);
  (void)station::ParseIP(origin);
  return 0;
}
