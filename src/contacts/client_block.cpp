// The client parameter block and the dclient row.
#include "contacts/client_block.h"

#include "contacts/client_query_keys.h"
#include "database/db_core.h"
#include "database/db_manager.h"
#include "runtime/byte_swap.h"
#include "runtime/debug_log.h"
#include "runtime/module_errors.h"
#include "runtime/secret_at_rest.h"
#include "runtime/text_encodings.h"

#include <algorithm>
#include <cstring>

namespace contacts {

// Moves one contact between its in-memory block and its dclient row. On the way out,
// DB_Client_BindCPB puts block fields into named statement parameters through typed Bind helpers.
// On the way in, DB_Client_Retrieve runs the select named by a key and hands the row to
// DB_Client_ReadCPB, which copies the columns belonging to that key. CopyField brings text into
// the fixed-width char fields, and 8-bit fields are converted from and to the row's UTF-8. A
// partial read leaves the other fields alone, so the block must be cleared first.
void CopyField(char* field, size_t size, std::string_view text, bool utf8)
{
    // With size 0 the subtraction below would wrap to the largest size_t, and there is no room
    // even for the terminator.
    if (size == 0) return;
    // One byte is kept back for the terminator. Example for the loop below: the four bytes 61 62
    // C3 A9 into a field of 4 give count 3; the byte at 3 is A9, a continuation byte, so count
    // drops to 2, where C3 starts the sequence, and just 61 62 is copied.
    size_t count = std::min(text.size(), size - 1);
    // A cut inside a UTF-8 sequence drops the whole sequence.
    if (utf8 && count < text.size())
        while (count > 0 && (static_cast<unsigned char>(text[count]) & 0xC0) == 0x80)
            --count;
    std::memcpy(field, text.data(), count);
    // Since count is at most size - 1, this writes at least one zero byte. Clearing the whole tail
    // also removes the rest of a longer text that the field held before.
    std::memset(field + count, 0, size - count);
}

std::string TrimTrailing(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

}  // namespace contacts

using contacts::CopyField;

// Zero is the empty value for texts, ids, dates and flags alike. The raw write over a type with
// constructors holds while the block contains plain data and no owning members. A null block still
// gives 0.
uint32_t DB_Client_EmptyCPB(cpb* block)
{
    if (block) std::memset(static_cast<void*>(block), 0, sizeof(cpb));
    return 0;
}

void DB_Client_SetName(cpb* block, const char* name)
{
    if (!block) return;
    // The scan stops at the field's width, so a very long name isn't walked to its end. A name of
    // 120 bytes gives a view of 100, and CopyField then stores 99 and a zero.
    const std::string_view text = name ? std::string_view(name, strnlen(name, sizeof block->mName)) : "";
    CopyField(block->mName, text, false);
}

void DB_Client_NameToUTF8(const cpb* block, std::string& out)
{
    out.assign(block->mName, strnlen(block->mName, sizeof block->mName));
}

void DB_Client_MailboxLocToUTF8(const cpb* block, std::string& out)
{
    std::u16string_view path(block->mMailboxLoc);
    UTF16ToStandardUTF8(path.substr(0, std::min<size_t>(path.size(), 255)), out);
}

void DB_Client_SetMailboxLocW(cpb* block, std::u16string_view path)
{
    const size_t count = std::min<size_t>(path.size(), 255);
    std::copy_n(path.data(), count, block->mMailboxLoc);
    std::fill(block->mMailboxLoc + count, block->mMailboxLoc + 256, u'\0');
}

void DB_Client_SetMailboxLocUTF8(cpb* block, std::string_view path)
{
    DB_Client_SetMailboxLocW(block, UTF16FromUTF8(path));
}

uint32_t DB_Client_GetStreamNumber(cpb block, uint32_t* out)
{
    if (out) *out = block.mStreamNumber;
    return 0;
}

// Called twice, it restores the values: 0x01020304 in mSetting1b becomes 0x04030201 and then
// itself again. The two column functions below expect machine-order values and do their own
// ordering, so swapped triggers must be swapped back before they go there.
void DB_Client_SwapCallTriggers(DB_CallTriggers* t)
{
    t->mEnabled1 = __builtin_bswap16(t->mEnabled1);
    t->mSetting1a = __builtin_bswap16(t->mSetting1a);
    t->mSetting1b = __builtin_bswap32(t->mSetting1b);
    t->mEnabled2 = __builtin_bswap16(t->mEnabled2);
    t->mSetting2 = __builtin_bswap32(t->mSetting2);
    t->mEnabled3 = __builtin_bswap16(t->mEnabled3);
    t->mSetting3a = __builtin_bswap16(t->mSetting3a);
    t->mSetting3b = __builtin_bswap32(t->mSetting3b);
    t->mSetting3c = __builtin_bswap32(t->mSetting3c);
    t->mSetting3d = __builtin_bswap16(t->mSetting3d);
}

namespace {

// ---- Big-endian field writer and reader of the triggers column

struct BigEndianWriter {
    uint8_t* at;
    // Sends the highest of the width bytes first by shifting, which gives the same bytes on a
    // machine of either byte order: 0x1234 with width 2 writes 12, then 34. There is no end check,
    // so the caller's widths must fit the buffer.
    void Put(uint64_t value, int width)
    {
        for (int i = width - 1; i >= 0; --i)
            *at++ = static_cast<uint8_t>(value >> (8 * i));
    }
};

struct BigEndianReader {
    const uint8_t* at;
    // The type of value decides how many bytes are consumed. Each step shifts what is held by 8
    // bits and adds the next byte: 12 34 into a uint16_t gives 0x12, then 0x1234.
    template <typename T>
    void Get(T& value)
    {
        uint64_t v = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            v = (v << 8) | *at++;
        value = static_cast<T>(v);
    }
};

}  // namespace

// The order and widths of these calls are the column's layout and must match
// DB_Client_TriggersFromColumn. They put the second group at offset 8 and the third at 14, and add
// up to 28 bytes.
void DB_Client_TriggersToColumn(const DB_CallTriggers& t, uint8_t out[28])
{
    BigEndianWriter w{out};
    w.Put(t.mEnabled1, 2);
    w.Put(t.mSetting1a, 2);
    w.Put(t.mSetting1b, 4);
    w.Put(t.mEnabled2, 2);
    w.Put(t.mSetting2, 4);
    w.Put(t.mEnabled3, 2);
    w.Put(t.mSetting3a, 2);
    w.Put(t.mSetting3b, 4);
    w.Put(t.mSetting3c, 4);
    w.Put(t.mSetting3d, 2);
}

void DB_Client_TriggersFromColumn(const uint8_t* bytes, size_t length, DB_CallTriggers& out)
{
    // A short column reads as if zero-filled to its full width.
    uint8_t full[28] = {};
    // The smaller length wins both ways: bytes past 28 are ignored, and a column of 10 bytes fills
    // the fields up to mEnabled2 and leaves mSetting2 and all after it 0.
    std::memcpy(full, bytes, std::min<size_t>(length, sizeof full));
    BigEndianReader r{full};
    // Plain variables stand between because the struct is packed: the reference that Get takes
    // can't bind to a packed field. Their types also set the width of each read.
    uint16_t e1, s1a, e2, e3, s3a, s3d;
    uint32_t s1b, s2, s3b, s3c;
    r.Get(e1), r.Get(s1a), r.Get(s1b), r.Get(e2), r.Get(s2), r.Get(e3), r.Get(s3a), r.Get(s3b), r.Get(s3c), r.Get(s3d);
    out.mEnabled1 = e1, out.mSetting1a = s1a, out.mSetting1b = s1b, out.mEnabled2 = e2, out.mSetting2 = s2;
    out.mEnabled3 = e3, out.mSetting3a = s3a, out.mSetting3b = s3b, out.mSetting3c = s3c, out.mSetting3d = s3d;
}

// ---- Binding ----------------------------------------------------------------------

namespace {

template <size_t N>
std::string_view Text(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
}

void BindText(SACommand& cmd, const char* name, std::string_view text)
{
    cmd.Param(name).setAsString() = SAString(text);
}

void BindDate(SACommand& cmd, const char* name, uint32_t stamp)
{
    cmd.Param(name).setAsDateTime() = DB_TimeStampToSADateTime(stamp);
}

void BindU32(SACommand& cmd, const char* name, uint32_t value)
{
    cmd.Param(name).setAsUInt32(value);
}

void BindU16(SACommand& cmd, const char* name, uint16_t value)
{
    cmd.Param(name).setAsUInt16() = value;
}

void BindU64(SACommand& cmd, const char* name, uint64_t value)
{
    cmd.Param(name).setAsUInt64() = value;
}

void BindBool(SACommand& cmd, const char* name, bool value)
{
    cmd.Param(name).setAsBool() = value;
}

void BindBytes(SACommand& cmd, const char* name, const void* data, size_t length)
{
    cmd.Param(name).setAsBytes() = SAString(data, length);
}

// The text columns bound and read alike, each with its field and whether the
// field holds UTF-8 (`utf8`) or 8-bit text; the row holds UTF-8.
template <class Block, class Visit>
void ForEachTextColumn(Block& b, Visit&& visit)
{
    visit("last_err", b.mLastErr, false);
    visit("comm_method", b.mCommMethod, false);
    visit("comm_config", b.mCommConfig, false);
    visit("ssh_public_key", b.mSSHPublicKey, false);
    visit("login_name", b.mLoginName, true);
    visit("first_name", b.mFirstName, true);
    visit("last_name", b.mLastName, true);
    visit("company_name", b.mCompanyName, true);
    visit("phone", b.mPhone, true);
    visit("fax", b.mFax, true);
    visit("addr1", b.mAddr1, true);
    visit("city", b.mCity, true);
    visit("state", b.mStateName, true);
    visit("zip", b.mZip, true);
    visit("email", b.mEmail, true);
    visit("cust1", b.mCust1, true);
    visit("cust2", b.mCust2, true);
    visit("ldap_domain_account_name", b.mLDAPDomainAccountName, true);
    visit("ldap_object_guid", b.mLDAPObjectGUID, true);
}

// The server password's stored form: sealed UTF-8.
std::string SealedPassword(const cpb& block)
{
    const std::string_view clear = Text(block.mNewServerPasswd);
    if (clear.empty()) return std::string();
    std::string sealed;
    const int rc = SealSecret(UTF8FromAnsi(clear), sealed);
    // Throws instead of returning a code, so binding stops here and doesn't go on with a missing
    // or clear password.
    if (rc != 0) ThrowVDException("SealSecret( password )", "DB_Client_BindCPB", static_cast<uint32_t>(rc));
    return sealed;
}

}  // namespace

// Opens a stored server password; a value written before sealing existed is
// taken as it stands. A value that does not open reads as empty.
std::string DB_Client_OpenStoredPassword(const std::string& stored)
{
    if (!IsSealedSecret(stored)) return stored;
    std::string clear;
    if (OpenSecret(stored, clear) != 0) return std::string();
    return clear;
}

// Binds from the whole block, changed or not, so a block filled by a partial read would hand its
// empty fields to the statement as new values.
void DB_Client_BindCPB(const cpb* b, SACommand& cmd)
{
    DbManager& manager = DbManager::Instance();
    manager.SetIDParam(cmd, b->mClientID, "id");
    BindText(cmd, "name", Text(b->mName));
    std::string mailbox;
    DB_Client_MailboxLocToUTF8(b, mailbox);
    BindText(cmd, "mailbox_loc", mailbox);
    BindBytes(cmd, "access_rights", b->mAccessRights, Text(b->mAccessRights).size());
    BindU32(cmd, "auth_id", b->mAuthID);
    BindDate(cmd, "mailbox_modification", b->mMailboxPollData.mMailboxModification);
    BindDate(cmd, "last_mailbox_poll", b->mMailboxPollData.mLastMailboxPoll);
    BindText(cmd, "new_server_passwd", SealedPassword(*b));
    BindDate(cmd, "last_conn_attempt", b->mLastConnAttempt);
    BindDate(cmd, "last_conn", b->mLastConn);
    BindU32(cmd, "mailbox_file_count", b->mMailboxPollData.mMailboxFileCount);
    BindU16(cmd, "failed_count", b->mFailedCount);
    BindDate(cmd, "exp_date", b->mExpireDate);
    BindU32(cmd, "simultaneous_connections", b->mSimultaneousConnections);
    // The parameter is bound at a settings level other than 0. ReadAll applies the same test, so
    // both sides must change together.
    if (manager.GetSettingsLevel() != 0) BindDate(cmd, "creation_date", b->mCreationDate);
    uint8_t triggers[28];
    DB_Client_TriggersToColumn(b->mTriggers, triggers);
    BindBytes(cmd, "triggers", triggers, sizeof triggers);
    BindU16(cmd, "ftp_ok", b->mFtpOK);
    // These two go in at their full 32 bytes, because a zero byte is valid binary content and
    // mustn't shorten them.
    BindBytes(cmd, "login_pass", b->mLoginPass, sizeof b->mLoginPass);
    BindBytes(cmd, "login_salt", b->mLoginSalt, sizeof b->mLoginSalt);
    BindU32(cmd, "access_flags", b->mAccessFlags);
    BindU16(cmd, "mailbox_access", b->mMailboxAccess);
    BindU32(cmd, "var_id", b->mVarDataID);
    BindU16(cmd, "throttle_weight", b->mThrottleWeight);
    BindU32(cmd, "contact_flags", b->mContactFlags);
    BindU64(cmd, "extra_auth", b->mExtraAuth);
    BindU32(cmd, "cipher", b->mCipher);
    BindBool(cmd, "pw_exp", b->mPwExp != 0);
    BindU32(cmd, "last_password_update", b->mLastPasswordUpdate);
    BindU32(cmd, "last_login", b->mLastLogin);
    BindU64(cmd, "bytes_received", b->mBytesReceived);
    BindU64(cmd, "bytes_sent", b->mBytesSent);
    BindBool(cmd, "deleted", b->mDeleted != 0);
    // Two bits of contact_flags are also written to columns of their own. Both forms come from the
    // same field, so a write leaves them in agreement.
    BindBool(cmd, "mailbox_polling_disabled", (b->mContactFlags & kContactFlag_MailboxPollingDisabled) != 0);
    BindBool(cmd, "outgoing_calls_disabled", (b->mContactFlags & kContactFlag_OutgoingCallsDisabled) != 0);
    BindU32(cmd, "stream_number", b->mStreamNumber);
    BindDate(cmd, "ldap_contact_info_expire_date", b->mLDAPContactInfoExpireDate);
    BindU32(cmd, "remote_authentication_method", b->mRemoteAuthenticationMethod);
    BindU16(cmd, "auto_created", b->mAutoCreated);
    ForEachTextColumn(*b, [&](const char* column, const auto& field, bool utf8) {
        BindText(cmd, column, utf8 ? std::string(Text(field)) : UTF8FromAnsi(Text(field)));
    });
}

// ---- Reading ----------------------------------------------------------------------

namespace {

std::string Str(SACommand& cmd, const char* column)
{
    return cmd.Field(column).asString().str();
}

uint32_t Date(SACommand& cmd, const char* column)
{
    SAField& field = cmd.Field(column);
    // A null column gives 0, the block's value for no date, before any conversion is tried.
    if (field.isNull()) return 0;
    return DB_SADateTimeToTimeStamp(field.asDateTime());
}

template <size_t N>
void Latin1Field(char (&field)[N], SACommand& cmd, const char* column)
{
    // Converts first and cuts after: in Latin-1 each character is one byte, so the cut at N - 1
    // keeps whole characters.
    CopyField(field, Latin1FromUTF8(Str(cmd, column)), false);
}

template <size_t N>
void Utf8Field(char (&field)[N], SACommand& cmd, const char* column)
{
    CopyField(field, Str(cmd, column), true);
}

// The parameter is a reference to the array, so sizeof gives 32 and not a pointer's size. A
// shorter column is followed by zeroes, a longer one is cut.
void BytesField(uint8_t (&field)[32], SACommand& cmd, const char* column)
{
    const std::string bytes = cmd.Field(column).asBytes().str();
    std::memset(field, 0, sizeof field);
    std::memcpy(field, bytes.data(), std::min(bytes.size(), sizeof field));
}

void ReadRights(cpb* b, SACommand& cmd)
{
    CopyField(b->mAccessRights, cmd.Field("access_rights").asBytes().str(), false);
}

// Sets the bit when the column is true but doesn't clear it when false, so the bit must be clear
// or freshly loaded beforehand. It is apart from ReadOutgoingFlag because some keys read just one
// of the two columns.
void ReadFlags(cpb* b, SACommand& cmd)
{
    if (cmd.Field("mailbox_polling_disabled").asBool()) b->mContactFlags |= kContactFlag_MailboxPollingDisabled;
}

void ReadOutgoingFlag(cpb* b, SACommand& cmd)
{
    if (cmd.Field("outgoing_calls_disabled").asBool()) b->mContactFlags |= kContactFlag_OutgoingCallsDisabled;
}

void ReadName(cpb* b, SACommand& cmd)
{
    CopyField(b->mName, contacts::TrimTrailing(Str(cmd, "name")), false);
}

void ReadTriggers(cpb* b, SACommand& cmd)
{
    const std::string bytes = cmd.Field("triggers").asBytes().str();
    DB_Client_TriggersFromColumn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), b->mTriggers);
}

