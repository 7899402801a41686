#pragma once
// One line naming the computer: maker, model and system type joined by "/",
// read from the firmware tables the kernel exposes. Any thread: each call
// reads the files anew and keeps nothing.
#include <string>

namespace orvex::commons {

constexpr const char* kDmiFolder = "/sys/class/dmi/id";

// "" when the firmware folder is not there; a missing value leaves its place
// empty between the separators.
std::string get_machine_info();
std::string query_machine_info(const std::string& dmi_folder, const std::string& system_type);

}  // namespace orvex::commons
