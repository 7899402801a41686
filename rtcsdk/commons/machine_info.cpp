/*
 * Builds the machine line from two one-line files in the firmware folder and the hardware name
 * that uname reports.
 */
#include "machine_info.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <fstream>

namespace orvex::commons {
namespace {

std::string read_value(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::string();
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) line.pop_back();
    return line;
}

}  // namespace

std::string query_machine_info(const std::string& dmi_folder, const std::string& system_type) {
    struct stat st {};
    if (stat(dmi_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    // An unreadable file counts as an empty value: a vendor file holding "V ", no product file and
    // the type "x86_64" give "V//x86_64".
    return read_value(dmi_folder + "/sys_vendor") + "/" + read_value(dmi_folder + "/product_name") + "/" +
           system_type;
}

std::string get_machine_info() {
    utsname names{};
    std::string machine = uname(&names) == 0 ? names.machine : "";
    return query_machine_info(kDmiFolder, machine);
}

}  // namespace orvex::commons
