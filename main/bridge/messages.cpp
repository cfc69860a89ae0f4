// The native senders of the bridge: every message to the page goes through post().
#include <charconv>
#include <cmath>
#include <string>

#include "main/setup.h"
#include "platform/desktop/page_view.h"

namespace hv {
namespace {

// A share in percent, 0 to 100, rounded to hundredths with halves away from zero.
// The rounding works on the shortest decimal text of the number, the value the caller
// meant: 12.345 is stored as 12.3449999..., and rounding that binary value would give
// 12.34 where 12.35 is meant.
double roundPercent(double percent) {
  if (std::isnan(percent) || percent >= 100) return 100;
  if (percent <= 0) return 0;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, percent, std::chars_format::fixed);
  if (ec != std::errc()) return std::round(percent * 100) / 100;
  std::string text(buf, end);
  size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  frac.resize(std::max<size_t>(frac.size(), 3), '0');
  long long hundredths = std::stoll(whole) * 100 + (frac[0] - '0') * 10 + (frac[1] - '0');
  if (frac[2] >= '5') ++hundredths;
  return static_cast<double>(hundredths) / 100;
}

}  // namespace

void Setup::post(const nlohmann::json& message) {
  if (frontEnd) {
    frontEnd->post(message);
    return;
  }
  if (!web) return;
  // Text that is not UTF-8 (a folder name made of other bytes) is shown with U+FFFD in
  // place of each bad sequence: dropping the message would leave a request unanswered.
  const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  web->runScript("window.__hvSetupIn && window.__hvSetupIn(" + text + ")");
}

void Setup::reply(int64_t id, const std::optional<nlohmann::json>& value) {
  if (id <= 0) return;
  post({{"t", "r"}, {"id", id}, {"v", value ? *value : nlohmann::json(nullptr)}});
}

void Setup::progress(int64_t id, const std::string& phase, double percent, int64_t done,
                     int64_t total, int64_t etaSec) {
  post({{"t", "p"},
        {"id", id},
        {"v",
         {{"phase", phase},
          {"percent", roundPercent(percent)},
          {"done", done},
          {"total", total},
          {"etaSec", etaSec < 0 ? 0 : etaSec}}}});
}

nlohmann::json Setup::fail(const std::string& message, const std::optional<nlohmann::json>& code) {
  nlohmann::json v = {{"ok", false}, {"message", message}};
  if (code) v["code"] = *code;
  return v;
}

}  // namespace hv
