// Outside links go to the user's default handler through GIO; no window is needed.
#include <gio/gio.h>

#include "platform/desktop/chooser.h"

namespace hv {

void openUri(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace hv
