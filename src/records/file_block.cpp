// The file parameter block: clearing, copying, binding to statements, reading
// rows, the accessors and the hash.
#include "database/db_core.h"
#include "records/file_records.h"
#include "records/record_query_keys.h"
#include "records/records_common.h"
#include "runtime/text_encodings.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>
#include <string_view>

namespace {

// Returns a view into the field itself, so the block must outlive the view and stay unchanged
// while it is in use. The scan is bounded by N: a field filled to its last unit with no terminator
// yields N units instead of running on into the next member.
template <std::size_t N>
std::u16string_view UnitsOf(const char16_t (&field)[N])
{
    std::size_t count = 0;
    while (count < N && field[count] != 0)
        ++count;
    return std::u16string_view(field, count);
}

// Copies up to the first zero byte, or all N bytes when there is none. The uint8_t overload
// further down works the other way and fills a field from a column.
template <std::size_t N>
std::string BytesOf(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// Stores at most N - 1 units, never the first half of a surrogate pair
// alone; false when the text did not fit.
template <std::size_t N>
bool StoreUnits(char16_t (&field)[N], std::u16string_view text)
{
    // One unit is held back for the terminator. With N = 4 and a text of five units count is 3,
    // and it drops to 2 if the third unit is a high surrogate whose partner would be cut away.
    std::size_t count = std::min(text.size(), N - 1);
    const bool fits = count == text.size();
    // Only a cut can split a pair, so a text that fits is stored exactly as given, even if it ends
    // in a lone high surrogate.
    if (!fits && count > 0 && text[count - 1] >= 0xD800 && text[count - 1] <= 0xDBFF) --count;
    std::memcpy(field, text.data(), count * sizeof(char16_t));
    // Zeroing the whole tail, not just one unit, terminates the text and also removes what is left
    // of a longer earlier value. As count is at most N - 1, at least one zero is written.
    std::memset(field + count, 0, (N - count) * sizeof(char16_t));
    return fits;
}

// Returns false both when the text had to be cut and when the conversion reported bad UTF-8; in
// the second case whatever the conversion left in wide is still stored. Callers reading rows
// discard the result and accept the cut text.
template <std::size_t N>
bool StoreUtf8(char16_t (&field)[N], const std::string& text)
{
    // Plain ASCII, the common case, widens in place.
    if (text.size() < N && std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
        // Copying char to char16_t is right only because every byte was found to be below 0x80; a
        // higher byte could be sign-extended into a wrong unit. The strict size test above leaves
        // room for the terminator.
        std::copy(text.begin(), text.end(), field);
        std::memset(field + text.size(), 0, (N - text.size()) * sizeof(char16_t));
        return true;
    }
    std::u16string wide;
    const bool valid = UTF8ToUTF16(text, wide);
    return StoreUnits(field, wide) && valid;
}

// Statement text goes through UTF16ToStandardUTF8, while the UTF-8 getters of this file use
// UTF16ToUTF8. Keep the two apart when adding a text column.
void BindText(SACommand& cmd, const char* name, std::u16string_view text)
{
    std::string utf8;
    UTF16ToStandardUTF8(text, utf8);
    cmd.Param(name).setAsString() = SAString(utf8);
}

void BindDate(SACommand& cmd, const char* name, uint32_t stamp)
{
    cmd.Param(name).setAsDateTime() = DB_TimeStampToSADateTime(stamp);
}

// A NULL column becomes stamp 0, the same value a cleared block holds, so the two can't be told
// apart afterwards.
uint32_t ReadDate(SACommand& cmd, const char* name)
{
    SAField& field = cmd.Field(name);
    if (field.isNull()) return 0;
    return DB_SADateTimeToTimeStamp(field.asDateTime());
}

template <std::size_t N>
void ReadBytes(uint8_t (&field)[N], SACommand& cmd, const char* name)
{
    const SAString bytes = cmd.Field(name).asBytes();
    const std::size_t count = std::min(bytes.GetLength(), N);
    std::memcpy(field, bytes.GetBuffer(), count);
    std::memset(field + count, 0, N - count);
}

// The column holds UTF-8 and the block field Latin-1, so the text is converted before it is fitted
// to N bytes. DB_Files_BindFPB converts the other way.
template <std::size_t N>
void ReadLatin1(char (&field)[N], SACommand& cmd, const char* name)
{
    records::CopyByteField(field, N, records::Utf8ToLatin1(cmd.Field(name).asString().str()));
}

// Sets both size members from one column so that they agree. The 32-bit one keeps only the low
// half: a file of 5368709120 bytes (5 GiB) gives file_size32 = 1073741824, so file_size is the one
// to trust for large files.
void ReadSize(fpb* block, SACommand& cmd)
{
    block->file_size = static_cast<uint64_t>(cmd.Field("file_size").asInt64());
    block->file_size32 = static_cast<uint32_t>(block->file_size);
}

template <std::size_t N>
void ReadUnits(char16_t (&field)[N], SACommand& cmd, const char* name)
{
    (void)StoreUtf8(field, cmd.Field(name).asString().str());
}

uint32_t U32(SACommand& cmd, const char* name)
{
    return cmd.Field(name).asUInt32();
}
uint16_t U16(SACommand& cmd, const char* name)
{
    return cmd.Field(name).asUInt16();
}

bool Is(const char* key, const char* name)
{
    return std::strcmp(key, name) == 0;
}

// The columns of the full selection; a row is read by position through a
// plan made once per statement, so that no column is looked up by name per row.
enum class Column : uint8_t {
    // Has to stay 0: CheckAllColumns starts counting at 1 to leave it out. It marks columns the
    // block has no member for, which ReadColumn passes over.
    kOther,
    kFileId,
    kPath,
    kRelativePath,
    kName,
    kJobId,
    kTransferId,
    kClientId,
    kFileStatus,
    kInMailFolder,
    kHash,
    kDelAfterSend,
    kOutputPriority,
    kJobticketId,
    kDateSubmitted,
    kDateTransmitted,
    kFileCreator,
    kFileType,
    kDateCreated,
    kDateModified,
    kAvn,
    kTransmitTime,
    kTransmitError,
    kOutputError,
    kForwardToContactId,
    kOriginatingContact,
    kGroupId,
    kGroupFileId,
    kGroupCount,
    kGroupCountSent,
    kMetaDataId,
    kForwardingBacklink,
    kCrc,
    kFileSize,
    kTimeStamp,
    kOutputConfig,
    kRemoteOutputConfig,
    // Has to stay the last enumerator, since CheckAllColumns sizes its table by it. A new column
    // goes above it and also needs a row in ColumnOf and a case in ReadColumn, or every full
    // selection fails or drops the value.
    kPickedFile,
};

// A linear search that ignores case, because servers may report column names in another case than
// the statement used. The cost is paid once per plan, not per row.
Column ColumnOf(const std::string& name)
{
    static const std::pair<const char*, Column> kNames[] = {
        {"file_id", Column::kFileId},
        {"path", Column::kPath},
        {"relative_path", Column::kRelativePath},
        {"name", Column::kName},
        {"job_id", Column::kJobId},
        {"transfer_id", Column::kTransferId},
        {"client_id", Column::kClientId},
        {"file_status", Column::kFileStatus},
        {"in_mail_folder", Column::kInMailFolder},
        {"hash", Column::kHash},
        {"del_after_send", Column::kDelAfterSend},
        {"output_priority", Column::kOutputPriority},
        {"jobticket_id", Column::kJobticketId},
        {"date_submitted", Column::kDateSubmitted},
        {"date_transmitted", Column::kDateTransmitted},
        {"file_creator", Column::kFileCreator},
        {"file_type", Column::kFileType},
        {"date_created", Column::kDateCreated},
        {"date_modified", Column::kDateModified},
        {"avn", Column::kAvn},
        {"transmit_time", Column::kTransmitTime},
        {"transmit_error", Column::kTransmitError},
        {"output_error", Column::kOutputError},
        {"forward_to_contact_id", Column::kForwardToContactId},
        {"originating_contact", Column::kOriginatingContact},
        {"group_id", Column::kGroupId},
        {"group_file_id", Column::kGroupFileId},
        {"group_count", Column::kGroupCount},
        {"group_count_sent", Column::kGroupCountSent},
        {"meta_data_id", Column::kMetaDataId},
        {"forwarding_backlink", Column::kForwardingBacklink},
        {"crc", Column::kCrc},
        {"file_size", Column::kFileSize},
        {"time_stamp", Column::kTimeStamp},
        {"output_config", Column::kOutputConfig},
        {"remote_output_config", Column::kRemoteOutputConfig},
        {"picked_file", Column::kPickedFile},
    };
    for (const auto& [text, column] : kNames)
        if (strcasecmp(text, name.c_str()) == 0) return column;
    return Column::kOther;
}

template <std::size_t N>
void StoreLatin1(char (&field)[N], SAField& f)
{
    records::CopyByteField(field, N, records::Utf8ToLatin1(f.asString().str()));
}

uint32_t DateOf(SAField& f)
{
    return f.isNull() ? 0 : DB_SADateTimeToTimeStamp(f.asDateTime());
}

// PICKED_FILE (file_records.h): flags, device, inode, birth seconds, birth
// nanoseconds and generation, big-endian; for a file told by its look, then
// its size, modification seconds and modification nanoseconds.
constexpr std::size_t kPickedFileBytes = 33;
// 33 is 1 + 8 + 8 + 8 + 4 + 4 for the common part; 53 adds 8 + 8 + 4. The two lengths differ, so
// the length alone tells PickedFileOf which layout it has.
constexpr std::size_t kPickedByLookBytes = 53;
// The flag bits allowed in the short layout. Others are masked off when writing and make the value
// invalid when reading; kPickedToldByLook is added only for the long layout.
constexpr uint8_t kPickedFlags = kPickedNoted | kPickedBornKnown | kPickedGenerationKnown;

// Writes the low bytes of value, highest first, whatever the byte order of the machine: 0x0102 in
// 4 bytes becomes 00 00 01 02. Bytes must not exceed 8, or the shift would be wider than the
// value.
void PutBE(std::string& out, uint64_t value, std::size_t bytes)
{
    for (std::size_t i = bytes; i-- > 0;)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The inverse of PutBE: 00 00 01 02 gives 0x0102. It does no bounds check, so the caller must have
// checked the length first.
uint64_t GetBE(const unsigned char* in, std::size_t bytes)
{
    uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        value = value << 8 | in[i];
    return value;
}

// Field order and widths here must match the offsets in PickedFileOf, and stored rows depend on
// both. Without kPickedNoted the result is empty, a length PickedFileOf reads back as no identity.
std::string PickedFileBytes(const PickedIdentity& picked)
{
    if ((picked.flags & kPickedNoted) == 0) return {};
    const bool byLook = (picked.flags & kPickedToldByLook) != 0;
    std::string out;
    out += static_cast<char>(picked.flags & (kPickedFlags | kPickedToldByLook));
    PutBE(out, picked.device, 8);
    PutBE(out, picked.inode, 8);
    // Seconds are signed, so times before the epoch are written as two's complement: -1 becomes
    // eight FF bytes, and the cast back in PickedFileOf restores it.
    PutBE(out, static_cast<uint64_t>(picked.bornSeconds), 8);
    PutBE(out, picked.bornNanoseconds, 4);
    PutBE(out, picked.generation, 4);
    if (byLook) {
        PutBE(out, picked.size, 8);
        PutBE(out, static_cast<uint64_t>(picked.modifiedSeconds), 8);
        PutBE(out, picked.modifiedNanoseconds, 4);
    }
    return out;
}

// None (all zero) for anything but a whole value of one of the layouts.
PickedIdentity PickedFileOf(SAField& f)
{
    // Stays all zero until every check has passed, so an early return never hands out a
    // half-filled identity.
    PickedIdentity picked{};
    const SAString bytes = f.asBytes();
    const std::size_t length = bytes.GetLength();
    // This test must come before any GetBE call: it guarantees the 33 bytes that the common
    // offsets need, and the longer length the 53 for the rest.
    if (length != kPickedFileBytes && length != kPickedByLookBytes) return picked;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.GetBuffer());
    const uint8_t flags = in[0];
    const bool byLook = length == kPickedByLookBytes;
    const uint8_t known = byLook ? kPickedFlags | kPickedToldByLook : kPickedFlags;
    // Offset 25 is the flags byte plus three 8-byte numbers. The value is needed early for the
    // range check below, which demands less than one full second.
    const auto nanoseconds = static_cast<uint32_t>(GetBE(in + 25, 4));
    if ((flags & kPickedNoted) == 0 || (flags & ~known) != 0 || nanoseconds >= 1000000000u) return picked;
    // Length and flag must tell the same story. A short value with kPickedToldByLook has already
    // failed the mask above, so this catches a 53-byte value that lacks the flag.
    if (byLook != ((flags & kPickedToldByLook) != 0)) return picked;
    // Offset 49 is the 33 common bytes plus size and modification seconds. The short layout ends
    // before it, so 0 is used there and passes the range check.
    const auto modifiedNanoseconds = byLook ? static_cast<uint32_t>(GetBE(in + 49, 4)) : 0u;
    if (modifiedNanoseconds >= 1000000000u) return picked;
    picked.flags = flags;
    picked.device = GetBE(in + 1, 8);
    picked.inode = GetBE(in + 9, 8);
    picked.bornSeconds = static_cast<int64_t>(GetBE(in + 17, 8));
    picked.bornNanoseconds = nanoseconds;
    picked.generation = static_cast<uint32_t>(GetBE(in + 29, 4));
    if (byLook) {
        picked.size = GetBE(in + 33, 8);
        picked.modifiedSeconds = static_cast<int64_t>(GetBE(in + 41, 8));
        picked.modifiedNanoseconds = modifiedNanoseconds;
    }
    return picked;
}

// Cuts a longer value to N bytes and pads a shorter one with zeros, so the fixed-size binary
// members never keep bytes of an earlier row.
template <std::size_t N>
void BytesOf(uint8_t (&field)[N], SAField& f)
{
    const SAString bytes = f.asBytes();
    const std::size_t count = std::min(bytes.GetLength(), N);
    std::memcpy(field, bytes.GetBuffer(), count);
    std::memset(field + count, 0, N - count);
}

// Moves one column of the current row into its member. The switch has no default, so a compiler
// that warns about unhandled enumerators can point out a Column added without a case.
void ReadColumn(fpb* b, Column column, SAField& f)
{
    switch (column) {
        case Column::kOther:
            break;
        case Column::kFileId:
            b->file_id = f.asUInt32();
            break;
        case Column::kPath:
            (void)StoreUtf8(b->path, f.asString().str());
            break;
        case Column::kRelativePath:
            (void)StoreUtf8(b->relative_path, f.asString().str());
            break;
        case Column::kName:
            (void)StoreUtf8(b->name, f.asString().str());
            break;
        case Column::kJobId:
            b->job_id = f.asUInt32();
            break;
        case Column::kTransferId:
            BytesOf(b->transfer_id, f);
            break;
        case Column::kClientId:
            b->client_id = f.asUInt32();
            break;
        case Column::kFileStatus:
            b->file_status = f.asUInt16();
            break;
        case Column::kInMailFolder:
            b->in_mail_folder = f.asUInt16();
            break;
        case Column::kHash:
            b->hash = f.asUInt32();
            break;
        case Column::kDelAfterSend:
            b->del_after_send = f.asUInt16();
            break;
        case Column::kOutputPriority:
            b->output_priority = f.asUInt32();
            break;
        case Column::kJobticketId:
            b->jobticket_id = f.asUInt32();
            break;
        case Column::kDateSubmitted:
            b->date_submitted = DateOf(f);
            break;
        case Column::kDateTransmitted:
            b->date_transmitted = DateOf(f);
            break;
        case Column::kFileCreator:
            b->file_creator = f.asUInt32();
            break;
        case Column::kFileType:
            b->file_type = f.asUInt32();
            break;
        case Column::kDateCreated:
            b->date_created = DateOf(f);
            break;
        case Column::kDateModified:
            b->date_modified = DateOf(f);
            break;
        case Column::kAvn:
            BytesOf(b->avn, f);
            break;
        case Column::kTransmitTime:
            b->transmit_time = f.asUInt32();
            break;
        case Column::kTransmitError:
            b->transmit_error = f.asUInt32();
            break;
        case Column::kOutputError:
            StoreLatin1(b->output_error, f);
            break;
        case Column::kForwardToContactId:
            b->forward_to_contact_id = f.asUInt32();
            break;
        case Column::kOriginatingContact:
            // Unlike the output texts, this member is kept as UTF-8 and needs no conversion;
            // DB_Files_BindFPB likewise passes its bytes on unchanged.
            records::CopyUtf8Field(b->originating_contact, sizeof b->originating_contact, f.asString().str());
            break;
        case Column::kGroupId:
            b->group_id = f.asUInt32();
            break;
        case Column::kGroupFileId:
            b->group_file_id = f.asUInt32();
            break;
        case Column::kGroupCount:
            b->group_count = f.asUInt32();
            break;
        case Column::kGroupCountSent:
            b->group_count_sent = f.asUInt32();
            break;
        case Column::kMetaDataId:
            b->meta_data_id = f.asUInt32();
            break;
        case Column::kForwardingBacklink:
            b->forwarding_backlink = f.asUInt32();
            break;
        case Column::kCrc:
            b->crc = f.asUInt32();
            break;
        case Column::kFileSize:
            b->file_size = static_cast<uint64_t>(f.asInt64());
            // Keeps the derived 32-bit size in step, as ReadSize does for the partial selections.
            b->file_size32 = static_cast<uint32_t>(b->file_size);
            break;
        case Column::kTimeStamp:
            b->time_stamp = DateOf(f);
            break;
        case Column::kOutputConfig:
            StoreLatin1(b->output_config, f);
            break;
        case Column::kRemoteOutputConfig:
            StoreLatin1(b->remote_output_config, f);
            break;
        case Column::kPickedFile:
            b->picked_file = PickedFileOf(f);
            break;
    }
}

// Every column of the full selection must be there; a missing one throws as
// a lookup by name would.
void CheckAllColumns(SACommand& cmd, const std::vector<Column>& plan)
{
    std::vector<bool> seen(static_cast<std::size_t>(Column::kPickedFile) + 1, false);
    for (Column c : plan)
        seen[static_cast<std::size_t>(c)] = true;
    // Begins at 1 because kOther need not occur. Extra or repeated columns are accepted; with a
    // repeated one the later position wins, as ReadFullSelection goes from first to last.
    for (std::size_t c = 1; c < seen.size(); ++c)
        if (!seen[c]) (void)cmd.Field("a column of the full selection");
}

}  // namespace

namespace records {

// Entry i of the plan belongs to field i + 1, since the fields of a command count from 1. The plan
// holds for rows of a statement with this same column order, and should be made once and reused
// for all of them.
std::vector<uint8_t> FullSelectionPlan(SACommand& cmd)
{
    std::vector<Column> plan;
    for (int i = 1; i <= cmd.FieldCount(); ++i)
        plan.push_back(ColumnOf(cmd.Field(i).Name().str()));
    CheckAllColumns(cmd, plan);
    // Column has uint8_t as its underlying type, so its values can be handed out as plain bytes,
    // which keeps the enum private to this file. ReadFullSelection casts them back.
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(plan.data()),
                                reinterpret_cast<const uint8_t*>(plan.data()) + plan.size());
}

// Pass cleared as true only if the block is already zero. Otherwise members without a column in
// the plan, and anything ReadColumn doesn't set, would keep values from the previous row.
void ReadFullSelection(fpb* b, SACommand& cmd, const std::vector<uint8_t>& plan, bool cleared)
{
    if (!cleared) std::memset(b, 0, sizeof *b);
    for (std::size_t i = 0; i < plan.size(); ++i)
        ReadColumn(b, static_cast<Column>(plan[i]), cmd.Field(static_cast<int>(i) + 1));
}

}  // namespace records

