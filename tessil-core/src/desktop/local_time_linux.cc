/*
 * Fills the calendar fields with localtime_r and takes the offset east of UTC from tm_gmtoff.
 */
#include "desktop/local_time.h"

namespace tessil {

bool local_calendar_time(std::time_t t, std::tm& out, long& utc_offset_seconds) {
  if (::localtime_r(&t, &out) == nullptr) return false;
  utc_offset_seconds = out.tm_gmtoff;
  return true;
}

}  // namespace tessil