void ReadAll(cpb* b, SACommand& cmd)
{
    ReadName(b, cmd);
    DB_Client_SetMailboxLocUTF8(b, Str(cmd, "mailbox_loc"));
    ReadRights(b, cmd);
    b->mAuthID = cmd.Field("auth_id").asUInt32();
    b->mMailboxPollData.mMailboxModification = Date(cmd, "mailbox_modification");
    b->mMailboxPollData.mLastMailboxPoll = Date(cmd, "last_mailbox_poll");
    b->mLastConnAttempt = Date(cmd, "last_conn_attempt");
    b->mLastConn = Date(cmd, "last_conn");
    b->mMailboxPollData.mMailboxFileCount = cmd.Field("mailbox_file_count").asUInt32();
    b->mFailedCount = cmd.Field("failed_count").asUInt16();
    b->mExpireDate = Date(cmd, "exp_date");
    if (DbManager::Instance().GetSettingsLevel() != 0) b->mCreationDate = Date(cmd, "creation_date");
    b->mSimultaneousConnections = cmd.Field("simultaneous_connections").asUInt32();
    ReadTriggers(b, cmd);
    b->mFtpOK = cmd.Field("ftp_ok").asUInt16();
    BytesField(b->mLoginPass, cmd, "login_pass");
    BytesField(b->mLoginSalt, cmd, "login_salt");
    b->mAccessFlags = cmd.Field("access_flags").asUInt32();
    b->mMailboxAccess = cmd.Field("mailbox_access").asUInt16();
    b->mVarDataID = cmd.Field("var_id").asUInt32();
    b->mThrottleWeight = cmd.Field("throttle_weight").asUInt16();
    // Assigns the whole word, so it must come before ReadFlags and ReadOutgoingFlag, which add
    // their bits to it. A stored 0x10 with mailbox_polling_disabled true ends as 0x30; in the
    // other order the added bit would be lost unless the word carried it too.
    b->mContactFlags = cmd.Field("contact_flags").asUInt32();
    b->mExtraAuth = cmd.Field("extra_auth").asUInt64();
    b->mCipher = cmd.Field("cipher").asUInt32();
    b->mPwExp = cmd.Field("pw_exp").asBool();
    b->mLastPasswordUpdate = cmd.Field("last_password_update").asUInt32();
    b->mLastLogin = cmd.Field("last_login").asUInt32();
    b->mBytesReceived = cmd.Field("bytes_received").asUInt64();
    b->mBytesSent = cmd.Field("bytes_sent").asUInt64();
    b->mDeleted = cmd.Field("deleted").asBool();
    b->mTimeStamp = Date(cmd, "time_stamp");
    // The order is fixed: open the stored value, turn its UTF-8 into Latin-1, then keep at most 48
    // bytes. The conversion is meant for the clear text, not the sealed one.
    CopyField(b->mNewServerPasswd, Latin1FromUTF8(DB_Client_OpenStoredPassword(Str(cmd, "new_server_passwd"))), false);
    ReadFlags(b, cmd);
    ReadOutgoingFlag(b, cmd);
    b->mStreamNumber = cmd.Field("stream_number").asUInt32();
    b->mLDAPContactInfoExpireDate = Date(cmd, "ldap_contact_info_expire_date");
    b->mRemoteAuthenticationMethod = cmd.Field("remote_authentication_method").asUInt32();
    b->mAutoCreated = cmd.Field("auto_created").asUInt16();
    ForEachTextColumn(*b, [&](const char* column, auto& field, bool utf8) {
        if (utf8)
            Utf8Field(field, cmd, column);
        else
            Latin1Field(field, cmd, column);
    });
}