namespace {
}  // namespace

// ---- Clearing and copying ------------------------------------------------------

int DB_Files_EmptyFPB(fpb* block)
{
    // A null block is accepted and ignored; the result is 0 either way. Zero bytes stand for empty
    // texts, zero numbers and no picked identity.
    if (block) std::memset(block, 0, sizeof *block);
    return 0;
}

void DB_Files_CopyFPB(const fpb* source, fpb* target)
{
    // Copying a block onto itself has to stop here, because memcpy doesn't allow overlapping
    // memory.
    if (!source || !target || source == target) return;
    // Must run before the setters, as it overwrites the whole target, texts included.
    std::memcpy(target, source, sizeof *target);
    // Texts go through the setters, so that they stay cut and terminated.
    DB_Files_SetNameW(target, source->name);
    DB_Files_SetPathW(target, source->path);
    DB_Files_SetRelativePathW(target, source->relative_path);
}

// ---- Binding and reading -----------------------------------------------------------

void DB_Files_BindFPB(const fpb* b, SACommand& cmd, bool withPaths)
{
    // Pass withPaths as false for a statement that has no path parameters. The members file_size32
    // and time_stamp are not bound here: the first is derived from file_size, the second is only
    // read from rows.
    DbManager::Instance().SetIDParam(cmd, b->file_id, "file_id");
    BindText(cmd, "name", UnitsOf(b->name));
    if (withPaths) {
        BindText(cmd, "relative_path", UnitsOf(b->relative_path));
        BindText(cmd, "path", UnitsOf(b->path));
    }
    cmd.Param("job_id").setAsUInt32(b->job_id);
    // Binary members are bound at their full array size, since a zero byte is data here and not an
    // end mark.
    cmd.Param("transfer_id").setAsBytes() = SAString(b->transfer_id, sizeof b->transfer_id);
    cmd.Param("client_id").setAsUInt32(b->client_id);
    cmd.Param("file_status").setAsUInt16() = b->file_status;
    cmd.Param("in_mail_folder").setAsUInt16() = b->in_mail_folder;
    cmd.Param("hash").setAsUInt32(b->hash);
    cmd.Param("del_after_send").setAsUInt16() = b->del_after_send;
    cmd.Param("output_priority").setAsUInt32(b->output_priority);
    cmd.Param("jobticket_id").setAsUInt32(b->jobticket_id);
    BindDate(cmd, "date_submitted", b->date_submitted);
    BindDate(cmd, "date_transmitted", b->date_transmitted);
    cmd.Param("file_creator").setAsUInt32(b->file_creator);
    cmd.Param("file_type").setAsUInt32(b->file_type);
    BindDate(cmd, "date_created", b->date_created);
    BindDate(cmd, "date_modified", b->date_modified);
    cmd.Param("avn").setAsBytes() = SAString(b->avn, sizeof b->avn);
    cmd.Param("transmit_time").setAsUInt32(b->transmit_time);
    cmd.Param("transmit_error").setAsUInt32(b->transmit_error);
    // The output texts are Latin-1 in the block and UTF-8 in the database. BytesOf bounds them
    // first, so an unterminated field isn't read past its end.
    const auto latin1 = [&](const char* name, const std::string& bytes) {
        cmd.Param(name).setAsString() = SAString(records::Latin1ToUtf8(bytes.data(), bytes.size()));
    };
    latin1("output_config", BytesOf(b->output_config));
    latin1("remote_output_config", BytesOf(b->remote_output_config));
    latin1("output_error", BytesOf(b->output_error));
    cmd.Param("forward_to_contact_id").setAsUInt32(b->forward_to_contact_id);
    cmd.Param("originating_contact").setAsString() = SAString(BytesOf(b->originating_contact));
    cmd.Param("group_id").setAsUInt32(b->group_id);
    cmd.Param("group_file_id").setAsUInt32(b->group_file_id);
    cmd.Param("group_count").setAsUInt32(b->group_count);
    cmd.Param("group_count_sent").setAsUInt32(b->group_count_sent);
    cmd.Param("meta_data_id").setAsUInt32(b->meta_data_id);
    cmd.Param("forwarding_backlink").setAsUInt32(b->forwarding_backlink);
    cmd.Param("crc").setAsUInt32(b->crc);
    cmd.Param("file_size").setAsUInt64() = b->file_size;
    // Binds the 33- or 53-byte form, or an empty value if no identity was noted. PickedFileOf
    // reads it back.
    cmd.Param("picked_file").setAsBytes() = SAString(PickedFileBytes(b->picked_file));
}

