// The operations of the session, version 2 (docs/session.md, section 7):
// one row each, the one list from which the parser reads a command's
// fields (commands.cpp), the server declares its handlers and dispatches
// to them (server_work.h, server.cpp) and the fuzz target draws its
// words; and below it the done replies of each, from which a client reads
// them.
//
// A row: the command word; its argument forms, one letter a field (P path,
// A after, S size, H handle, C crc, T time, t time or -, M mode, m mode or
// -, K flag, E start word, p a SIZE CRC pair or - -, s size or -, c crc or
// -, Z a compression setting: auto, off or a level); the fields' names, blank-separated, as the vectors name them; the
// argument names of its SYNTAX text; whether it changes something (R6.6,
// R7.4); and the server's handler.
#ifndef PARLINK_SESSION_OPERATIONS_H
#define PARLINK_SESSION_OPERATIONS_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// clang-format off
#define PARLINK_SESSION_OPERATIONS(X)                                                                   \
    X("STAT",     "P",      "path",                       "PATH",                                false, stat)          \
    X("LIST",     "PA",     "path after",                 "PATH AFTER",                          false, list)          \
    X("READ",     "PSS",    "path offset length",         "PATH OFFSET LENGTH",                  false, read)          \
    X("GET",      "Ppp",    "path have part",             "PATH HAVE-SIZE HAVE-CRC PART-SIZE PART-CRC", false, get)    \
    X("PUT",      "PSCTMK", "path size crc mtime mode keep", "PATH SIZE CRC MTIME MODE KEEP",        true,  put)           \
    X("MKDIR",    "P",      "path",                       "PATH",                                true,  make_folder)   \
    X("STAMP",    "Ptm",    "path mtime mode",            "PATH MTIME MODE",                     true,  stamp)         \
    X("REMOVE",   "P",      "path",                       "PATH",                                true,  remove)        \
    X("RMDIR",    "P",      "path",                       "PATH",                                true,  remove_folder) \
    X("RENAME",   "PPK",    "from to replace",            "FROM TO REPLACE",                     true,  rename)        \
    X("TRUNCATE", "PS",     "path size",                  "PATH SIZE",                           true,  truncate)      \
    X("SPACE",    "P",      "path",                       "PATH",                                false, space)         \
    X("UPLOAD",   "PE",     "path start",                 "PATH START",                          true,  upload)        \
    X("WRITE",    "HSSC",   "handle offset length crc",   "HANDLE OFFSET LENGTH CRC",            true,  write)         \
    X("RESIZE",   "HS",     "handle size",                "HANDLE SIZE",                         true,  resize)        \
    X("COMMIT",   "Hsctm",  "handle size crc mtime mode", "HANDLE SIZE CRC MTIME MODE",          true,  commit)        \
    X("ABANDON",  "H",      "handle",                     "HANDLE",                              true,  abandon)       \
    X("COPY",     "PPKtm",  "from to replace mtime mode", "FROM TO REPLACE MTIME MODE",          true,  copy)          \
    X("FREE",     "P",      "path",                       "PATH",                                false, free_space)    \
    X("CHMOD",    "PM",     "path mode",                  "PATH MODE",                           true,  chmod)         \
    X("COMPRESS", "Z",      "setting",                    "SETTING",                             false, compress)      \
    X("QUIT",     "",       "",                           "no arguments",                        true,  quit)          \
    X("SIGS",     "PSC",    "path size crc",              "PATH SIZE CRC",                       false, signatures)    \
    X("PATCH",    "PSCTMSS", "path size crc mtime mode old-size length", "PATH SIZE CRC MTIME MODE OLD-SIZE LENGTH", true, patch) \
    X("DELTA",    "PSC",    "path have-size have-crc",    "PATH HAVE-SIZE HAVE-CRC",             false, delta)
// clang-format on

namespace session {

struct operation {
    // The rows by their handlers' names.
#define PARLINK_SESSION_OPERATION_ID(word, forms, names, syntax, changes, handler) handler,
    enum class id : uint8_t { PARLINK_SESSION_OPERATIONS(PARLINK_SESSION_OPERATION_ID) };
#undef PARLINK_SESSION_OPERATION_ID
    const char *word;
    const char *forms;
    const char *names;
    const char *syntax;
    bool changes;
    id handler;
};

#define PARLINK_SESSION_OPERATION_ROW(word, forms, names, syntax, changes, handler) \
    {word, forms, names, syntax, changes, operation::id::handler},
inline constexpr operation operations[] = {PARLINK_SESSION_OPERATIONS(PARLINK_SESSION_OPERATION_ROW)};
#undef PARLINK_SESSION_OPERATION_ROW
inline constexpr size_t operation_count = sizeof operations / sizeof operations[0];

struct reply_form {
    const char *command;
    const char *word;
    const char *forms;
    const char *names;
};
// The done replies (R7.2) of each command: the command, the reply's
// word, its fields' forms and names.  E stands for ENTRY (type size
// mtime mode); the letters otherwise as above, with Y a TYPE, D a KIND, B
// the MKDIR state, F a flag, N a count of at most 1000.
inline constexpr reply_form reply_forms[] = {
    {"STAT", "STAT", "E", "entry"},
    {"LIST", "LIST", "DTMNF", "kind mtime mode count more"},
    {"READ", "READ", "SCST", "count crc size mtime"},
    {"GET", "SAME", "SCTM", "size crc mtime mode"},
    {"GET", "SEND", "SCTMS", "size crc mtime mode offset"},
    {"PUT", "KEPT", "", ""},
    {"PUT", "SAME", "", ""},
    {"PUT", "SEND", "", ""},
    {"PUT", "RESUME", "SC", "offset pcrc"},
    {"PUT", "DONE", "E", "entry"},
    {"MKDIR", "MKDIR", "BE", "state entry"},
    {"STAMP", "STAMP", "E", "entry"},
    {"REMOVE", "REMOVE", "", ""},
    {"RMDIR", "RMDIR", "", ""},
    {"RENAME", "RENAME", "E", "entry"},
    {"TRUNCATE", "TRUNCATE", "E", "entry"},
    {"SPACE", "SPACE", "SS", "avail total"},
    {"UPLOAD", "UPLOAD", "HSC", "handle size crc"},
    {"WRITE", "WRITE", "S", "size"},
    {"RESIZE", "RESIZE", "S", "size"},
    {"COMMIT", "COMMIT", "EC", "entry crc"},
    {"ABANDON", "ABANDON", "", ""},
    {"COPY", "COPY", "EC", "entry crc"},
    {"FREE", "FREE", "SSS", "avail free total"},
    {"CHMOD", "CHMOD", "E", "entry"},
    {"COMPRESS", "COMPRESS", "Z", "setting"},
    {"QUIT", "BYE", "", ""},
    {"SIGS", "SIGS", "SS", "old-size length"},
    {"SIGS", "WHOLE", "", ""},
    {"SIGS", "SAME", "", ""},
    {"PATCH", "SEND", "", ""},
    {"PATCH", "DONE", "E", "entry"},
    {"DELTA", "SAME", "SCTM", "size crc mtime mode"},
    {"DELTA", "WHOLE", "", ""},
    {"DELTA", "SEND", "", ""},
    {"DELTA", "DELTA", "SCTMS", "size crc mtime mode length"},
};

// The row of a command word, or nullptr for a word no row has.
constexpr const operation *operation_of(std::string_view word) {
    for (const operation &op : operations) {
        if (word == op.word) return &op;
    }
    return nullptr;
}

}  // namespace session

#endif
