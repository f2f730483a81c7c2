// Private profile (INI) files, read the way the Windows calls read them.
//
//   [Section]
//   Key = value
//
// Section and key names ignore case. A value is trimmed of blanks and tabs,
// and one pair of surrounding quotes ('"' or '\'') is removed. The first
// section of a name and, in it, the first key of a name are the ones read.
// A missing file, section or key gives the default. The file is read afresh
// at every call; nothing is cached. Paths go through ResolvePath, so
// "Data\DRIVER.INI" finds data/driver.ini.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The value, or the default, as Windows returns it into a buffer of
// buffer_size bytes: cut to buffer_size - 1 characters (nothing when
// buffer_size is 0).
std::string GetProfileString(std::string_view section, std::string_view key,
                             std::string_view default_value, size_t buffer_size,
                             std::string_view file);

// The value read as a decimal integer (leading blanks, a sign, digits up to
// the first other character); the default when the key is missing. A value
// without leading digits reads as 0.
int GetProfileInt(std::string_view section, std::string_view key, int default_value,
                  std::string_view file);

// The lookup itself, over the text of a file, for tests and fuzzing. True
// when the key was found; *value then holds it, trimmed and unquoted.
bool FindProfileValue(std::string_view text, std::string_view section, std::string_view key,
                      std::string* value);

// The keys of the first section named `section`, in file order, as written
// (trimmed), by the same rules; a key written twice is listed twice.
//   "[A]\nx=1\n[B]\ny=2\n[A]\nz=3" -> ProfileKeys(text, "a") == {"x"}
std::vector<std::string> ProfileKeys(std::string_view text, std::string_view section);

}  // namespace platform