void DB_Files_ReadFPB(fpb* b, SACommand& cmd, const char* key)
{
    // Clearing first means members that the chosen selection doesn't deliver are 0 or empty, not
    // left over. File_id is read for every key, so each of these statements must select it.
    DB_Files_EmptyFPB(b);
    b->file_id = U32(cmd, "file_id");
    // A null key must not get further, because Is hands it to strcmp.
    if (!key) ThrowIfError(kDB_ParamErr);
    // Keys are compared by content, and each branch must read just the columns its statement
    // selects, as they are looked up by name. The id selection below has an empty branch because
    // file_id is already read.
    if (Is(key, kDB_FilesSelectAllKey)) {
        // The plan is built anew on each call, which suits single rows. A loop over many rows is
        // cheaper with one FullSelectionPlan and repeated ReadFullSelection calls. The block was
        // cleared above, hence true.
        records::ReadFullSelection(b, cmd, records::FullSelectionPlan(cmd), true);
    } else if (Is(key, kDB_FilesSelectIdKey)) {
    } else if (Is(key, kDB_FilesSelectNameKey)) {
        ReadUnits(b->name, cmd, "name");
    } else if (Is(key, kDB_FilesSelectClientIDKey)) {
        b->client_id = U32(cmd, "client_id");
    } else if (Is(key, kDB_FilesSelectForJBWindow)) {
        ReadUnits(b->name, cmd, "name");
        ReadLatin1(b->output_error, cmd, "output_error");
        ReadSize(b, cmd);
        b->date_submitted = ReadDate(cmd, "date_submitted");
        b->date_transmitted = ReadDate(cmd, "date_transmitted");
        b->client_id = U32(cmd, "client_id");
        b->file_status = U16(cmd, "file_status");
        b->jobticket_id = U32(cmd, "jobticket_id");
        b->in_mail_folder = U16(cmd, "in_mail_folder");
        b->output_priority = U32(cmd, "output_priority");
        ReadUnits(b->path, cmd, "path");
        b->file_creator = U32(cmd, "file_creator");
        b->file_type = U32(cmd, "file_type");
        ReadLatin1(b->output_config, cmd, "output_config");
    } else if (Is(key, kDB_FilesSelectForKQOutput)) {
        b->client_id = U32(cmd, "client_id");
        b->file_status = U16(cmd, "file_status");
    } else if (Is(key, kDB_FilesSelectPathAndRelPath)) {
        ReadUnits(b->path, cmd, "path");
        ReadUnits(b->relative_path, cmd, "relative_path");
        ReadUnits(b->name, cmd, "name");
        b->in_mail_folder = U16(cmd, "in_mail_folder");
        b->client_id = U32(cmd, "client_id");
    } else if (Is(key, kDB_FilesSelectJobTicketID)) {
        b->jobticket_id = U32(cmd, "jobticket_id");
    } else if (Is(key, kDB_FilesSelectCatalogInfoKey)) {
        ReadSize(b, cmd);
        b->file_creator = U32(cmd, "file_creator");
        b->file_type = U32(cmd, "file_type");
        b->date_created = ReadDate(cmd, "date_created");
        b->date_modified = ReadDate(cmd, "date_modified");
    } else if (Is(key, kDB_FilesSelectOutputConfig)) {
        b->file_status = U16(cmd, "file_status");
        ReadLatin1(b->output_config, cmd, "output_config");
    } else if (Is(key, kDB_FilesSelectOutputPriority)) {
        b->output_priority = U32(cmd, "output_priority");
        ReadLatin1(b->output_error, cmd, "output_error");
        b->file_status = U16(cmd, "file_status");
    } else if (Is(key, kDB_FilesSelectRemoteOutputConfig)) {
        b->file_status = U16(cmd, "file_status");
        ReadLatin1(b->remote_output_config, cmd, "remote_output_config");
    } else {
        // For an unknown key the block has already been cleared and given its file_id, so its
        // former content is gone even though the call fails.
        ThrowIfError(kDB_ParamErr);
    }
}

