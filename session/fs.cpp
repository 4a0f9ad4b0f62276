// The words every file-system seam gives for the errno values it uses.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "session/fs.h"

namespace session {

// Picks one page of a folder's names in sorted order without holding them all, and gives listings
// and error words on top of that. offer keeps the smallest count_ + 1 names beyond after_ in a
// max-heap, whose front is the one to displace; take sorts them and drops the extra, which only
// proves that more exist. With count_ 2, offering d, a, c, b returns a, b.
void page_picker::offer(const std::string &name) {
    if (!after_.empty() && !(after_ < name)) return;
    if (heap_.size() <= count_) {
        heap_.push_back(name);
        std::push_heap(heap_.begin(), heap_.end());
    } else if (name < heap_.front()) {
        std::pop_heap(heap_.begin(), heap_.end());
        heap_.back() = name;
        std::push_heap(heap_.begin(), heap_.end());
    }
}

std::vector<std::string> page_picker::take(bool &more) {
    std::sort_heap(heap_.begin(), heap_.end());
    more = heap_.size() > count_;
    if (more) heap_.pop_back();
    return std::move(heap_);
}

int file_system::list(const path_names &path, std::vector<entry> &out, uint64_t names_max) {
    folder_page page;
    // Stays below SIZE_MAX so that one name beyond the count can still be represented.
    const size_t count = static_cast<size_t>(std::min<uint64_t>(names_max, SIZE_MAX - 1));
    const int error = list_page(path, "", count, names_max, {}, page);
    out = std::move(page.entries);
    return error;
}

std::string seam_error_words(int error) {
    switch (error) {
    case ELOOP: return "the path goes through a symbolic link";
    case EXDEV: return "the path leads outside the folder";
    case EINVAL: return "not a regular file (a device, FIFO or socket)";
    case ERANGE: return "the part file is shorter than expected";
    case EMLINK: return "a file with more than one link, or of another owner, is not used";
    case EAGAIN: return "the file changed while it was opened";
    case ECANCELED: return "the other end has gone";
    case EFBIG: return "the folder has more entries than a listing may have here";
    default: return std::strerror(error);
    }
}

}  // namespace session
