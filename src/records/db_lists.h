// Membership lists (table lists): for an owner contact and a list type, the
// set of member contact ids. List types are four-character codes; the table
// stores each type's name.
//
// Every operation returns 0 or a module-1 code; an unknown list type gives
// kDB_ParamErr (0x10002) and touches nothing. Member lists are appended to,
// never cleared. Each call takes its own pooled connection.
#pragma once

#include "runtime/file_record_services.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

inline constexpr uint32_t dbTypeRemoteMailbox = MakeTypeCode("rmmb");
inline constexpr uint32_t dbTypeReportContacts = MakeTypeCode("rprt");
// The lists' own code of "forward_to".
inline constexpr uint32_t dbTypeListForwardTo = MakeTypeCode("zov_");

// Fills the list-type map (a code already there keeps its name).
[[nodiscard]] int DB_Lists_Initialize();
// Throws CVDException(kDB_ParamErr) unless the code is a list type.
void DB_CHECK_VALID_LIST_TYPE(uint32_t listType);
// The stored name of a list type; empty when it is none.
std::string DB_Lists_TypeName(uint32_t listType);

[[nodiscard]] int DB_Lists_Retrieve(uint32_t owner, uint32_t listType, std::vector<uint32_t>& members);
// Members whose contact is live, with their names.
[[nodiscard]] int DB_Lists_RetrieveMemberNames(uint32_t owner, uint32_t listType,
                                               std::vector<std::pair<uint32_t, std::string>>& members);
// Makes the list equal to the members, in one transaction.
[[nodiscard]] int DB_Lists_Update(uint32_t owner, uint32_t listType, const std::vector<uint32_t>& members);
[[nodiscard]] int DB_Lists_Delete(uint32_t owner, uint32_t listType);
[[nodiscard]] int DB_Lists_RemoveFromList(uint32_t owner, uint32_t listType, uint32_t member);
[[nodiscard]] int DB_Lists_IsMemberOfAnyList(uint32_t listType, uint32_t member, bool* isMember);
// For "forward_to" a member of a group in the list counts too (one level).
[[nodiscard]] int DB_Lists_IsMemberOfList(uint32_t owner, uint32_t listType, uint32_t member, bool* isMember);

// Sets the list slots of the record services table (DB_Lists_Initialize,
// DB_Lists_Update).
void FillListServices(FileRecordServices& services);