// Runs over the Latin-1 path, then the name, with no separator. For an empty path and the name
// "ab": (0 + 97) * 2 = 194, then (194 + 98) * 2 = 584. The sum wraps at 32 bits, and each step
// shifts older characters up, so only the last 31 affect the result. Changing the formula or the
// conversion would make new hashes differ from those already stored.
uint32_t DB_Files_ComputeHash(const fpb* block)
{
    std::string path, name;
    DB_Files_PathToLatin1(block, path);
    DB_Files_NameToLatin1(block, name);
    uint32_t h = 0;
    for (const std::string* text : {&path, &name})
        for (const char c : *text)
            h = (h + static_cast<uint8_t>(c)) << 1;
    // The result is 0 for two empty texts and even otherwise, as every step ends in a shift by
    // one.
    return h;
}

// ---- Accessors ------------------------------------------------------------------------

void DB_Files_GetNameW(const fpb* b, std::u16string& out)
{
    // Replaces the content of out with a copy, so unlike the view from UnitsOf it stays valid
    // after the block changes.
    out = UnitsOf(b->name);
}
void DB_Files_GetPathW(const fpb* b, std::u16string& out)
{
    out = UnitsOf(b->path);
}
void DB_Files_GetRelativePathW(const fpb* b, std::u16string& out)
{
    out = UnitsOf(b->relative_path);
}
std::u16string DB_FILES_NAMEW(const fpb* b)
{
    return std::u16string(UnitsOf(b->name));
}
std::u16string DB_FILES_PATHW(const fpb* b)
{
    return std::u16string(UnitsOf(b->path));
}
void DB_Files_GetNameUTF8(const fpb* b, std::string& out)
{
    UTF16ToUTF8(UnitsOf(b->name), out);
}
void DB_Files_GetPathUTF8(const fpb* b, std::string& out)
{
    UTF16ToUTF8(UnitsOf(b->path), out);
}
void DB_Files_GetRelativePathUTF8(const fpb* b, std::string& out)
{
    UTF16ToUTF8(UnitsOf(b->relative_path), out);
}
// False means the name was cut to the field or the input was not valid UTF-8; the member has been
// overwritten in both cases. The path setters below follow the same rule.
bool DB_Files_SetNameUTF8(fpb* b, const std::string& text)
{
    return StoreUtf8(b->name, text);
}
bool DB_Files_SetPathUTF8(fpb* b, const std::string& text)
{
    return StoreUtf8(b->path, text);
}
bool DB_Files_SetRelativePathUTF8(fpb* b, const std::string& text)
{
    return StoreUtf8(b->relative_path, text);
}
// The status of the conversion is dropped, so callers aren't told when a name doesn't fit Latin-1.
// DB_Files_ComputeHash builds on this form.
void DB_Files_NameToLatin1(const fpb* b, std::string& out)
{
    (void)UTF16ToLatin1(UnitsOf(b->name), out);
}
void DB_Files_PathToLatin1(const fpb* b, std::string& out)
{
    (void)UTF16ToLatin1(UnitsOf(b->path), out);
}
// Gives direct access to the member, bypassing the cutting and zero-filling of the setters. The
// writer must stay within the array of the block and terminate shorter texts itself.
char16_t* DB_Files_PathBuffer(fpb* b)
{
    return b->path;
}
char16_t* DB_Files_RelativePathBuffer(fpb* b)
{
    return b->relative_path;
}
// Both ids must be set; a group_id alone doesn't make the block a member.
bool DB_Files_IsGroupSendMember(const fpb* b)
{
    return b->group_id != 0 && b->group_file_id != 0;
}
// Compares the counts alone: 3 of 5 is false, 5 of 5 true, but so is 0 of 0 in a cleared block.
// Ask DB_Files_IsGroupSendMember as well when the block may not belong to a group.
bool DB_Files_IsGroupSendComplete(const fpb* b)
{
    return b->group_count == b->group_count_sent;
}
bool DB_Files_IsForwardingMidpoint(const fpb* b)
{
    return b->forward_to_contact_id != 0;
}
// Forwarding takes precedence: with forward_to_contact_id set, the result is false even if
// originating_contact holds text.
bool DB_Files_HasOriginatingUserContact(const fpb* b)
{
    return !DB_Files_IsForwardingMidpoint(b) && b->originating_contact[0] != 0;
}
uint16_t DB_Files_EntryStatus(const fpb* entry)
{
    return entry->file_status;
}
uint32_t DB_Files_EntryFileID(const fpb* entry)
{
    return entry->file_id;
}
