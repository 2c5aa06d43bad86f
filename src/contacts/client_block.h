// The client parameter block: one contact (one row of table dclient) in
// memory, with the conversions between the block and the row.
//
// A cpb is plain data owned by its caller; clear it (DB_Client_EmptyCPB)
// before filling it. Text fields are NUL-terminated and hold at most their
// width minus one byte. Dates are seconds since 1 January 1904, local time,
// 0 meaning no date. Fields marked 8-bit hold Latin-1 text (UTF-8 in the row);
// fields marked UTF-8 go into the row byte for byte.
#pragma once

#include "platform/sqlkit/sqlkit.h"
#include "records/file_records.h"  // kDB_NOTIFY, the files' hint bits, kDB_SelectionMismatch

#include <cstdint>
#include <string>
#include <string_view>

// ---- Error codes of the contact store (module 1) ------------------------------

inline constexpr uint32_t kDB_NoDeleteGeneric = 0x10005;
inline constexpr uint32_t kDB_DupClientName = 0x10009;
inline constexpr uint32_t kDB_DupMailboxPath = 0x1000A;
inline constexpr uint32_t kDB_EmptyClientName = 0x1000B;
inline constexpr uint32_t kDB_ClientNameTooLong = 0x1000C;
inline constexpr uint32_t kDB_ClientNameHasSeparator = 0x1000D;
inline constexpr uint32_t kDB_DupLoginName = 0x10014;
inline constexpr uint32_t kDB_ClientNameInvalidChar = 0x10017;
inline constexpr uint32_t kDB_CantDeleteRecord = 0x10018;
inline constexpr uint32_t kDB_ClientIDExists = 0x10033;
inline constexpr uint32_t kDB_PasswordRulesBroken = 0x10038;
inline constexpr uint32_t kDB_LoginNameTooLong = 0x1003B;
inline constexpr uint32_t kDB_PasswordTooLong = 0x1003C;
// A reader given id 0: SET_MODULE_ERROR(kMODULE_FILESYS, paramErr).
inline constexpr uint32_t kDB_ClientZeroIdErr = 0x3FFCE;

// ---- Notification hints written by the contact store --------------------------

inline constexpr uint64_t CLIENT_NAME_CHANGED = 0x800;
inline constexpr uint64_t CLIENT_CONNECT_INFO_CHANGED = 0x40000;
inline constexpr uint64_t CLIENT_TYPE_CHANGED = 0x80000;
inline constexpr uint64_t CLIENT_EXPIRATION_CHANGED = 0x100000;
inline constexpr uint64_t CLIENT_COMM_CONFIG_CHANGED = 0x200000;
inline constexpr uint64_t AB_WINDOW_FILE_OPERATION = 0x400000000;
inline constexpr uint64_t CLIENT_IS_GROUP = 0x2000000000;
inline constexpr uint64_t CONTACT_IS_PROFILE = 0x80000000000;

// ---- The block ------------------------------------------------------------------

struct DB_MailboxPollingData {
    uint32_t mMailboxModification = 0;
    uint32_t mLastMailboxPoll = 0;
    uint32_t mMailboxFileCount = 0;

    void Clear() { *this = DB_MailboxPollingData{}; }
    static bool Differs(const DB_MailboxPollingData& a, const DB_MailboxPollingData& b)
    {
        return a.mMailboxModification != b.mMailboxModification || a.mLastMailboxPoll != b.mLastMailboxPoll ||
               a.mMailboxFileCount != b.mMailboxFileCount;
    }
};

// Call triggers: ten fields, 28 bytes packed, machine order in memory and
// big-endian in column triggers.
#pragma pack(push, 1)
struct DB_CallTriggers {
    uint16_t mEnabled1;
    uint16_t mSetting1a;
    uint32_t mSetting1b;
    uint16_t mEnabled2;
    uint32_t mSetting2;
    uint16_t mEnabled3;
    uint16_t mSetting3a;
    uint32_t mSetting3b;
    uint32_t mSetting3c;
    uint16_t mSetting3d;
};
#pragma pack(pop)
static_assert(sizeof(DB_CallTriggers) == 28);

inline constexpr uint32_t kContactFlag_HasConnected = 0x10;
inline constexpr uint32_t kContactFlag_MailboxPollingDisabled = 0x20;
inline constexpr uint32_t kContactFlag_OutgoingCallsDisabled = 0x40;

// Largest name length handed to the file-name check (a name of 64 passes).
inline constexpr int kDBS_CLIENT_NAME_FIELD_LEN = 65;

