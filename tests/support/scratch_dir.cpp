// The scratch folder of a test; see scratch_dir.h.
#include "support/scratch_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace support {

// Makes a uniquely named folder at construction and removes its whole tree at destruction.
scratch_dir::scratch_dir(const std::string &label) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("parlink-" + label + "-XXXXXX")).string();
    // mkdtemp writes the chosen letters over the X's in place, so pattern then holds the real
    // name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    // Keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool scratch_dir::empty() const { return std::filesystem::is_empty(path_); }

}  // namespace support
