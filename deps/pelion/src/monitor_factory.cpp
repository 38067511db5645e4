/*
 * Creates the monitor for a type number and gives its ownership to the caller. The default type
 * goes through make_default_monitor, which calls create_monitor again with WINDOWS_MONITOR.
 */
#include "pelion/monitor_factory.h"

#include "orvik/log.h"
#include "pelion/windows_monitor.h"

namespace pelion {

std::unique_ptr<Monitor> Monitor_Factory::create_monitor(int type, const std::vector<std::string>& paths,
                                                         const Event_Callback& callback, void* context) {
  switch (type) {
    case SYSTEM_DEFAULT_MONITOR:
      return make_default_monitor(paths, callback, context);
    case WINDOWS_MONITOR:
      return std::make_unique<Windows_Monitor>(paths, callback, context);
    default:
      LOGE << "Invalid monitor type";
      // An unknown type is logged and gives null, which the caller must check for.
      return nullptr;
  }
}

std::unique_ptr<Monitor> Monitor_Factory::make_default_monitor(const std::vector<std::string>& paths,
                                                               const Event_Callback& callback, void* context) {
  return create_monitor(WINDOWS_MONITOR, paths, callback, context);
}

}  // namespace pelion
