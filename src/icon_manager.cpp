/*
 * Keeps a desktop.ini in registered folders, counting registrations by the folder's exact path
 * text. init() builds the one text that goes into every folder; add() writes that text as it
 * stands, so init() has to come first or the file is written empty. add() and remove() both read
 * the file found there and pass it to is_ours(), so another's desktop.ini is neither replaced nor
 * deleted. One mutex guards the text and the counts and stays held during the file work.
 */
#include "icon_manager.h"

#include <cerrno>

#include <boost/format.hpp>

#include "file_sync.h"
#include "orvik/log.h"
#include "orvik/text.h"
#include "orvik_os/errors.h"
#include "orvik_os/files.h"
#include "platform.h"

namespace {

constexpr char LOCAL_SEPARATOR = '/';
constexpr const char* TEMPLATE =
    "[.ShellClassInfo]\r\nIconResource=%s,0\r\n[ViewState]\r\nMode=\r\nVid=\r\nFolderType=Pictures\r\n";
constexpr const char* HEAD = "[.ShellClassInfo]\r\nIconResource=";
// HEAD, an icon folder and TAIL put together must give exactly what TEMPLATE gives. Change the
// three together, or is_ours() stops knowing files written from another program folder.
constexpr const char* TAIL = "realtime.ico,0\r\n[ViewState]\r\nMode=\r\nVid=\r\nFolderType=Pictures\r\n";

bool ends_with_separator(const std::string& path) { return !path.empty() && path.back() == LOCAL_SEPARATOR; }

std::string ini_path(const std::string& folder) { return folder + ICON_Manager::INI_NAME; }

}  // namespace

ICON_Manager& ICON_Manager::instance()
{
    static ICON_Manager manager;
    return manager;
}

ICON_Manager::ICON_Manager(std::function<std::u16string()> current_dir) : current_dir_(std::move(current_dir))
{
    if (!current_dir_) current_dir_ = [] { return get_current_directory(); };
}

bool ICON_Manager::init()
{
    std::lock_guard lock(mutex_);
    std::string dir = orvik::utf8_to_local(orvik::utf16_to_utf8(current_dir_()));
    // An empty folder gets no separator, so the icon path stays relative: "/opt/app" gives
    // "/opt/app/icons/realtime.ico", "" gives "icons/realtime.ico".
    if (!dir.empty() && dir.back() != LOCAL_SEPARATOR) dir.push_back(LOCAL_SEPARATOR);
    const std::string icon = dir + "icons" + LOCAL_SEPARATOR + "realtime.ico";
    desktop_ini_ = (boost::format(TEMPLATE) % icon).str();
    return true;
}

std::string ICON_Manager::desktop_ini() const
{
    std::lock_guard lock(mutex_);
    return desktop_ini_;
}

std::int32_t ICON_Manager::count(const std::string& folder) const
{
    std::lock_guard lock(mutex_);
    auto it = folders_.find(folder);
    return it == folders_.end() ? 0 : it->second;
}

// The caller holds mutex_, since desktop_ini_ is read here.
bool ICON_Manager::is_ours(const std::string& content) const
{
    if (content == desktop_ini_) return true;
    // The template with an icon path of an earlier run (another program folder).
    const std::string head = HEAD, tail = TAIL;
    // Keeps head and tail from overlapping and the length passed to substr below from wrapping
    // under zero.
    if (content.size() < head.size() + tail.size()) return false;
    if (content.compare(0, head.size(), head) != 0) return false;
    if (content.compare(content.size() - tail.size(), tail.size(), tail) != 0) return false;
    const std::string icon_dir = content.substr(head.size(), content.size() - head.size() - tail.size());
    // A line break within the icon path means that further lines were put in, so the text is not
    // the template.
    return icon_dir.find_first_of("\r\n") == std::string::npos;
}

void ICON_Manager::add(const std::string& folder)
{
    if (!ends_with_separator(folder)) return;
    std::lock_guard lock(mutex_);
    // The count rises before the checks below, so a folder whose file could not be written is
    // registered all the same.
    if (folders_[folder]++ >= 1) return;

    orvik_os::File_Status st;
    if (orvik_os::lstat_path(folder, st) != 0 || !orvik_os::is_directory_mode(st.mode)) {
        LOGE << "Failed to get " << folder << " status";
        return;
    }
    // Folders are never made read-only here, and desktop.ini cannot be marked system or hidden:
    // this platform has no place for those attributes.
    // desktop.ini is reached beneath the folder and never through a link.
    const std::string path = ini_path(folder);
    std::string existing;
    const int found = app_os::read_file_in(folder, INI_NAME, existing);
    // Only ENOENT means the name is free; after another read error the content is unknown and the
    // file is left alone.
    if ((found != 0 && found != ENOENT) || (found == 0 && !is_ours(existing))) {
        LOGW << "Keep " << orvik::quoted(path) << ", not written by this program";
        return;
    }
    if (const int err = app_os::write_file_in(folder, INI_NAME, desktop_ini_); err != 0) {
        LOGW << "Failed to write " << orvik::quoted(path) << ", err=" << orvik_os::error_text(err);
    }
}

void ICON_Manager::remove(const std::string& folder)
{
    if (!ends_with_separator(folder)) return;
    std::lock_guard lock(mutex_);
    auto it = folders_.find(folder);
    // With a count of 1, or for a folder not registered at all, the file itself is dealt with.
    if (it != folders_.end() && it->second >= 2) {
        --it->second;
        return;
    }
    const std::string path = ini_path(folder);
    std::string existing;
    if (app_os::read_file_in(folder, INI_NAME, existing) == 0) {
        if (is_ours(existing)) {
            if (const int err = app_os::remove_file_in(folder, INI_NAME); err != 0 && err != ENOENT) {
                LOGW << "Failed to remove " << orvik::quoted(path) << ", " << orvik_os::error_text(err);
            }
        } else {
            LOGW << "Keep " << orvik::quoted(path) << ", not written by this program";
        }
    }
    if (it != folders_.end()) folders_.erase(it);
}

bool ICON_Manager::is_under_registered(const std::string& path)
{
    std::lock_guard lock(mutex_);
    for (const auto& [folder, count] : folders_) {
        // Registered paths end with '/', so "/a/b/" covers "/a/b/c" but neither "/a/bc" nor
        // "/a/b".
        if (path.compare(0, folder.size(), folder) == 0) return true;
    }
    return false;
}

void ICON_Manager::clear()
{
    std::lock_guard lock(mutex_);
    folders_.clear();
}
