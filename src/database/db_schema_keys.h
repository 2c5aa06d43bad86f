// Query keys of the schema: create statements, the steps of the table
// migrations and the preference store. Keys marked VD_MYSQL_QUERY_KEY are
// steps with no SQLite form (type, length, character-set or row-format
// changes that mean nothing to SQLite); on SQLite they are skipped and never
// looked up.
#pragma once

#define VD_QUERY_KEY(name) inline constexpr const char name[] = #name
#define VD_MYSQL_QUERY_KEY(name) inline constexpr const char name[] = #name

// ---- Names, create statements and versions of the tables -----------------------
VD_QUERY_KEY(kDB_ClientCreateTableKey);
VD_QUERY_KEY(kDB_ClientCurVersionKey);
VD_QUERY_KEY(kDB_ClientMinVersionKey);
VD_QUERY_KEY(kDB_ClientDeleteFromDClientKey);
VD_QUERY_KEY(kDB_SequenceRestartIfExhaustedKey);
VD_QUERY_KEY(kDB_FilesCreateTableKey);
VD_QUERY_KEY(kDB_FilesCurVersionKey);
VD_QUERY_KEY(kDB_FilesMinVersionKey);
VD_QUERY_KEY(kDB_LogCreateTableKey);
VD_QUERY_KEY(kDB_LogCurVersionKey);
VD_QUERY_KEY(kDB_LogMinVersionKey);
VD_QUERY_KEY(kDB_LogMsgsCreateTableKey);
VD_QUERY_KEY(kDB_LogMsgsCurVersionKey);
VD_QUERY_KEY(kDB_LogMsgsMinVersionKey);
VD_QUERY_KEY(kDB_PathsCreateTableKey);
VD_QUERY_KEY(kDB_PathsCurVersionKey);
VD_QUERY_KEY(kDB_PathsMinVersionKey);
VD_QUERY_KEY(kDB_JobCreateTableKey);
VD_QUERY_KEY(kDB_JobCurVersionKey);
VD_QUERY_KEY(kDB_JobMinVersionKey);
VD_QUERY_KEY(kDB_VarDataCreateTableKey);
VD_QUERY_KEY(kDB_VarDataCurVersionKey);
VD_QUERY_KEY(kDB_VarDataMinVersionKey);
VD_QUERY_KEY(kDB_PrefsCreateTableKey);
VD_QUERY_KEY(kDB_PrefsCurVersionKey);
VD_QUERY_KEY(kDB_PrefsMinVersionKey);
VD_QUERY_KEY(kDB_PrefsCellPhoneCarriersTableNameKey);
VD_QUERY_KEY(kDB_PrefsCreateCellPhoneCarriersTableKey);
VD_QUERY_KEY(kDB_PrefsPopulateCellPhoneCarriersTableKey);
VD_QUERY_KEY(kDB_ListsCreateTableKey);
VD_QUERY_KEY(kDB_ListsCurVersionKey);
VD_QUERY_KEY(kDB_ListsMinVersionKey);
VD_QUERY_KEY(kDB_StatsCreateTableKey);
VD_QUERY_KEY(kDB_StatsCurVersionKey);
VD_QUERY_KEY(kDB_StatsMinVersionKey);
VD_QUERY_KEY(kDB_PassKeysTableNameKey);
VD_QUERY_KEY(kDB_PassKeysCreateTableKey);
VD_QUERY_KEY(kDB_PassKeysCurVersionKey);
VD_QUERY_KEY(kDB_PassKeysMinVersionKey);
VD_QUERY_KEY(kDB_AdminTableNameKey);
VD_QUERY_KEY(kDB_AdminCreateTableKey);
VD_QUERY_KEY(kDB_AdminCurVersionKey);
VD_QUERY_KEY(kDB_AdminMinVersionKey);
VD_QUERY_KEY(kDB_BusinessGroupsTableNameKey);
VD_QUERY_KEY(kDB_BusinessGroupsCreateTableKey);
VD_QUERY_KEY(kDB_BusinessGroupsCurVersionKey);
VD_QUERY_KEY(kDB_BusinessGroupsMinVersionKey);
VD_QUERY_KEY(kDB_PrivilegesTableNameKey);
VD_QUERY_KEY(kDB_PrivilegesCreateTableKey);
VD_QUERY_KEY(kDB_PrivilegesCurVersionKey);
VD_QUERY_KEY(kDB_PrivilegesMinVersionKey);
VD_QUERY_KEY(kDB_AuthenticationTableNameKey);
VD_QUERY_KEY(kDB_AuthenticationCreateTableKey);
VD_QUERY_KEY(kDB_AuthenticationCurVersionKey);
VD_QUERY_KEY(kDB_AuthenticationMinVersionKey);
VD_QUERY_KEY(kDB_GroupMembershipTableNameKey);
VD_QUERY_KEY(kDB_GroupMembershipCreateTableKey);
VD_QUERY_KEY(kDB_GroupMembershipCurVersionKey);
VD_QUERY_KEY(kDB_GroupMembershipMinVersionKey);
VD_QUERY_KEY(kDB_TransfersTableNameKey);
VD_QUERY_KEY(kDB_TransfersCreateTableKey);
VD_QUERY_KEY(kDB_TransfersCurVersionKey);
VD_QUERY_KEY(kDB_TransfersMinVersionKey);
VD_QUERY_KEY(kDB_SessionsTableNameKey);
VD_QUERY_KEY(kDB_SessionsCreateTableKey);
VD_QUERY_KEY(kDB_SessionsCurVersionKey);
VD_QUERY_KEY(kDB_SessionsMinVersionKey);

