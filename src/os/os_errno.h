/*
 * os_errno.h - the failure reasons of the systems that report errno codes
 * (os_posix.cpp, os_web.cpp), in the tool's own words, so that a reason
 * reads the same wherever it is given. Private to the OS module.
 */
#ifndef TABWELD_OS_ERRNO_H
#define TABWELD_OS_ERRNO_H

#include <errno.h>
#include <string.h>

/* Whether code says that a file or a folder of its path is not there. */
static inline int errno_is_not_found(int code) { return code == ENOENT || code == ENOTDIR; }

/* The reason for code, for --verbose. */
static inline const char *errno_reason(int code)
{
    switch (code) {
    case ENOENT:
    case ENOTDIR:
        return "no such file or folder";
    case EACCES:
    case EPERM:
        return "access denied";
    case EROFS:
        return "the file system is read-only";
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return "no space left on the device";
    case EFBIG:
        return "the file would exceed the size limit";
    case EBUSY:
#ifdef ETXTBSY
    case ETXTBSY:
#endif
        return "in use by another program";
    case EISDIR:
    case ENOTEMPTY:
        return "a folder, not a file";
    case ENAMETOOLONG:
        return "the name is too long";
    case EMFILE:
    case ENFILE:
        return "too many open files";
    case EIO:
        return "an input/output error";
    default:
        return strerror(code);
    }
}

#endif
