/*
 * Keeps every script in the order run, answers a snapshot at once with the preset picture, and
 * digs the hook messages out of the kept scripts when asked.
 */
#include "support/recording_page.h"

namespace hv::testing {

void RecordingPage::runScript(const std::string& script) { scripts.push_back(script); }

void RecordingPage::snapshot(std::function<void(std::optional<std::vector<uint8_t>>)> done) {
  ++snapshots;
  done(picture);
}

std::vector<nlohmann::json> RecordingPage::messages() const {
  std::vector<nlohmann::json> out;
  const std::string head = kHookHead;
  for (const std::string& s : scripts) {
    // Requiring one character beyond the head keeps the length below from wrapping around.
    if (s.size() < head.size() + 1 || s.compare(0, head.size(), head) != 0 || s.back() != ')')
      continue;
    std::string text = s.substr(head.size(), s.size() - head.size() - 1);
    // With exceptions off, bad JSON comes back as a discarded value and is skipped.
    nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
    if (!m.is_discarded()) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace hv::testing
