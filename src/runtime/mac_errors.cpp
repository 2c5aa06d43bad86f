/*
 * Maps a Windows error number to a 16-bit classic one through a single stateless switch. Several
 * inputs share a result, so the mapping cannot be turned back: 8, 14, 1130, 1452, 1454 and 1816
 * give memFullErr (-108).
 */
#include "runtime/mac_errors.h"

OSErr ConvertWinErrorToMacError(uint32_t winError) {
    switch (winError) {
    case 0: return noErr;
    case 2: return fnfErr;
    case 3: return dirNFErr;
    case 4: return tmfoErr;
    case 5: return permErr;
    case 6: return rfNumErr;
    case 8:
    case 14: return memFullErr;
    case 15: return nsvErr;
    case 17: return diffVolErr;
    case 19: return wrPermErr;
    case 32: return afpDenyConflict;
    case 33: return fBsyErr;
    case 38: return eofErr;
    case 39: return dskFulErr;
    case 51: return afpItemNotFound;
    case 53: return bdNamErr;
    case 65: return afpAccessDenied;
    case 80: return dupFNErr;
    case 82: return permErr;
    case 87: return paramErr;
    case 108: return vLckdErr;
    case 112: return dskFulErr;
    case 123:
    case 154:
    case 161: return bdNamErr;
    case 148: return fBsyErr;
    case 167: return fLckdErr;
    case 183: return dupFNErr;
    case 267: return bdNamErr;
    case 1112: return nsvErr;
    case 1130: return memFullErr;
    case 1203:
    case 1214:
    case 1215: return bdNamErr;
    case 1223: return userCanceledErr;
    case 1326: return nsvErr;
    case 1452:
    case 1454:
    case 1816: return memFullErr;
    // -1 is none of the named constants, so a caller can tell an unlisted number from each listed
    // one, 0 included.
    default: return -1;
    }
}
