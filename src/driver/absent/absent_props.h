// The readers of the absent connection-manager property file: the server
// group, its configuration and its database properties. No file is read:
// each answers 1 with an empty list and the text that says so, so that
// -servergroup is refused with that text.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dak {

// One property a reader supplies: its name and text value.
using PropertyList = std::vector<std::pair<std::string, std::string>>;

// 0 on success (the list is filled), else a failure code with its text in
// *error. These readers always answer 1.
int ReadSrvrGrpProperties(const char* file, const char* group, PropertyList* out,
                          std::string* error);
int ReadConfigProperties(const char* file, const char* config, PropertyList* out,
                         std::string* error);
int ReadDBProperties(const char* file, const char* group, PropertyList* out,
                     std::string* error);

}  // namespace dak
