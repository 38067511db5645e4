// The names the sync library gives its own items while it makes them (a file until it is complete, a
// folder or a link being written, a copy's folder, a source set aside, a probe folder). Each begins
// with a mark this process draws once at random (own_name_prefix), so the items this process is making
// are told from every other item, whatever its name: a user's item whose name begins like ours, or
// one a process that has ended left behind, is an item like any other and is mirrored.
#pragma once

#include <string>
#include <string_view>

namespace libquarn {

inline constexpr std::string_view TEMPORARY_NAME_PREFIX = ".quarn-";

// ".quarn-" followed by this process's mark (16 hex digits) and "-": every name this process gives an
// item of its own begins with it.
std::string own_name_prefix();

// True when `leaf` (one file name, not a path) is a name this process gives its own items.
bool is_own_live_name(std::string_view leaf);
bool is_own_live_name(std::u16string_view leaf);
// True when a component of the relative path `rel` (names joined by '/') is such a name.
bool passes_own_live_name(std::string_view rel);
bool passes_own_live_name(std::u16string_view rel);

// True when `leaf` has the form of a name the library gives its own items in any process: ".quarn-",
// a mark (16 hex digits), "-", then `kind` (empty: a writer's own file) and a number. Only what a record
// of ours names, and what such an item holds, is judged by it.
bool has_own_name_form(std::string_view leaf, std::string_view kind = {});

}  // namespace libquarn