// The index guard on SQLite: the indexes of one table (parameter 1).
VD_QUERY_KEY(kDB_SchemaShowIndexesOfTableKey);

// ---- Steps: dclient ---------------------------------------------------------------
VD_QUERY_KEY(kDB_ClientAddPollingFlagColumnsKey);
VD_MYSQL_QUERY_KEY(kDB_ClientChangeAccessRightsToBinaryKey);
VD_QUERY_KEY(kDB_ClientAddMultistreamColumnKey);
VD_QUERY_KEY(kDB_ClientAddCreationDateColumnKey);
VD_QUERY_KEY(kDB_ClientInitializeCreationDateColumn);
VD_QUERY_KEY(kDB_ClientAddLDAPColumnsKey);
VD_MYSQL_QUERY_KEY(kDB_ClientUpdateContactNameLengthExtensionKey);
VD_QUERY_KEY(kDB_ClientAddNameDeletedIndexKey);
VD_QUERY_KEY(kDB_ClientAddAccessRightsCommMethodIndexKey);
VD_QUERY_KEY(kDB_ClientAddCommMethodCommConfigIndexKey);
VD_QUERY_KEY(kDB_ClientAddExpirationIndexKey);
VD_QUERY_KEY(kDB_ClientAddLoginNameIndexKey);
VD_QUERY_KEY(kDB_ClientAddMailboxPollingDisabledIndexKey);
VD_QUERY_KEY(kDB_ClientAddAutoCreatedColumnKey);
VD_QUERY_KEY(kDB_ClientUpperCaseGUIDsForADContactsKey);
VD_MYSQL_QUERY_KEY(kDB_ClientIncreaseAddressLengthKey);
VD_QUERY_KEY(kDB_ClientAddSSHPublicKeyKey);
VD_QUERY_KEY(kDB_ClientAddPasswordSalt);

// ---- Steps: dFILES ----------------------------------------------------------------
VD_MYSQL_QUERY_KEY(kDB_FilesIDAddedToClientStatusIndexesKey);
VD_MYSQL_QUERY_KEY(kDB_FilesCreateNamePathHashTempTable);
VD_MYSQL_QUERY_KEY(kDB_FilesPopulateNamePathHashTempTable);
VD_MYSQL_QUERY_KEY(kDB_FilesUpdateNamePathHash);
VD_MYSQL_QUERY_KEY(kDB_FilesDropNamePathHashTempTable);
VD_QUERY_KEY(kDB_FilesAddRemoteOutputConfigKey);
VD_QUERY_KEY(kDB_FilesAddStatusClientPriorityIDIndex);
VD_QUERY_KEY(kDB_FilesAddTransferIDColumnKey);
VD_MYSQL_QUERY_KEY(kDB_FilesConvertToVarCharName);
VD_MYSQL_QUERY_KEY(kDB_FilesConvertToFixedLength);
VD_QUERY_KEY(kDB_FilesAddDateTransmittedIndex);
VD_MYSQL_QUERY_KEY(kDB_FilesConvertTransferIDToGUID);
VD_QUERY_KEY(kDB_FilesAddTransferIDIndex);

