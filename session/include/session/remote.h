// The operations of a mounted folder on the serving end: one call per
// file operation of the session, each answering a status (0 or an errno
// value, with the server's words and code).  session::client implements
// it over a channel; the mount's logic (mount/filesystem.h) sees the
// server only through it.
//
// Every call is made from one thread at a time (the link carries one
// request at a time).  ENOTCONN means the link is down: no answer came
// within the time limit, or the link was known down already.
#ifndef PARLINK_SESSION_REMOTE_H
#define PARLINK_SESSION_REMOTE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/fs.h"
#include "session/status.h"
#include "session/wire.h"

namespace session {

class remote {
public:
    virtual ~remote() = default;
    // The entry at path itself; a link there is reported as a link.
    virtual status stat(const path_names &path, entry &out) = 0;
    // One page of the folder's entries whose names sort after `after`
    // ("" for the first page), sorted by name; more tells that others
    // follow.
    virtual status list_page(const path_names &folder, const std::string &after, std::vector<entry> &out,
                                bool &more) = 0;
    // Up to length bytes from offset (fewer at the end); facts tells the
    // file's size and time as it was read.
    virtual status read(const path_names &path, uint64_t offset, uint32_t length, std::vector<uint8_t> &out,
                           entry &facts) = 0;
    // An upload of path: empty, or a copy of the file there (made at the
    // server).  Nothing appears at path before its commit.
    virtual status upload_open(const path_names &path, bool copy_existing, uint32_t &handle) = 0;
    virtual status upload_write(uint32_t handle, uint64_t offset, const uint8_t *bytes, size_t count) = 0;
    virtual status upload_resize(uint32_t handle, uint64_t size) = 0;
    // Puts the upload under its name at once, checked against expect
    // when given, with its time and mode set in the same step (absent:
    // now, and the mode of the file it replaces); the upload ends
    // whatever the outcome.
    virtual status upload_commit(uint32_t handle, const std::optional<size_crc> &expect,
                                 std::optional<file_time> mtime, std::optional<uint32_t> mode) = 0;
    status upload_commit(uint32_t handle, const std::optional<size_crc> &expect) {
        return upload_commit(handle, expect, std::nullopt, std::nullopt);
    }
    virtual status upload_abandon(uint32_t handle) = 0;
    virtual status remove(const path_names &path) = 0;
    virtual status remove_folder(const path_names &path) = 0;
    virtual status rename(const path_names &from, const path_names &to, bool replace) = 0;
    virtual status truncate(const path_names &path, uint64_t size) = 0;
    // A copy of the regular file at from, made at the serving end (no
    // byte of it crosses the link), put at to; an entry at to is replaced
    // only with replace.  mtime and mode absent: from's.  copied tells
    // the copy's size and crc32.  EOPNOTSUPP (code UNKNOWN) when the other
    // end's parlink has no server-side copy.
    virtual status copy(const path_names &from, const path_names &to, bool replace, std::optional<file_time> mtime,
                        std::optional<uint32_t> mode, size_crc &copied) = 0;
    // Either may be absent: left as it is.
    virtual status stamp(const path_names &path, std::optional<file_time> mtime,
                            std::optional<uint32_t> mode) = 0;
    // The permission bits as given, not less the serving end's mask (a
    // program's chmod).  EOPNOTSUPP (code UNKNOWN) when the other end's
    // parlink has no CHMOD; its STAMP applies a mode less its mask.
    virtual status chmod(const path_names &path, uint32_t mode) = 0;
    virtual status make_folder(const path_names &path) = 0;
    virtual status space(const path_names &path, uint64_t &free_bytes, uint64_t &total_bytes) = 0;
    // A new hello; the uploads of an earlier session may be gone.
    virtual status reconnect() = 0;
    virtual bool link_known_down() const = 0;
    // Frames the link has carried so far, either way (sent and taken);
    // read from any thread while a call runs, so that a call that makes
    // progress is waited for.
    virtual uint64_t frames_carried() const { return 0; }
    // From any thread: the call under way (if any) stops waiting for the
    // server at its next look, within about a second, and fails with
    // ENOTCONN, as do later calls until set_abandoned(false).
    virtual void set_abandoned(bool) {}
};

// The most bytes one read or write asks for.
inline constexpr uint32_t transfer_max_bytes = 1024 * 1024;

}  // namespace session

#endif
