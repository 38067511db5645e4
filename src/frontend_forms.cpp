/*
 * Turns file records, instances and page data into JSON objects, and seconds into the duration and
 * age texts. file_to_json derives the most: it maps the stored status, formats the times and
 * estimates the remaining time from size, progress and speed, while the other two builders mostly
 * copy fields. The age text depends on the current time, read through one atomic clock pointer
 * that a test can replace.
 */
#include "frontend_forms.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <random>

#include "global_config.h"
#include "orvik/log.h"
#include "orvik/time.h"

namespace {

std::atomic<std::int64_t (*)()> g_clock{nullptr};

// The pointer is loaded once into a local, so a reset to null from another thread cannot fall
// between the test and the call.
std::int64_t now_seconds() {
  auto clock = g_clock.load();
  return clock ? clock() : static_cast<std::int64_t>(std::time(nullptr));
}

constexpr std::int32_t FS_FINISH = static_cast<std::int32_t>(File_Status::FINISH);
constexpr std::int32_t FS_FAIL = static_cast<std::int32_t>(File_Status::FAIL);

}  // namespace

void set_frontend_forms_clock_for_test(std::int64_t (*clock)()) { g_clock.store(clock); }

// The accepted values are single bits, so a combination such as 3 matches no case and is reported
// as an error.
int file_status_to_instance_status(int status) {
  switch (status) {
    case 1:
      return INSTANCE_PENDING;
    case 2:
      return INSTANCE_RUNNING;
    case 4:
      return INSTANCE_STOP;
    case 8:
      return INSTANCE_FINISH;
    case 16:
      return INSTANCE_ERROR;
    default:
      LOGW << "Invalid file status: " << status;
      return INSTANCE_ERROR;
  }
}

std::string format_duration(std::int64_t start, std::int64_t end) {
  if (start == 0 || end == 0 || start >= end) return "00:00:00";
  const std::int64_t d = end - start;
  // 360,000 seconds are 100 hours: the cap keeps the hours at two digits and the text within the
  // buffer. Below it, 3,725 seconds give "01:02:05".
  if (d >= 360'000) return "99:59:59";
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", static_cast<unsigned>(d / 3600),
                static_cast<unsigned>((d / 60) % 60), static_cast<unsigned>(d % 60));
  return text;
}

std::string format_time_ago(std::int64_t t) {
  const std::int64_t now = now_seconds();
  if (t >= now) return "";
  const std::int64_t d = now - t;
  // The lower bound matters here: an age of 1 to 59 seconds divides to 0 and is shown as 1 minute.
  // Divisions round down, so 7,199 seconds in the next line count as 1 hour.
  if (d < 3600) return std::to_string(std::clamp<std::int64_t>(d / 60, 1, 59)) + "分钟前";
  if (d < 86'400) return std::to_string(std::clamp<std::int64_t>(d / 3600, 1, 23)) + "小时前";
  if (d < 604'800) return std::to_string(std::clamp<std::int64_t>(d / 86'400, 1, 6)) + "天前";
  // A time before 1970 would wrap to a huge number in the unsigned cast below.
  if (t < 0) return "";
  return orvik::to_local_date_text(static_cast<std::uint64_t>(t));
}

std::string random_alnum_string(std::size_t n) {
  static constexpr char ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  std::mt19937 engine(rd());
  // Both bounds are inclusive: 0 to 61 covers the 62 characters and leaves out the array's
  // terminating zero.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(ALPHABET[pick(engine)]);
  return out;
}

std::string make_instance_name() { return "PC" + random_alnum_string(9); }

nlohmann::json file_to_json(const File_Record& r) {
  const auto status = static_cast<std::int32_t>(r.status);
  int shown = file_status_to_instance_status(status);
  // Only a finished removal is shown as deleted; one that is pending or failed keeps its mapped
  // status.
  if (shown == INSTANCE_FINISH && r.info.type == libquarn::Gen_Type::remove) shown = INSTANCE_DELETED;
  const auto size = static_cast<std::int64_t>(r.info.entry.size);

  nlohmann::json j = nlohmann::json::object();
  j["fileId"] = static_cast<std::uint64_t>(r.id);
  j["src"] = r.src;
  j["dst"] = r.dst;
  j["status"] = shown;
  j["transferSpeed"] = std::to_string(std::max<std::int64_t>(0, r.speed));
  j["fileSize"] = r.info.entry.size;
  j["currentSize"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, r.current));
  j["transferTime"] = format_duration(r.startTime, r.finishTime);
  if (status == FS_FINISH) {
    j["remainTime"] = "00:00:00";
  } else {
    const std::int64_t left = std::max<std::int64_t>(1, size - r.current);
    // With size 1000, current 400 and speed 100, 600 bytes are left and the estimate is 6 seconds.
    // A speed of 0 is replaced by 1 to avoid dividing by zero, and the next line raises anything
    // below one second to one.
    const std::int64_t q = left / (r.speed == 0 ? 1 : r.speed);
    const std::int64_t rem = std::max<std::int64_t>(1, q);
    // The start is 1 because format_duration takes a 0 as no time and would return "00:00:00"; the
    // difference is still rem.
    j["remainTime"] = format_duration(1, rem + 1);
  }
  j["finishTime"] = status == FS_FINISH ? format_time_ago(r.finishTime) : std::string();
  j["errmsg"] = status == FS_FAIL ? r.errmsg : std::string();
  return j;
}

nlohmann::json instance_to_json(const MigrateInstance& in) {
  nlohmann::json j = nlohmann::json::object();
  j["name"] = in.name();
  j["clientSrc"] = in.client_src();
  j["clientDst"] = in.client_dst();
  // Only the first folder of each list is sent, and an empty list leaves its key out.
  if (in.sync_dirs_src_size() > 0) j["syncdirsSrc"] = in.sync_dirs_src(0);
  if (in.sync_dirs_dst_size() > 0) j["syncdirsDst"] = in.sync_dirs_dst(0);
  j["status"] = static_cast<int>(in.status());
  j["instanceId"] = in.instance_id();
  j["instanceProgress"] = in.instance_progress();
  j["instanceProgressDesc"] = in.instance_progress_desc();
  j["instanceDescription"] = in.instance_description();
  j["startTime"] = in.start_time();
  j["transferSpeed"] = in.transfer_speed();
  j["transferTime"] = in.transfer_time();
  j["clientDstName"] = in.client_dst_name();
  j["remainTime"] = in.remain_time();
  j["errorCount"] = in.error_count();
  j["mode"] = MigrateMode_IsValid(in.mode()) ? MigrateMode_Name(in.mode()) : std::string();
  j["realtime"] = in.monitor_fs();
  // An instance that carries no choice of its own takes the global setting.
  j["followDelete"] = in.has_follow_delete() ? in.follow_delete() : Global_Config::instance().get_follow_delete();
  return j;
}

nlohmann::json paginator_to_json(const Paginator_Info& p) {
  nlohmann::json j = nlohmann::json::object();
  j["beginIndex"] = p.beginIndex;
  j["endIndex"] = p.endIndex;
  j["firstPage"] = p.firstPage;
  j["items"] = p.items;
  j["itemsPerPage"] = p.itemsPerPage;
  j["lastPage"] = p.lastPage;
  j["nextPage"] = p.nextPage;
  j["page"] = p.page;
  j["pages"] = p.pages;
  j["previousPage"] = p.previousPage;
  return j;
}