struct cpb {
    char mName[100];            // UTF-8
    char16_t mMailboxLoc[256];  // empty: the default mailbox
    uint32_t mClientID;         // 0: none
    uint32_t mTimeStamp;        // date of the last write; never bound
    char mAccessRights[32];     // letters, at most 31
    uint32_t mAuthID;
    DB_MailboxPollingData mMailboxPollData;
    uint32_t mLastConnAttempt;  // date
    uint32_t mLastConn;         // date
    char mLastErr[256];         // 8-bit
    uint16_t mFailedCount;
    char mCommMethod[256];  // 8-bit
    char mCommConfig[768];  // 8-bit
    uint32_t mExpireDate;   // date; 0 never
    uint32_t mSimultaneousConnections;
    DB_CallTriggers mTriggers;
    uint16_t mFtpOK;
    char mSSHPublicKey[1024];  // 8-bit
    char mLoginName[65];       // UTF-8
    uint8_t mLoginPass[32];    // binary
    uint8_t mLoginSalt[32];    // binary
    uint32_t mAccessFlags;
    uint16_t mMailboxAccess;
    uint32_t mVarDataID;  // 0: none
    char mFirstName[100];
    char mLastName[100];
    char mCompanyName[100];
    char mPhone[32];
    char mFax[32];
    char mAddr1[100];
    char mCity[100];
    char mStateName[100];
    char mZip[100];
    char mEmail[256];
    char mCust1[128];
    char mCust2[128];
    uint16_t mThrottleWeight;
    uint32_t mContactFlags;
    uint64_t mExtraAuth;
    uint32_t mCipher;
    uint8_t mPwExp;
    uint32_t mLastPasswordUpdate;
    uint32_t mLastLogin;
    uint64_t mBytesSent;
    uint64_t mBytesReceived;
    uint8_t mDeleted;
    // The server password a server left for this side; 8-bit. In the row it is
    // kept sealed (secret_at_rest.h); the clear text exists only here.
    char mNewServerPasswd[49];
    uint32_t mStreamNumber;
    uint32_t mCreationDate;  // date
    char mLDAPDomainAccountName[256];
    char mLDAPObjectGUID[64];
    uint32_t mLDAPContactInfoExpireDate;  // date
    uint32_t mRemoteAuthenticationMethod;
    uint16_t mAutoCreated;

    // Clears only the polling data; call DB_Client_EmptyCPB for the rest.
    cpb() : mMailboxPollData() {}
    void CopyConstruct(const cpb& other) { *this = other; }
};

using ppb = cpb;

[[nodiscard]] uint32_t DB_Client_EmptyCPB(cpb* block);
// Stores at most 99 bytes of name (null stores the empty name).
void DB_Client_SetName(cpb* block, const char* name);
void DB_Client_NameToUTF8(const cpb* block, std::string& out);
void DB_Client_MailboxLocToUTF8(const cpb* block, std::string& out);
// Stores at most 255 units and a terminator.
void DB_Client_SetMailboxLocW(cpb* block, std::u16string_view path);
void DB_Client_SetMailboxLocUTF8(cpb* block, std::string_view path);
[[nodiscard]] uint32_t DB_Client_GetStreamNumber(cpb block, uint32_t* out);
// Reverses the byte order of each field in place.
void DB_Client_SwapCallTriggers(DB_CallTriggers* triggers);
// The 28 column bytes (big-endian) of triggers, and back.
void DB_Client_TriggersToColumn(const DB_CallTriggers& triggers, uint8_t out[28]);
void DB_Client_TriggersFromColumn(const uint8_t* bytes, size_t length, DB_CallTriggers& out);

// The name as a zero-terminated UTF-8 text for the duration of an expression.
class ClientNameUTF8 {
public:
    explicit ClientNameUTF8(const cpb* block) { DB_Client_NameToUTF8(block, mText); }
    const char* c_str() const { return mText.c_str(); }
    operator const char*() const { return mText.c_str(); }

private:
    std::string mText;
};
#define DB_CLIENT_NAMEUTF8(block) (ClientNameUTF8(block).c_str())

// Binds every named parameter of the insert and update statements from the
// block. Kit exceptions propagate. The server password is sealed here; a
// sealing failure throws its code.
void DB_Client_BindCPB(const cpb* block, SACommand& command);
// Copies the columns of the current row, chosen by the key that produced it.
// Over-long values are cut to their field.
void DB_Client_ReadCPB(cpb* block, SACommand& command, const char* key);

// Reads one record by id (key null: every column); 0x10004 when absent or,
// without includeDeleted, marked deleted.
[[nodiscard]] uint32_t DB_Client_Retrieve(cpb* block, bool includeDeleted = false, const char* key = nullptr);
bool DB_Client_IDExists(uint32_t who);

// The clear server password of a stored value: a sealed value is opened (one
// that does not open reads as empty); a value stored before sealing existed
// is taken as it stands and is sealed on the next write of the record.
std::string DB_Client_OpenStoredPassword(const std::string& stored);

// ---- Small text helpers shared by the store ------------------------------------

namespace contacts {
// Copies at most size-1 bytes of text into field and terminates it; the cut
// never splits a UTF-8 sequence when utf8 is set.
void CopyField(char* field, size_t size, std::string_view text, bool utf8 = true);
template <size_t N>
void CopyField(char (&field)[N], std::string_view text, bool utf8 = true)
{
    CopyField(field, N, text, utf8);
}
std::string TrimTrailing(std::string text);
}  // namespace contacts
