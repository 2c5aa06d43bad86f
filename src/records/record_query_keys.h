// Names of the query keys of the variable-length data and file records. Each
// has a text in "queries.cfg" (SQLite's dialect); the texts join into
// statements with values bound by name, or with integers written by the code.
#pragma once

// Turns an identifier into a constant whose text is that same identifier, so the C++ name and the
// name looked up among the query texts cannot drift apart. For example,
// VD_QUERY_KEY(kDB_LastFileID) defines a char array holding "kDB_LastFileID", 14 characters and a
// terminator. Code passes such a constant to gQueries.Get, as StepSequence does, and receives the
// statement text. Renaming a key here therefore also changes the name that is looked up, and its
// entry in the query file must be renamed with it. The compiler catches a misspelt constant where
// it is used, but it cannot notice a key without a text. The macro is undefined at the end, so it
// does not leak into files that include this header.
#define VD_QUERY_KEY(name) inline constexpr const char name[] = #name

// ---- Variable-length data (dVARDATA)
VD_QUERY_KEY(kDB_VarDataInsertEntryKey);
VD_QUERY_KEY(kDB_VarDataSelectAllKey);
VD_QUERY_KEY(kDB_VarDataSelectDataKey);
VD_QUERY_KEY(kDB_VarDataSelectBackRefKey);
VD_QUERY_KEY(kDB_VarDataDeleteEntryKey);

// ---- File records: selections (the row reader knows each by name)
VD_QUERY_KEY(kDB_FilesSelectIdKey);
VD_QUERY_KEY(kDB_FilesSelectNameKey);
VD_QUERY_KEY(kDB_FilesSelectClientIDKey);
VD_QUERY_KEY(kDB_FilesSelectForJBWindow);
VD_QUERY_KEY(kDB_FilesSelectForKQOutput);
VD_QUERY_KEY(kDB_FilesSelectPathAndRelPath);
VD_QUERY_KEY(kDB_FilesSelectJobTicketID);
VD_QUERY_KEY(kDB_FilesSelectCatalogInfoKey);
VD_QUERY_KEY(kDB_FilesSelectOutputConfig);
VD_QUERY_KEY(kDB_FilesSelectOutputPriority);
VD_QUERY_KEY(kDB_FilesSelectAllKey);
VD_QUERY_KEY(kDB_FilesSelectRemoteOutputConfig);
VD_QUERY_KEY(kDB_FilesSelectServiceInfoKey);
VD_QUERY_KEY(kDB_FilesSelectWhereIDEquals);
VD_QUERY_KEY(kDB_FilesSelectWhereBlank);
VD_QUERY_KEY(kDB_FilesSelectAddPathAndRelPathEqualSameIDs);

// ---- File records: writes
VD_QUERY_KEY(kDB_FilesInsertEntryOldKey);
VD_QUERY_KEY(kDB_FilesNamePathHashNULLKey);
VD_QUERY_KEY(kDB_FilesUpdateEntryKey);
VD_QUERY_KEY(kDB_FilesUpdateClearNamePathHash);
VD_QUERY_KEY(kDB_FilesGetPathIDs);
VD_QUERY_KEY(kDB_FilesUpdateStatusKey);
VD_QUERY_KEY(kDB_FilesDeleteEntryKey);
VD_QUERY_KEY(kDB_FilesDeleteEntryNoPathsKey);
VD_QUERY_KEY(kDB_FilesPurgeDeletedKey);
VD_QUERY_KEY(kDB_FilesMarkOrphanedKey);
VD_QUERY_KEY(kDB_VarDataPurgeOfDeletedFilesKey);
VD_QUERY_KEY(kDB_FilesSelectIDByPathNameKey);
VD_QUERY_KEY(kDB_FilesSelectMetaDataIDKey);
VD_QUERY_KEY(kDB_LastFileID);
VD_QUERY_KEY(kDB_PathsInsertPathKey);
VD_QUERY_KEY(kDB_PathsUpdatePath);
VD_QUERY_KEY(kDB_PathsDeleteForFileKey);
VD_QUERY_KEY(kDB_PathsPurgeDeletedKey);
VD_QUERY_KEY(kDB_PathsDeleteOfFilesInKey);
VD_QUERY_KEY(kDB_PathsDeleteOfFilesUnionKey);
// StepSequence fixes the contract of this text. It binds "name" as a string and "step" as an
// unsigned integer, and it reads the new value from the first column of the first result row, so
// the statement must both advance the sequence and return a row. No row, or a value of 0, is taken
// as a missing sequence. With 20 stored and a step of 5 the row must hold 25, which gives the
// caller the ids 21 to 25.
VD_QUERY_KEY(kDB_SequenceStepKey);

