// The bridge's request reader: the JSON text the web engine hands over for a script
// message, read as the program reads it, then the options an install or an uninstall
// takes from it.
#include <string>

#include "fuzz/scratch.h"
#include "main/bridge/request.h"
#include "main/setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The engine's JSON writer hands over a C string.
  std::string text(hv::fuzz::asText(data, size));
  nlohmann::json body = nlohmann::json::parse(text.c_str(), nullptr, false);
  if (body.is_discarded()) body = nullptr;

  // Nothing from a page that is not ours is ever read.
  HV_FUZZ_CHECK(!hv::readRequest(body, false));

  std::optional<hv::Request> r = hv::readRequest(body, true);
  if (!r) return 0;
  HV_FUZZ_CHECK(body.is_object() && body["op"].is_string() && body["op"] == r->op);
  HV_FUZZ_CHECK(r->args.is_array());
  HV_FUZZ_CHECK(r->options.is_object());
  if (!r->args.empty() && r->args[0].is_string()) HV_FUZZ_CHECK(r->args[0] == r->text);
  if (r->args.empty() || !r->args[0].is_string()) HV_FUZZ_CHECK(r->text.empty());

  hv::InstallOptions o = hv::InstallOptions::read(r->options);
  if (o.dir) HV_FUZZ_CHECK(r->options["dir"] == *o.dir);
  return 0;
}
