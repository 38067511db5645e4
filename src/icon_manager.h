// Folder icons of real-time instances: a reference-counted "desktop.ini" in each watched folder.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class ICON_Manager {
public:
    // The name of the file in each folder.
    static constexpr const char* INI_NAME = "desktop.ini";

    static ICON_Manager& instance();

    // `current_dir` gives the program's folder, beside which "icons" lies.
    explicit ICON_Manager(std::function<std::u16string()> current_dir = {});

    // Builds the file text from the icon path; a later call replaces it.
    bool init();
    // Registers a folder (a path ending with the separator); the first registration writes the file.
    void add(const std::string& folder);
    // Unregisters a folder; the last registration deletes the file.
    void remove(const std::string& folder);
    bool is_under_registered(const std::string& path);
    // Forgets every folder; files on disk stay.
    void clear();

    std::string desktop_ini() const;
    std::int32_t count(const std::string& folder) const;

private:
    // True when the file holds a text this program writes (so it may be replaced or deleted).
    bool is_ours(const std::string& content) const;

    std::function<std::u16string()> current_dir_;
    mutable std::mutex mutex_;
    std::string desktop_ini_;
    std::unordered_map<std::string, std::int32_t> folders_;
};
