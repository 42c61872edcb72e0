#pragma once

// Path resolution that stays below a directory and follows no symbolic link,
// so that a link planted anywhere in the output tree cannot send a torrent's
// bytes elsewhere. The functions return a descriptor or -errno: ELOOP when an
// element is a symbolic link, EXDEV when the path would leave the directory.

#include <sys/types.h>

#include <string>

#include "internal/common/error.hpp"

namespace file {

// Opens relPath, a relative path, below the directory dirFd. O_CLOEXEC is
// added to flags; mode matters only with O_CREAT. Uses openat2 and falls
// back to OpenBeneathByWalk where the kernel lacks it.
int OpenBeneath(int dirFd, const std::string& relPath, int flags, mode_t mode = 0);

// The same, one path element at a time with openat.
int OpenBeneathByWalk(int dirFd, const std::string& relPath, int flags, mode_t mode = 0);

// Creates every missing directory of relDir below dirFd (permission bits
// 0755) and returns a descriptor of the innermost one (an O_PATH descriptor,
// good as the directory of the *at calls). An empty relDir gives a duplicate
// of dirFd.
int MakeDirsBeneath(int dirFd, const std::string& relDir);

// The error for a -errno of the functions above; ELOOP and EXDEV get words
// of their own, anything else the system's description.
common::Error BeneathError(int err);

}  // namespace file
