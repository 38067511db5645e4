/*
 * Reads, cuts and rebuilds paths as text, for narrow and UTF-16 strings through the same
 * templates. The separator is first taken from the path itself, and the later steps work with that
 * one character. last_component supplies the name that pull_local_root appends, and
 * with_trailing_separator prepares the input of watched_folder_path. No state is kept between
 * calls; normal_local_path alone depends on something outside its arguments, the working folder.
 */
#include "path_utils.h"

#include <cstddef>
#include <filesystem>

namespace {

template <typename Char>
Char separator_of(const std::basic_string<Char>& path)
{
    if (path.empty()) return Char('/');
    if (path[0] == Char('/')) return Char('/');
    if (path[0] == Char('\\')) return Char('\\');
    // A drive decides before any separator is looked for, so "C:/data" is a backslash path
    // although its first separator is '/'.
    if (path.size() >= 2 && path[1] == Char(':') &&
        ((path[0] >= Char('a') && path[0] <= Char('z')) || (path[0] >= Char('A') && path[0] <= Char('Z'))))
        return Char('\\');
    for (Char c : path) {
        if (c == Char('/') || c == Char('\\')) return c;
    }
    return Char('/');
}

// In a backslash path '/' separates as well (as it does on Windows) and becomes '\'; in a slash
// path a '\' is an ordinary character of a name.
template <typename Char>
void normalize(std::basic_string<Char>& path)
{
    if (path.empty()) return;
    const Char sep = separator_of(path);
    std::basic_string<Char> out;
    out.reserve(path.size());
    for (Char c : path) {
        const bool is_sep = c == sep || (sep == Char('\\') && c == Char('/'));
        if (!is_sep) {
            // A separator is dropped when the output already ends in one: "C:/a//b" becomes
            // "C:\a\b", while "/a//b" becomes "/a/b".
            out.push_back(c);
        } else if (out.empty() || out.back() != sep) {
            out.push_back(sep);
        }
    }
    path.swap(out);
}

template <typename Char>
bool is_sep(Char c, Char sep)
{
    return c == sep;
}

// Index of the last non-separator character, or npos.
template <typename Char>
std::size_t last_non_separator(const std::basic_string<Char>& path, Char sep)
{
    // The index runs one ahead of the character tested, so the unsigned counter stops at 0 instead
    // of wrapping.
    for (std::size_t i = path.size(); i > 0; --i) {
        if (!is_sep(path[i - 1], sep)) return i - 1;
    }
    return std::basic_string<Char>::npos;
}

}  // namespace

char path_separator_of(const std::string& path) { return separator_of(path); }
char16_t path_separator_of(const std::u16string& path) { return separator_of(path); }

void normalize_separators(std::string& path) { normalize(path); }
void normalize_separators(std::u16string& path) { normalize(path); }

bool last_component(const std::string& path, std::string& name, char& separator, bool& trailing)
{
    name.clear();
    if (path.empty()) return false;
    separator = separator_of(path);
    trailing = path.back() == separator;
    const std::size_t last = last_non_separator(path, separator);
    // A path of separators alone, such as "/", succeeds with an empty name.
    if (last == std::string::npos) return true;
    const std::size_t sep_pos = path.rfind(separator, last);
    if (sep_pos == std::string::npos) return true;
    // For "/a/b//" the last name character is at 3 and the separator before it at 2, so one
    // character from 3 is taken: "b".
    name = path.substr(sep_pos + 1, last - sep_pos);
    return true;
}

bool pull_local_root(const std::string& local, const std::string& remote, std::string& out)
{
    std::string name;
    char sep = '\\';
    bool trailing = false;
    if (remote.empty() || !last_component(remote, name, sep, trailing)) return false;
    out = local;
    // Remote "/srv/docs/" with local "/tmp" gives "/tmp/docs/"; remote "/srv/docs" or "/" leaves
    // "/tmp" as it is.
    if (trailing && !name.empty()) {
        if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
        out += name + "/";
    }
    return true;
}

std::string with_trailing_separator(std::string path)
{
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
    return path;
}

std::string watched_folder_path(std::string root)
{
    root = with_trailing_separator(std::move(root));
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

void to_long_path(std::u16string& /*path*/) {}

std::u16string parent_path(const std::u16string& path, char16_t separator)
{
    // "/a/b/" gives "/a", and "/a" gives an empty text, since the cut falls before the leading
    // separator.
    const std::size_t last = last_non_separator(path, separator);
    if (last == std::u16string::npos) return {};
    const std::size_t sep_pos = path.rfind(separator, last);
    if (sep_pos == std::u16string::npos) return {};
    return path.substr(0, sep_pos);
}

bool relative_below(const std::string& path, const std::string& root, std::string& rel)
{
    // The trailing '/' of the root keeps "/data2/x" from matching "/data/"; the root itself is not
    // below itself.
    if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
    rel = path.substr(root.size());
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    return !rel.empty();
}

std::string normal_local_path(const std::string& path)
{
    std::error_code ec;
    std::string p = std::filesystem::absolute(std::filesystem::path(path), ec).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}