// ---- File records: conditions, groupings and sort columns
VD_QUERY_KEY(kDB_WhereFileStatusEquals);
VD_QUERY_KEY(kDB_WhereFileStatusIsNotEquals);
VD_QUERY_KEY(kDB_WhereFileStatusIn);
VD_QUERY_KEY(kDB_WhereFileStatusGTE);
VD_QUERY_KEY(kDB_WhereFileStatusAndLTE);
VD_QUERY_KEY(kDB_WhereFileStatusInRange);
VD_QUERY_KEY(kDB_WhereClientIDEquals);
VD_QUERY_KEY(kDB_WhereAddClientIDEqualsKey);
VD_QUERY_KEY(kDB_WherePriorityLTE);
VD_QUERY_KEY(kDB_WhereJobIDEqualsKey);
VD_QUERY_KEY(kDB_WhereTransferIDEquals);
VD_QUERY_KEY(kDB_WhereAddFileIsForwardingMidpointKey);
VD_QUERY_KEY(kDB_WhereCIDStatEqualsKey);
VD_QUERY_KEY(kDB_WhereCIDStatGTEKey);
VD_QUERY_KEY(kDB_WhereTimestampLTKey);
VD_QUERY_KEY(kDB_WhereTimestampLTEKey);
VD_QUERY_KEY(kDB_FilesOutputFilter_NoErrors);
VD_QUERY_KEY(kDB_FilesOutputFilter_ShowErrors);
VD_QUERY_KEY(kDB_GroupByClientID);
VD_QUERY_KEY(kDB_GroupByFileStatus);
VD_QUERY_KEY(kDB_OrderNameKey);
VD_QUERY_KEY(kDB_OrderFileSizeKey);
VD_QUERY_KEY(kDB_OrderXmitDateKey);
VD_QUERY_KEY(kDB_OrderOutputPriorityKey);
VD_QUERY_KEY(kDB_OrderSubmitDateKey);
VD_QUERY_KEY(kDB_OrderCreationDateKey);
VD_QUERY_KEY(kDB_OrderModificationDateKey);
VD_QUERY_KEY(kDB_OrderNamePathHashKey);
VD_QUERY_KEY(kDB_OrderPrioritySizeKey);
VD_QUERY_KEY(kDB_OrderTimestampKey);
VD_QUERY_KEY(kDB_OrderPathKey);
VD_QUERY_KEY(kDB_OrderClientStatAscendingKey);

// ---- File records: searches, counts and the output queue
VD_QUERY_KEY(kDB_FilesSelectClientIDDistinct);
VD_QUERY_KEY(kDB_FilesSelectStatusAndCount);
VD_QUERY_KEY(kDB_FilesSelectTimestampKey);
VD_QUERY_KEY(kDB_FilesCountDropKey);
VD_QUERY_KEY(kDB_FilesCountCliValidKey);
VD_QUERY_KEY(kDB_FilesCountCliStatMultipleKey);
VD_QUERY_KEY(kDB_FilesFindOriginatingContactsFromFilesKey);
VD_QUERY_KEY(kDB_FilesIsFileWaitingToSendToClientKey);
VD_QUERY_KEY(kDB_FilesFileExistsForClientWithPathNameStatusMailboxKey);
VD_QUERY_KEY(kDB_FilesGetHighestOutputPriority);
VD_QUERY_KEY(kDB_FilesGetLowestOutputPriority);
VD_QUERY_KEY(kDB_FilesPrioritiesOfFilesForClients);
VD_QUERY_KEY(kDB_FilesUpdateOutputPriorityKey);
VD_QUERY_KEY(kDB_FilesUpdateQueueAfterProcessing);
VD_QUERY_KEY(kDB_FilesSetOutputPriorityOfIDKey);
VD_QUERY_KEY(kDB_FilesUpdateOutputConfigKey);

#undef VD_QUERY_KEY
