// The Linux face's files: a whole file read, a file replaced whole (written
// beside it, then renamed, so a reader never sees half a value), and the
// error text of a failed call. checkTmpfs (power_supply_face.h) lives
// beside them. Called by the face's rendering (tree_render.cpp), its
// writes (tree_writes.cpp) and its start; no state. Any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace sim::linux_face {

// `what` `path`: and errno's text.
std::string errorText(const std::string& what, const std::string& path);

// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);

// Replaces `directory`/`name` whole: the value is written beside it and
// renamed over it, so that a reader sees the old value or the new one,
// never part of either. The temporary's name starts with "." so the face's
// own watch skips it. "" or why not.
std::string replaceFile(const std::string& directory, const std::string& name,
                        const std::string& content, mode_t mode);

}  // namespace sim::linux_face
