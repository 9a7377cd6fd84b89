// Crash-safe replacement of state files, and the check of names that become store paths.
#pragma once

#include <jansson.h>

#include <string>
#include <string_view>

/// Results of kivo_file_replace and kivo_file_replace_json.
inline constexpr int KIVO_FILE_OK = 0;
/// The temporary file beside the target could not be created; the target is untouched.
inline constexpr int KIVO_FILE_OPEN_FAILED = -1;
/// Writing, syncing or renaming failed; the target holds its old content, whole.
inline constexpr int KIVO_FILE_WRITE_FAILED = -2;

/// Replaces the file PATH by DATA so that a crash or power cut at any moment leaves either the old
/// or the new content whole: writes a temporary file in the same directory, syncs it, renames it
/// over PATH and syncs the directory. A new file gets mode 0666 less the umask, a replaced one
/// keeps its permission bits. Sets errno on failure and reports nothing itself. Thread-safe;
/// concurrent writers of one PATH each leave a whole file (the last rename wins).
[[nodiscard]] int kivo_file_replace(const char *path, std::string_view data);

/// Removes the temporary files that replacements of PATH left behind when the process died
/// between creating and renaming them ("PATH.tmp.*"). Call it only while nothing writes PATH.
void kivo_file_remove_stale(const char *path);

/// kivo_file_replace with the text jansson writes for ROOT with an indentation of 4 and no other
/// flag (keys in insertion order, UTF-8 as is, no newline at the end). A ROOT that cannot be
/// dumped gives KIVO_FILE_WRITE_FAILED.
[[nodiscard]] int kivo_file_replace_json(const char *path, const json_t *root);

/// True when NAME can stand as one path component inside a store directory: not missing, not
/// empty, not "." or "..", no "/" and at most 255 bytes. Otherwise logs ERROR
/// "refusing unsafe %s name: \"%s\"" (WHAT, e.g. "app", and the name with control characters
/// shown as '?') and returns false. Every record built from outside input checks its names here.
[[nodiscard]] bool kivo_name_is_safe(const char *what, const char *name);

/// Whether anything stands at PATH: with FOLLOW_LINKS, what a link there leads to (a dangling
/// link is nothing); without, the link itself counts.
[[nodiscard]] bool kivo_path_exists(const std::string &path, bool follow_links);

/// Whether TEXT holds a control character (below 0x20, or 0x7f).
[[nodiscard]] bool kivo_has_control(std::string_view text);
/// TEXT with every control character shown as '?', fit for one log line.
[[nodiscard]] std::string kivo_shown(std::string_view text);
/// TEXT with backslashes and control characters escaped as C writes them ("\\", "\n", "\t",
/// "\x01"), so that a name shows on one line as it is.
[[nodiscard]] std::string kivo_escaped(std::string_view text);

/// True when PATH has a ".." component, so that joined to a directory it could lead out of it.
[[nodiscard]] bool kivo_path_has_dotdot(std::string_view path);

/// Whether NAME, joined under the directory BASE ("" is the root), leads nowhere outside BASE on
/// the way to its last component: every symbolic link that stands at one of NAME's leading
/// components must resolve (realpath) to BASE or below it. A component that does not exist ends
/// the walk (nothing further can exist). Links above BASE are not looked at. False for a dangling
/// link on the way, which a write would follow to wherever it points. NAME has no ".." component.
[[nodiscard]] bool kivo_path_stays_inside(const std::string &base, std::string_view name);