bool Is(const char* key, const char* name)
{
    return std::strcmp(key, name) == 0;
}

}  // namespace

// Each key has its branch, and the columns read there must be in that key's select, as must id and
// deleted, which are read for every key. A key without a branch yields just those two.
void DB_Client_ReadCPB(cpb* b, SACommand& cmd, const char* key)
{
    b->mClientID = cmd.Field("id").asUInt32();
    b->mDeleted = cmd.Field("deleted").asUShort() != 0;
    if (!key) return;
    if (Is(key, kDB_ClientSelectAllKey)) {
        ReadAll(b, cmd);
    } else if (Is(key, kDB_ClientSelectVarIdKey)) {
        b->mVarDataID = cmd.Field("var_id").asUInt32();
    } else if (Is(key, kDB_ClientSelectMailboxPollingDataKey)) {
        b->mMailboxPollData.mMailboxModification = Date(cmd, "mailbox_modification");
        b->mMailboxPollData.mLastMailboxPoll = Date(cmd, "last_mailbox_poll");
        b->mMailboxPollData.mMailboxFileCount = cmd.Field("mailbox_file_count").asUInt32();
        // This key fills just the polling bit of mContactFlags, and the triggers key below just
        // the outgoing bit. Neither gives the whole word.
        ReadFlags(b, cmd);
    } else if (Is(key, kDB_ClientSelectTriggersKey)) {
        Latin1Field(b->mCommMethod, cmd, "comm_method");
        ReadTriggers(b, cmd);
        ReadRights(b, cmd);
        b->mLastConn = Date(cmd, "last_conn");
        ReadOutgoingFlag(b, cmd);
    } else if (Is(key, kDB_ClientSelectAccessKey)) {
        ReadRights(b, cmd);
        b->mAccessFlags = cmd.Field("access_flags").asUInt32();
        b->mExtraAuth = cmd.Field("extra_auth").asUInt64();
    } else if (Is(key, kDB_ClientSelectExpDateKey)) {
        b->mExpireDate = Date(cmd, "exp_date");
    } else if (Is(key, kDB_ClientSelectAuthIdKey)) {
        b->mAuthID = cmd.Field("auth_id").asUInt32();
    } else if (Is(key, kDB_ClientSelectMailboxKey)) {
        ReadName(b, cmd);
        DB_Client_SetMailboxLocUTF8(b, Str(cmd, "mailbox_loc"));
        b->mVarDataID = cmd.Field("var_id").asUInt32();
    } else if (Is(key, kDB_ClientSelectNameKey) || Is(key, kDB_ClientSelectCbNameKey)) {
        ReadName(b, cmd);
    } else if (Is(key, kDB_ClientSelectCbLastTimeKey)) {
        b->mLastConnAttempt = Date(cmd, "last_conn_attempt");
    } else if (Is(key, kDB_ClientSelectCbLastErrorKey)) {
        Latin1Field(b->mLastErr, cmd, "last_err");
    } else if (Is(key, kDB_ClientSelectConnectKey)) {
        b->mLastConnAttempt = Date(cmd, "last_conn_attempt");
        Latin1Field(b->mLastErr, cmd, "last_err");
    } else if (Is(key, kDB_ClientSelectCbTypeKey)) {
        ReadRights(b, cmd);
    } else if (Is(key, kDB_ClientSelectForContactsWindowKey)) {
        ReadName(b, cmd);
        ReadRights(b, cmd);
        b->mAutoCreated = cmd.Field("auto_created").asUInt16();
        b->mLastConnAttempt = Date(cmd, "last_conn_attempt");
        Latin1Field(b->mLastErr, cmd, "last_err");
    }
}

