/*
 * Keeps one Windows-style error number per thread and translates errno values into that numbering.
 * The mapping is a plain switch that touches no state, so it can be used alone.
 * SetLastErrorFromErrno joins the two halves: it maps a value, stores the result for the calling
 * thread and hands it back, so a failure can be recorded and returned in one step.
 */
#include "platform/win32/plat_error.h"

namespace plat {

namespace {
thread_local uint32_t tLastError = ERROR_SUCCESS;
}

uint32_t GetLastError()
{
    return tLastError;
}

void SetLastError(uint32_t error)
{
    tLastError = error;
}

// Several errno values share one number, so the original cannot be recovered from the result:
// EACCES, EPERM and EISDIR all give 5.
uint32_t ErrnoToWin32(int errnoValue)
{
    switch (errnoValue) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENODEV:
        case ENXIO:
            return ERROR_INVALID_DRIVE;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case EBUSY:
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so it lands here too and a case of
        // its own would not compile.
        case EAGAIN:
            return ERROR_LOCK_VIOLATION;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case EFBIG:
            return ERROR_FILE_TOO_LARGE;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case EIO:
            return ERROR_IO_DEVICE;
        case EFAULT:
            return ERROR_INVALID_ADDRESS;
        case EILSEQ:
            return ERROR_NO_UNICODE_TRANSLATION;
        case ERANGE:
            return ERROR_INSUFFICIENT_BUFFER;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        case ECANCELED:
            return ERROR_CANCELLED;
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// A value of 0 is stored as well, which clears an earlier error.
uint32_t SetLastErrorFromErrno(int errnoValue)
{
    uint32_t error = ErrnoToWin32(errnoValue);
    SetLastError(error);
    return error;
}

}  // namespace plat
