// The words every file-system seam gives for the errno values it uses.
#include <cerrno>
#include <cstring>

#include "session/fs.h"

namespace session {

std::string seam_error_words(int error) {
    switch (error) {
    case ELOOP: return "the path goes through a symbolic link";
    case EXDEV: return "the path leads outside the folder";
    case EINVAL: return "not a regular file (a device, FIFO or socket)";
    case ERANGE: return "the part file is shorter than expected";
    case EMLINK: return "a file with more than one link, or of another owner, is not used";
    case EAGAIN: return "the file changed while it was opened";
    case ECANCELED: return "the other end has gone";
    default: return std::strerror(error);
    }
}

}  // namespace session