// Looks up by mClientID, which the caller sets first. A missing or deleted record is thrown as the
// plain number kDB_RecordNotFound; it passes the SAException handler, and the outer catch turns it
// into the returned code.
uint32_t DB_Client_Retrieve(cpb* b, bool includeDeleted, const char* key)
{
    if (!b) return kDB_ParamErr;
    if (b->mClientID == 0) {
        DB_DebugLogLine(1, "DB_Client_Retrieve: called with no clientID");
        DB_DebugLogLine(1, "DB_Client_Retrieve: *** Called with mClientID == 0.");
        return kDB_RecordNotFound;
    }
    if (!key) key = kDB_ClientSelectAllKey;
    // Kept apart because DB_Client_ReadCPB overwrites mClientID, and the messages below need the
    // id that was asked for.
    const uint32_t who = b->mClientID;
    uint32_t rc = 0;
    try {
        auto con = DbManager::Instance().GetConnection("DB_Client_Retrieve");
        SACommand cmd(con);
        try {
            cmd.setCommandText(gQueries.Joined(key, kDB_WhereIdEqualsKey).c_str());
            DbManager::Instance().SetIDParam(cmd, who, "id");
            DB_ExecuteSQLCommand(cmd);
            if (!cmd.isResultSet() || !cmd.FetchNext()) throw kDB_RecordNotFound;
            // Tested on the row before anything is copied, so a refused record leaves the block as
            // the caller gave it.
            if (!includeDeleted && cmd.Field("deleted").asUShort() != 0) throw kDB_RecordNotFound;
            DB_Client_ReadCPB(b, cmd, key);
            cmd.Close();
        } catch (const SAException& e) {
            char tag[64];
            std::snprintf(tag, sizeof tag, "DB_Client_Retrieve (Id: %llu)", static_cast<unsigned long long>(who));
            rc = DbManager::Instance().HandleSaException(tag, e, con, &cmd);
        }
    } catch (...) {
        rc = DB_CodeOfCurrentException();
    }
    if (rc != 0 && rc != kDB_RecordNotFound)
        DB_DebugLogLine(1, "DB_Client_Retrieve:Error on retrieve: %ld.  ID was %llu.", static_cast<long>(rc),
                        static_cast<unsigned long long>(who));
    return rc;
}

// Reads the full row to answer. False covers id 0, a contact marked deleted and a failed query as
// well as a missing row, so it doesn't prove that the id is free.
bool DB_Client_IDExists(uint32_t who)
{
    cpb block;
    (void)DB_Client_EmptyCPB(&block);
    block.mClientID = who;
    return DB_Client_Retrieve(&block, false, kDB_ClientSelectAllKey) == 0;
}