// ---- Steps: dLOG, dLOGMSGS, dPATHS ---------------------------------------------------
VD_QUERY_KEY(kDB_LogAddTimestampClientIDUniqueIndex);
VD_QUERY_KEY(kDB_LogAddClientIDTimestampUniqueIndex);
VD_QUERY_KEY(kDB_LogAddAutoIncrementToIDColumnKey);
VD_QUERY_KEY(kDB_LogRepairSequenceTableKey);
VD_QUERY_KEY(kDB_LogAddLogTimeIndexKey);
VD_MYSQL_QUERY_KEY(kDB_LogMsgsConvertToUTF8Key);
VD_MYSQL_QUERY_KEY(kDB_PathsConvertToUTF8Key);

// ---- Steps: auxiliary tables ------------------------------------------------------
VD_QUERY_KEY(kDB_VarDataAddBackRefColumnKey);
VD_QUERY_KEY(kDB_PrefsRenameBurgerCounterReceived);
VD_QUERY_KEY(kDB_PrefsRenameBurgerCounterSent);
VD_MYSQL_QUERY_KEY(kDB_PrefsAlterNumericDataToUnsigned);
VD_MYSQL_QUERY_KEY(kDB_PrefsAlterVarDataToLongBlob);
VD_QUERY_KEY(kDB_PrefsAlterATTEmail);
VD_QUERY_KEY(kDB_SequenceAddPathsSequence);
VD_QUERY_KEY(kDB_SequenceAddXferSequence);

// ---- Steps: statistics and pass keys ----------------------------------------------
VD_QUERY_KEY(kDB_StatsAddClientIDColumnKey);
VD_MYSQL_QUERY_KEY(kDB_StatsMoveClientIDColumnKey);
VD_QUERY_KEY(kDB_StatsAddClientIDIndexKey);
VD_QUERY_KEY(kDB_StatsDeleteRowsWithNoOwnerKey);
VD_QUERY_KEY(kDB_StatsAddAdditionalDataColumnsKey);
VD_QUERY_KEY(kDB_StatsRenameBytesToKBytesKey);  // binds the new type as :1, the old as :2
VD_QUERY_KEY(kDB_StatsAddTypeIndexKey);
VD_QUERY_KEY(kDB_StatsAddTypeIndex2Key);
VD_QUERY_KEY(kDB_StatsDropTypeIdxKey);
VD_QUERY_KEY(kDB_StatsDropTypeIdx2Key);
VD_QUERY_KEY(kDB_StatsTypeIndexesReduxKey);
VD_QUERY_KEY(kDB_PassKeysRemoveDuplicatePasskeys);
VD_QUERY_KEY(kDB_PassKeysUpdateTableForUniquePasskeys);

// ---- Preference store ---------------------------------------------------------------
VD_QUERY_KEY(kDB_PrefsInsertNumKey);
VD_QUERY_KEY(kDB_PrefsInsertVarKey);
VD_QUERY_KEY(kDB_PrefsSelectNumKey);
VD_QUERY_KEY(kDB_PrefsSelectVarKey);
VD_QUERY_KEY(kDB_WhereIdEqualsKey);
VD_QUERY_KEY(kDB_PrefsSelectAllCarriersKey);
VD_QUERY_KEY(kDB_PrefsUpdateNumKeyListens);
VD_QUERY_KEY(kDB_PrefsSelectNumKeyListens);
VD_QUERY_KEY(kDB_PrefsUpdateNumKeySSLConfig);
VD_QUERY_KEY(kDB_PrefsSelectNumKeySSLConfig);

// ---- File records: the index of the send list and the per-contact counts.
VD_QUERY_KEY(kDB_FilesAddClientStatusPriorityIndex);
// ---- File records: what each record's file was when it was picked, and the
// column guard that adds it to every older table.
VD_QUERY_KEY(kDB_FilesAddPickedFileColumnKey);
VD_QUERY_KEY(kDB_SchemaShowColumnsOfTableKey);

// ---- Contact store: the indexes of the finders by authentication id and of
// the custom mailbox check.
VD_QUERY_KEY(kDB_ClientAddAuthStreamIndexKey);
VD_QUERY_KEY(kDB_ClientAddCustomMailboxIndexKey);

#undef VD_QUERY_KEY
#undef VD_MYSQL_QUERY_KEY
